// Linux watcher: one inotify instance for every folder, and an eventfd so that wake() can cut
// a wait short. A watch is one folder's entries, never what lies below them.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/watch.h"
#include "util/fd.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes the kernel itself refuse a link in the folder's
// place, with no gap between a check of ours and the watch. IN_EXCL_UNLINK keeps a file
// deleted while still open from reporting writes to a folder that no longer lists it.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read takes whatever fits; a busy folder can refill the queue as fast as we empty it,
// so a wait() stops after this many reads and leaves the rest to the next one.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kMaxReads = 256;

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.size() <= 1) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(Fd in, Fd wakeFd, size_t maxWatches)
      : in_(std::move(in)), wake_(std::move(wakeFd)), max_(maxWatches) {}

  bool recursive() const override { return false; }

  Result<> add(const std::string& folder) override {
    std::lock_guard lk(mu_);
    // Asked again even when the path is known: the folder there may have been replaced by
    // another one since, and only the kernel knows which inode the path names now.
    int wd = ::inotify_add_watch(in_.get(), folder.c_str(), kMask);
    if (wd < 0) {
      int e = errno;
      if (e == ENOSPC)
        return Error(Errc::watch_limit, "watch " + folder +
                                            ": the system's limit of watched folders is reached "
                                            "(fs.inotify.max_user_watches)");
      if (e == ENOTDIR)
        return Error("watch " + folder + ": not a folder (a symbolic link is never followed)");
      return Error(errnoText("watch", folder, e));
    }
    auto byWd = byWd_.find(wd);
    auto byPath = byPath_.find(folder);
    bool grows = byWd == byWd_.end() && byPath == byPath_.end();
    if (grows && max_ > 0 && byWd_.size() >= max_) {
      // The watch is new (no path of ours holds that wd), so taking it back harms nobody.
      ::inotify_rm_watch(in_.get(), wd);
      return Error(Errc::watch_limit, "watch " + folder + ": already watching " +
                                          std::to_string(byWd_.size()) +
                                          " folders, the most allowed");
    }
    if (byPath != byPath_.end() && byPath->second != wd) {
      // The path named another folder before, which was deleted or moved away: its watch
      // would report that folder's changes under this path.
      ::inotify_rm_watch(in_.get(), byPath->second);
      byWd_.erase(byPath->second);
    }
    if (byWd != byWd_.end() && byWd->second != folder) {
      // The same folder under a new name (it was renamed): the watch is the new path's now,
      // and removing the old path later must leave it alone.
      byPath_.erase(byWd->second);
    }
    byWd_[wd] = folder;
    byPath_[folder] = wd;
    return {};
  }

  void remove(const std::string& folder) override {
    std::lock_guard lk(mu_);
    auto it = byPath_.find(folder);
    if (it == byPath_.end()) return;
    // Fails harmlessly when the folder went already and the kernel dropped the watch itself.
    ::inotify_rm_watch(in_.get(), it->second);
    byWd_.erase(it->second);
    byPath_.erase(it);
  }

  void removeAll() override {
    std::lock_guard lk(mu_);
    for (const auto& [wd, path] : byWd_) ::inotify_rm_watch(in_.get(), wd);
    byWd_.clear();
    byPath_.clear();
    // What was queued before is about watches nobody holds now; wait() would drop it as
    // unknown anyway, but an overflow marker queued before must not reach the caller.
    std::vector<WatchEvent> discard;
    drainLocked(discard);
  }

  size_t size() const override {
    std::lock_guard lk(mu_);
    return byWd_.size();
  }

  std::vector<WatchEvent> wait(std::chrono::milliseconds timeout) override {
    std::vector<WatchEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::max(timeout, {});
    // Events of watches removed meanwhile are dropped; when nothing else came, the wait
    // goes on, so that an empty answer means only a time-out or wake().
    while (out.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (fds[0].revents & POLLIN) {
        std::lock_guard lk(mu_);
        drainLocked(out);
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        break;
      }
    }
    return dedupe(std::move(out));
  }

  void wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Reads until the queue is empty (or kMaxReads), turning each event into what the caller
  // needs to know. Runs under mu_, so that events meet the maps as add/remove left them.
  void drainLocked(std::vector<WatchEvent>& out) {
    for (int i = 0; i < kMaxReads; ++i) {
      ssize_t n = ::read(in_.get(), buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: empty
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf_ + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        translate(*ev, out);
      }
    }
  }

  void translate(const inotify_event& ev, std::vector<WatchEvent>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back({WatchEvent::Type::overflow, {}});
      return;
    }
    auto it = byWd_.find(ev.wd);
    // Unknown: a watch removed since the event was queued; its folder is no concern now.
    if (it == byWd_.end()) return;
    const std::string& path = it->second;
    if (ev.mask & IN_IGNORED) {
      // The kernel has dropped the watch (the folder was deleted, or its file system
      // unmounted); the wd may later name another folder.
      auto p = byPath_.find(path);
      if (p != byPath_.end() && p->second == ev.wd) byPath_.erase(p);
      byWd_.erase(it);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The folder's own entry changed, in the folder above; its parent's watch, if any,
      // usually says so too, but the parent may not be watched.
      std::string parent = parentOf(path);
      if (!parent.empty()) out.push_back({WatchEvent::Type::changed, std::move(parent)});
      return;
    }
    // A named event is about an entry of the folder; a nameless one left here is the folder
    // itself: its attributes (whether it can be read at all) or its file system going away.
    out.push_back({WatchEvent::Type::changed, path});
  }

  // A burst of writes to one folder queues thousands of events that say the same thing.
  static std::vector<WatchEvent> dedupe(std::vector<WatchEvent> events) {
    std::set<std::pair<WatchEvent::Type, std::string>> seen;
    std::vector<WatchEvent> out;
    for (auto& e : events)
      if (seen.emplace(e.type, e.folder).second) out.push_back(std::move(e));
    return out;
  }

  Fd in_;
  Fd wake_;
  const size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<int, std::string> byWd_;
  std::unordered_map<std::string, int> byPath_;
  alignas(inotify_event) char buf_[kReadBuffer];  // read under mu_
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> makeFolderWatcher(WatchOptions options) {
  Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (in.get() < 0) {
    int e = errno;
    // EMFILE is also the per-user count of inotify instances, which other programs share.
    return Error(std::string("inotify: ") + std::strerror(e) +
                 (e == EMFILE ? " (or fs.inotify.max_user_instances reached)" : ""));
  }
  Fd wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wakeFd.get() < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<FolderWatcher>(
      new InotifyWatcher(std::move(in), std::move(wakeFd), options.maxWatches));
}

}  // namespace quillmoss

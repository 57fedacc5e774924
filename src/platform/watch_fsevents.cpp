// macOS watcher: one FSEvents stream per root, each reporting everything below its root on
// one serial dispatch queue; the callback hands events to wait() through a queue of our own.

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/watch.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

// Long enough for a burst of writes to arrive as one callback, short enough that a download
// still shows within about a second.
constexpr CFTimeInterval kLatency = 0.2;

// Any of these means events were lost or cannot be told apart: only a full rescan helps.
constexpr FSEventStreamEventFlags kLost =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
    kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagEventIdsWrapped;

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.size() <= 1) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

class FSEventsWatcher;

// What the callback needs of one root; it lives until its stream is released.
struct Stream {
  FSEventsWatcher* owner = nullptr;
  std::string root;      // as the caller gave it
  std::string realRoot;  // as FSEvents names it: through every link above the root
  FSEventStreamRef ref = nullptr;
};

class FSEventsWatcher final : public FolderWatcher {
 public:
  explicit FSEventsWatcher(WatchOptions o) : max_(o.maxWatches) {
    uint64_t id = 0;
    const std::string& from = o.resumeFrom;
    auto [end, ec] = std::from_chars(from.data(), from.data() + from.size(), id);
    if (!from.empty() && ec == std::errc() && end == from.data() + from.size()) {
      since_ = id;
      lastId_ = id;
    } else {
      since_ = kFSEventStreamEventIdSinceNow;
      lastId_ = FSEventsGetCurrentEventId();
    }
    queue_ = dispatch_queue_create("com.quillmoss.watch", DISPATCH_QUEUE_SERIAL);
  }

  ~FSEventsWatcher() override {
    removeAll();
    dispatch_release(queue_);
  }

  bool recursive() const override { return true; }

  Result<> add(const std::string& folder) override {
    {
      std::lock_guard lk(mu_);
      if (streams_.count(folder)) return {};
      if (max_ > 0 && streams_.size() >= max_)
        return Error(Errc::watch_limit, "watch " + folder + ": already watching " +
                                            std::to_string(streams_.size()) +
                                            " folders, the most allowed");
    }
    // FSEvents would watch a path that does not exist yet, and follow a link; the caller
    // asked for this folder itself.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return Error(errnoText("watch", folder, errno));
    if (!S_ISDIR(st.st_mode))
      return Error("watch " + folder + ": not a folder (a symbolic link is never followed)");
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real)) return Error(errnoText("watch", folder, errno));

    auto s = std::make_unique<Stream>();
    s->owner = this;
    s->root = folder;
    s->realRoot = withoutTrailingSlash(real);

    CFStringRef path =
        CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, folder.c_str());
    if (!path) return Error("watch " + folder + ": the path cannot be handed to FSEvents");
    const void* values[] = {path};
    CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    CFRelease(path);
    if (!paths) return Error("watch " + folder + ": out of memory");
    FSEventStreamContext context{0, s.get(), nullptr, nullptr, nullptr};
    s->ref = FSEventStreamCreate(
        kCFAllocatorDefault, &FSEventsWatcher::callback, &context, paths, since_, kLatency,
        kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagWatchRoot);
    CFRelease(paths);
    if (!s->ref) return Error("watch " + folder + ": FSEvents made no stream");
    FSEventStreamSetDispatchQueue(s->ref, queue_);
    if (!FSEventStreamStart(s->ref)) {
      // Never started, so never stopped: invalidating takes it off the queue.
      FSEventStreamInvalidate(s->ref);
      FSEventStreamRelease(s->ref);
      return Error("watch " + folder + ": FSEvents would not start the stream");
    }
    std::lock_guard lk(mu_);
    streams_[folder] = std::move(s);
    return {};
  }

  void remove(const std::string& folder) override {
    std::unique_ptr<Stream> s;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(folder);
      if (it == streams_.end()) return;
      s = std::move(it->second);
      streams_.erase(it);
    }
    stop(*s);
    std::lock_guard lk(mu_);
    // What the stream queued before it stopped is no longer wanted, except where another
    // root covers the same folders.
    std::erase_if(pending_, [&](const WatchEvent& e) {
      return e.type == WatchEvent::Type::changed && atOrBelow(e.folder, folder) &&
             !coveredLocked(e.folder);
    });
  }

  void removeAll() override {
    std::map<std::string, std::unique_ptr<Stream>> streams;
    {
      std::lock_guard lk(mu_);
      streams.swap(streams_);
    }
    for (auto& [root, s] : streams) stop(*s);
    std::lock_guard lk(mu_);
    pending_.clear();
  }

  size_t size() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }

  std::vector<WatchEvent> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !pending_.empty() || woken_; });
    woken_ = false;
    return std::exchange(pending_, {});
  }

  void wake() override {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  std::string position() const override {
    std::lock_guard lk(mu_);
    return std::to_string(lastId_);
  }

 private:
  // Called without mu_: the callback takes it, and the barrier below waits for the callback.
  void stop(Stream& s) {
    FSEventStreamStop(s.ref);
    FSEventStreamInvalidate(s.ref);
    // A callback already under way on the queue still reads `s`; this waits for it.
    dispatch_sync_f(queue_, nullptr, [](void*) {});
    FSEventStreamRelease(s.ref);
    s.ref = nullptr;
  }

  bool coveredLocked(const std::string& path) const {
    for (const auto& [root, s] : streams_)
      if (atOrBelow(path, root)) return true;
    return false;
  }

  // FSEvents names paths as the disk has them; the caller knows them as it gave the root.
  static std::string asGiven(const Stream& s, const char* raw) {
    std::string path = withoutTrailingSlash(raw);
    if (s.realRoot != s.root && atOrBelow(path, s.realRoot))
      path = s.root + path.substr(s.realRoot == "/" ? 0 : s.realRoot.size());
    return withoutTrailingSlash(std::move(path));
  }

  static void callback(ConstFSEventStreamRef, void* info, size_t count, void* eventPaths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
    const auto& s = *static_cast<const Stream*>(info);
    FSEventsWatcher& self = *s.owner;
    // Without kFSEventStreamCreateFlagUseCFTypes the paths are plain C strings.
    auto* const* paths = static_cast<const char* const*>(eventPaths);
    std::vector<WatchEvent> got;
    FSEventStreamEventId last = 0;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      FSEventStreamEventFlags f = flags[i];
      // Marks the end of the replayed history; it names no change.
      if (f & kFSEventStreamEventFlagHistoryDone) continue;
      last = ids[i];
      any = true;
      if (f & kLost) {
        got.push_back({WatchEvent::Type::overflow, {}});
        continue;
      }
      if (f & kFSEventStreamEventFlagRootChanged) {
        got.push_back({WatchEvent::Type::changed, s.root});
        continue;
      }
      std::string path = asGiven(s, paths[i]);
      // An item's event changes the entries of the folder that holds it; a folder's own
      // event may also be about its entries (its contents were replaced, or it was renamed
      // with everything in it).
      std::string parent = parentOf(path);
      if (!parent.empty()) got.push_back({WatchEvent::Type::changed, std::move(parent)});
      if (f & kFSEventStreamEventFlagItemIsDir)
        got.push_back({WatchEvent::Type::changed, std::move(path)});
    }
    if (!any) return;
    {
      std::lock_guard lk(self.mu_);
      for (auto& e : got) self.pending_.push_back(std::move(e));
      self.lastId_ = last;
    }
    self.cv_.notify_all();
  }

  const size_t max_;
  FSEventStreamEventId since_ = kFSEventStreamEventIdSinceNow;
  dispatch_queue_t queue_ = nullptr;
  std::map<std::string, std::unique_ptr<Stream>> streams_;  // by root; add/remove only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> pending_;
  FSEventStreamEventId lastId_ = 0;
  bool woken_ = false;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> makeFolderWatcher(WatchOptions options) {
  return std::unique_ptr<FolderWatcher>(new FSEventsWatcher(std::move(options)));
}

}  // namespace quillmoss

#include "agent/live.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "store/store.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {

namespace {

// The entries of a sorted set at or below `folder`: the folder itself, then everything that
// starts with "folder/" (which sorts after any "folder" + a character below '/').
const std::string& keyOf(const std::string& key) {
  return key;
}
const std::string& keyOf(const std::pair<const std::string, std::string>& entry) {
  return entry.first;
}

template <class Set, class F>
void eachAtOrBelow(Set& set, const std::string& folder, F&& f) {
  for (auto it = set.lower_bound(folder); it != set.end();) {
    const std::string& key = keyOf(*it);
    if (key.compare(0, folder.size(), folder) != 0) break;
    if (atOrBelow(key, folder)) {
      it = f(it);
    } else {
      ++it;
    }
  }
}

// Whether the folder, or a file directly in it, changed at or after `since`: its entries
// (the folder's own times) or a file's contents or name (the file's change time).
bool changedSince(const std::string& folder, int64_t since) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;  // gone or unreadable: its parent's watch tells
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_mtime >= since || st.st_ctime >= since) return true;
  DIR* d = ::fdopendir(dir.get());
  if (!d) return true;
  dir.release();
  bool changed = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_mtime >= since || st.st_ctime >= since)) {
      changed = true;
      break;
    }
  }
  ::closedir(d);
  return changed;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LiveFolders::LiveFolders(Host host, std::unique_ptr<FolderWatcher> watcher)
    : host_(std::move(host)), watcher_(std::move(watcher)) {}

LiveFolders::~LiveFolders() {
  close();
}

size_t LiveFolders::watched() {
  std::lock_guard lk(knownMu_);
  return watcher_->size();
}

const std::string* LiveFolders::rootOf(const std::string& folder) const {
  for (const std::string& r : roots_)
    if (atOrBelow(folder, r)) return &r;
  return nullptr;
}

void LiveFolders::arm(const std::vector<std::string>& roots, const WalkReport& walked,
                      int64_t scanStart) {
  std::vector<std::string> added;
  {
    std::lock_guard lk(knownMu_);
    if (closed_) return;
    roots_.clear();
    for (const std::string& r : roots) roots_.push_back(cleanPath(r));
    // Every scan tries again: the limit may have been raised, or folders removed.
    fallback_.clear();
    listed_ = std::set<std::string>(walked.listed.begin(), walked.listed.end());
    measured_ = std::set<std::string>(walked.measured.begin(), walked.measured.end());
    inside_.clear();
    for (const std::string& item : measured_) {
      if (!rootOf(item)) continue;
      for (std::string& f : foldersInside(item)) inside_.emplace(std::move(f), item);
    }

    std::set<std::string> wanted;
    if (watcher_->recursive()) {
      wanted.insert(roots_.begin(), roots_.end());
    } else {
      wanted = listed_;
      wanted.insert(measured_.begin(), measured_.end());
      for (const auto& [f, item] : inside_) wanted.insert(f);
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (wanted.contains(*it)) {
        ++it;
        continue;
      }
      watcher_->remove(watchPath(*it));
      it = watched_.erase(it);
    }
    for (const std::string& f : wanted) watch(f, &added);
    for (const std::string& r : roots_)
      if (!fallback_.contains(r)) logged_.erase(r);
    away_.clear();
    noteAwayRoots();
    // The walk may have read a folder before a change that came before its watch.
    std::erase_if(added, [&](const std::string& f) {
      return !watched_.contains(f) || !changedSince(f, scanStart);
    });
  }
  if (added.empty()) return;
  const auto now = Clock::now();
  {
    std::lock_guard lk(dueMu_);
    for (const std::string& f : added) due_.insert_or_assign(f, Due{now, now});
  }
  watcher_->wake();  // the watching thread sleeps until its next event
}

std::string LiveFolders::watchPath(const std::string& folder) const {
  auto it = linkedRoots_.find(folder);
  return it == linkedRoots_.end() ? folder : it->second;
}

bool LiveFolders::watch(const std::string& folder, std::vector<std::string>* added) {
  const std::string* root = rootOf(folder);
  if (!root || fallback_.contains(*root)) return false;
  if (watched_.contains(folder)) return true;
  if (folder == *root) {
    // The walk reads a root through a link, and the watcher never follows one: it watches
    // the folder the link names, whose events are the root's.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char real[PATH_MAX];
      if (::realpath(folder.c_str(), real)) linkedRoots_.insert_or_assign(folder, real);
    } else {
      linkedRoots_.erase(folder);
    }
  }
  auto r = watcher_->add(watchPath(folder));
  if (r) {
    watched_.insert(folder);
    if (added) added->push_back(folder);
    return true;
  }
  if (!r.error().is(Errc::watch_limit)) {
    // A root that cannot be watched would look live and miss every change directly in it.
    if (folder == *root) fallBack(*root, r.error().message);
    return false;  // below a root: gone or unreadable, and its parent's watch tells
  }
  fallBack(*root, r.error().message);
  return false;
}

void LiveFolders::fallBack(const std::string& root, const std::string& cause) {
  // Half a root watched would look live and miss changes: the whole root waits for the
  // hourly rescan instead.
  const std::string r0 = root;  // `root` may point into what is erased below
  fallback_.insert(r0);
  if (logged_.insert(r0).second)
    logf("watch: {}: {}; changes there wait for the hourly rescan", r0, cause);
  eachAtOrBelow(watched_, r0, [&](auto it) {
    watcher_->remove(watchPath(*it));
    return watched_.erase(it);
  });
}

void LiveFolders::unwatch(const std::string& folder) {
  if (watched_.erase(folder) > 0) watcher_->remove(watchPath(folder));
}

void LiveFolders::forget(const std::string& folder, std::set<std::string>& was) {
  eachAtOrBelow(listed_, folder, [&](auto it) {
    was.insert(*it);
    return listed_.erase(it);
  });
  eachAtOrBelow(measured_, folder, [&](auto it) {
    was.insert(*it);
    return measured_.erase(it);
  });
  eachAtOrBelow(inside_, folder, [&](auto it) {
    was.insert(it->first);
    return inside_.erase(it);
  });
}

void LiveFolders::watchListed(const std::string& folder, std::vector<std::string>* added) {
  listed_.insert(folder);
  if (!watcher_->recursive()) watch(folder, added);
}

void LiveFolders::watchMeasured(const std::string& item, std::vector<std::string>& added) {
  measured_.insert(item);
  if (!rootOf(item)) return;
  const bool each = !watcher_->recursive();
  std::vector<std::string> fresh;
  if (each) watch(item, &fresh);
  for (std::string& f : foldersInside(item)) {
    if (each) watch(f, &fresh);
    inside_.insert_or_assign(std::move(f), item);
  }
  // Read again whole, once, if anything of it is newly watched.
  if (!fresh.empty()) added.push_back(item);
}

std::optional<RefreshTarget> LiveFolders::targetOf(const std::string& folder) const {
  std::string f = cleanPath(folder);
  for (const auto& [root, real] : linkedRoots_) {
    if (atOrBelow(f, real)) {
      f = root + f.substr(real.size());
      break;
    }
  }
  const std::string* root = rootOf(f);
  if (!root || fallback_.contains(*root)) return std::nullopt;
  for (;;) {
    if (auto it = inside_.find(f); it != inside_.end()) return RefreshTarget{it->second, true};
    if (measured_.contains(f)) return RefreshTarget{f, true};
    if (listed_.contains(f)) return RefreshTarget{f, false};
    // A change below what the walk lists (inside a bundle, or a folder the walk passes
    // over) is a change of the listed folder that holds it.
    std::string up = dirName(f);
    if (up == f || !rootOf(up)) return std::nullopt;
    f = std::move(up);
  }
}

void LiveFolders::note(const std::vector<WatchEvent>& events) {
  if (events.empty()) return;
  const auto now = Clock::now();
  std::lock_guard lk(dueMu_);
  for (const WatchEvent& e : events) {
    if (e.type == WatchEvent::Type::overflow) {
      overflow_ = true;
      continue;
    }
    auto [it, fresh] = due_.try_emplace(e.folder, Due{now, now});
    if (!fresh) it->second.last = now;
  }
}

void LiveFolders::run(const CancelToken& ctx) {
  // A background agent: what the user runs goes first.
  runInBackground();
  auto woken = ctx.onCancel([this] { watcher_->wake(); });
  while (!ctx.cancelled()) {
    // Idle, it sleeps until an event, or the cancellation, wakes it.
    auto timeout = std::chrono::milliseconds(60000);
    {
      std::lock_guard lk(dueMu_);
      for (const auto& [f, d] : due_) {
        auto at = std::min(d.last + kSettle, d.first + kMaxDelay);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
      }
    }
    if (awaiting_) timeout = std::min(timeout, kAwayCheck);
    note(watcher_->wait(timeout));
    if (ctx.cancelled()) break;
    applyDue(Clock::now());
    if (awaiting_) lookForRoots();
  }
}

void LiveFolders::noteAwayRoots() {
  for (const std::string& r : roots_)
    if (!isDirectory(r)) away_.insert(r);
  awaiting_ = !away_.empty();
}

void LiveFolders::lookForRoots() {
  bool back = false;
  {
    std::lock_guard lk(knownMu_);
    back = std::erase_if(away_, [](const std::string& r) { return isDirectory(r); }) > 0;
    awaiting_ = !away_.empty();
  }
  // Nothing of it is watched, and whatever came back with it is unknown: only a scan tells.
  if (back) host_.rescan();
}

void LiveFolders::applyDue(Clock::time_point now) {
  bool overflow = false;
  std::vector<std::string> ready;
  {
    std::lock_guard lk(dueMu_);
    overflow = std::exchange(overflow_, false);
    if (overflow) due_.clear();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second.last + kSettle <= now || it->second.first + kMaxDelay <= now) {
        ready.push_back(it->first);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (overflow) {
    // One line for a storm of lost events, not one for each time the queue overflowed.
    if (now - lastLostLog_ >= std::chrono::minutes(1)) {
      logf("watch: events were lost; scanning everything again");
      lastLostLog_ = now;
    }
    host_.rescan();
    return;
  }
  if (ready.empty()) return;
  bool found = false;
  {
    std::lock_guard sync(host_.syncMu);
    std::vector<RefreshTarget> targets;
    {
      std::lock_guard lk(knownMu_);
      if (closed_) return;
      for (const std::string& f : ready) {
        if (auto t = targetOf(f)) targets.push_back(std::move(*t));
      }
    }
    if (!targets.empty()) found = refresh(std::move(targets));
  }
  // Outside the lock: fingerprints may take a while, and need nothing of it.
  if (found && host_.fingerprint) host_.fingerprint();
}

bool LiveFolders::refresh(std::vector<RefreshTarget> targets) {
  ScanInputs in = host_.inputs();
  in.known.clear();  // what changed is measured again
  in.scanTime = unixNow();
  Refresh r;
  std::vector<std::string> added;
  {
    std::lock_guard lk(knownMu_);
    if (closed_) return false;
    KnownFolders known{[this](const std::string& f) { return listed_.contains(f); },
                       [this](const std::string& f) { return measured_.contains(f); },
                       [this](const std::string& folder) {
                         std::vector<std::string> out;
                         const auto take = [&](const std::string& f) {
                           if (dirName(f) == folder && f != folder) out.push_back(f);
                         };
                         for (const std::set<std::string>* known : {&listed_, &measured_}) {
                           for (auto it = known->lower_bound(folder + "/");
                                it != known->end() && atOrBelow(*it, folder); ++it)
                             take(*it);
                         }
                         return out;
                       }};
    r = refreshFolders(in, std::move(targets), known);
    noteAwayRoots();
    // Watched before the synchronisation commits: a change that the commit makes visible
    // to the user (and to a test) may at once be followed by more, which must be heard.
    rewatch(r, added);
  }
  if (!added.empty()) {
    // A folder new to the watch may have changed between its reading and its watch.
    const auto now = Clock::now();
    std::lock_guard lk(dueMu_);
    for (const std::string& f : added) due_.try_emplace(f, Due{now, now});
  }

  Store& store = host_.store;
  const bool markNew = !store.Meta("baseline_at").empty();
  auto run = store.beginSync(in.scanTime, markNew, SyncScope{r.folders, r.trees, r.untouched});
  if (!run) {
    logf("watch: sync: {}", run.error().message);
    return false;
  }
  const bool foundFiles = !r.found.empty();
  run->add(std::move(r.found));
  auto counts = run->finish(SyncGuard{in.roots, r.unreadable, false});
  if (!counts) {
    logf("watch: sync: {}", counts.error().message);
    return false;
  }

  refreshes_.fetch_add(1);
  if (host_.savePosition) {
    if (std::string p = watcher_->position(); !p.empty()) host_.savePosition(p);
  }
  return foundFiles;
}

void LiveFolders::rewatch(const Refresh& r, std::vector<std::string>& added) {
  // A folder watched before and after keeps its watch throughout: the events queued on a
  // watch taken off and put back would be lost.
  std::set<std::string> was;
  for (const std::string& d : r.dropped) forget(d, was);
  for (const std::string& f : r.listed) watchListed(f, &added);
  for (const std::string& f : r.measured) watchMeasured(f, added);
  if (watcher_->recursive()) return;
  for (const std::string& f : was) {
    if (!listed_.contains(f) && !measured_.contains(f) && !inside_.contains(f)) unwatch(f);
  }
}

void LiveFolders::close() {
  std::lock_guard lk(knownMu_);
  if (closed_) return;
  closed_ = true;
  // The next start replays what changes after this point (where the system keeps a history).
  if (host_.savePosition) {
    if (std::string p = watcher_->position(); !p.empty()) host_.savePosition(p);
  }
  watcher_->removeAll();
  watcher_->wake();
  watched_.clear();
  listed_.clear();
  measured_.clear();
  inside_.clear();
}

}  // namespace quillmoss

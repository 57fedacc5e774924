#pragma once
// Live folders: changes in the scanned folders reach the decks in about a second. The
// folders a scan walked are watched; a folder's changes are gathered until it has been quiet
// for a second and then synchronised on their own, with the same result as a rescan. The
// hourly rescan stays as the safety net, and takes over for a root whose folders cannot all
// be watched.
// Thread safety: arm() and close() from any thread; run() on one thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/watch.h"
#include "scan/scan.h"
#include "util/cancel.h"

namespace quillmoss {

class Store;

class LiveFolders {
 public:
  // What synchronising changed folders needs of the agent.
  struct Host {
    Store& store;
    // Held while anything synchronises the store with the disk: a scan or a refresh.
    std::mutex& syncMu;
    // The walk's inputs as a scan would make them now (roots, bin, screen captures).
    std::function<ScanInputs()> inputs;
    // Events were lost: only a full scan can tell what changed.
    std::function<void()> rescan;
    // A refresh added or changed files: new duplicate candidates are fingerprinted.
    std::function<void()> fingerprint;
    // Where the watcher's position is kept between runs (macOS); may be empty.
    std::function<void(const std::string&)> savePosition;
  };
  static constexpr auto kSettle = std::chrono::seconds(1);
  // A folder that never stops changing (a log written every second) is still synchronised
  // this long after its first change.
  static constexpr auto kMaxDelay = std::chrono::seconds(30);
  // How often a root that is not there is looked for.
  static constexpr std::chrono::milliseconds kAwayCheck{2000};

  LiveFolders(Host host, std::unique_ptr<FolderWatcher> watcher);
  ~LiveFolders();
  LiveFolders(const LiveFolders&) = delete;
  LiveFolders& operator=(const LiveFolders&) = delete;

  // After a scan that began at `scanStart` (Unix seconds): watches what it walked and no
  // longer anything else. Called with syncMu held. Folders changed since the scan began
  // are synchronised again, since the walk may have read them before the change.
  void arm(const std::vector<std::string>& roots, const WalkReport& walked, int64_t scanStart);
  // Gathers changes and synchronises them until `ctx` is cancelled.
  void run(const CancelToken& ctx);
  // Removes every watch; nothing is watched or synchronised after it.
  void close();

  // For tests and benchmarks: folders watched now, and refreshes applied so far.
  size_t watched();
  int64_t refreshes() const { return refreshes_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point first, last;
  };

  // Under knownMu_: the target that a change in `folder` calls for, if any.
  std::optional<RefreshTarget> targetOf(const std::string& folder) const;
  void note(const std::vector<WatchEvent>& events);
  void applyDue(Clock::time_point now);
  // Under syncMu; whether it found any files (which may need fingerprints).
  bool refresh(std::vector<RefreshTarget> targets);
  // Under knownMu_.
  // Drops what is known at or below `folder`, adding to `was` the folders that were known
  // (their watches are the caller's to remove).
  void forget(const std::string& folder, std::set<std::string>& was);
  void watchListed(const std::string& folder, std::vector<std::string>* added);
  // Adds to `added` the item when any of its watches is new.
  void watchMeasured(const std::string& item, std::vector<std::string>& added);
  // Under knownMu_: the watches after a refresh; `added` gets the folders (and items) newly
  // watched.
  void rewatch(const Refresh& r, std::vector<std::string>& added);
  bool watch(const std::string& folder, std::vector<std::string>* added);
  void unwatch(const std::string& folder);
  // Leaves a root to the hourly rescan, saying so once.
  void fallBack(const std::string& root, const std::string& cause);
  // What the watcher is given for a folder: for a root that is a link, the folder it names.
  std::string watchPath(const std::string& folder) const;
  const std::string* rootOf(const std::string& folder) const;
  // Under knownMu_: notes the roots that are not there (renamed away, unplugged).
  void noteAwayRoots();
  // A root that comes back is scanned: it was not watched while away.
  void lookForRoots();

  Host host_;
  std::unique_ptr<FolderWatcher> watcher_;

  std::mutex knownMu_;  // after syncMu when both are held
  bool closed_ = false;
  std::vector<std::string> roots_;
  std::set<std::string> listed_;
  std::set<std::string> measured_;
  std::map<std::string, std::string> inside_;  // folder below an item -> the item
  std::set<std::string> watched_;
  std::set<std::string> fallback_;                  // roots left to the hourly rescan
  std::set<std::string> logged_;                    // roots whose fallback has been logged
  std::map<std::string, std::string> linkedRoots_;  // a root that is a link -> its folder
  std::set<std::string> away_;                      // roots not there at the last look
  std::atomic<bool> awaiting_{false};               // away_ is not empty

  std::mutex dueMu_;
  std::map<std::string, Due> due_;  // changed folders
  bool overflow_ = false;
  Clock::time_point lastLostLog_{};  // the watching thread's own

  std::atomic<int64_t> refreshes_{0};
};

}  // namespace quillmoss

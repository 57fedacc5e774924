#pragma once
// The folder walk: turns the folders the user asked to tidy into a flat list of `Found`
// records in walk order. It only reads the file system and never follows a symbolic link
// met inside a root.
// Thread safety: a Scanner is used by one caller for one walk; the free functions are safe
// from any thread. During a walk the Scanner runs one helper thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/item.h"
#include "util/cancel.h"
#include "util/tasks.h"

namespace quillmoss {

// What a running scan shows: read by the status while the walk writes it.
struct Progress {
  std::atomic<bool> Running{false};
  std::atomic<int64_t> Files{0};
  AtomicText Root;
};


inline constexpr int kMaxDepth = 12;
inline constexpr int64_t kDefaultItemLimit = 400000;
inline constexpr int64_t kBundleEntryLimit = 20000;
inline constexpr int64_t kMeasureEntryLimit = 150000;
inline constexpr int64_t kProjectFreshSeconds = 86400;

using KnownProjects = std::unordered_map<std::string, ProjectInfo>;

enum class EntryType { folder, link, file, other };

// One entry of a folder listing, typed without following links.
struct DirEntry {
  std::string name;
  EntryType type = EntryType::other;
};

// What the later synchronisation needs to know about the parts of the disk the walk did not
// see, so that it does not take "not listed" for "deleted".
struct WalkReport {
  // Roots that could not be listed for any reason, and folders below a root that could not
  // be listed (or whose entries could not be examined) for a reason other than being gone.
  std::vector<std::string> unreadable;
  // The walk stopped at the item limit or was cancelled: folders it did not reach are unknown.
  bool truncated = false;
};

struct DirStats {
  int64_t bytes = 0;
  int64_t latest = 0;
  int64_t files = 0;
  bool limitReached = false;
};

struct ScanInputs {
  std::vector<std::string> roots;
  std::string binDir;
  std::unordered_set<std::string> screenCaptures;
  KnownProjects known;
  int64_t itemLimit = 0;  // 0: kDefaultItemLimit
  int64_t scanTime = 0;   // Unix seconds; 0: now
};

// Test seams; the defaults are the product's behaviour.
struct WalkTuning {
  int64_t bundleEntries = kBundleEntryLimit;
  int64_t measureEntries = kMeasureEntryLimit;
  bool helperThread = true;
  // Consulted before every folder listing, from both walking threads: a non-zero errno makes
  // that listing fail.
  std::function<int(const std::string& path)> failList;
};

class Scanner {
 public:
  using Sink = std::function<void(std::vector<Found>&&)>;
  static constexpr size_t kBatch = 2000;

  Scanner(ScanInputs in, Progress& progress, CancelToken cancel = {}, WalkTuning tuning = {});
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Hands the findings to `sink` in walk order, in batches of at most kBatch. Never fails:
  // what could not be read is passed over and named in the report.
  WalkReport Scan(const Sink& sink);
  // The same, collected into one list; the report is kept in report().
  std::vector<Found> Scan();
  const WalkReport& report() const { return report_; }

 private:
  struct Impl;
  ScanInputs in_;
  Progress& progress_;
  CancelToken cancel_;
  WalkTuning tuning_;
  WalkReport report_;
};

// "Desktop", "Downloads", "Documents", "Pictures", "Videos", or the last path element.
std::string rootLabel(std::string_view path);


// A marker entry or a marker name ending, whatever the entry's type.
bool isProject(std::span<const DirEntry> entries);
// At least five code files, and code files are at least half of the visible non-folders.
bool looksLikeCode(std::span<const DirEntry> entries);

// Total bytes, latest modification time and count of the regular files below `path`, visiting
// at most `limit` entries (the folder itself included); links are not followed.
DirStats dirStats(const std::string& path, int64_t limit);

}  // namespace quillmoss

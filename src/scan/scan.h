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
  // The folders whose entries the walk listed one by one, roots included, in walk order:
  // a change in one of them changes what the walk would find there.
  std::vector<std::string> listed;
  // The folders found as one item each (projects, loose folders): a change anywhere below
  // one changes its measurements.
  std::vector<std::string> measured;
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

// A folder to read again after a change. A folder the walk listed is read again by itself:
// its entries, and whole any subfolder that the walk had neither listed nor measured (one
// moved in, say). A folder measured as one item is read again whole.
struct RefreshTarget {
  std::string folder;
  bool whole = false;
};

// What reading changed folders again found, and which rows of the store it speaks for.
struct Refresh {
  std::vector<Found> found;  // in walk order of each target
  // The entries directly in these folders were all read.
  std::vector<std::string> folders;
  // Everything at or below these folders was read (or found gone).
  std::vector<std::string> trees;
  // Entries the reading passed by as known and unchanged (items measured before, folders
  // listed before): their own rows stay as they are.
  std::vector<std::string> untouched;
  // Folders that could not be read, or were left to another root's walk: nothing at or
  // below them may be taken for gone.
  std::vector<std::string> unreadable;
  // Folders now listed and now measured, as in WalkReport; and folders that were listed or
  // measured before and are neither any more.
  std::vector<std::string> listed;
  std::vector<std::string> measured;
  std::vector<std::string> dropped;
};

// What the refresh knows of the last walk: whether a folder was listed, or measured.
struct KnownFolders {
  std::function<bool(const std::string&)> listed;
  std::function<bool(const std::string&)> measured;
  // The listed or measured folders directly inside a folder.
  std::function<std::vector<std::string>(const std::string&)> childrenOf;
};

// Reads the targets again by the walk's own rules, as a walk of `in.roots` would see them
// now. `in.known` should hold no measurements of items whose contents changed. Targets below
// another target read whole are passed over: that one covers them.
Refresh refreshFolders(const ScanInputs& in, std::vector<RefreshTarget> targets,
                       const KnownFolders& known, const WalkTuning& tuning = {});

// The folders below an item measured as one (not the item itself) that a change to its
// measurements can happen in, as far down as its measuring goes: all but links, and for a
// project its dependency folders and ".git" (whose bookkeeping changes with every command
// of the user's).
std::vector<std::string> foldersInside(const std::string& item);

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

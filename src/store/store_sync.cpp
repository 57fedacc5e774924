// Scan synchronisation and the store operations that serve scanning.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "store/store.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace quillmoss {
namespace {

enum class RowStatus : uint8_t { pending, kept, filed, other };

// One items row as Sync needs it: its identity, and the columns a refresh would write, so
// that a refresh that would change nothing can be left out.
struct Known {
  int64_t id = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int8_t cloud = 0;   // the stored value, or -1 for one other than 0 and 1
  uint32_t kind = 0;  // into Snapshot::words_
  uint32_t root = 0;
  RowStatus status = RowStatus::other;
  // The stored columns have the storage classes a refresh writes. Only then do equal values
  // mean an equal row (a size stored as the text "5" compares unequal and is rewritten).
  bool exact = false;
  bool seen = false;
  bool sampled = false;                  // holds a sample taken at its stored mtime
  std::unique_ptr<std::string> project;  // null for NULL
};

// A finding as the synchronisation writes it, kept small because a large home folder stages
// hundreds of thousands of them during the walk: kind and root as words of the snapshot,
// the project measurements already as the JSON text they are stored as.
struct Staged {
  // Empty while `key` is set: a path with a row is the snapshot's key, and is not held twice.
  std::string path;
  const std::string_view* key = nullptr;
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t kind = 0;
  uint32_t root = 0;
  bool cloud = false;
  std::unique_ptr<std::string> project;  // null for none
  Known* row = nullptr;  // in the snapshot read by beginSync; stale once another writer committed
};

// Every row of `items` at one moment, by path. Kind and root words are shared, because
// a home folder holds hundreds of thousands of rows but a dozen distinct words.
class Snapshot {
  static constexpr std::string_view kColumns =
      "SELECT id, path, status, size, mtime, cloud, kind, root, project, "
      "sample IS NOT NULL AND hash_mtime=mtime FROM items";

 public:
  // Every row, or with a scope only the rows in it.
  Result<> load(sql::Conn& c, const SyncScope* scope = nullptr) {
    rows_.clear();
    blocks_.clear();
    used_ = room_ = 0;
    if (scope) return loadScope(c, *scope);
    // Sized up front: growing a table of a few hundred thousand paths step by step costs
    // more than counting them (which items_status answers without reading the table).
    if (auto n = c.prepare("SELECT COUNT(*) FROM items"); n) {
      if (auto row = n->step(); row && *row) rows_.reserve(static_cast<size_t>(n->int64(0)));
    }
    auto st = c.prepare(std::string(kColumns));
    if (!st) return st.error();
    return loadRows(*st, [](std::string_view) { return true; });
  }

  // The rows of one range of paths that `keep` accepts.
  template <typename Keep>
  Result<> loadRows(sql::Stmt& st, Keep&& keep) {
    for (;;) {
      auto more = st.step();
      if (!more) return more.error();
      if (!*more) break;
      if (!keep(st.textView(1))) continue;
      addRow(st);
    }
    return {};
  }

  // Paths in [from, to) come from the unique index on path, a folder's rows at a time.
  Result<> loadScope(sql::Conn& c, const SyncScope& scope) {
    const std::string sql = std::string(kColumns) + " WHERE path>=?1 AND path<?2";
    const auto untouched = [&](std::string_view path) {
      return std::find(scope.untouched.begin(), scope.untouched.end(), path) !=
             scope.untouched.end();
    };
    const auto range = [&](const std::string& from, const std::string& to,
                           auto&& keep) -> Result<> {
      auto st = c.prepare(sql);
      if (!st) return st.error();
      st->bindAll(from, to);
      return loadRows(*st, keep);
    };
    for (const std::string& f : scope.folders) {
      const size_t skip = f == "/" ? 1 : f.size() + 1;
      if (auto r = range(f == "/" ? "/" : f + "/", f == "/" ? "0" : f + "0",
                         [&](std::string_view p) {
                           return p.size() > skip && p.find('/', skip) == std::string_view::npos &&
                                  !untouched(p);
                         });
          !r)
        return r;
    }
    for (const std::string& t : scope.trees) {
      const auto keep = [&](std::string_view p) { return !untouched(p); };
      // The folder itself (the smallest text above it starts with it and goes on), then
      // everything below it.
      if (auto r = range(t, t + '\x01', keep); !r) return r;
      if (t != "/") {
        if (auto r = range(t + "/", t + "0", keep); !r) return r;
      }
    }
    return {};
  }

  void addRow(sql::Stmt& st) {
    Known k;
    k.id = st.int64(0);
    std::string_view status = st.textView(2);
    k.status = status == "pending" ? RowStatus::pending
               : status == "kept"  ? RowStatus::kept
               : status == "filed" ? RowStatus::filed
                                   : RowStatus::other;
    // Decided rows keep the figures they were decided with; these two only tell whether
    // the file has been edited since.
    k.size = st.int64(3);
    k.mtime = st.int64(4);
    k.sampled = st.int64(9) != 0;
    if (k.status == RowStatus::pending) {
      k.exact = st.type(3) == SQLITE_INTEGER && st.type(4) == SQLITE_INTEGER &&
                st.type(5) == SQLITE_INTEGER && st.type(6) == SQLITE_TEXT &&
                st.type(7) == SQLITE_TEXT &&
                (st.type(8) == SQLITE_NULL || st.type(8) == SQLITE_TEXT);
      const int64_t cloud = st.int64(5);
      k.cloud = cloud == 0 || cloud == 1 ? static_cast<int8_t>(cloud) : -1;
      k.kind = intern(st.textView(6));
      k.root = intern(st.textView(7));
      if (!st.isNull(8)) k.project = std::make_unique<std::string>(st.textView(8));
    }
    rows_.insert_or_assign(keep(st.textView(1)), std::move(k));
  }

  Known* find(const std::string& path) {
    auto it = rows_.find(path);
    return it == rows_.end() ? nullptr : &it->second;
  }
  const Known* find(const std::string& path) const {
    auto it = rows_.find(path);
    return it == rows_.end() ? nullptr : &it->second;
  }

  // Points a staged finding at its row, and at the row's key in place of its own path.
  void link(Staged& st) {
    auto it = rows_.find(st.path);
    if (it == rows_.end()) return;
    st.row = &it->second;
    st.key = &it->first;
    std::string().swap(st.path);
  }

  // Gives a linked finding its own path again, before the rows it points into are read anew.
  static void unlink(Staged& st) {
    if (st.key) st.path = std::string(*st.key);
    st.key = nullptr;
    st.row = nullptr;
  }

  Staged stage(Found&& f) {
    Staged st;
    st.path = std::move(f.Path);
    st.size = f.Size;
    st.mtime = f.Mtime;
    st.kind = intern(f.Kind);
    st.root = intern(f.Root);
    st.cloud = f.Cloud;
    if (f.Project) st.project = std::make_unique<std::string>(encodeJson(f.Project->toJson()));
    return st;
  }

  const std::string& word(uint32_t w) const { return words_[w]; }

  // Words compare by their index: both sides were interned in this table.
  // Everything but the measurements, which decks, totals and orders never read.
  static bool sameFigures(const Known& k, const Staged& f) {
    return k.exact && k.size == f.size && k.mtime == f.mtime && k.cloud == (f.cloud ? 1 : 0) &&
           k.kind == f.kind && k.root == f.root;
  }

  static bool sameAsStored(const Known& k, const Staged& f) {
    if (!sameFigures(k, f)) return false;
    if (!k.project || !f.project) return !k.project && !f.project;
    return *k.project == *f.project;
  }

  static void remember(Known& k, const Staged& f) {
    k.exact = true;
    k.size = f.size;
    k.mtime = f.mtime;
    k.cloud = f.cloud ? 1 : 0;
    k.kind = f.kind;
    k.root = f.root;
    k.project = f.project ? std::make_unique<std::string>(*f.project) : nullptr;
  }

  std::unordered_map<std::string_view, Known>& rows() { return rows_; }

 private:
  uint32_t intern(std::string_view w) {
    auto [it, added] = wordIndex_.try_emplace(std::string(w), static_cast<uint32_t>(words_.size()));
    if (added) words_.emplace_back(w);
    return it->second;
  }

  // The paths of the rows, end to end in large blocks: a few hundred thousand strings of
  // their own cost a fifth of a large snapshot's memory in allocator overhead alone.
  std::string_view keep(std::string_view path) {
    if (room_ - used_ < path.size()) {
      room_ = std::max(kBlock, path.size());
      blocks_.emplace_back(new char[room_]);
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, path.data(), path.size());
    used_ += path.size();
    return {at, path.size()};
  }
  static constexpr size_t kBlock = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, room_ = 0;  // of the last block

  std::unordered_map<std::string_view, Known> rows_;
  std::vector<std::string> words_;
  std::unordered_map<std::string, uint32_t> wordIndex_;
};

// Folders as containment tests compare them: cleaned, letter case ignored, because a root
// written "~/documents" on a case-insensitive disk names the same files as "~/Documents".
std::vector<std::string> cleanDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    if (!d.empty()) out.push_back(cleanPath(d));
  }
  return out;
}

bool under(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || !equalsIgnoreCase(path.substr(0, dir.size()), dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

bool underAny(std::string_view path, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (under(path, d)) return true;
  }
  return false;
}

// The writes of one synchronisation, inside its transaction.
class Applier {
 public:
  Applier(sql::Conn& c, Snapshot& snap, int64_t startTime, bool markNew)
      : c_(c), snap_(snap), startTime_(startTime), markNew_(markNew) {}

  // `present` answers whether a new finding's path is still on disk. `sample`, when given,
  // was taken of the file at the finding's size and time.
  template <typename Present>
  Result<> apply(const Staged& f, Known* row, Present&& present,
                 std::optional<std::string_view> sample = std::nullopt) {
    const std::optional<std::string_view> project =
        f.project ? std::optional<std::string_view>(*f.project) : std::nullopt;
    if (!row) {
      // A file that went away since the walk saw it (a download's temporary file) must not
      // become a card for a file that is not there.
      if (!present()) return {};
      auto st = statement(insert_,
                          "INSERT INTO items(path,root,kind,size,mtime,first_seen,is_new,cloud,"
                          "project,sample,hash_mtime) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
      if (!st) return st.error();
      (*st)->bindAll(f.path, snap_.word(f.root), snap_.word(f.kind), f.size, f.mtime, startTime_,
                     markNew_ ? 1 : 0, f.cloud ? 1 : 0, project, sample,
                     sample ? std::optional<int64_t>(f.mtime) : std::nullopt);
      if (auto r = (*st)->exec(); !r) return r.error();
      ++counts.added;
      figuresChanged = true;
      return {};
    }
    row->seen = true;
    if (decided(*row)) {
      // A decided row keeps the figures it was decided with, but a file edited since is no
      // longer a copy of anything.
      if (row->size != f.size || row->mtime != f.mtime) return noCopy(row->id);
      return {};
    }
    if (row->status != RowStatus::pending) return {};
    if (Snapshot::sameAsStored(*row, f)) {
      if (!sample || row->sampled) return {};
      // As a later fingerprinting pass would write it: a new sample makes any comparison
      // made before it stale.
      auto st = statement(sampleOnly_,
                          "UPDATE items SET sample=?1, hash=NULL, hash_mtime=?2 WHERE id=?3");
      if (!st) return st.error();
      if (auto r = (*st)->bindAll(*sample, f.mtime, row->id).exec(); !r) return r.error();
      row->sampled = true;
      figuresChanged = true;
      return {};
    }
    // A loose folder is measured again on every walk; only its new figures matter here.
    if (!Snapshot::sameFigures(*row, f)) figuresChanged = true;
    // New content drops both fingerprints: a file edited since it was compared is nobody's
    // copy until it has been compared again.
    // A sample taken of the file as found replaces whatever was there, as a fingerprinting
    // pass would.
    auto st = statement(update_,
                        "UPDATE items SET sample=CASE WHEN ?8 IS NOT NULL THEN ?8 "
                        "WHEN size=?1 AND mtime=?2 THEN sample END, "
                        "hash=CASE WHEN ?8 IS NULL AND size=?1 AND mtime=?2 THEN hash END, "
                        "hash_mtime=CASE WHEN ?8 IS NOT NULL THEN ?2 ELSE hash_mtime END, "
                        "size=?1, mtime=?2, cloud=?3, kind=?4, root=?5, project=?6 WHERE id=?7");
    if (!st) return st.error();
    (*st)->bindAll(f.size, f.mtime, f.cloud ? 1 : 0, snap_.word(f.kind), snap_.word(f.root),
                   project, row->id, sample);
    if (auto r = (*st)->exec(); !r) return r.error();
    // A second finding of the same path compares against what is now stored.
    const bool keptSample = row->sampled && row->size == f.size && row->mtime == f.mtime;
    Snapshot::remember(*row, f);
    row->sampled = sample.has_value() || keptSample;
    return {};
  }

  // `touched`: rows a decision or undo changed after the walk began; the walk may have
  // passed their folder before their file came back.
  // `partial`: the snapshot holds only the rows of a scope, which the walk covered whole.
  Result<> removeUnseen(const SyncGuard& guard, const std::unordered_set<int64_t>& touched = {},
                        bool partial = false) {
    const std::vector<std::string> unreadable = cleanDirs(guard.unreadable);
    const std::vector<std::string> roots = guard.truncated && !partial ? cleanDirs(guard.roots)
                                                                       : std::vector<std::string>{};
    const std::vector<std::string> walked = guard.truncated || partial ? std::vector<std::string>{}
                                                                       : cleanDirs(guard.roots);
    for (auto& [path, row] : snap_.rows()) {
      if (row.seen || row.status == RowStatus::other || touched.contains(row.id)) continue;
      if (underAny(path, unreadable) || underAny(path, roots)) continue;
      if (row.status == RowStatus::filed) {
        // A filed file is remembered wherever it went; gone from a folder the walk read in
        // full, it is no one's copy any more.
        if (partial || underAny(path, walked)) {
          if (auto r = noCopy(row.id); !r) return r;
        }
        continue;
      }
      auto st = statement(delete_, "DELETE FROM items WHERE id=?");
      if (!st) return st.error();
      if (auto r = (*st)->bindAll(row.id).exec(); !r) return r.error();
      if (row.status == RowStatus::pending) ++counts.gone;
      figuresChanged = true;
    }
    return {};
  }

  SyncCounts counts;
  // Whether anything that deck counts, totals or orders read has changed.
  bool figuresChanged = false;

 private:
  static bool decided(const Known& k) {
    return k.status == RowStatus::kept || k.status == RowStatus::filed;
  }

  Result<> noCopy(int64_t id) {
    auto st = statement(noCopy_, "UPDATE items SET hash=NULL WHERE id=? AND hash IS NOT NULL");
    if (!st) return st.error();
    auto n = (*st)->bindAll(id).exec();
    if (!n) return n.error();
    if (*n > 0) figuresChanged = true;
    return {};
  }

  // Each statement is looked up once per run rather than once per row: a first scan writes
  // hundreds of thousands of rows, and finding the cached statement by its text is not free.
  Result<sql::Stmt*> statement(std::optional<sql::Stmt>& slot, std::string_view sql) {
    if (!slot) {
      auto st = c_.prepare(sql);
      if (!st) return st.error();
      slot.emplace(std::move(*st));
    }
    return &*slot;
  }

  sql::Conn& c_;
  Snapshot& snap_;
  int64_t startTime_;
  bool markNew_;
  std::optional<sql::Stmt> insert_, update_, sampleOnly_, delete_, noCopy_;
};

#ifdef O_PATH
constexpr int kLookupOnly = O_PATH;  // needs only the right to look names up, as lstat does
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

bool onDisk(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

// Whether the new findings are still on disk. Findings of one folder are checked together,
// relative to the folder: looking up every full path again, component by component, cost a
// first scan more than its inserts. The groups are found from both ends at once: the inserts
// ask in order from the front while a helper works from the back, so that the checks run
// beside the inserts instead of adding to them. Each group is taken by whichever side
// claims it first.
class PresenceChecks {
 public:
  PresenceChecks(const std::deque<Staged>& staged, const std::vector<Known*>& rows)
      : staged_(staged), state_(staged.size()), groupOf_(staged.size(), kNone) {
    std::string_view folder;
    for (size_t i = 0; i < staged.size(); ++i) {
      if (rows[i]) continue;
      std::string_view dir = parentOf(staged[i].path);
      if (groups_.empty() || dir.empty() || dir != folder) groups_.push_back({i, i + 1, 0});
      folder = dir;
      groupOf_[i] = static_cast<uint32_t>(groups_.size() - 1);
      groups_.back().end = i + 1;
      ++groups_.back().count;
    }
    claimed_ = std::vector<std::atomic<bool>>(groups_.size());
    helper_ = std::thread([this] {
      runInBackground();
      for (size_t g = groups_.size(); g-- > 0 && !stop_.load(std::memory_order_relaxed);) {
        if (!claim(g)) return;  // the front has come this far
        check(g);
      }
    });
  }
  // A plain thread and a flag rather than std::jthread, which the C++ library of Apple's
  // compilers keeps behind a switch for experimental features.
  ~PresenceChecks() {
    stop_.store(true, std::memory_order_relaxed);
    helper_.join();
  }
  PresenceChecks(const PresenceChecks&) = delete;
  PresenceChecks& operator=(const PresenceChecks&) = delete;

  bool present(size_t i) {
    if (groupOf_[i] == kNone) return onDisk(staged_[i].path);
    const size_t g = groupOf_[i];
    if (claim(g)) check(g);
    while (state_[i].load(std::memory_order_acquire) == kOpen) std::this_thread::yield();
    return state_[i].load(std::memory_order_acquire) == kThere;
  }

 private:
  enum : uint8_t { kOpen, kThere, kGone };
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Group {
    size_t begin, end;  // indexes of its first finding and one past its last
    size_t count;       // new findings in it
  };

  // The folder part of an absolute path, or "" when there is none to check against.
  static std::string_view parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
  }

  bool claim(size_t g) { return !claimed_[g].exchange(true, std::memory_order_acq_rel); }

  void check(size_t g) {
    const Group& gr = groups_[g];
    std::optional<std::vector<std::string_view>> names;
    Fd dir;
    if (gr.count >= kListFrom) {
      names = listing(std::string(parentOf(staged_[gr.begin].path)));
    } else if (gr.count > 1) {
      dir = Fd(::open(std::string(parentOf(staged_[gr.begin].path)).c_str(),
                      kLookupOnly | O_DIRECTORY | O_CLOEXEC));
    }
    for (size_t i = gr.begin; i < gr.end; ++i) {
      if (groupOf_[i] != g) continue;
      const std::string& path = staged_[i].path;
      const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
      bool there;
      if (names) {
        there = std::binary_search(names->begin(), names->end(), name);
      } else if (dir.get() >= 0) {
        struct stat sb;
        there = ::fstatat(dir.get(), name.data(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
      } else {
        // One file alone, or a folder that cannot be opened: the answer the path gives.
        there = onDisk(path);
      }
      state_[i].store(there ? kThere : kGone, std::memory_order_release);
    }
  }

  // The names in a folder, sorted; nothing when it cannot be listed, and the caller asks
  // file by file instead. Names point into a buffer of this thread that the next listing
  // reuses.
  static std::optional<std::vector<std::string_view>> listing(const std::string& folder) {
#ifdef __linux__
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    static thread_local std::vector<char> arena;
    alignas(struct dirent64) static thread_local char buf[32 * 1024];
    arena.clear();
    std::vector<std::pair<size_t, size_t>> spans;
    for (;;) {
      const ssize_t n = ::getdents64(dir.get(), buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        const size_t len = std::strlen(d->d_name);
        spans.emplace_back(arena.size(), len);
        arena.insert(arena.end(), d->d_name, d->d_name + len);
      }
    }
    std::vector<std::string_view> names;
    names.reserve(spans.size());
    for (auto [at, len] : spans) names.emplace_back(arena.data() + at, len);
    std::sort(names.begin(), names.end());
    return names;
#else
    (void)folder;
    return std::nullopt;
#endif
  }

  // From this many new findings in one folder, reading the folder's names once costs less
  // than asking after each.
  static constexpr size_t kListFrom = 4;

  const std::deque<Staged>& staged_;
  std::vector<std::atomic<uint8_t>> state_;
  std::vector<uint32_t> groupOf_;
  std::vector<Group> groups_;
  std::vector<std::atomic<bool>> claimed_;
  std::atomic<bool> stop_{false};
  std::thread helper_;  // last: stopped and joined before the state goes
};

// A synchronisation that more than doubles the table (a first scan) fills the table's own
// indexes once at the end, from sorted entries, instead of row by row at places all over
// them (the samples' index above all), which cost a first scan a fifth of its writing.
// Dropped and made again inside the transaction from their stored definitions: a failure
// rolls both back with the rows, and other connections only ever see the indexes whole.
class LaterIndexes {
 public:
  // Drops them when `added` new rows call for it; restore() is then owed before the commit.
  static Result<std::optional<LaterIndexes>> dropFor(sql::Conn& c, size_t added,
                                                     size_t existing) {
    if (added < kFrom || added <= existing) return std::optional<LaterIndexes>();
    LaterIndexes out(c);
    auto st = c.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name='items' AND "
        "sql IS NOT NULL");
    if (!st) return st.error();
    for (;;) {
      auto more = st->step();
      if (!more) return more.error();
      if (!*more) break;
      out.made_.emplace_back(st->text(0), st->text(1));
    }
    for (const auto& [name, sql] : out.made_) {
      if (auto r = c.execScript("DROP INDEX \"" + name + "\""); !r) return r.error();
    }
    return std::optional<LaterIndexes>(std::move(out));
  }

  Result<> restore() {
    for (const auto& [name, sql] : made_) {
      if (auto r = c_.execScript(sql); !r) return r;
    }
    made_.clear();
    return {};
  }

 private:
  static constexpr size_t kFrom = 1000;  // below this, filling them row by row costs little
  explicit LaterIndexes(sql::Conn& c) : c_(c) {}
  sql::Conn& c_;
  std::vector<std::pair<std::string, std::string>> made_;  // name, definition
};

}  // namespace

Result<SyncCounts> Store::Sync(const std::vector<Found>& findings, int64_t startTime,
                               bool markNew, const SyncGuard& guard) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  Snapshot snap;
  if (auto r = snap.load(tx->conn()); !r) return r.error();
  const size_t added = static_cast<size_t>(std::count_if(
      findings.begin(), findings.end(), [&](const Found& f) { return !snap.find(f.Path); }));
  auto later = LaterIndexes::dropFor(tx->conn(), added, snap.rows().size());
  if (!later) return later.error();
  Applier a(tx->conn(), snap, startTime, markNew);
  a.counts.found = static_cast<int64_t>(findings.size());
  for (const Found& found : findings) {
    Staged f = snap.stage(Found(found));
    if (auto r = a.apply(f, snap.find(f.path), [&] { return onDisk(f.path); }); !r) return r.error();
  }
  if (auto r = a.removeUnseen(guard); !r) return r.error();
  if (*later) {
    if (auto r = (*later)->restore(); !r) return r.error();
  }
  if (auto r = a.figuresChanged ? commitDropping(*tx) : commitNeutral(*tx); !r) return r.error();
  return a.counts;
}

uint64_t SyncTouches::begin() {
  std::lock_guard lk(mu_);
  ++runs_;
  return seq_;
}

void SyncTouches::end() {
  std::lock_guard lk(mu_);
  if (--runs_ == 0) items_.clear();
}

void SyncTouches::touch(int64_t itemID) {
  std::lock_guard lk(mu_);
  if (runs_ > 0) items_[itemID] = ++seq_;
}

void SyncTouches::hold(int64_t itemID) {
  std::lock_guard lk(mu_);
  ++held_[itemID];
}

void SyncTouches::release(int64_t itemID) {
  std::lock_guard lk(mu_);
  if (auto it = held_.find(itemID); it != held_.end() && --it->second <= 0) held_.erase(it);
}

std::unordered_set<int64_t> SyncTouches::since(uint64_t mark) {
  std::lock_guard lk(mu_);
  std::unordered_set<int64_t> out;
  for (const auto& [id, seq] : items_)
    if (seq > mark) out.insert(id);
  for (const auto& [id, n] : held_) out.insert(id);
  return out;
}

struct SyncRun::State {
  ~State() {
    if (touches) touches->end();
  }
  // The rows are read when the first findings arrive rather than before the walk starts:
  // the walk's own helper reads folders ahead meanwhile. They are read on the thread that
  // stages the findings, so that both come from one allocator arena; a reading thread of
  // their own made a rescan's peak memory the first scan's plus the rows'.
  Result<> ready() {
    if (!loaded) {
      loaded = snap.load(**lease, scope ? &*scope : nullptr);
    }
    return *loaded;
  }
  std::optional<SyncScope> scope;
  SyncTouches* touches = nullptr;  // the store's; this run is counted there while it lives
  uint64_t touchMark = 0;
  std::optional<sql::Lease> lease;
  Store* store = nullptr;
  int64_t startTime = 0;
  bool markNew = false;
  int64_t version = 0;
  Snapshot snap;
  std::deque<Staged> staged;  // grows in blocks: no copy of everything while it grows
  bool finished = false;
  std::optional<Result<>> loaded;  // how reading the rows went, once they have been read
};

SyncRun::SyncRun(std::unique_ptr<State> s) : s_(std::move(s)) {}
SyncRun::SyncRun(SyncRun&&) noexcept = default;
SyncRun& SyncRun::operator=(SyncRun&&) noexcept = default;
SyncRun::~SyncRun() = default;

Result<SyncRun> Store::beginSync(int64_t startTime, bool markNew,
                                 std::optional<SyncScope> scope) {
  auto s = std::make_unique<SyncRun::State>();
  s->scope = std::move(scope);
  // Marked first: every change from here on may have happened behind the walk's back.
  s->touches = &touches_;
  s->touchMark = touches_.begin();
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  // The version is read before the rows: a commit landing in between is then seen as a
  // change at finish(), never missed.
  auto v = sql::dataVersion(**lease);
  if (!v) return v.error();
  s->lease.emplace(std::move(*lease));
  s->store = this;
  s->startTime = startTime;
  s->markNew = markNew;
  s->version = *v;
  return SyncRun(std::move(s));
}

void SyncRun::add(std::vector<Found>&& batch) {
  // A run whose rows could not be read fails at finish(); until then nothing is kept.
  if (!s_ || s_->finished || !s_->ready()) return;
  for (Found& f : batch) {
    s_->snap.link(s_->staged.emplace_back(s_->snap.stage(std::move(f))));
  }
  batch.clear();
}

size_t SyncRun::added() const {
  return s_ ? s_->staged.size() : 0;
}

bool SyncRun::hasSample(const Found& f) const {
  if (!s_ || !s_->ready()) return false;
  const Known* row = s_->snap.find(f.Path);
  return row && row->sampled && row->size == f.Size && row->mtime == f.Mtime;
}

Result<SyncCounts> SyncRun::finish(const SyncGuard& guard, std::span<const WalkSample> samples) {
  if (!s_ || s_->finished) return Error("sync: this run has already finished");
  s_->finished = true;
  // Whatever happens, the findings and the snapshot are not needed past this call.
  std::unique_ptr<State> s = std::move(s_);
  if (auto r = s->ready(); !r) return r.error();
  auto tx = s->store->beginWrite();
  if (!tx) return tx.error();
  // Read under the write lock, on the connection that read the rows: from here on nobody
  // else commits.
  auto v = sql::dataVersion(**s->lease);
  s->lease.reset();
  if (!v) return v.error();
  // A decision, undo or emptied bin committed during the walk: the rows read at the start
  // no longer describe the table, so read them again under the lock.
  const bool fresh = *v == s->version;
  if (!fresh) {
    for (Staged& st : s->staged) Snapshot::unlink(st);
    if (auto r = s->snap.load(tx->conn(), s->scope ? &*s->scope : nullptr); !r) return r.error();
  }
  Applier a(tx->conn(), s->snap, s->startTime, s->markNew);
  a.counts.found = static_cast<int64_t>(s->staged.size());
  std::vector<Known*> rows;
  rows.reserve(s->staged.size());
  size_t added = 0;
  for (const Staged& st : s->staged) {
    rows.push_back(fresh ? st.row : s->snap.find(st.path));
    if (!rows.back()) ++added;
  }
  // A partial run reads a few rows of a table that may be large: its own count says nothing.
  auto later = LaterIndexes::dropFor(tx->conn(), s->scope ? 0 : added, s->snap.rows().size());
  if (!later) return later.error();
  // Only a sample of the file as the walk found it belongs with the finding.
  std::vector<const WalkSample*> taken;
  taken.reserve(samples.size());
  for (const WalkSample& w : samples) {
    if (w.finding < s->staged.size() && w.size == s->staged[w.finding].size &&
        w.mtime == s->staged[w.finding].mtime)
      taken.push_back(&w);
  }
  std::sort(taken.begin(), taken.end(),
            [](const WalkSample* x, const WalkSample* y) { return x->finding < y->finding; });
  auto next = taken.begin();
  PresenceChecks checks(s->staged, rows);
  for (size_t i = 0; i < s->staged.size(); ++i) {
    while (next != taken.end() && (*next)->finding < i) ++next;
    std::optional<std::string_view> sample;
    if (next != taken.end() && (*next)->finding == i) sample = (*next)->text();
    if (auto r = a.apply(
            s->staged[i], rows[i], [&] { return checks.present(i); }, sample);
        !r)
      return r.error();
  }
  if (auto r = a.removeUnseen(guard, s->touches->since(s->touchMark), s->scope.has_value()); !r)
    return r.error();
  if (*later) {
    if (auto r = (*later)->restore(); !r) return r.error();
  }
  Store& store = *s->store;
  if (auto r = a.figuresChanged ? store.commitDropping(*tx) : store.commitNeutral(*tx); !r)
    return r.error();
  return a.counts;
}

std::unordered_map<std::string, ProjectInfo> Store::Projects() {
  std::unordered_map<std::string, ProjectInfo> out;
  auto lease = pool_->acquire();
  if (!lease) return out;
  auto st = (*lease)->prepare(
      "SELECT path, project FROM items WHERE kind='project' AND project IS NOT NULL");
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    // A text that no longer parses only means the project is measured again.
    auto p = ProjectInfo::parse(st->textView(1));
    if (p) out.insert_or_assign(st->text(0), std::move(*p));
  }
  return out;
}

namespace {

// Joined to the selected columns as written, line breaks and tabs included.
constexpr std::string_view kCandidateWhere =
    " FROM items WHERE kind NOT IN ('project','folder') AND cloud=0 AND size>=4096\n\t\t"
    "AND (sample IS NULL OR hash_mtime<>mtime)\n\t\t"
    "AND size IN (SELECT size FROM items WHERE kind NOT IN ('project','folder') AND "
    "size>=4096 GROUP BY size HAVING COUNT(*)>1)";

Result<std::vector<Store::HashCandidate>> candidateFiles(sql::Pool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare(sql);
  if (!st) return st.error();
  std::vector<Store::HashCandidate> out;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    out.push_back({st->int64(0), st->text(1), st->int64(2), st->int64(3),
                   st->isNull(4) ? "" : st->text(4), st->isNull(5) ? "" : st->text(5)});
  }
  return out;
}

}  // namespace

Result<std::vector<Item>> Store::HashCandidates(int64_t limit) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto st = (*lease)->prepare(
      "SELECT id, path, root, kind, size, mtime, first_seen, is_new, cloud, status, ai, project, "
      "hash" + std::string(kCandidateWhere) + "\n\t\tLIMIT ?");
  if (!st) return st.error();
  st->bindAll(limit);
  std::vector<Item> out;
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    auto it = scanItem(*st);
    if (!it) return it.error();
    out.push_back(std::move(*it));
  }
  return out;
}

Result<std::vector<Store::HashCandidate>> Store::hashCandidateFiles() {
  return candidateFiles(*pool_,
                        "SELECT id, path, size, mtime, NULL, NULL" + std::string(kCandidateWhere));
}

Result<std::vector<Store::HashCandidate>> Store::verifyCandidateFiles() {
  // The groups are found in the sample index alone; which of their files are compared is
  // decided row by row. Binned files count for neither side: a copy whose only twin is in
  // the bin is no duplicate. An unreadable file's "err:" value is nobody's to share.
  return candidateFiles(
      *pool_,
      "SELECT id, path, size, mtime, sample, hash FROM items WHERE sample IN (SELECT sample "
      "FROM items WHERE sample IS NOT NULL GROUP BY sample HAVING COUNT(*)>1 AND "
      "COUNT(hash)<COUNT(*)) AND status<>'binned' AND cloud=0 AND hash_mtime=mtime AND "
      "(hash IS NULL OR hash NOT LIKE 'err:%') "
      // Smaller files first: a few huge ones must not keep all others waiting.
      "ORDER BY size, sample, hash IS NULL, id");
}

Result<> Store::writeFingerprints(const char* sql, const std::vector<HashUpdate>& updates) {
  // One commit for many files: the same rows change, at a fraction of the cost, and the
  // write lock is held only for these few statements.
  auto tx = beginWrite();
  if (!tx) return tx.error();
  std::vector<int64_t> ids;
  std::vector<std::string> hashes;
  for (const auto& u : updates) {
    ids.push_back(u.id);
    hashes.push_back(u.hash);
  }
  // The files that hold the new values already may become copies.
  auto ch = openChange(*tx, ids, {}, hashes);
  if (!ch) return ch.error();
  ch->orders.dropDuplicates = true;
  auto st = tx->prepare(sql);
  if (!st) return st.error();
  for (const auto& u : updates) {
    if (auto r = st->bindAll(u.hash, u.mtime, u.id).exec(); !r) return r.error();
  }
  return commitChange(*tx, *ch);
}

Result<> Store::SetHash(int64_t id, const std::string& hash, int64_t mtime) {
  return writeFingerprints(
      "UPDATE items SET hash=?1, sample=COALESCE(sample,?1), hash_mtime=?2 WHERE id=?3",
      {{id, hash, mtime}});
}

Result<> Store::setSamples(const std::vector<HashUpdate>& updates) {
  // A new sample makes the whole-content fingerprint stale; an unreadable file keeps its
  // "err:" value in both, so that it is read again only once it changes.
  return writeFingerprints(
      "UPDATE items SET sample=?1, hash=CASE WHEN ?1 LIKE 'err:%' THEN ?1 END, hash_mtime=?2 "
      "WHERE id=?3",
      updates);
}

Result<> Store::setHashes(const std::vector<HashUpdate>& updates) {
  // Only onto the sample it was verified for: a file that changed since keeps no value.
  return writeFingerprints("UPDATE items SET hash=?1 WHERE hash_mtime=?2 AND id=?3", updates);
}

Result<> Store::Forget(int64_t id) {
  auto tx = beginWrite();
  if (!tx) return tx.error();
  auto ch = openChange(*tx, {id});
  if (!ch) return ch.error();
  ch->orders.erase = id;
  ch->orders.dropDuplicates = true;
  auto st = tx->prepare("DELETE FROM items WHERE id=? AND status='pending'");
  if (!st) return st.error();
  if (auto r = st->bindAll(id).exec(); !r) return r.error();
  return commitChange(*tx, *ch);
}

}  // namespace quillmoss

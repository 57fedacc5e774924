#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "domain/kinds.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace quillmoss {
namespace {

// ---- Reading folders ---------------------------------------------------------------------

// One entry of a listing. The name lives in the listing's arena and ends with a NUL byte, so
// it serves the system calls directly.
struct Entry {
  std::string_view name;
  EntryType type = EntryType::other;
};

// A folder's entries. The names share one buffer: one allocation per folder instead of one
// per long name, which the walk would pay a few hundred thousand times.
struct Listing {
  std::vector<char> arena;
  std::vector<Entry> entries;
};

// An open folder; its descriptor serves the status calls for its entries.
class Dir {
 public:
  Dir() = default;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { close(); }

  int fd() const { return fd_; }
  void close() {
#ifndef __linux__
    if (dir_) {
      ::closedir(dir_);  // closes fd_ too
      dir_ = nullptr;
      fd_ = -1;
    }
#endif
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Lists the folder sorted by name in byte order; 0 or the errno of the failure. A root may
  // be a link that is read through; anything below a root is opened without following one,
  // so a folder swapped for a link mid-walk is not followed either.
  int list(const std::string& path, bool follow, const WalkTuning& t, Listing& out) {
    close();
    out.arena.clear();
    out.entries.clear();
    if (t.failList) {
      if (int e = t.failList(path)) return e;
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0) return errno;
    raw_.clear();
    if (int e = readAll(out.arena)) {
      close();
      out.arena.clear();
      return e;
    }
    out.entries.reserve(raw_.size());
    for (const Raw& r : raw_)
      out.entries.push_back({{out.arena.data() + r.offset, r.length}, r.type});
    std::sort(out.entries.begin(), out.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return 0;
  }

 private:
  // Positions in the arena, which may move while it grows.
  struct Raw {
    uint32_t offset;
    uint32_t length;
    EntryType type;
  };

#ifdef __linux__
  // getdents64 straight into a per-thread buffer: readdir would allocate its buffer for each
  // of the ten thousand folders of a walk.
  int readAll(std::vector<char>& arena) {
    alignas(struct dirent64) static thread_local char buf[32 * 1024];
    for (;;) {
      ssize_t n = ::getdents64(fd_, buf, sizeof buf);
      if (n < 0) return errno;
      if (n == 0) return 0;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        add(d->d_name, d->d_type, arena);
      }
    }
  }
#else
  int readAll(std::vector<char>& arena) {
    dir_ = ::fdopendir(fd_);
    if (!dir_) return errno;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir_);
      if (!d) return errno;
      add(d->d_name, d->d_type, arena);
    }
  }
  DIR* dir_ = nullptr;
#endif

  void add(const char* n, unsigned char type, std::vector<char>& arena) {
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return;
    size_t len = std::strlen(n);
    raw_.push_back(
        {static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(len), typeOf(n, type)});
    arena.insert(arena.end(), n, n + len + 1);
  }

  EntryType typeOf(const char* name, unsigned char t) const {
    if (t == DT_UNKNOWN) {
      // Some file systems do not report types in listings.
      struct stat st {};
      if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
      if (S_ISDIR(st.st_mode)) return EntryType::folder;
      if (S_ISLNK(st.st_mode)) return EntryType::link;
      if (S_ISREG(st.st_mode)) return EntryType::file;
      return EntryType::other;
    }
    if (t == DT_DIR) return EntryType::folder;
    if (t == DT_LNK) return EntryType::link;
    if (t == DT_REG) return EntryType::file;
    return EntryType::other;
  }

  int fd_ = -1;
  std::vector<Raw> raw_;
};

struct FileStat {
  int64_t size = 0;
  int64_t mtime = 0;
  bool cloud = false;
};

// Status of an entry without following a link; 0 or errno.
int statEntry(int dirfd, const Entry& e, FileStat& out) {
  struct stat st {};
  if (::fstatat(dirfd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  out.size = st.st_size;
  out.mtime = st.st_mtime;
#ifdef __APPLE__
  // SF_DATALESS: the content lives in cloud storage and is fetched only when read.
  out.cloud = (st.st_flags & 0x40000000u) != 0;
#else
  out.cloud = false;
#endif
  return 0;
}

// Modification time following links; 0 when it cannot be read.
int64_t pathMtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

bool gone(int err) {
  return err == ENOENT || err == ENOTDIR;
}

std::string childPath(const std::string& folder, std::string_view name) {
  std::string p;
  p.reserve(folder.size() + 1 + name.size());
  p.append(folder);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool hidden(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

template <class Entries>
bool projectSign(const Entries& entries) {
  for (const auto& e : entries)
    if (IsProjectMarker(e.name) || HasProjectEnding(e.name)) return true;
  return false;
}

template <class Entries>
bool codeShare(const Entries& entries) {
  int64_t n = 0, c = 0;
  for (const auto& e : entries) {
    if (e.type == EntryType::folder || hidden(e.name)) continue;
    n += 1;
    if (ExtKind(Ext(e.name)) == kind::code) c += 1;
  }
  return c >= 5 && n <= 2 * c;
}

// A listed folder whose regular (or, with `allNonFolders`, every non-folder non-link) entries
// have been examined. The folder is closed before its subfolders are opened, so that deep
// trees do not hold one descriptor per level.
struct Examined {
  Listing listing;
  std::vector<std::optional<FileStat>> stats;  // parallel to listing.entries
};

int examine(const std::string& path, bool follow, bool allNonFolders, const WalkTuning& t,
            Examined& out) {
  Dir dir;
  int err = dir.list(path, follow, t, out.listing);
  if (err) return err;
  const std::vector<Entry>& entries = out.listing.entries;
  out.stats.assign(entries.size(), std::nullopt);
  for (size_t i = 0; i < entries.size(); ++i) {
    EntryType ty = entries[i].type;
    bool want = ty == EntryType::file || (allNonFolders && ty == EntryType::other);
    if (!want) continue;
    FileStat fs;
    if (statEntry(dir.fd(), entries[i], fs) == 0) out.stats[i] = fs;
  }
  return 0;
}

// Visits the tree below a folder, the folder itself first, every folder's entries in name
// order, links not followed, hidden folders entered. Every entry visited counts; once the
// count exceeds the limit the visit stops and `reached` is set. Unreadable parts are passed
// over. `onFile(folderPath, name, stat)` sees each regular file whose status could be read.
template <class OnFile>
class TreeVisit {
 public:
  TreeVisit(const WalkTuning& t, int64_t limit, OnFile& onFile)
      : t_(t), limit_(limit), onFile_(onFile) {}

  bool reached = false;

  void run(const std::string& path) {
    if (++count_ > limit_) {
      reached = true;
      return;
    }
    folder(path);
  }

 private:
  void folder(const std::string& path) {
    Examined ex;
    if (examine(path, false, false, t_, ex) != 0) return;
    const std::vector<Entry>& entries = ex.listing.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (++count_ > limit_) {
        reached = true;
        return;
      }
      const Entry& e = entries[i];
      if (e.type == EntryType::folder) {
        folder(childPath(path, e.name));
        if (reached) return;
      } else if (e.type == EntryType::file && ex.stats[i]) {
        onFile_(path, e.name, *ex.stats[i]);
      }
    }
  }

  const WalkTuning& t_;
  int64_t limit_;
  OnFile& onFile_;
  int64_t count_ = 0;
};

DirStats measureBundle(const std::string& path, int64_t limit, const WalkTuning& t) {
  DirStats s;
  auto onFile = [&](const std::string&, std::string_view, const FileStat& fs) {
    s.bytes += fs.size;
    s.files += 1;
    s.latest = std::max(s.latest, fs.mtime);
  };
  TreeVisit visit(t, limit, onFile);
  visit.run(path);
  s.limitReached = visit.reached;
  return s;
}

// ---- One folder of the walk --------------------------------------------------------------

// A finding, or a subfolder to walk at this position of the walk order.
struct Piece {
  Found found;
  bool descend = false;
  bool file = false;  // a regular file: counts in the progress record
};

struct FolderResult {
  int err = 0;            // the listing failed
  bool troubled = false;  // an entry's status could not be read, and it is not gone
  bool whole = false;     // the folder is one item, its only piece
  std::vector<Piece> pieces;
};

const std::string kDesktop = "Desktop";
const std::string kDownloads = "Downloads";

// Everything the walk needs to read one folder. Read-only during a walk, so both walking
// threads share it.
class FolderReader {
 public:
  FolderReader(const ScanInputs& in, const WalkTuning& t, int64_t scanTime)
      : in_(in), t_(t), scanTime_(scanTime) {}

  FolderResult read(const std::string& path, const std::string& label, int depth, bool top) const {
    FolderResult r;
    Dir dir;
    Listing listing;
    r.err = dir.list(path, top, t_, listing);
    if (r.err) return r;
    const std::vector<Entry>& entries = listing.entries;

    if (!top && (projectSign(entries) || codeShare(entries))) {
      dir.close();
      r.pieces.push_back(Piece{project(path, label), false, false});
      r.whole = true;
      return r;
    }
    if (depth == 1 && (label == kDownloads || label == kDesktop)) {
      if (auto f = looseFolder(path, label)) {
        r.pieces.push_back(Piece{std::move(*f), false, false});
        r.whole = true;
        return r;
      }
    }

    bool appsCount = label == kDownloads || label == kDesktop;
    r.pieces.reserve(entries.size());
    for (const Entry& e : entries) {
      std::string_view name = e.name;
      if (hidden(name) || name.starts_with("~$") || IsIgnoredName(name)) continue;
      if (e.type == EntryType::link || e.type == EntryType::other) continue;
      if (e.type == EntryType::folder) {
        if (IsSkippedFolder(name)) continue;
        std::string ext = Ext(name);
        if (IsLibraryExt(ext)) continue;
        bool package = IsPackageExt(ext);
        if (package || ext == "app") {
          if (!package && !appsCount) continue;
          Piece p;
          p.found.Path = childPath(path, name);
          DirStats s = measureBundle(p.found.Path, t_.bundleEntries, t_);
          p.found.Root = label;
          p.found.Kind = package ? kind::document : kind::installer;
          p.found.Size = s.bytes;
          p.found.Mtime = s.latest;
          r.pieces.push_back(std::move(p));
          continue;
        }
        Piece p;
        p.found.Path = childPath(path, name);
        p.descend = true;
        r.pieces.push_back(std::move(p));
        continue;
      }
      FileStat fs;
      if (int err = statEntry(dir.fd(), e, fs)) {
        if (!gone(err)) r.troubled = true;
        continue;
      }
      Piece p;
      p.file = true;
      Found& f = p.found;
      f.Path = childPath(path, name);
      f.Root = label;
      std::string_view k = Classify(name, path);
      if ((k == kind::photo || k == kind::video) && in_.screenCaptures.count(f.Path))
        k = kind::screenshot;
      f.Kind = k;
      f.Size = fs.size;
      f.Mtime = fs.mtime;
      f.Cloud = fs.cloud;
      r.pieces.push_back(std::move(p));
    }
    return r;
  }

 private:
  // A loose folder lying directly in Desktop or Downloads is one item, unless it is mostly
  // pictures: those are better sorted one by one.
  std::optional<Found> looseFolder(const std::string& path, const std::string& label) const {
    int64_t files = 0, bytes = 0, latest = 0, pictures = 0;
    auto onFile = [&](const std::string& folder, std::string_view name, const FileStat& fs) {
      if (hidden(name)) return;
      files += 1;
      bytes += fs.size;
      latest = std::max(latest, fs.mtime);
      std::string_view k = Classify(name, folder);
      if (k == kind::photo || k == kind::screenshot) pictures += 1;
    };
    TreeVisit visit(t_, t_.measureEntries, onFile);
    visit.run(path);
    if (files == 0 || pictures * 10 >= files * 7) return std::nullopt;

    ProjectInfo info;
    info.Files = files;
    info.Bytes = bytes;
    info.LastChange = latest != 0 ? latest : pathMtime(path);
    info.Measured = scanTime_;
    info.Partial = visit.reached;
    Found f;
    f.Path = path;
    f.Root = label;
    f.Kind = kind::folder;
    f.Size = bytes;
    f.Mtime = info.LastChange;
    f.Project = info;
    return f;
  }

  struct ProjectVisit {
    const WalkTuning& t;
    int64_t limit;
    int64_t entries = 0;
    int64_t total = 0;
    ProjectInfo info;

    void folder(const std::string& path, bool deps, bool inGit) {
      if (entries >= limit) {
        info.Partial = true;
        return;
      }
      Examined ex;
      if (examine(path, false, true, t, ex) != 0) return;
      for (size_t i = 0; i < ex.listing.entries.size(); ++i) {
        entries += 1;
        const Entry& e = ex.listing.entries[i];
        if (e.type == EntryType::link) continue;
        if (e.type == EntryType::folder) {
          folder(childPath(path, e.name), deps || IsDependencyFolder(e.name),
                 inGit || e.name == ".git");
          continue;
        }
        if (!ex.stats[i]) continue;
        const FileStat& fs = *ex.stats[i];
        total += fs.size;
        if (deps) {
          info.DepsBytes += fs.size;
        } else {
          info.Files += 1;
          // Git's own bookkeeping changes on every fetch; it says nothing about the work.
          if (!inGit && fs.mtime > info.LastChange) info.LastChange = fs.mtime;
        }
      }
    }
  };

  Found project(const std::string& path, const std::string& label) const {
    Found f;
    f.Path = path;
    f.Root = label;
    f.Kind = kind::project;
    if (auto it = in_.known.find(path);
        it != in_.known.end() && scanTime_ - it->second.Measured < kProjectFreshSeconds) {
      f.Size = it->second.Bytes;
      f.Mtime = it->second.LastChange;
      f.Project = it->second;
      return f;
    }
    ProjectVisit v{t_, t_.measureEntries, 0, 0, ProjectInfo{}};
    v.info.Measured = scanTime_;
    v.info.Git = pathExists(childPath(path, ".git"));
    v.folder(path, false, (path + "/").find("/.git/") != std::string::npos);
    if (v.info.LastChange == 0) v.info.LastChange = pathMtime(path);
    v.info.DepsBytes = std::min(v.info.DepsBytes, v.total);
    v.info.Bytes = v.total;
    f.Size = v.info.Bytes;
    f.Mtime = v.info.LastChange;
    f.Project = v.info;
    return f;
  }

  const ScanInputs& in_;
  const WalkTuning& t_;
  int64_t scanTime_;
};

}  // namespace

// ---- The walk ----------------------------------------------------------------------------

// The findings must come out in the order of a depth-first walk in name order, yet most of
// the time goes into listing folders and reading file status, which a second core can share.
// Folders still to be read wait on a shared stack in walk order. A helper thread reads from
// it, and so does the caller whenever the folder it needs next is being read; results wait
// in a table. Only the caller consumes them, in order, so the order and every limit are
// decided by it alone. Reading ahead pauses while the results not yet consumed hold
// kMaxAhead entries, so that a caller slowed by its sink never makes the helper hold most
// of a large tree in memory.
struct Scanner::Impl {
  static constexpr size_t kMaxAhead = 20000;

  struct Slot {
    enum State { claimed, running, done, abandoned } state = claimed;
    const std::string* label = nullptr;
    int depth = 0;
    bool top = false;
    std::unique_ptr<FolderResult> result;
  };

  struct Task {
    std::string path;
    const std::string* label;
    int depth;
    bool top;
  };

  // Without a sink the findings are collected for `collected()`.
  Impl(Scanner& s, const Sink* sink)
      : s(s),
        sink(sink),
        limit(s.in_.itemLimit > 0 ? s.in_.itemLimit : kDefaultItemLimit),
        scanTime(s.in_.scanTime != 0 ? s.in_.scanTime : static_cast<int64_t>(std::time(nullptr))),
        reader(s.in_, s.tuning_, scanTime),
        bin(s.in_.binDir.empty() ? std::string() : cleanPath(s.in_.binDir)) {}

  ~Impl() { stopHelper(); }

  Scanner& s;
  const Sink* sink;
  const int64_t limit;
  const int64_t scanTime;
  const FolderReader reader;
  const std::string bin;

  std::vector<std::string> roots;
  std::vector<std::string> labels;
  std::unordered_set<std::string> visited;
  std::vector<Found> batch;
  // Collecting keeps every folder's result to the end and notes the findings in walk order,
  // so that each record is moved once, into the final list.
  std::vector<std::unique_ptr<FolderResult>> kept;
  std::vector<Found*> order;
  int64_t count = 0;
  bool cancelled = false;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Slot> slots;
  std::vector<Task> tasks;  // the next folder in walk order on top
  size_t ahead = 0;         // entries in results read but not yet consumed
  std::atomic<bool> stop{false};
  std::thread helper;

  bool isBin(const std::string& path) const { return !bin.empty() && EqualFold(path, bin); }

  void run() {
    for (const std::string& r : s.in_.roots) {
      roots.push_back(cleanPath(r));
      labels.push_back(rootLabel(roots.back()));
    }
    if (sink) batch.reserve(Scanner::kBatch);
    if (s.tuning_.helperThread && std::thread::hardware_concurrency() > 1 && !roots.empty()) {
      for (size_t i = roots.size(); i-- > 0;) tasks.push_back({roots[i], &labels[i], 0, true});
      helper = std::thread([this] {
        runInBackground();
        helperLoop();
      });
    }

    for (size_t i = 0; i < roots.size(); ++i) {
      s.progress_.Root.store(baseName(roots[i]));
      walk(roots[i], labels[i], 0, true);
      if (count >= limit || cancelled) break;
    }
    stopHelper();
    flush();
    s.report_.truncated = count >= limit || cancelled;
  }

  void stopHelper() {
    {
      std::lock_guard lk(mu);
      stop.store(true);
    }
    cv.notify_all();
    if (helper.joinable()) helper.join();
  }

  std::vector<Found> collected() {
    std::vector<Found> out;
    out.reserve(order.size());
    for (Found* f : order) out.push_back(std::move(*f));
    order.clear();
    kept.clear();
    return out;
  }

  void flush() {
    if (batch.empty() || !sink) return;
    (*sink)(std::move(batch));
    batch.clear();
    batch.reserve(Scanner::kBatch);
  }

  void emit(Piece& p) {
    count += 1;
    if (p.file) s.progress_.Files.fetch_add(1, std::memory_order_relaxed);
    if (!sink) {
      order.push_back(&p.found);
      return;
    }
    batch.push_back(std::move(p.found));
    if (batch.size() >= Scanner::kBatch) flush();
  }

  // Returns false when the whole walk must stop.
  bool walk(const std::string& path, const std::string& label, int depth, bool top) {
    if (depth > kMaxDepth) return true;
    if (count >= limit) return false;
    if (s.cancel_.cancelled()) {
      cancelled = true;
      return false;
    }
    if (!visited.insert(path).second) return true;
    if (isBin(path)) return true;

    std::unique_ptr<FolderResult> r = obtain(path, label, depth, top);
    if (r->err) {
      // A root that cannot be listed may be an unplugged drive; a folder below it that still
      // exists but cannot be read is not empty either. Only "gone" really means gone.
      if (top || !gone(r->err)) s.report_.unreadable.push_back(path);
      return true;
    }
    if (r->troubled) s.report_.unreadable.push_back(path);
    (r->whole ? s.report_.measured : s.report_.listed).push_back(path);
    bool more = true;
    for (Piece& p : r->pieces) {
      if (p.descend) {
        more = walk(p.found.Path, label, depth + 1, false);
      } else {
        emit(p);
      }
      if (!more || count >= limit) {
        more = false;
        break;
      }
    }
    if (!sink) kept.push_back(std::move(r));
    return more;
  }

  std::unique_ptr<FolderResult> compute(const std::string& path, const std::string& label,
                                        int depth, bool top) const {
    return std::make_unique<FolderResult>(reader.read(path, label, depth, top));
  }

  // The caller's way to a folder's result: taken from the table when read ahead, else read
  // here. While the helper is still reading it, the caller reads the next folder from the
  // stack instead of waiting.
  std::unique_ptr<FolderResult> obtain(const std::string& path, const std::string& label, int depth,
                                       bool top) {
    if (!helper.joinable()) return compute(path, label, depth, top);
    std::unique_lock lk(mu);
    for (;;) {
      Slot& slot = slots.try_emplace(path).first->second;
      if (slot.state == Slot::running) {
        if (!readAhead(lk)) cv.wait(lk);
        continue;
      }
      if (slot.state == Slot::done) {
        ahead -= slot.result->pieces.size();
        cv.notify_all();
        // Read for another root's walk (roots that overlap): its labels do not apply here.
        if (*slot.label == label && slot.depth == depth && slot.top == top) {
          slot.state = Slot::claimed;
          return std::move(slot.result);
        }
      }
      slot.state = Slot::claimed;
      slot.result.reset();
      lk.unlock();
      std::unique_ptr<FolderResult> r = compute(path, label, depth, top);
      lk.lock();
      planChildren(*r, &label, depth);
      return r;
    }
  }

  // Puts a folder's subfolders on the stack, first one on top. Called with `mu` held.
  void planChildren(const FolderResult& r, const std::string* label, int depth) {
    try {
      for (auto p = r.pieces.rbegin(); p != r.pieces.rend(); ++p)
        if (p->descend) tasks.push_back({p->found.Path, label, depth + 1, false});
    } catch (...) {
      // Out of memory: these folders are read by the caller when it gets there.
    }
  }

  // Reads the next folder from the stack into the table; false when there is nothing to read
  // or enough is waiting. Called and returns with `lk` held.
  bool readAhead(std::unique_lock<std::mutex>& lk) {
    while (!tasks.empty() && ahead < kMaxAhead) {
      Task t = std::move(tasks.back());
      tasks.pop_back();
      if (t.depth > kMaxDepth || isBin(t.path)) continue;
      auto [it, fresh] = slots.try_emplace(t.path);
      if (!fresh) continue;  // read, being read, or taken by the caller already
      Slot& slot = it->second;
      slot.state = Slot::running;
      slot.label = t.label;
      slot.depth = t.depth;
      slot.top = t.top;
      lk.unlock();
      std::unique_ptr<FolderResult> r;
      try {
        r = compute(t.path, *t.label, t.depth, t.top);
      } catch (...) {
        // The caller must never wait for a folder that will not come: it reads it itself.
        lk.lock();
        slot.state = Slot::abandoned;
        cv.notify_all();
        return true;
      }
      lk.lock();
      planChildren(*r, t.label, t.depth);
      ahead += r->pieces.size();
      slot.result = std::move(r);
      slot.state = Slot::done;
      cv.notify_all();
      return true;
    }
    return false;
  }

  void helperLoop() {
    std::unique_lock lk(mu);
    while (!stop.load(std::memory_order_relaxed) && !s.cancel_.cancelled()) {
      // Woken by results being taken or by the stop; the time-out notices a cancel.
      if (!readAhead(lk)) cv.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
};

Scanner::Scanner(ScanInputs in, Progress& progress, CancelToken cancel, WalkTuning tuning)
    : in_(std::move(in)),
      progress_(progress),
      cancel_(std::move(cancel)),
      tuning_(std::move(tuning)) {}

Scanner::~Scanner() = default;

WalkReport Scanner::Scan(const Sink& sink) {
  report_ = WalkReport{};
  Impl impl(*this, &sink);
  impl.run();
  return report_;
}

std::vector<Found> Scanner::Scan() {
  report_ = WalkReport{};
  Impl impl(*this, nullptr);
  impl.run();
  return impl.collected();
}

// ---- Reading changed folders again -------------------------------------------------------

namespace {

// Where a walk of the roots in order meets a folder: the first root that holds it claims it.
struct Place {
  const std::string* root = nullptr;
  std::string label;
  int depth = 0;
};

std::optional<Place> placeOf(const std::string& folder, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    if (!atOrBelow(folder, r)) continue;
    Place p{&r, rootLabel(r), 0};
    if (folder != r) {
      // Below "/" the rest keeps its leading slash.
      std::string_view rest = std::string_view(folder).substr(r == "/" ? 0 : r.size());
      p.depth = static_cast<int>(std::count(rest.begin(), rest.end(), '/'));
    }
    return p;
  }
  return std::nullopt;
}

class Refresher {
 public:
  Refresher(const ScanInputs& in, const KnownFolders& known, const WalkTuning& t,
            std::vector<std::string> roots)
      : known_(known),
        reader_(in, t, in.scanTime != 0 ? in.scanTime : static_cast<int64_t>(std::time(nullptr))),
        roots_(std::move(roots)),
        bin_(in.binDir.empty() ? std::string() : cleanPath(in.binDir)) {}

  Refresh out;

  void target(const RefreshTarget& t) {
    auto place = placeOf(t.folder, roots_);
    if (!place || place->depth > kMaxDepth || isBin(t.folder)) return;
    // A root renamed away or unplugged takes its folders with it, but a rescan keeps their
    // rows until the root is back; so does this.
    if (!isDirectory(*place->root)) {
      out.unreadable.push_back(*place->root);
      return;
    }
    const bool top = t.folder == *place->root;
    if (t.whole && !top) {
      out.trees.push_back(t.folder);
      out.dropped.push_back(t.folder);
      whole(t.folder, place->label, place->depth);
    } else {
      changed(t.folder, place->label, place->depth, top);
    }
  }

 private:
  bool isBin(const std::string& path) const { return !bin_.empty() && EqualFold(path, bin_); }
  bool isRoot(const std::string& path) const {
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
  }

  // A folder the walk listed: its own entries are read again; its subfolders only when the
  // walk did not know them.
  void changed(const std::string& path, const std::string& label, int depth, bool top) {
    FolderResult r = reader_.read(path, label, depth, top);
    if (r.err) {
      if (top || !gone(r.err)) {
        out.unreadable.push_back(path);
      } else {
        out.trees.push_back(path);
        out.dropped.push_back(path);
      }
      return;
    }
    if (r.troubled) out.unreadable.push_back(path);
    if (r.whole) {
      out.trees.push_back(path);
      out.dropped.push_back(path);
      out.measured.push_back(path);
      out.found.push_back(std::move(r.pieces.front().found));
      return;
    }
    out.folders.push_back(path);
    std::unordered_set<std::string> subfolders;
    for (Piece& p : r.pieces) {
      if (!p.descend) {
        out.found.push_back(std::move(p.found));
        continue;
      }
      const std::string& sub = p.found.Path;
      subfolders.insert(sub);
      if (known_.listed(sub) || known_.measured(sub) || isRoot(sub)) {
        out.untouched.push_back(sub);
        continue;
      }
      out.trees.push_back(sub);
      whole(sub, label, depth + 1);
    }
    // Known subfolders that are no longer there to be walked (deleted, moved away, renamed,
    // hidden): whatever was found below them goes, as a walk would no longer find it.
    for (const std::string& c : known_.childrenOf(path)) {
      if (subfolders.contains(c)) continue;
      out.trees.push_back(c);
      out.dropped.push_back(c);
    }
  }

  // A folder read as the walk reads one it meets for the first time.
  void whole(const std::string& path, const std::string& label, int depth) {
    if (depth > kMaxDepth || isBin(path)) return;
    FolderResult r = reader_.read(path, label, depth, false);
    if (r.err) {
      if (!gone(r.err)) out.unreadable.push_back(path);
      return;
    }
    if (r.troubled) out.unreadable.push_back(path);
    (r.whole ? out.measured : out.listed).push_back(path);
    for (Piece& p : r.pieces) {
      if (!p.descend) {
        out.found.push_back(std::move(p.found));
      } else if (isRoot(p.found.Path)) {
        out.unreadable.push_back(p.found.Path);  // another root's walk covers it
      } else {
        whole(p.found.Path, label, depth + 1);
      }
    }
  }

  const KnownFolders& known_;
  FolderReader reader_;
  std::vector<std::string> roots_;
  std::string bin_;
};

// The folders below `path`, whose entries are `listing`; for a `project`, its dependency
// folders and ".git" are passed over.
void foldersBelow(const std::string& path, const Listing& listing, bool project,
                  int64_t& budget, std::vector<std::string>& out) {
  for (const Entry& e : listing.entries) {
    if (--budget <= 0) return;
    if (e.type != EntryType::folder) continue;
    if (project && (IsDependencyFolder(e.name) || e.name == ".git")) continue;
    std::string child = childPath(path, e.name);
    out.push_back(child);  // not out.back() below: the list grows under it
    if (budget <= 0) return;
    Dir dir;
    Listing inner;
    if (dir.list(child, false, WalkTuning{}, inner) != 0) continue;
    dir.close();
    foldersBelow(child, inner, project, budget, out);
  }
}

}  // namespace

Refresh refreshFolders(const ScanInputs& in, std::vector<RefreshTarget> targets,
                       const KnownFolders& known, const WalkTuning& tuning) {
  std::vector<std::string> roots;
  for (const std::string& r : in.roots) roots.push_back(cleanPath(r));
  // In path order a folder comes before everything below it. A target below a folder that
  // an earlier one read whole, or found gone, is covered by it; of two targets of one
  // folder, the one read whole (sorted first) serves both.
  std::sort(targets.begin(), targets.end(), [](const RefreshTarget& a, const RefreshTarget& b) {
    return a.folder != b.folder ? a.folder < b.folder : a.whole > b.whole;
  });
  Refresher run(in, known, tuning, std::move(roots));
  const std::string* last = nullptr;
  for (const RefreshTarget& t : targets) {
    if (last && *last == t.folder) continue;
    last = &t.folder;
    const bool covered = std::any_of(run.out.trees.begin(), run.out.trees.end(),
                                     [&](const std::string& w) { return atOrBelow(t.folder, w); });
    if (!covered) run.target(t);
  }
  // What one target passed by as unchanged but lies in a tree another one read (or found
  // gone) was read after all.
  std::erase_if(run.out.untouched, [&](const std::string& u) {
    return std::any_of(run.out.trees.begin(), run.out.trees.end(),
                       [&](const std::string& t) { return atOrBelow(u, t); });
  });
  return std::move(run.out);
}

std::vector<std::string> foldersInside(const std::string& item) {
  std::vector<std::string> out;
  Dir dir;
  Listing listing;
  if (dir.list(item, false, WalkTuning{}, listing) != 0) return out;
  dir.close();
  // As the walk tells a project from a loose folder, which is measured through and through.
  const bool project = projectSign(listing.entries) || codeShare(listing.entries);
  int64_t budget = kMeasureEntryLimit;
  foldersBelow(item, listing, project, budget, out);
  return out;
}

// ---- Free functions ----------------------------------------------------------------------

std::string rootLabel(std::string_view path) {
  std::string last = baseName(cleanPath(path));
  std::string low = LowerText(last);
  if (low == "movies" || low == "videos") return "Videos";
  if (low == "desktop") return "Desktop";
  if (low == "pictures") return "Pictures";
  if (low == "documents") return "Documents";
  if (low == "downloads") return "Downloads";
  return last;
}


bool isProject(std::span<const DirEntry> entries) {
  return projectSign(entries);
}

bool looksLikeCode(std::span<const DirEntry> entries) {
  return codeShare(entries);
}

DirStats dirStats(const std::string& path, int64_t limit) {
  return measureBundle(path, limit, WalkTuning{});
}

}  // namespace quillmoss

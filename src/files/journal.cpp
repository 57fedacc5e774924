#include "files/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "util/filetime.h"
#include "util/log.h"

namespace quillmoss {
namespace {

struct Ident {
  unsigned long long dev = 0, ino = 0, mode = 0;
  long long size = 0, mtimeNs = 0;
  long long birthNs = 0;  // 0: not known (older notes, or a file system that keeps none)
};

bool parseIdent(const std::string& text, Ident* id) {
  int n = std::sscanf(text.c_str(), "%llu %llu %llu %lld %lld %lld", &id->dev, &id->ino,
                      &id->mode, &id->size, &id->mtimeNs, &id->birthNs);
  return n == 5 || n == 6;
}

long long mtimeNs(const struct stat& st) {
  return nanosOf(mtimeOf(st));
}

// When the entry was made; 0 where the system does not say. A file written where a deleted
// one was may get its inode number again, but never its birth time.
long long birthNs(const std::string& path, const struct stat& st) {
#if defined(__APPLE__)
  (void)path;
  return nanosOf(st.st_birthtimespec);
#elif defined(__linux__) && defined(STATX_BTIME)
  (void)st;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_BTIME))
    return 0;
  return static_cast<long long>(sx.stx_btime.tv_sec) * 1'000'000'000LL + sx.stx_btime.tv_nsec;
#else
  (void)path, (void)st;
  return 0;
#endif
}

enum class There { nothing, itself, copy };

// What lies at `path` compared with the file a note describes: the file itself, the copy a
// move across volumes made of it (the mover keeps type, size and modification time; a bind
// mount can make such a move within one volume), or nothing of it.
There lookFor(const std::string& path, const Ident& id) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return There::nothing;
  if (st.st_dev == id.dev && st.st_ino == id.ino) return There::itself;
  if ((st.st_mode & S_IFMT) != (id.mode & S_IFMT) || mtimeNs(st) != id.mtimeNs)
    return There::nothing;
  return S_ISDIR(st.st_mode) || st.st_size == id.size ? There::copy : There::nothing;
}

// Writes the record of a move that happened. False when the record no longer fits the
// store (the item or action has moved on), in which case the note is only dropped.
Result<bool> complete(Store& store, Mover& mover, const PendingMove& m) {
  if (m.Op == "undo") {
    auto act = store.ActionByID(m.ActionID);
    if (!act || act->ToPath != m.FromPath) return false;
    if (auto r = store.Undo(*act, m.ID); !r) return r.error();
    mover.EnsureLogged("restore", m.FromPath, m.ToPath);
    return true;
  }
  auto item = store.Get(m.ItemID);
  if (!item || item->Status != "pending" || item->Path != m.FromPath) return false;
  Landing landed = landingOf(m.ToPath);
  if (landed.size) item->Size = *landed.size;
  if (auto r = store.Decide(m.Op, m.ToPath, m.Dest, m.At, *item, m.ID, landed.ident); !r)
    return r.error();
  mover.EnsureLogged(m.Op == "binned" ? "bin" : "file", m.FromPath, m.ToPath);
  return true;
}

}  // namespace

bool sameFileAs(const std::string& ident, const std::string& path) {
  Ident id;
  struct stat st {};
  if (!parseIdent(ident, &id) || ::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_dev != id.dev || st.st_ino != id.ino || (st.st_mode & S_IFMT) != (id.mode & S_IFMT))
    return false;
  long long born = id.birthNs ? birthNs(path, st) : 0;
  return born == 0 || born == id.birthNs;
}

Landing landingOf(const std::string& path) {
  Landing l;
  l.ident = fileIdent(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) l.size = st.st_size;
  return l;
}

std::string fileIdent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu %llu %llu %lld %lld %lld",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_mode), static_cast<long long>(st.st_size),
                mtimeNs(st), birthNs(path, st));
  return buf;
}

MoveNote::MoveNote(Store& s, int64_t itemID, std::string op, std::string from, int64_t at,
                   std::string dest, int64_t actionID)
    : s_(s) {
  m_.ItemID = itemID;
  m_.Op = std::move(op);
  m_.FromPath = std::move(from);
  m_.Dest = std::move(dest);
  m_.ActionID = actionID;
  m_.Ident = fileIdent(m_.FromPath);
  m_.At = at;
}

Mover::BeforePlace MoveNote::hook() {
  return [this](Mover::Placing step, const std::string& path) -> Result<> {
    if (step == Mover::Placing::temp)
      m_.Temp = path;
    else
      m_.ToPath = path;
    auto id = s_.noteMove(m_);
    if (!id) return id.error();
    m_.ID = *id;
    return {};
  };
}

void MoveNote::drop() {
  if (m_.ID != 0) (void)s_.dropMove(m_.ID);
  m_.ID = 0;
}

int recoverMoves(Store& store, Mover& mover) {
  auto notes = store.pendingMoves();
  if (!notes) {
    logf("moves: {}", notes.error().message);
    return 0;
  }
  int completed = 0;
  for (const PendingMove& m : *notes) {
    // A copy across volumes that never took its place: the source is still whole, so the
    // half-written copy is only in the way (and may be large).
    struct stat st {};
    if (!m.Temp.empty() && ::lstat(m.Temp.c_str(), &st) == 0) {
      if (auto r = mover.RemoveTemp(m.Temp); !r) {
        logf("moves: {}", r.error().message);
        continue;  // the note stays for the next start
      }
    }
    Ident id;
    There original = There::nothing, placed = There::nothing;
    if (parseIdent(m.Ident, &id)) {
      original = lookFor(m.FromPath, id);
      placed = lookFor(m.ToPath, id);
    }
    // A copy across volumes takes its place only once whole, so the rest of the source is
    // what was still to be removed.
    if (original == There::itself && placed == There::copy) {
      if (auto r = mover.FinishCopy(m.FromPath); !r) {
        logf("moves: {}", r.error().message);
        continue;  // the note stays for the next start
      }
      original = There::nothing;
    }
    if (original == There::nothing && placed != There::nothing) {
      auto done = complete(store, mover, m);
      if (!done) {
        logf("moves: {}", done.error().message);
        continue;
      }
      if (*done) {
        ++completed;
        continue;
      }
    }
    (void)store.dropMove(m.ID);
  }
  if (!notes->empty())
    logf("moves: {} interrupted, {} completed", notes->size(), completed);
  return completed;
}

}  // namespace quillmoss

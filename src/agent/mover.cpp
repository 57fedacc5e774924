#include "agent/mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "agent/kinds.h"
#include "agent/scan.h"
#include "util/encoding.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

bool fieldNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t n = 0;
  return isSpaceRune(decodeRune(f, 0, &n));
}

// RFC 3339 in local time, whole seconds, "Z" for a zero offset.
std::string rfc3339Local(std::chrono::system_clock::time_point tp) {
  time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

// ---- Destination rules --------------------------------------------------------------------

bool badElement(std::string_view e) {
  if (e.empty() || e.front() == '.' || e.back() == '.' || e.back() == ' ') return true;
  if (e.size() > kMaxDestElement) return true;
  for (char ch : e) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 31 || std::string_view("~<>|?*\"").find(ch) != std::string_view::npos) return true;
  }
  return false;
}

// First elements that belong to the system or to the program, in lower case.
constexpr std::array<std::string_view, 4> kReservedFirst = {"library", "appdata", "applications",
                                                            "quillmoss bin"};
// The home folder's own folders that a destination must never be, whatever its spelling.
constexpr std::array<std::string_view, 3> kProtectedFolders = {"Library", "AppData",
                                                               "Applications"};

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

timespec mtimeOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

timespec atimeOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

bool statId(const std::string& p, FileId* id) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// ---- File-system steps --------------------------------------------------------------------

// The folder that a move's targets lie directly in, opened when it was checked. Renames into
// it, and the copies made there, go through this handle, so that a link swapped in on the way
// since cannot lead them anywhere else. Without it (fd -1) paths are taken as they are.
struct Anchor {
  int fd = -1;
  std::string path;
};

// The file-system steps of one move, each passing the fault seam first.
class Fs {
 public:
  explicit Fs(const MoverHooks& h, Anchor anchor = {}) : h_(h), anchor_(std::move(anchor)) {}

  int fault(std::string_view step, const std::string& path) const {
    return h_.fault ? h_.fault(step, path) : 0;
  }

  // A path as a folder handle and a name: relative to the anchor when it lies directly in
  // the anchored folder.
  std::pair<int, std::string> at(const std::string& p) const {
    if (anchor_.fd >= 0 && dirName(p) == anchor_.path) return {anchor_.fd, baseName(p)};
    return {AT_FDCWD, p};
  }

  // A rename that fails with EEXIST instead of replacing what lies at `to`, so that a name
  // taken by another program after our check is never clobbered.
  int renameExclusive(const std::string& from, const std::string& to) const {
    if (h_.beforeRename) h_.beforeRename(from, to);
    const auto [fromDir, fromName] = at(from);
    const auto [toDir, toName] = at(to);
    int e = fault("rename", from);
    if (e == 0) e = exclusiveRenameCall(fromDir, fromName, toDir, toName);
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP && e != EOPNOTSUPP) return e;
    // The file system has no exclusive rename. A hard link cannot replace anything either;
    // folders (and file systems without hard links) get a check right before the rename.
    struct stat st {};
    if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
      if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) == 0) {
        if (::unlinkat(fromDir, fromName.c_str(), 0) == 0) return 0;
        int u = errno;
        ::unlinkat(toDir, toName.c_str(), 0);
        return u;
      }
      if (errno == EEXIST || errno == ENOENT || errno == EXDEV) return errno;
    }
    if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0 ? 0 : errno;
  }

  Result<> mkdirOne(const std::string& p, mode_t mode) const {
    int e = fault("mkdir", p);
    if (e == 0 && ::mkdir(p.c_str(), mode) != 0) e = errno;
    if (e) return Error(errnoText("mkdir", p, e));
    return {};
  }

  // `createErr` receives the errno of creating `dst` itself (0: created); untouched when the
  // copy failed before that step.
  Result<> copyFile(const std::string& src, const std::string& dst, int* createErr = nullptr) const;
  Result<> copyLink(const std::string& src, const std::string& dst, const struct stat& st,
                    int* createErr = nullptr) const;
  Result<> copyTree(const std::string& src, const std::string& dst, const struct stat& st,
                    FileId root) const;
  // Removes a file, a link or a whole folder without following links; read-only folders
  // are opened up first, since everything in them is going.
  Result<> removeAll(const std::string& path) const;

 private:
  static int exclusiveRenameCall(int fromDir, const std::string& from, int toDir,
                                 const std::string& to) {
#if defined(__APPLE__)
    return ::renameatx_np(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCL) == 0 ? 0 : errno;
#elif defined(__linux__)
#if defined(RENAME_NOREPLACE) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    int r = ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE);
#else
    constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE of <linux/fs.h>
    int r = static_cast<int>(
        ::syscall(SYS_renameat2, fromDir, from.c_str(), toDir, to.c_str(), kNoReplace));
#endif
    return r == 0 ? 0 : errno;
#else
    (void)fromDir, (void)from, (void)toDir, (void)to;
    return ENOSYS;
#endif
  }

  Result<> removeIn(int dirFd, const std::string& path) const;

  const MoverHooks& h_;
  Anchor anchor_;
};

Result<> Fs::copyFile(const std::string& src, const std::string& dst, int* createErr) const {
  int e = fault("open", src);
  // The entry was examined without following links; a link swapped in since is not followed.
  int in = e ? -1 : ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Error(errnoText("open", src, e ? e : errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return Error(errnoText("copy", src, e));
  }
  mode_t mode = (st.st_mode & 0777) | 0200;
  e = fault("create", dst);
  const auto [dstDir, dstName] = at(dst);
  int out = e ? -1 : ::openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (createErr) *createErr = out < 0 ? (e ? e : errno) : 0;
  if (out < 0) {
    e = e ? e : errno;
    ::close(in);
    return Error(errnoText("open", dst, e));
  }
  auto fail = [&](std::string_view op, const std::string& p, int err) -> Result<> {
    ::close(in);
    ::close(out);
    return Error(errnoText(op, p, err));
  };
  // The creation mask would narrow the mode; the copy keeps the original's.
  if (int f = fault("mode", dst); f || ::fchmod(out, mode) != 0)
    return fail("chmod", dst, f ? f : errno);
  std::vector<char> buf(1 << 18);
  if (int f = fault("write", dst)) return fail("write", dst, f);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", src, errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", dst, errno);
      off += w;
    }
  }
  // The source is deleted once the copy is in place: its bytes must be on the disk first.
  if (int f = fault("sync", dst); f || ::fsync(out) != 0) return fail("fsync", dst, f ? f : errno);
  struct timespec times[2] = {mtimeOf(st), mtimeOf(st)};
  if (int f = fault("times", dst); f || ::futimens(out, times) != 0)
    return fail("chtimes", dst, f ? f : errno);
  ::close(in);
  if (::close(out) != 0) return Error(errnoText("close", dst, errno));
  return {};
}

Result<> Fs::copyLink(const std::string& src, const std::string& dst, const struct stat& st,
                      int* createErr) const {
  std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  int e = fault("readlink", src);
  ssize_t n = e ? -1 : ::readlink(src.c_str(), text.data(), text.size());
  if (n < 0) return Error(errnoText("readlink", src, e ? e : errno));
  if (static_cast<size_t>(n) >= text.size()) return Error(errnoText("readlink", src, ENAMETOOLONG));
  text.resize(static_cast<size_t>(n));
  e = fault("symlink", dst);
  const auto [dstDir, dstName] = at(dst);
  if (e == 0 && ::symlinkat(text.c_str(), dstDir, dstName.c_str()) != 0) e = errno;
  if (createErr) *createErr = e;
  if (e) return Error(errnoText("symlink", dst, e));
  // Link times are kept where the file system allows it; a link's own times matter little.
  struct timespec times[2] = {atimeOf(st), mtimeOf(st)};
  ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

Result<> Fs::copyTree(const std::string& src, const std::string& dst, const struct stat& st,
                      FileId root) const {
  int e = fault("list", src);
  DIR* d = e ? nullptr : ::opendir(src.c_str());
  if (!d) return Error(errnoText("open", src, e ? e : errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  e = errno;
  ::closedir(d);
  if (e) return Error(errnoText("readdir", src, e));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string s = src + "/" + name, t = dst + "/" + name;
    struct stat cst {};
    if (::lstat(s.c_str(), &cst) != 0) return Error(errnoText("lstat", s, errno));
    Result<> r;
    if (S_ISDIR(cst.st_mode)) {
      // The copy itself lies inside the tree being copied (the destination is reached through
      // another name): going on would copy forever, and removing the source would delete it.
      if (FileId{cst.st_dev, cst.st_ino} == root)
        return Error(errnoText("copy", src, EINVAL) + " (the destination lies inside it)");
      // Owner-only while it fills; the original's mode is set once its contents are in.
      r = mkdirOne(t, 0700);
      if (r) r = copyTree(s, t, cst, root);
    } else if (S_ISLNK(cst.st_mode)) {
      r = copyLink(s, t, cst);
    } else if (S_ISREG(cst.st_mode)) {
      r = copyFile(s, t);
    } else {
      // Opening a pipe or a device would block or read without end, with the lock held.
      r = Error(errnoText("copy", s, EINVAL) + " (not a file, folder or link)");
    }
    if (!r) return r;
  }
  if (int f = fault("mode", dst); f || ::chmod(dst.c_str(), st.st_mode & 07777) != 0)
    return Error(errnoText("chmod", dst, f ? f : errno));
  struct timespec times[2] = {atimeOf(st), mtimeOf(st)};
  if (int f = fault("times", dst); f || ::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
    return Error(errnoText("chtimes", dst, f ? f : errno));
  return {};
}

Result<> Fs::removeIn(int dirFd, const std::string& path) const {
  int dup = ::dup(dirFd);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    int e = errno;
    if (dup >= 0) ::close(dup);
    return Error(errnoText("open", path, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return Error(errnoText("readdir", path, e));
  bool opened = false;
  for (const std::string& name : names) {
    std::string p = path + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error(errnoText("lstat", p, errno));
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == EACCES && ::fchmodat(dirFd, name.c_str(), 0700, 0) == 0)
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Error(errnoText("open", p, errno));
      Result<> r = removeIn(fd, p);
      ::close(fd);
      if (!r) return r;
      flags = AT_REMOVEDIR;
    }
    e = fault("remove", p);
    if (e == 0 && ::unlinkat(dirFd, name.c_str(), flags) != 0) e = errno;
    if ((e == EACCES || e == EPERM) && !opened && ::fchmod(dirFd, 0700) == 0) {
      opened = true;
      e = ::unlinkat(dirFd, name.c_str(), flags) == 0 ? 0 : errno;
    }
    if (e && e != ENOENT) return Error(errnoText("remove", p, e));
  }
  return {};
}

Result<> Fs::removeAll(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error(errnoText("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && ::chmod(path.c_str(), 0700) == 0)
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error(errnoText("open", path, errno));
    Result<> r = removeIn(fd, path);
    ::close(fd);
    if (!r) return r;
  }
  int e = fault("remove", path);
  if (e == 0 && (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0)
    e = errno;
  if (e && e != ENOENT) return Error(errnoText("remove", path, e));
  return {};
}

// The names of the copies that wait for their final name: ".quillmoss-" with twelve hex
// digits and ".part".
constexpr std::string_view kTempPrefix = ".quillmoss-", kTempSuffix = ".part";
constexpr int kTempDigits = 12;

bool isTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A fresh name in `dir` that `make` managed to create; the copy waits there, so that its
// real name never holds half an item.
// `named` hears of each name before it is tried, so that a process killed right after the
// creation still leaves a note of it.
template <class Make>
Result<std::string> makeTemp(const std::string& dir, Make make,
                             const std::function<Result<>(const std::string&)>& named) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  int e = EEXIST;
  for (int i = 0; i < 100 && e == EEXIST; ++i) {
    std::string name(kTempPrefix);
    uint64_t v = rng();
    for (int k = 0; k < kTempDigits; ++k, v >>= 4) name.push_back(kHex[v & 15]);
    std::string p = joinPath(dir, name + std::string(kTempSuffix));
    if (named)
      if (Result<> r = named(p); !r) return r.error();
    e = make(p);
    if (e == 0) return p;
  }
  return Error(errnoText("create temporary in", dir, e));
}

void syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Puts `from` under `target`; when `stepOn`, a name taken meanwhile is passed over for the
// next free one after `want`. `*err` receives the errno of a failed rename. `before` hears
// of each name right before the rename that may give it.
Result<std::string> placeAt(const Fs& fs, const std::string& from, std::string target,
                            const std::string& want, bool stepOn, int* err,
                            const Mover::BeforePlace& before) {
  for (int tries = 0;; ++tries) {
    if (before)
      if (Result<> r = before(Mover::Placing::target, target); !r) {
        *err = 0;
        return r.error();
      }
    int e = fs.renameExclusive(from, target);
    *err = e;
    if (e == 0) return target;
    if (e == EEXIST && !stepOn) return Error(std::string(kOriginalOccupied));
    if (e != EEXIST || tries >= kMaxFreeNameTries)
      return Error(errnoText("rename", from + " " + target, e));
    Result<std::string> next = uniquePath(want);
    if (!next) return next.error();
    target = std::move(next.value());
  }
}

// Moves `from` to `target`, copying when they lie on different volumes; returns where the
// item ended up (another free name when `stepOn` and the target was taken meanwhile).
// `*err` receives the errno of the last rename into place.
Result<std::string> moveAny(const Fs& fs, const std::string& from, const std::string& target,
                            const std::string& want, bool stepOn, int* err,
                            const Mover::BeforePlace& before = {}) {
  Result<std::string> placed = placeAt(fs, from, target, want, stepOn, err, before);
  if (placed || *err != EXDEV) return placed;

  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Error(errnoText("lstat", from, errno));
  std::string dir = dirName(target);
  Result<std::string> tmp = Error();
  Result<> copied;
  bool made = false;  // only what this move created is ever removed again
  // The copy's name is announced before it is made, so that a process killed while copying
  // leaves a note of what to clear away.
  std::function<Result<>(const std::string&)> announce;
  if (before) announce = [&](const std::string& p) { return before(Mover::Placing::temp, p); };
  if (S_ISDIR(st.st_mode)) {
    tmp = makeTemp(
        dir,
        [&](const std::string& p) {
          int f = fs.fault("mkdir", p);
          const auto [dirFd, name] = fs.at(p);
          return f ? f : ::mkdirat(dirFd, name.c_str(), 0700) == 0 ? 0 : errno;
        },
        announce);
    made = tmp.ok();
    FileId root{};
    if (tmp && !statId(*tmp, &root))
      copied = Error(errnoText("stat", *tmp, errno));
    else if (tmp)
      copied = fs.copyTree(from, *tmp, st, root);
  } else if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
    // A link moves as the link it is: copying what it points to would duplicate a file that
    // was never chosen, or fail for a link that leads nowhere.
    tmp = makeTemp(
        dir,
        [&](const std::string& p) {
          int createErr = -1;
          copied = S_ISLNK(st.st_mode) ? fs.copyLink(from, p, st, &createErr)
                                       : fs.copyFile(from, p, &createErr);
          made = createErr == 0;
          // Only a clash of names is worth another name; the outcome of the rest is in
          // `copied`.
          return createErr == EEXIST ? EEXIST : 0;
        },
        announce);
  } else {
    return Error(errnoText("copy", from, EINVAL) + " (not a file, folder or link)");
  }
  if (!tmp) return tmp.error();
  if (!copied) {
    if (made) (void)fs.removeAll(*tmp);
    return copied.error();
  }
  placed = placeAt(fs, *tmp, target, want, stepOn, err, before);
  if (!placed) {
    (void)fs.removeAll(*tmp);
    return placed;
  }
  syncFolder(dir);
  if (Result<> r = fs.removeAll(from); !r) return r.error();
  return placed;
}

// The first free name after `want` and the move there, stepping on past names taken meanwhile.
Result<std::string> moveToFree(const Fs& fs, const std::string& from, const std::string& want,
                               const Mover::BeforePlace& before = {}) {
  Result<std::string> target = uniquePath(want);
  if (!target) return target;
  int err = 0;
  return moveAny(fs, from, *target, want, true, &err, before);
}

// Whether `folder`, as it is or once created, would be the folder `item` or lie inside it.
// Folders are told apart by the disk: the nearest existing folder on the way up is
// resolved, links and all, and each folder above it compared with the item by identity.
bool folderInsideItem(const std::string& folder, const std::string& item) {
  struct stat is {};
  if (::lstat(item.c_str(), &is) != 0 || !S_ISDIR(is.st_mode)) return within(folder, item);
  std::string p = folder;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string up = dirName(p);
    if (up == p) return false;
    p = std::move(up);
  }
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return within(folder, item);
  std::string r(real);
  std::free(real);
  for (;;) {
    if (::stat(r.c_str(), &st) == 0 && st.st_dev == is.st_dev && st.st_ino == is.st_ino)
      return true;
    std::string up = dirName(r);
    if (up == r) return false;
    r = std::move(up);
  }
}

// The real path of `p` (links resolved), or "" when it cannot be resolved.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

std::vector<std::string> elementsOf(std::string_view p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// `real` with the real home folder at its start, or nullopt when it does not lie below it.
// Both are real paths, so bytes are compared: a folder "/home/User" is not "/home/user".
std::optional<std::string_view> belowHome(std::string_view real, std::string_view realHome) {
  if (realHome.empty() || real.size() <= realHome.size() + 1) return std::nullopt;
  if (real.substr(0, realHome.size()) != realHome || real[realHome.size()] != '/')
    return std::nullopt;
  return real.substr(realHome.size() + 1);
}

// Opens a real folder element by element without following a link at any step, so that a
// link swapped in after the folder was checked makes the open fail rather than lead away.
int openNoLinks(const std::string& real) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& e : elementsOf(real)) {
    if (fd < 0) return -1;
    int next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// The folders that filing must not reach, as the disk knows them. With `system`: the home
// folder's Library, AppData and Applications. Without: the bin, the data folder and the
// hidden folders directly in the home folder, which nothing may reach by another name
// either (a bind mount of ~/.ssh elsewhere in the home has no dot in its path).
std::vector<FileId> guardedFolders(const Mover& m, bool system) {
  std::vector<FileId> out;
  FileId id{};
  if (system) {
    for (std::string_view name : kProtectedFolders)
      if (statId(joinPath(m.Home, name), &id)) out.push_back(id);
    return out;
  }
  if (statId(m.Bin, &id)) out.push_back(id);
  if (!m.Data.empty() && statId(m.Data, &id)) out.push_back(id);
  if (DIR* d = ::opendir(m.Home.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() < 2 || n.front() != '.' || n == "..") continue;
      struct stat st {};
      if (::stat(joinPath(m.Home, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        out.push_back({st.st_dev, st.st_ino});
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------

bool sameFolder(const std::string& a, const std::string& b) {
  FileId ia{}, ib{};
  bool hasA = statId(a, &ia), hasB = statId(b, &ib);
  if (hasA && hasB) return ia == ib;
  if (hasA || hasB) return false;
  return samePath(a, b);
}

bool within(std::string_view path, std::string_view base) {
  std::string p = LowerText(cleanPath(path)), b = LowerText(cleanPath(base));
  if (isAbsPath(p) != isAbsPath(b)) return false;
  if (p == b || b == "/") return true;
  if (b == ".") return p != ".." && p.rfind("../", 0) != 0;
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

std::string numberedName(std::string_view name, int n, size_t limit) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  const std::string number = n >= 2 ? " (" + std::to_string(n) + ")" : "";
  if (stem.size() + number.size() + ext.size() > limit) {
    // The extension says what the file is, so it stays, unless it alone is most of the room.
    if (ext.size() > limit / 2) {
      stem = name;
      ext = {};
    }
    size_t keep = limit > number.size() + ext.size() ? limit - number.size() - ext.size() : 0;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
      --keep;
    stem = stem.substr(0, std::min(keep, stem.size()));
  }
  std::string out(stem);
  out += number;
  out += ext;
  return out;
}

size_t nameLimit(const std::string& dir) {
  long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<size_t>(max) : 255;
}

Result<std::string> uniquePath(const std::string& target) {
  struct stat st {};
  auto free = [&](const std::string& p) { return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT; };
  if (free(target)) return target;
  std::string dir = dirName(target), name = baseName(target);
  // A number makes a name longer: one near the folder's limit is shortened to take it.
  const size_t limit = nameLimit(dir);
  for (int n = 2; n < kMaxFreeNameTries + 2; ++n) {
    std::string p = joinPath(dir, numberedName(name, n, limit));
    if (free(p)) return p;
  }
  return Error("no free name for " + target + " after " + std::to_string(kMaxFreeNameTries) +
               " tries");
}

std::string csvRecord(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(',');
    first = false;
    if (!fieldNeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
  return out;
}

Result<std::string> moveToFreeName(const std::string& from, const std::string& want) {
  const MoverHooks none;
  return moveToFree(Fs(none), from, want);
}

Result<> moveNoReplace(const std::string& from, const std::string& target, bool* taken,
                       bool mayCopy, bool* otherVolume) {
  const MoverHooks none;
  int err = 0;
  Result<std::string> placed = mayCopy ? moveAny(Fs(none), from, target, target, false, &err)
                                       : placeAt(Fs(none), from, target, target, false, &err, {});
  if (taken) *taken = !placed && err == EEXIST;
  if (otherVolume) *otherVolume = !placed && err == EXDEV;
  if (placed) return {};
  // The Mover's own wording for a taken name speaks of restoring; this caller is not one.
  if (err == EEXIST) return Error(errnoText("rename", from + " " + target, EEXIST));
  return placed.error();
}

Mover::Mover(std::string home, std::string bin, MoverHooks hooks, std::string data)
    : Home(cleanPath(home)),
      Bin(cleanPath(bin)),
      Data(data.empty() ? std::string() : cleanPath(data)),
      hooks_(std::move(hooks)) {}

std::string Mover::LogPath() const {
  return joinPath(Bin, kMoveLogName);
}

Result<Mover::Target> Mover::resolve(std::string_view dest) const {
  const Error refused(Errc::bad_destination, std::string(kBadDestination));
  std::string raw(dest);
  std::replace(raw.begin(), raw.end(), '\\', '/');
  std::string_view text = trimUnicodeSpace(raw);
  if (text.substr(0, 2) == "~/") text.remove_prefix(2);
  if (text.empty() || text.front() == '/' || text.find(':') != std::string_view::npos)
    return refused;

  std::string_view firstElement;
  for (size_t i = 0; i <= text.size();) {
    size_t j = std::min(text.find('/', i), text.size());
    std::string_view e = text.substr(i, j - i);
    if (badElement(e)) return refused;
    if (i == 0) firstElement = e;
    i = j + 1;
  }
  std::string first = LowerText(firstElement);
  for (std::string_view r : kReservedFirst)
    if (first == r) return refused;

  Target t;
  t.candidate = joinPath(Home, text);
  if (!within(t.candidate, Home)) return refused;

  // Other spellings and links on the way that lead to the protected folders are told apart
  // by what the disk says they are, not by their names.
  const std::vector<FileId> guarded = guardedFolders(*this, true);
  FileId id{};
  for (std::string q = t.candidate; !samePath(q, Home) && within(q, Home); q = dirName(q))
    if (statId(q, &id) && std::find(guarded.begin(), guarded.end(), id) != guarded.end())
      return refused;

  // The text may name the way through the user's own links: what counts is where it leads.
  // The nearest existing folder on the way up is resolved, and the folder it will be once
  // the missing ones are made must pass every rule as a real path.
  std::string p = t.candidate;
  struct stat st {};
  while (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT || samePath(p, Home)) return refused;
    t.missing.insert(t.missing.begin(), baseName(p));
    p = dirName(p);
  }
  // A link to nowhere, or a file, cannot hold the item.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused;
  t.realBase = realPath(p);
  if (t.realBase.empty()) return refused;
  std::string real = t.realBase;
  for (const std::string& e : t.missing) real = joinPath(real, e);
  if (!allowedRealFolder(real)) return refused;
  return t;
}

bool Mover::allowedRealFolder(const std::string& real) const {
  const std::string realHome = realPath(Home);
  std::optional<std::string_view> rel = belowHome(real, realHome);
  if (!rel) return false;
  // Hidden folders hold settings, keys and the program's own data (".ssh", ".config").
  for (const std::string& e : elementsOf(*rel))
    if (e.front() == '.') return false;
  // Nothing inside the bin or the data folder; and not Library, AppData or Applications
  // themselves, while the folders inside them stay open to a link the user made (the
  // cloud-storage folders live inside Library).
  FileId id{};
  if (statId(real, &id)) {
    std::vector<FileId> system = guardedFolders(*this, true);
    if (std::find(system.begin(), system.end(), id) != system.end()) return false;
  }
  const std::vector<FileId> own = guardedFolders(*this, false);
  for (std::string q = real; q.size() > realHome.size(); q = dirName(q))
    if (statId(q, &id) && std::find(own.begin(), own.end(), id) != own.end()) return false;
  return true;
}

Result<std::string> Mover::ResolveDest(std::string_view dest) const {
  Result<Target> t = resolve(dest);
  if (!t) return t.error();
  return t->candidate;
}

Result<Mover::Made> Mover::makeBelow(const Target& t) const {
  const Error refused(Errc::bad_destination, std::string(kBadDestination));
  int fd = openNoLinks(t.realBase);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? refused : Error(errnoText("open", t.realBase, errno));
  std::string real = t.realBase;
  for (const std::string& e : t.missing) {
    real = joinPath(real, e);
    int err = hooks_.fault ? hooks_.fault("mkdir", real) : 0;
    if (err == 0 && ::mkdirat(fd, e.c_str(), 0755) != 0 && errno != EEXIST) err = errno;
    int next = err ? -1 : ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && !err) err = errno;
    ::close(fd);
    if (err == ELOOP || err == ENOTDIR) return refused;  // a link or a file took the name
    if (err) return Error(errnoText("mkdir", real, err));
    fd = next;
  }
  return Made{real, fd};
}

Result<std::string> Mover::File(const std::string& path, std::string_view dest,
                                const BeforePlace& before) {
  const Error refused(Errc::bad_destination, std::string(kBadDestination));
  Result<Target> t = resolve(dest);
  if (!t) return t.error();
  if (folderInsideItem(t->candidate, path)) return refused;
  // Decided by the disk, not by the text: "downloads" is another folder than "Downloads"
  // where letter case counts, and a link may lead back to the item's own folder.
  if (sameFolder(dirName(path), t->candidate)) return path;
  // Made below the checked folder without following links, then checked again as it is.
  Result<Made> made = makeBelow(*t);
  if (!made) return made.error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{made->fd};
  const std::string& real = made->real;
  if (!allowedRealFolder(real)) return refused;
  // Named below the home folder as the user knows it, even when the home folder's own path
  // runs through a link.
  const std::string folder = joinPath(Home, *belowHome(real, realPath(Home)));
  // Right before each rename the folder must still be the one checked, or the move is
  // refused; and the rename itself goes through the handle opened on the checked folder, so
  // that a link swapped in on the way after this look cannot lead the file elsewhere.
  BeforePlace checked = [&](Placing step, const std::string& p) -> Result<> {
    if (before)
      if (Result<> r = before(step, p); !r) return r;
    if (step == Placing::target && realPath(dirName(p)) != real) return refused;
    return {};
  };
  return move(path, joinPath(folder, baseName(path)), "file", checked, made->fd);
}

Result<std::string> Mover::ToBin(const std::string& path, const BeforePlace& before) {
  if (Result<> r = makeDirs(Bin, 0755); !r) return r.error();
  return move(path, joinPath(Bin, baseName(path)), "bin", before);
}

Result<std::string> Mover::move(const std::string& from, const std::string& want,
                                std::string_view action, const BeforePlace& before,
                                int folderFd) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Error(errnoText("lstat", from, errno));
  // The item is already where it is asked to go: it is no clash with itself.
  if (baseName(from) == baseName(want) && sameFolder(dirName(from), dirName(want))) return from;
  Fs fs(hooks_, Anchor{folderFd, dirName(want)});
  Result<std::string> placed = moveToFree(fs, from, want, before);
  if (!placed) return placed;
  appendLog(action, from, *placed);
  return placed;
}

Result<> Mover::Restore(const std::string& current, const std::string& original,
                        const BeforePlace& before) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::lstat(original.c_str(), &st) == 0) return Error(std::string(kOriginalOccupied));
  if (Result<> r = makeDirs(dirName(original), 0755); !r) return r;
  Fs fs(hooks_);
  int err = 0;
  Result<std::string> placed = moveAny(fs, current, original, original, false, &err, before);
  if (!placed) return placed.error();
  appendLog("restore", current, original);
  return {};
}

Result<> Mover::FinishCopy(const std::string& from) {
  std::lock_guard lock(mu_);
  return Fs(hooks_).removeAll(from);
}

Result<> Mover::RemoveTemp(const std::string& temp) {
  if (!isTempName(baseName(temp))) return Error("not a temporary copy: " + temp);
  std::lock_guard lock(mu_);
  return Fs(hooks_).removeAll(temp);
}

void Mover::EnsureLogged(std::string_view action, const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  std::ifstream in(LogPath(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Every record starts with its time, so what follows the time's comma is unique to it.
  if (text.find("," + csvRecord({action, from, to})) != std::string::npos) return;
  appendLog(action, from, to);
}

void Mover::appendLog(std::string_view action, const std::string& from, const std::string& to) {
  if (!makeDirs(Bin, 0755)) return;
  std::string path = LogPath();
  std::string text;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0)
    text = csvRecord({"time", "action", "from", "to"});
  else if (errno == EEXIST)
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  auto now = hooks_.now ? hooks_.now() : std::chrono::system_clock::now();
  text += csvRecord({rfc3339Local(now), action, from, to});
  // The log never makes a move fail: a short write is simply the end of this record.
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace quillmoss

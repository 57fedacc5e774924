// Moving files without ever replacing anything: the steps every move of the program is made
// of, and the copy across volumes under a temporary name.

#include "util/fsmove.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "util/filetime.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

// The names of the copies that wait for their final name: ".quillmoss-" with twelve hex
// digits and ".part".
constexpr std::string_view kTempPrefix = ".quillmoss-", kTempSuffix = ".part";
constexpr int kTempDigits = 12;




// The file-system steps of one move, each passing the fault seam first.
class Fs {
 public:
  explicit Fs(const FsHooks& h, FolderHandle anchor = {}) : h_(h), anchor_(std::move(anchor)) {}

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

  const FsHooks& h_;
  FolderHandle anchor_;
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
                            const BeforePlace& before) {
  for (int tries = 0;; ++tries) {
    if (before)
      if (Result<> r = before(Placing::target, target); !r) {
        *err = 0;
        return r.error();
      }
    int e = fs.renameExclusive(from, target);
    *err = e;
    if (e == 0) return target;
    if (e == EEXIST && !stepOn) return Error(errnoText("rename", from + " " + target, EEXIST));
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
                            const BeforePlace& before = {}) {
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
  if (before) announce = [&](const std::string& p) { return before(Placing::temp, p); };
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
                               const BeforePlace& before = {}) {
  Result<std::string> target = uniquePath(want);
  if (!target) return target;
  int err = 0;
  return moveAny(fs, from, *target, want, true, &err, before);
}

}  // namespace

bool statId(const std::string& p, FileId* id) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

bool isTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view digits = name.substr(kTempPrefix.size(), kTempDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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


Result<std::string> moveToFreeName(const std::string& from, const std::string& want,
                                   const FsHooks& hooks, const BeforePlace& before,
                                   FolderHandle folder) {
  return moveToFree(Fs(hooks, std::move(folder)), from, want, before);
}


Result<> moveNoReplace(const std::string& from, const std::string& target, bool* taken,
                       bool mayCopy, bool* otherVolume, const FsHooks& hooks,
                       const BeforePlace& before) {
  int err = 0;
  const Fs fs(hooks);
  Result<std::string> placed = mayCopy ? moveAny(fs, from, target, target, false, &err, before)
                                       : placeAt(fs, from, target, target, false, &err, before);
  if (taken) *taken = !placed && err == EEXIST;
  if (otherVolume) *otherVolume = !placed && err == EXDEV;
  if (placed) return {};
  // The Mover's own wording for a taken name speaks of restoring; this caller is not one.
  if (err == EEXIST) return Error(errnoText("rename", from + " " + target, EEXIST));
  return placed.error();
}


Result<> removeTree(const std::string& path, const FsHooks& hooks) {
  return Fs(hooks).removeAll(path);
}

}  // namespace quillmoss

/*
 * Cleans, joins, splits and compares paths as text, and adds a few helpers that ask the system
 * about folders, files, the home folder and the running program. Most of the text helpers rest on
 * cleanPath, which brings a path to one spelling before it is compared or walked. The helpers that
 * return a Result build nearly all their messages with errnoText, which takes the error number as
 * an argument so that callers can save errno before another call changes it.
 */
#include "util/paths.h"
#include "util/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quillmoss {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." takes back the last real element. With none left it is dropped under the root but
      // kept in a relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// An absolute `b` does not replace `a`: "/a" and "/b" give "/a/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

std::string dirName(std::string_view p) {
  size_t s = p.rfind('/');
  if (s == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not an empty text. A trailing slash counts as the
  // split point: "/a/b/" gives "/a/b".
  return cleanPath(p.substr(0, s + 1));
}

bool isAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string absPath(std::string_view p) {
  if (isAbsPath(p)) return cleanPath(p);
  char buf[4096];
  // Without a working folder the result stays relative.
  if (!::getcwd(buf, sizeof buf)) return cleanPath(p);
  return joinPath(buf, p);
}

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry; only `res` tells the two apart.
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return Error("$HOME is not defined");
}

Result<> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path");
  std::string cur;
  std::string p = cleanPath(path);
  size_t i = 0;
  // Walks the growing prefixes: "/a/b" gives "", "/a" and "/a/b", the empty one being skipped.
  // Parents thus exist before their children.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    cur = p.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      // An existing folder is fine, also one another program made just now or one reached through
      // a link. Anything else in the way is reported as ENOTDIR.
      if (e == EEXIST) {
        if (!isDirectory(cur)) return Error(errnoText("mkdir", cur, ENOTDIR));
        continue;
      }
      return Error(errnoText("mkdir", cur, e));
    }
  }
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link whose target is gone counts as absent, as does a path that stat cannot reach.
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string executablePath() {
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  std::string p = buf;
  if (!isAbsPath(p)) {
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    p = absPath(p);
  }
  return p;
#else
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no closing zero, so the text is built from the returned length.
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  // Once the file was replaced under the running program (a package upgraded or installed
  // again), the kernel names it with this mark; the program a user starts from now on is
  // the one at the path without it.
  constexpr std::string_view kReplaced = " (deleted)";
  struct stat st {};
  // A program whose real name ends in the mark keeps it, because lstat then finds the file.
  if (p.ends_with(kReplaced) && ::lstat(p.c_str(), &st) != 0) p.resize(p.size() - kReplaced.size());
  return p;
#endif
}

std::string errnoText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s.push_back(' ');
  s.append(path);
  s.append(": ");
  s.append(std::strerror(err));
  return s;
}

}  // namespace quillmoss

namespace quillmoss {
Result<std::string> readFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only ENOENT counts as missing; a file that may not be opened gives an error with `*missing`
    // false.
    if (missing) *missing = e == ENOENT;
    return Error(errnoText("open", path, e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error(errnoText("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
bool within(std::string_view path, std::string_view base) {
  std::string p = LowerText(cleanPath(path)), b = LowerText(cleanPath(base));
  if (isAbsPath(p) != isAbsPath(b)) return false;
  if (p == b || b == "/") return true;
  // Below "." lies every relative path that does not climb out: "a/b" does, "../a" does not.
  if (b == ".") return p != ".." && p.rfind("../", 0) != 0;
  // The slash after the prefix keeps "/ab" from counting as below "/a".
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

bool atOrBelow(std::string_view path, std::string_view dir) {
  // The root already ends in the slash that the general test looks for after `dir`, so "/a" would
  // fail there.
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool samePath(std::string_view a, std::string_view b) {
  return EqualFold(cleanPath(a), cleanPath(b));
}

// Folders are cut off first, so the dot in "a.d/file" gives no extension. "x.tar.GZ" gives "gz",
// and a leading dot counts too: ".conf" gives "conf".
std::string Ext(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return LowerText(name.substr(dot + 1));
}

}  // namespace quillmoss

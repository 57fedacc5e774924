#include "files/mover.h"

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

#include "domain/kinds.h"
#include "util/encoding.h"
#include "util/fsmove.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

bool fieldNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t n = 0;
  return isSpaceRune(decodeRune(f, 0, &n));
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
  Result<std::string> placed =
      moveToFreeName(from, want, hooks_, before, FolderHandle{folderFd, dirName(want)});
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
  bool taken = false;
  Result<> placed = moveNoReplace(current, original, &taken, true, nullptr, hooks_, before);
  if (!placed && taken) return Error(std::string(kOriginalOccupied));
  if (!placed) return placed;
  appendLog("restore", current, original);
  return {};
}

Result<> Mover::FinishCopy(const std::string& from) {
  std::lock_guard lock(mu_);
  return removeTree(from, hooks_);
}

Result<> Mover::RemoveTemp(const std::string& temp) {
  if (!isTempName(baseName(temp))) return Error("not a temporary copy: " + temp);
  std::lock_guard lock(mu_);
  return removeTree(temp, hooks_);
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

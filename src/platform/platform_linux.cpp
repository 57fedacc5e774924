// Linux backend: freedesktop conventions (xdg-open, XDG base folders, the Trash, autostart
// entries, thumbnailers).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>


#include "util/fsmove.h"
#include "platform/platform.h"
#include "util/encoding.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

// notify-send waits for the notification daemon over D-Bus; a session without one must not
// hold the reminder task for ever.
constexpr auto kNotifyLimit = std::chrono::minutes(1);

constexpr std::string_view kAutostartName = "quillmoss.desktop";

// One limit for everything one picture runs: a thumbnailer stuck on a damaged video must
// not hold a render slot for longer than a phone would wait for the card.
constexpr auto kThumbLimit = std::chrono::seconds(45);

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
// The MIME types that shared-mime-info gives the extensions whose pictures come from the
// system, and the built-in ones (which land here when the built-in decoder gave up).
// clang-format off
constexpr MimeEntry kPreviewMime[] = {
  {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
  {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
  {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"},
  {"raw", "image/x-panasonic-raw"}, {"cr2", "image/x-canon-cr2"}, {"cr3", "image/x-canon-cr3"},
  {"nef", "image/x-nikon-nef"}, {"arw", "image/x-sony-arw"}, {"dng", "image/x-adobe-dng"},
  {"orf", "image/x-olympus-orf"}, {"rw2", "image/x-panasonic-rw2"},
  {"psd", "image/vnd.adobe.photoshop"}, {"svg", "image/svg+xml"}, {"pdf", "application/pdf"},
  {"pages", "application/x-iwork-pages-sffpages"},
  {"key", "application/x-iwork-keynote-sffkey"},
  {"numbers", "application/x-iwork-numbers-sffnumbers"},
  {"doc", "application/msword"},
  {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  {"xls", "application/vnd.ms-excel"},
  {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  {"ppt", "application/vnd.ms-powerpoint"},
  {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  {"rtf", "application/rtf"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"},
  {"m4v", "video/x-m4v"}, {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"},
  {"webm", "video/webm"}, {"epub", "application/epub+zip"},
};
// clang-format on

std::string_view mimeOf(std::string_view ext) {
  for (const auto& m : kPreviewMime)
    if (m.ext == ext) return m.type;
  return {};
}

// The key file's own escapes (\s \n \t \r \\); anything else after a backslash is kept
// as it is, for the Exec quoting below to read.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    switch (char c = v[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// An Exec line split as launchers split it: on blanks, with double-quoted arguments in
// which a backslash keeps the next " ` $ or \ literal.
std::vector<std::string> splitExec(std::string_view line) {
  std::vector<std::string> args;
  std::optional<std::string> cur;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur->push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur->push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (cur) args.push_back(std::move(*cur)), cur.reset();
    } else {
      if (!cur) cur.emplace();
      if (c == '"')
        quoted = true;
      else
        cur->push_back(c);
    }
  }
  if (cur) args.push_back(std::move(*cur));
  return args;
}

// Field codes of a thumbnailer's Exec line; a code the freedesktop thumbnailer rules do not
// define is dropped, as launchers drop deprecated ones.
std::string expandField(std::string_view arg, const std::string& in, const std::string& uri,
                        const std::string& out, const std::string& size) {
  std::string r;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '%' || i + 1 == arg.size()) {
      r.push_back(arg[i]);
      continue;
    }
    switch (arg[++i]) {
      case 'i':
        r += in;
        break;
      case 'u':
        r += uri;
        break;
      case 'o':
        r += out;
        break;
      case 's':
        r += size;
        break;
      case '%':
        r.push_back('%');
        break;
      default:
        break;
    }
  }
  return r;
}

struct Thumbnailer {
  std::string file;
  std::string exec;
};

// Whether a TryExec program exists: an absolute path, or a name found on PATH.
bool canExecute(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access(joinPath(dir, prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The Exec line of a thumbnailer entry that claims `mime` and can run here; none otherwise.
std::optional<std::string> claims(const std::string& text, std::string_view mime) {
  bool inGroup = false;
  std::string tryExec, exec, types;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Thumbnailer Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string value = unescapeValue(trimSpace(line.substr(eq + 1)));
    if (key == "TryExec")
      tryExec = value;
    else if (key == "Exec")
      exec = value;
    else if (key == "MimeType")
      types = value;
  }
  if (exec.empty() || (!tryExec.empty() && !canExecute(tryExec))) return std::nullopt;
  std::string_view list = types;
  while (!list.empty()) {
    size_t semi = list.find(';');
    if (equalsIgnoreCase(trimSpace(list.substr(0, semi)), mime)) return exec;
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Thumbnailer entries for `mime`, the user's own folder first, then $XDG_DATA_DIRS in
// order, and by file name within a folder: the order in which the desktop looks.
std::vector<Thumbnailer> thumbnailersFor(std::string_view mime, const std::string& home) {
  std::vector<std::string> bases;
  if (const char* h = std::getenv("XDG_DATA_HOME"); h && isAbsPath(h))
    bases.emplace_back(h);
  else if (!home.empty())
    bases.push_back(joinPath(home, ".local/share"));
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (true) {
    size_t colon = list.find(':');
    if (std::string_view d = list.substr(0, colon); isAbsPath(d)) bases.emplace_back(d);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }

  std::vector<Thumbnailer> found;
  for (const auto& base : bases) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(joinPath(base, "thumbnailers"), ec))
      if (e.path().extension() == ".thumbnailer") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      Result<std::string> text = readFile(f);
      if (!text) continue;
      if (auto exec = claims(*text, mime)) found.push_back({f, std::move(*exec)});
    }
  }
  return found;
}

// An XDG base folder: the variable when it holds an absolute path (the standard says to
// ignore anything else), else the default below the home folder.
Result<std::string> xdgBase(const char* var, std::string_view underHome, const std::string& home) {
  const char* x = std::getenv(var);
  if (x && isAbsPath(x)) return std::string(x);
  if (home.empty()) return Error(std::string("neither $") + var + " nor $HOME are defined");
  return joinPath(home, underHome);
}

// The Trash keeps original paths as URI paths: every byte but the unreserved ones and "/"
// percent-encoded, so that any file name survives the key=value format.
std::string uriPathEscape(std::string_view path) {
  return percentEncode(path, "-._~/");
}


// One argument of an Exec line. A launcher splits the line on its own quoting rules, not a
// shell's: an argument with any reserved character goes in double quotes, inside which
// " ` $ and \ take a backslash; "%" would start a field code.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  if (quote) out.push_back('"');
  return out;
}

// A value of the key file itself, whose own escapes are undone before the Exec quoting is
// read: so a backslash inside quotes ends up written twice over.
std::string keyFileValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The start-at-login entry for the program at `exe`. TryExec makes the session pass over it
// once the program is gone (a package removed, a build folder deleted) instead of failing
// to start it at every login.
std::string autostartEntry(const std::string& exe) {
  return "[Desktop Entry]\nType=Application\nName=Quillmoss\nExec=" +
         keyFileValue(execArgument(exe) + " --background") + "\nTryExec=" + keyFileValue(exe) +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The info file's name is the item's with this added; both must fit the file system.
constexpr std::string_view kInfoSuffix = ".trashinfo";

// The n-th name an item may take in the Trash (n = 1: its own), cut short where the name of
// its info file would pass `limit` bytes. The info file keeps the whole original path.
std::string trashName(std::string_view name, int n, size_t limit) {
  return numberedName(name, n, limit - kInfoSuffix.size());
}

// One Trash folder: its "files" and "info", and the folder that the paths in its records
// are written relative to ("" for the home Trash, whose records hold absolute paths).
struct TrashDir {
  std::string files, info, top;
};

// Moves one item into a Trash: the info file claims a free name first, exclusively, so that
// two programs trashing at the same moment never share one; the item follows without
// replacing anything. A failed move takes its claim back. Without `mayCopy` the item is only
// renamed, and `*otherVolume` tells when it lies on another volume than the Trash.
Result<> trashOne(const std::string& abs, const TrashDir& trash,
                  std::chrono::system_clock::time_point when, bool mayCopy,
                  bool* otherVolume = nullptr) {
  const std::string& files = trash.files;
  const std::string& info = trash.info;
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return Error(errnoText("lstat", abs, errno));
  std::string name = baseName(abs);
  if (abs == "/" || name.empty()) return Error("cannot move " + abs + " to the Trash");
  std::string recorded = trash.top.empty() ? abs : abs.substr(trash.top == "/" ? 1 : trash.top.size() + 1);
  const std::string record = "[Trash Info]\nPath=" + uriPathEscape(recorded) +
                             "\nDeletionDate=" + formatTime(when, "%Y-%m-%dT%H:%M:%S") + "\n";
  long nameMax = ::pathconf(info.c_str(), _PC_NAME_MAX);
  const size_t limit = nameMax > 0 ? static_cast<size_t>(nameMax) : 255;

  for (int n = 1; n <= kMaxFreeNameTries; ++n) {
    std::string candidate = trashName(name, n, limit);
    std::string target = joinPath(files, candidate);
    std::string infoPath = joinPath(info, candidate + ".trashinfo");
    // An item without an info file (left by a crashed program) still holds its name.
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error(errnoText("create", infoPath, errno));
    int e = writeAll(fd, record);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e) {
      ::unlink(infoPath.c_str());
      return Error(errnoText("write", infoPath, e));
    }
    bool taken = false, crossed = false;
    Result<> moved = moveNoReplace(abs, target, &taken, mayCopy, &crossed);
    if (moved) return {};
    ::unlink(infoPath.c_str());
    if (otherVolume) *otherVolume = crossed;
    if (!taken) return moved;
  }
  return Error("no free name in " + files + " for " + name + " after " +
               std::to_string(kMaxFreeNameTries) + " tries");
}

// The top folder of the volume that holds `abs`: the highest folder above it on its device.
std::string volumeTop(const std::string& abs) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return {};
  const dev_t dev = st.st_dev;
  std::string p = dirName(abs);
  for (;;) {
    std::string up = dirName(p);
    if (up == p || ::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return p;
    p = std::move(up);
  }
}

// A usable Trash folder of this user at the top of another volume: "$top/.Trash/$uid" when
// the administrator made "$top/.Trash" (a real folder with the sticky bit), else
// "$top/.Trash-$uid", made when missing. Neither may be a link or another user's.
std::optional<TrashDir> volumeTrash(const std::string& top) {
  const std::string uid = std::to_string(::getuid());
  auto ownFolder = [](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) ::mkdir(p.c_str(), 0700);
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  };
  std::vector<std::string> candidates;
  struct stat st {};
  std::string shared = joinPath(top, ".Trash");
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
    candidates.push_back(joinPath(shared, uid));
  candidates.push_back(joinPath(top, ".Trash-" + uid));
  for (const std::string& dir : candidates) {
    if (!ownFolder(dir)) continue;
    TrashDir t{joinPath(dir, "files"), joinPath(dir, "info"), top};
    if (ownFolder(t.files) && ownFolder(t.info)) return t;
  }
  return std::nullopt;
}

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(PlatformOptions o) : Platform(std::move(o)) {}

  std::string_view osName() const override { return "Linux"; }

  Result<std::string> appDataBase() const override {
    return xdgBase("XDG_DATA_HOME", ".local/share", opts_.home);
  }

  void OpenURL(const std::string& url) override { (void)startProcess({"xdg-open", url}, true); }

  // The freedesktop world keeps no screen-capture mark; names and folders still classify.
  std::unordered_set<std::string> screenCaptures(const std::string&) override { return {}; }

  // There is no portable way to select an item in "the" file manager; its folder is the
  // closest that every desktop honours.
  void Reveal(const std::string& path) override {
    (void)startProcess({"xdg-open", dirName(absPath(path))}, true);
  }

  Result<> Notify(const std::string& title, const std::string& message) override {
    // "--": a title that begins with "-" is still a title.
    auto r = runProcess({"notify-send", "--app-name=Quillmoss", "--", title, message}, kNotifyLimit,
                        CancelToken());
    if (!r) return r.error();
    if (r->timedOut) return Error("notify-send: killed after the time limit");
    if (r->exitStatus != 0) {
      std::string said = r->output;
      while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())))
        said.pop_back();
      return Error("notify-send: exit status " + std::to_string(r->exitStatus) +
                   (said.empty() ? "" : ": " + said));
    }
    return {};
  }

  std::vector<Result<>> MoveToTrash(const std::vector<std::string>& paths) override {
    std::vector<Result<>> results(paths.size());
    if (paths.empty()) return results;
    auto failAll = [&](const Error& e) {
      std::fill(results.begin(), results.end(), Result<>(e.wrap("trash: ")));
      return results;
    };
    Result<std::string> base = appDataBase();
    if (!base) return failAll(base.error());
    std::string trash = joinPath(*base, "Trash");
    const TrashDir home{joinPath(trash, "files"), joinPath(trash, "info"), ""};
    // Owner only: the names of trashed files say as much as the files.
    for (const std::string& dir : {home.files, home.info})
      if (Result<> r = makeDirs(dir, 0700); !r) return failAll(r.error());
    auto when = now();
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string abs = absPath(paths[i]);
      bool otherVolume = false;
      Result<> r = trashOne(abs, home, when, false, &otherVolume);
      if (!r && otherVolume) {
        // An item on another volume goes to that volume's own Trash by a rename, as the
        // freedesktop rules say: a copy would take long, and a process killed during it
        // would leave the item twice or half of it behind. Only where that volume has no
        // Trash of ours is it copied into the home one.
        std::optional<TrashDir> there = volumeTrash(volumeTop(abs));
        r = there ? trashOne(abs, *there, when, false) : Result<>(Error());
        if (!r) r = trashOne(abs, home, when, true);
      }
      if (!r) results[i] = r.error().wrap("trash: ");
    }
    return results;
  }

  Result<> SetAutostart(bool on) override {
    Result<std::string> file = autostartPath();
    if (!file) return file.error();
    if (!on) {
      if (::unlink(file->c_str()) != 0 && errno != ENOENT)
        return Error(errnoText("remove", *file, errno));
      return {};
    }
    std::string exe = exePath();
    if (exe.empty()) return Error(std::string(kNoExecutablePath));
    if (Result<> r = makeDirs(dirName(*file), 0700); !r) return r;
    return replaceFile(*file, autostartEntry(exe), 0644);
  }

  bool AutostartEnabled() const override {
    Result<std::string> file = autostartPath();
    struct stat st {};
    return file && ::lstat(file->c_str(), &st) == 0;
  }

  bool AutostartCurrent() const override {
    Result<std::string> file = autostartPath();
    std::string exe = exePath();
    if (!file || exe.empty()) return false;
    Result<std::string> text = readFile(*file);
    return text && *text == autostartEntry(exe);
  }

  // Any folder works as an install location here; there is no quarantine to escape.
  std::pair<std::string, bool> InstallLocation() const override { return {exePath(), false}; }

  Result<std::string> SelfInstall() override {
    return Error("moving to Applications is only available on macOS");
  }

  Result<> Relaunch(const std::string& path) override { return startProcess({path}, true); }

  Result<> osThumb(const std::string& src, const std::string& out, int size,
                   const ImageConverter& convert) override {
    const auto deadline = std::chrono::steady_clock::now() + kThumbLimit;
    // The program's own decoder first: it needs no helper process and reads HEIC/AVIF, PDF,
    // SVG and whatever else this machine's image library was built with.
    Result<> own = convert(src, out, size);
    if (own) return own;

    std::string_view mime = mimeOf(Ext(src));
    if (mime.empty()) return Error(std::string(kNoPreview));
    std::vector<Thumbnailer> tools = thumbnailersFor(mime, opts_.home);
    if (tools.empty()) return Error(std::string(kNoPreview));

    auto scratch = ScratchFolder::make("qmth");
    if (!scratch) return scratch.error();
    std::string abs = absPath(src);
    std::string png = joinPath((*scratch)->path(), "thumb.png");
    std::string uri = "file://" + uriPathEscape(abs);
    std::string edge = std::to_string(size);
    Error last{std::string(kNoPreview)};
    for (const auto& tool : tools) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero())
        return Error("thumbnailer: time limit reached");
      std::vector<std::string> argv;
      for (const auto& arg : splitExec(tool.exec)) {
        std::string value = expandField(arg, abs, uri, png, edge);
        // An argument that was only an unknown field code goes, as launchers drop it.
        if (!value.empty() || arg.empty()) argv.push_back(std::move(value));
      }
      if (argv.empty()) continue;
      ::unlink(png.c_str());
      auto r = runProcess(argv, left, CancelToken());
      if (!r) {
        last = r.error().wrap(tool.file + ": ");
        continue;
      }
      if (r->timedOut) return Error(tool.file + ": killed after the time limit");
      if (r->exitStatus != 0 || !pathExists(png)) {
        last = Error(tool.file + ": exit status " + std::to_string(r->exitStatus));
        continue;
      }
      return convert(png, out, size);
    }
    return last;
  }

 private:
  Result<std::string> autostartPath() const {
    Result<std::string> base = xdgBase("XDG_CONFIG_HOME", ".config", opts_.home);
    if (!base) return base;
    return joinPath(joinPath(*base, "autostart"), kAutostartName);
  }
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(PlatformOptions o) {
  return std::make_unique<LinuxPlatform>(std::move(o));
}

}  // namespace quillmoss

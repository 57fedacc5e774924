// Linux backend: freedesktop conventions (xdg-open, XDG base folders, the Trash and
// autostart specifications).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "agent/mover.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {
namespace {

// notify-send waits for the notification daemon over D-Bus; a session without one must not
// hold the reminder task for ever.
constexpr auto kNotifyLimit = std::chrono::minutes(1);

constexpr std::string_view kAutostartName = "quillmoss.desktop";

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
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string localTimestamp(std::chrono::system_clock::time_point tp) {
  time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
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

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Moves one item into the home Trash: the info file claims a free name first, exclusively,
// so that two programs trashing at the same moment never share one; the item follows
// without replacing anything. A failed move takes its claim back.
Result<> trashOne(const std::string& path, const std::string& files, const std::string& info,
                  std::chrono::system_clock::time_point when) {
  std::string abs = absPath(path);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return Error(errnoText("lstat", abs, errno));
  std::string name = baseName(abs);
  if (abs == "/" || name.empty()) return Error("cannot move " + abs + " to the Trash");
  const std::string record =
      "[Trash Info]\nPath=" + uriPathEscape(abs) + "\nDeletionDate=" + localTimestamp(when) + "\n";

  for (int n = 1; n <= kMaxFreeNameTries; ++n) {
    std::string candidate = n == 1 ? name : numberedName(name, n);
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
    bool taken = false;
    Result<> moved = moveNoReplace(abs, target, &taken);
    if (moved) return {};
    ::unlink(infoPath.c_str());
    if (!taken) return moved;
  }
  return Error("no free name in " + files + " for " + name + " after " +
               std::to_string(kMaxFreeNameTries) + " tries");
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

  Result<> MoveToTrash(const std::vector<std::string>& paths) override {
    if (paths.empty()) return {};
    Result<std::string> base = appDataBase();
    if (!base) return base.error().wrap("trash: ");
    std::string trash = joinPath(*base, "Trash");
    std::string files = joinPath(trash, "files"), info = joinPath(trash, "info");
    // Owner only: the names of trashed files say as much as the files.
    for (const std::string& dir : {files, info})
      if (Result<> r = makeDirs(dir, 0700); !r) return r.error().wrap("trash: ");
    auto when = now();
    for (const std::string& p : paths)
      if (Result<> r = trashOne(p, files, info, when); !r) return r.error().wrap("trash: ");
    return {};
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
    std::string entry = "[Desktop Entry]\nType=Application\nName=Quillmoss\nExec=" +
                        keyFileValue(execArgument(exe) + " --background") +
                        "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    if (Result<> r = makeDirs(dirName(*file), 0700); !r) return r;
    return replaceFile(*file, entry, 0644);
  }

  bool AutostartEnabled() const override {
    Result<std::string> file = autostartPath();
    struct stat st {};
    return file && ::lstat(file->c_str(), &st) == 0;
  }

  // Any folder works as an install location here; there is no quarantine to escape.
  std::pair<std::string, bool> InstallLocation() const override { return {exePath(), false}; }

  Result<std::string> SelfInstall() override {
    return Error("moving to Applications is only available on macOS");
  }

  Result<> Relaunch(const std::string& path) override { return startProcess({path}, true); }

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

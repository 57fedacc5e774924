// macOS backend: the system's own tools, by name on PATH.

#include "platform/platform_macos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "util/fsmove.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/text.h"

namespace quillmoss {
namespace {

// Generous bounds for tools that normally end at once: a stuck Finder or notification
// centre must not hold the calling task for ever.
constexpr auto kNotifyLimit = std::chrono::minutes(1);
constexpr auto kTrashLimit = std::chrono::minutes(10);
constexpr auto kCopyLimit = std::chrono::minutes(30);
// One limit for all the commands of one picture: a stuck Quick Look plug-in must not hold a
// render slot for longer than a phone would wait for the card.
constexpr auto kThumbLimit = std::chrono::seconds(45);

// Formats that `sips` converts by itself, without Quick Look's slower plug-ins.
constexpr std::string_view kSipsDirect[] = {"heic", "heif", "avif", "tif",
                                            "tiff", "png",  "jpg",  "jpeg"};

constexpr std::string_view kMoveFirst = "move Quillmoss to Applications first";

// "" when the tool ran and exited with 0, else what went wrong, worded like the exit.
std::string runFailure(const Result<ProcessOutput>& r) {
  if (!r) return r.error().message;
  if (r->timedOut) return "killed after the time limit";
  if (r->exitStatus != 0) return "exit status " + std::to_string(r->exitStatus);
  return "";
}

// A disk image or external volume, or the read-only random copy that Gatekeeper runs a
// quarantined app from: a launch agent pointing there breaks once it is ejected or gone.
bool mustMoveFrom(std::string_view exe) {
  return exe.starts_with("/Volumes/") || exe.find("/AppTranslocation/") != std::string_view::npos;
}

std::string launchAgentPlist(std::string_view exe) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\"><dict>\n";
  out += "  <key>Label</key><string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  out += "  <key>ProgramArguments</key><array><string>" + xmlEscape(exe) +
         "</string><string>--background</string></array>\n";
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>ProcessType</key><string>Interactive</string>\n";
  out += "</dict></plist>\n";
  return out;
}

bool sameFolderOnDisk(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

std::string appleScriptQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // AppleScript itself knows only \n, \r and \t; any other control character makes
        // the script fail, which the Trash answers with its own move, rather than naming
        // a different file.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

Result<std::string> MacPlatform::appDataBase() const {
  if (opts_.home.empty()) return Error("$HOME is not defined");
  return joinPath(opts_.home, "Library/Application Support");
}

void MacPlatform::OpenURL(const std::string& url) {
  (void)startProcess({"open", url}, false);
}

std::unordered_set<std::string> MacPlatform::screenCaptures(const std::string& folder) {
  std::unordered_set<std::string> out;
  auto r = runProcess({"mdfind", "-onlyin", folder, "kMDItemIsScreenCapture == 1"},
                      std::chrono::seconds(60), CancelToken(), 256u << 20);
  if (!r) return out;  // no Spotlight: the set is empty and the scan goes on
  // Lines read before a failure or a time-out still count.
  std::string_view text = r->output;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out.emplace(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<> MacPlatform::osThumb(const std::string& src, const std::string& out, int size,
                              const ImageConverter&) {
  const auto deadline = std::chrono::steady_clock::now() + kThumbLimit;
  // Each command gets what is left of the shared limit; none starts once it is spent.
  auto run = [&](const std::vector<std::string>& argv) -> Result<> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Error(argv[0] + ": time limit reached");
    auto r = runProcess(argv, left, CancelToken());
    if (std::string failure = runFailure(r); !failure.empty())
      return Error(argv[0] + ": " + failure + (r ? ": " + std::string(trimSpace(r->output)) : ""));
    return {};
  };
  const std::string edge = std::to_string(size);

  std::string ext = Ext(src);
  for (std::string_view direct : kSipsDirect) {
    if (ext != direct) continue;
    if (run({"sips", "-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", edge, src, "--out",
             out}))
      return {};
    break;
  }

  auto scratch = ScratchFolder::make("qmql");
  if (!scratch) return scratch.error();
  const std::string& dir = (*scratch)->path();

  if (Result<> r = run({"qlmanage", "-t", "-s", edge, "-o", dir, src}); !r) return r;
  std::string png = joinPath(dir, baseName(src) + ".png");
  if (!pathExists(png)) return Error(std::string(kNoPreview));
  return run({"sips", "-s", "format", "jpeg", "-s", "formatOptions", "80", png, "--out", out});
}

void MacPlatform::Reveal(const std::string& path) {
  (void)startProcess({"open", "-R", path}, false);
}

Result<> MacPlatform::Notify(const std::string& title, const std::string& message) {
  std::string script = "display notification " + appleScriptQuote(message) + " with title " +
                       appleScriptQuote(title);
  auto r = runProcess({"osascript", "-e", script}, kNotifyLimit, CancelToken());
  if (std::string failure = runFailure(r); !failure.empty()) {
    std::string_view said = r ? trimSpace(r->output) : std::string_view();
    return Error(said.empty() ? failure : failure + ": " + std::string(said));
  }
  return {};
}

std::vector<Result<>> MacPlatform::MoveToTrash(const std::vector<std::string>& paths) {
  std::vector<Result<>> results(paths.size());
  for (size_t first = 0; first < paths.size(); first += kTrashBatch) {
    size_t end = std::min(paths.size(), first + kTrashBatch);
    std::string script = "tell application \"Finder\" to delete {";
    for (size_t i = first; i < end; ++i) {
      if (i > first) script += ", ";
      script += "POSIX file " + appleScriptQuote(paths[i]);
    }
    script += "}";
    auto r = runProcess({"osascript", "-e", script}, kTrashLimit, CancelToken());
    std::string failure = runFailure(r);
    if (failure.empty()) continue;

    // Finder may refuse (no permission to automate it, no GUI session): the items still
    // go to the Trash folder, only without Finder's "put back" record. Finder may also have
    // taken some items of the batch before it failed; those have left their place.
    std::string output(r ? trimSpace(r->output) : std::string_view());
    std::string trash = joinPath(opts_.home, ".Trash");
    for (size_t i = first; i < end; ++i) {
      struct stat st {};
      if (::lstat(paths[i].c_str(), &st) != 0 && errno == ENOENT) continue;
      Result<std::string> moved = Error("$HOME is not defined");
      if (!opts_.home.empty())
        moved = moveToFreeName(paths[i], joinPath(trash, baseName(paths[i])));
      if (!moved)
        results[i] =
            Error("trash: " + failure + " (" + output + "); fallback: " + moved.error().message);
    }
  }
  return results;
}

std::string MacPlatform::launchAgentPath() const {
  return joinPath(opts_.home, "Library/LaunchAgents/" + std::string(kLaunchAgentLabel) + ".plist");
}

Result<> MacPlatform::SetAutostart(bool on) {
  if (opts_.home.empty()) return Error("$HOME is not defined");
  std::string file = launchAgentPath();
  if (!on) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return Error(errnoText("remove", file, errno));
    return {};
  }
  std::string exe = exePath();
  if (exe.empty()) return Error(std::string(kNoExecutablePath));
  if (mustMoveFrom(exe)) return Error(std::string(kMoveFirst));
  if (Result<> r = makeDirs(dirName(file), 0755); !r) return r;
  // launchd reads the file at the next login; it is not told now.
  return replaceFile(file, launchAgentPlist(exe), 0644);
}

bool MacPlatform::AutostartEnabled() const {
  struct stat st {};
  return !opts_.home.empty() && ::lstat(launchAgentPath().c_str(), &st) == 0;
}

bool MacPlatform::AutostartCurrent() const {
  std::string exe = exePath();
  if (opts_.home.empty() || exe.empty() || mustMoveFrom(exe)) return false;
  Result<std::string> text = readFile(launchAgentPath());
  return text && *text == launchAgentPlist(exe);
}

std::pair<std::string, bool> MacPlatform::InstallLocation() const {
  std::string exe = exePath();
  if (exe.empty()) return {"", false};
  bool move = mustMoveFrom(exe);
  return {std::move(exe), move};
}

Result<std::string> MacPlatform::SelfInstall() {
  std::string exe = exePath();
  if (exe.empty()) return Error(std::string(kNoExecutablePath));
  size_t at = exe.find(".app/");
  if (at == std::string::npos) return Error("not running from an app bundle");
  std::string bundle = exe.substr(0, at + 4);
  std::string dest = joinPath(opts_.applicationsDir, baseName(bundle));
  std::string inner = exe.substr(at + 5);

  // Already installed: removing the destination would delete the program that runs.
  if (cleanPath(bundle) == cleanPath(dest) || sameFolderOnDisk(bundle, dest)) return exe;

  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  if (ec) return Error("remove " + dest + ": " + ec.message());

  auto copied = runProcess({"ditto", bundle, dest}, kCopyLimit, CancelToken());
  if (std::string failure = runFailure(copied); !failure.empty())
    return Error("copy to Applications: " + failure + ": " + (copied ? copied->output : ""));
  // Without this, Gatekeeper would translocate the installed copy all over again.
  (void)runProcess({"xattr", "-dr", "com.apple.quarantine", dest}, kCopyLimit, CancelToken());
  return joinPath(dest, inner);
}

Result<> MacPlatform::Relaunch(const std::string& path) {
  size_t at = path.find(".app/");
  // "-n": the old copy may still be registered with Launch Services; a new instance is
  // what is wanted, not a switch to the old one.
  if (at != std::string::npos) return startProcess({"open", "-n", path.substr(0, at + 4)}, true);
  return startProcess({path}, true);
}

std::unique_ptr<Platform> makeMacPlatform(PlatformOptions o) {
  return std::make_unique<MacPlatform>(std::move(o));
}

}  // namespace quillmoss

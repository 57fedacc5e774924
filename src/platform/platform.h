#pragma once
// Everything the agent does to the desktop goes through this interface. Two backends exist
// and both are compiled everywhere, so both are tested here: the macOS one runs the
// system's command-line tools by name on PATH, the Linux one uses freedesktop conventions.
// Thread-safe: operations keep no mutable state.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillmoss {

// The answer of the system thumbnailer, and of every renderer, when a file has no picture.
inline constexpr std::string_view kNoPreview = "no preview";

// Fits an image file that the program's own decoder reads into `size` pixels on the longer
// edge, as a JPEG at `out`. The preview side owns the decoder and hands it in; the desktop
// layer only knows which tools make the picture.
using ImageConverter =
    std::function<Result<>(const std::string& src, const std::string& out, int size)>;

struct PlatformOptions {
  // The real home folder of the user (not a demo folder).
  std::string home;
  // The running executable's path; "" when unknown. Replaceable so tests need no install.
  std::function<std::string()> exePath;
  // Where a self-install puts the app bundle (macOS); replaceable so tests stay in a
  // temporary folder.
  std::string applicationsDir = "/Applications";
  // The clock of Trash records; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // "macOS" or "Linux": reported to the front ends and in the User-Agent.
  virtual std::string_view osName() const = 0;
  // The per-user application-data folder that holds the "Quillmoss" data folder.
  virtual Result<std::string> appDataBase() const = 0;

  // Opens a page in the default browser. Started, not waited for; failures ignored.
  virtual void OpenURL(const std::string& url) = 0;
  // Files under `folder` that the system marks as screen captures; empty when the system
  // keeps no such mark or cannot be asked.
  virtual std::unordered_set<std::string> screenCaptures(const std::string& folder) = 0;
  // The system's own picture of `src` (any file it can show) as a JPEG of at most `size`
  // pixels on the longer edge at `out`; all its commands share one 45-second limit. An error
  // (kNoPreview when nothing here can show the file) means no picture. `convert` turns an
  // image the system made into that JPEG where the system cannot do it itself.
  virtual Result<> osThumb(const std::string& src, const std::string& out, int size,
                           const ImageConverter& convert) {
    (void)src, (void)out, (void)size, (void)convert;
    return Error(std::string(kNoPreview));
  }
  // Starts the own executable with `args`, detached (new session, null streams).
  Result<> SpawnDetached(const std::vector<std::string>& args);

  // Shows the item in the file manager. Started, not waited for; failures ignored.
  virtual void Reveal(const std::string& path) = 0;
  // A desktop notification; waits for the tool, whose failure is the error.
  virtual Result<> Notify(const std::string& title, const std::string& message) = 0;
  // Moves every path to the user's Trash, in order, never overwriting anything there. One
  // result per path: success means that path has left its place; a failure leaves it where
  // it was and does not stop the others. An empty list does nothing.
  virtual std::vector<Result<>> MoveToTrash(const std::vector<std::string>& paths) = 0;

  // Start at login: writes (on) or removes (off) the per-user entry that the session
  // manager starts; removing a missing entry is no error.
  virtual Result<> SetAutostart(bool on) = 0;
  // Whether that entry exists now (not what the setting asks for).
  virtual bool AutostartEnabled() const = 0;
  // Whether it exists and is the very entry `SetAutostart(true)` would write now: one left
  // by a copy of the program at another place (a build folder, a disk image, the path of a
  // binary replaced by an upgrade) is not.
  virtual bool AutostartCurrent() const = 0;
  // The executable's path ("" when unknown) and whether it runs from a place it must be
  // moved away from before it can start at login.
  virtual std::pair<std::string, bool> InstallLocation() const = 0;
  // Copies the running program into the applications folder; returns the executable
  // inside the copy, to be started by `Relaunch` once this copy has shut down.
  virtual Result<std::string> SelfInstall() = 0;
  // Starts the program at `path` detached, not waiting for it; the error is the start's.
  virtual Result<> Relaunch(const std::string& path) = 0;

 protected:
  explicit Platform(PlatformOptions o) : opts_(std::move(o)) {}
  // The one rule for the executable's path; "" when it cannot be found.
  std::string exePath() const { return opts_.exePath ? opts_.exePath() : std::string(); }
  std::chrono::system_clock::time_point now() const {
    return opts_.now ? opts_.now() : std::chrono::system_clock::now();
  }
  // Writes a whole file under a temporary name beside it and renames it into place, so a
  // session manager reading at login never meets half an entry. `mode` is exact, whatever
  // the creation mask.
  static Result<> replaceFile(const std::string& path, std::string_view data, unsigned mode);

  // A new folder in the system's temporary folder ($TMPDIR, else /tmp) for the files a
  // thumbnail tool leaves behind; it goes, with everything in it, with the object.
  class ScratchFolder {
   public:
    static Result<std::unique_ptr<ScratchFolder>> make(std::string_view prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

   private:
    explicit ScratchFolder(std::string p) : path_(std::move(p)) {}
    std::string path_;
  };

  PlatformOptions opts_;
};

// The error of every operation that needs the executable's path and cannot find it.
inline constexpr std::string_view kNoExecutablePath = "cannot find executable path";

// XML character data and attribute values: & < > and " as entities; ' is left alone.
std::string xmlEscape(std::string_view text);

std::unique_ptr<Platform> makeMacPlatform(PlatformOptions o);
std::unique_ptr<Platform> makeLinuxPlatform(PlatformOptions o);
// The backend of the system we were built for.
std::unique_ptr<Platform> makeSystemPlatform(PlatformOptions o);

// The computer's host name less a trailing ".local"; "" when it cannot be read.
std::string deviceName();
// The computer's host name as the system gives it; "" when it cannot be read.
std::string hostName();
std::string trimLocalSuffix(std::string host);

}  // namespace quillmoss

#pragma once
// Everything the agent does to the desktop goes through this interface. Two backends exist
// and both are compiled everywhere, so both are tested here: the macOS one runs the
// system's command-line tools by name on PATH, the Linux one uses freedesktop conventions.
// Thread-safe: operations keep no mutable state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/result.h"

namespace quillmoss {

struct PlatformOptions {
  // The real home folder of the user (not a demo folder).
  std::string home;
  // The running executable's path; "" when unknown. Replaceable so tests need no install.
  std::function<std::string()> exePath;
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
  // Starts the own executable with `args`, detached (new session, null streams).
  Result<> SpawnDetached(const std::vector<std::string>& args);

 protected:
  explicit Platform(PlatformOptions o) : opts_(std::move(o)) {}
  std::string exePath() const { return opts_.exePath ? opts_.exePath() : std::string(); }
  PlatformOptions opts_;
};

std::unique_ptr<Platform> makeMacPlatform(PlatformOptions o);
std::unique_ptr<Platform> makeLinuxPlatform(PlatformOptions o);
// The backend of the system we were built for.
std::unique_ptr<Platform> makeSystemPlatform(PlatformOptions o);

}  // namespace quillmoss

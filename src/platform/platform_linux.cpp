// Linux backend: freedesktop conventions (xdg-open, XDG base folders).

#include <cstdlib>

#include "platform/platform.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {
namespace {

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(PlatformOptions o) : Platform(std::move(o)) {}

  std::string_view osName() const override { return "Linux"; }

  Result<std::string> appDataBase() const override {
    // XDG base directories must be absolute; a relative value is ignored by the standard.
    const char* x = std::getenv("XDG_DATA_HOME");
    if (x && isAbsPath(x)) return std::string(x);
    if (opts_.home.empty()) return Error("neither $XDG_DATA_HOME nor $HOME are defined");
    return joinPath(opts_.home, ".local/share");
  }

  void OpenURL(const std::string& url) override { (void)startProcess({"xdg-open", url}, true); }

  // The freedesktop world keeps no screen-capture mark; names and folders still classify.
  std::unordered_set<std::string> screenCaptures(const std::string&) override { return {}; }
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(PlatformOptions o) {
  return std::make_unique<LinuxPlatform>(std::move(o));
}

}  // namespace quillmoss

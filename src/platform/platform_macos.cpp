// macOS backend: the system's own tools, by name on PATH.

#include "platform/platform.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {
namespace {

class MacPlatform final : public Platform {
 public:
  explicit MacPlatform(PlatformOptions o) : Platform(std::move(o)) {}

  std::string_view osName() const override { return "macOS"; }

  Result<std::string> appDataBase() const override {
    if (opts_.home.empty()) return Error("$HOME is not defined");
    return joinPath(opts_.home, "Library/Application Support");
  }

  void OpenURL(const std::string& url) override { (void)startProcess({"open", url}, false); }
};

}  // namespace

std::unique_ptr<Platform> makeMacPlatform(PlatformOptions o) {
  return std::make_unique<MacPlatform>(std::move(o));
}

}  // namespace quillmoss

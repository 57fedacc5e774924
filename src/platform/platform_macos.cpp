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

  std::unordered_set<std::string> screenCaptures(const std::string& folder) override {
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
};

}  // namespace

std::unique_ptr<Platform> makeMacPlatform(PlatformOptions o) {
  return std::make_unique<MacPlatform>(std::move(o));
}

}  // namespace quillmoss

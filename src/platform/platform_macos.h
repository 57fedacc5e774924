#pragma once
// The macOS backend, visible for what only it has: the launch agent file and the AppleScript
// text that its tool calls are built from. Thread-safe, like every Platform.

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quillmoss {

// Finder is given at most this many items per script: one script per item would be slow,
// one for a whole bin could exceed what osascript takes on its command line.
inline constexpr size_t kTrashBatch = 50;
inline constexpr std::string_view kLaunchAgentLabel = "com.quillmoss.agent";

class MacPlatform final : public Platform {
 public:
  explicit MacPlatform(PlatformOptions o) : Platform(std::move(o)) {}

  std::string_view osName() const override { return "macOS"; }
  Result<std::string> appDataBase() const override;
  void OpenURL(const std::string& url) override;
  std::unordered_set<std::string> screenCaptures(const std::string& folder) override;
  // `sips` converts what it reads itself; Quick Look makes a PNG of anything else, which
  // `sips` then turns into the JPEG.
  Result<> osThumb(const std::string& src, const std::string& out, int size,
                   const ImageConverter& convert) override;
  void Reveal(const std::string& path) override;
  Result<> Notify(const std::string& title, const std::string& message) override;
  std::vector<Result<>> MoveToTrash(const std::vector<std::string>& paths) override;
  Result<> SetAutostart(bool on) override;
  bool AutostartEnabled() const override;
  bool AutostartCurrent() const override;
  std::pair<std::string, bool> InstallLocation() const override;
  Result<std::string> SelfInstall() override;
  Result<> Relaunch(const std::string& path) override;

  // ~/Library/LaunchAgents/com.quillmoss.agent.plist of the real home folder.
  std::string launchAgentPath() const;
};

// An AppleScript string literal: in double quotes, with a backslash before " and \, and
// control characters as backslash escapes (a line break as \n).
std::string appleScriptQuote(std::string_view text);

}  // namespace quillmoss

#include "platform/platform.h"

#include "util/process.h"

namespace quillmoss {

Result<> Platform::SpawnDetached(const std::vector<std::string>& args) {
  std::string exe = exePath();
  if (exe.empty()) return Error("cannot find executable path");
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return startProcess(argv, /*newSession=*/true);
}

std::unique_ptr<Platform> makeSystemPlatform(PlatformOptions o) {
#ifdef __APPLE__
  return makeMacPlatform(std::move(o));
#else
  return makeLinuxPlatform(std::move(o));
#endif
}

}  // namespace quillmoss

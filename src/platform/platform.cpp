/*
 * Groups the steps that both desktop backends share: relaunching the program, replacing a file
 * whole, scratch folders and the host name. Failures of system calls come back as a Result that
 * names the operation and the path, except that an unreadable host name becomes "". The build
 * target alone decides which backend makeSystemPlatform creates.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/encoding.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {

Result<> Platform::SpawnDetached(const std::vector<std::string>& args) {
  std::string exe = exePath();
  if (exe.empty()) return Error(std::string(kNoExecutablePath));
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return startProcess(argv, /*newSession=*/true);
}

Result<> Platform::replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errnoText("open", tmp, errno));
  // The caller's errno arrives by value, so close and unlink cannot overwrite it before the
  // message is built.
  auto fail = [&](std::string_view op, int e) -> Result<> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(errnoText(op, tmp, e));
  };
  // The creation mask narrows the mode given to open but not this one.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(errnoText("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error(errnoText("rename", tmp, e));
  }
  return {};
}

Result<std::unique_ptr<Platform::ScratchFolder>> Platform::ScratchFolder::make(
    std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = joinPath(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
  // mkdtemp fills in the X's in place, so tmpl then holds the real path.
  if (!::mkdtemp(tmpl.data())) return Error(errnoText("mkdtemp", tmpl, errno));
  return std::unique_ptr<ScratchFolder>(new ScratchFolder(std::move(tmpl)));
}

Platform::ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // With an error code, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string xmlEscape(std::string_view text) { return escapeMarkup(text, false); }

std::unique_ptr<Platform> makeSystemPlatform(PlatformOptions o) {
#ifdef __APPLE__
  return makeMacPlatform(std::move(o));
#else
  return makeLinuxPlatform(std::move(o));
#endif
}

std::string trimLocalSuffix(std::string host) {
  constexpr std::string_view suffix = ".local";
  // "mac.local" has 9 characters and keeps 3, "mac"; ".local" alone becomes "".
  if (host.size() >= suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    host.resize(host.size() - suffix.size());
  return host;
}

std::string hostName() {
  // Zeroed and offered one byte short, so a truncated name still ends in a null.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string deviceName() { return trimLocalSuffix(hostName()); }

}  // namespace quillmoss

/*
 * Stamps each message with the time and writes it to the open log file, standard error and the
 * sink, in that order. The descriptor and the sink share one state, whose mutex is held for the
 * whole output so that lines of different threads do not mix. A repeated setupLog closes the
 * former descriptor.
 */
#include "util/log.h"
#include "util/timefmt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quillmoss {
namespace {

constexpr off_t kRotateAbove = 5 * 1024 * 1024;

struct LogState {
  std::mutex mu;
  int fd = -1;
  std::function<void(std::string_view)> sink;
};

LogState& state() {
  static LogState s;
  return s;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  line.push_back('\n');

  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.fd >= 0) writeAll(s.fd, line);
  writeAll(STDERR_FILENO, line);
  // The mutex is still held here, so a sink must not call logLine or the other log functions.
  if (s.sink) s.sink(line);
}

void setupLog(const std::string& dataDir) {
  std::string path = dataDir + "/quillmoss.log";
  struct stat st{};
  // The rename replaces an earlier ".1", so one old log is kept.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
}

void setLogSink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.sink = std::move(sink);
}

void closeLog() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

}  // namespace quillmoss

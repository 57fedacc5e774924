#pragma once
// Shared test fixtures: a temporary home folder per test, and waiting without sleeps.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoss::testing {

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Polls `pred` until it holds or `timeout` passes; true when it held.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

void writeFile(const std::string& path, std::string_view data);
std::string readFileText(const std::string& path);
// A file of `size` bytes that takes no room on disk, modified at `mtime` (Unix seconds).
void writeSparseFile(const std::string& path, int64_t size, int64_t mtime);
// Sets the modification time of a file or folder (Unix seconds).
void setMtime(const std::string& path, int64_t mtime);

// Sets an environment variable for the life of the object, restoring the old value.
// Shut until the test opens it; threads wait at it to be released together. The wait is
// bounded only so that a broken test fails instead of hanging; opening twice is harmless.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // false when the gate never opened.
  bool wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// TZ for one test, the zone re-read on the way in and on the way out; a POSIX rule such as
// "EST5EDT,M3.2.0,M11.1.0" needs no time-zone database.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz);
  ~ScopedZone();

 private:
  std::optional<ScopedEnv> env_;
};

// A TCP port that was free a moment ago on 127.0.0.1.
int freePort();

}  // namespace quillmoss::testing

namespace quillmoss::testing {

// A child process with its own environment changes; stdout and stderr go to files.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
        const std::string& outDir);
  ~Child();  // kills the child if it still runs
  // Waits for the exit; the exit code, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outPath_, errPath_;
};

// GET/POST on the loopback interface; status 0 when nothing answers.
struct LocalReply {
  int status = 0;
  std::string body;
};
// Standard Base64 with "=" fill, decoded; "" when it is not valid.
std::string unbase64(const std::string& text);

LocalReply localCall(const std::string& method, int port, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = "");

// The first IPv4 address of this machine that is not loopback; "" when there is none. A
// connection to it comes from it, so a server sees a peer on the network, as a phone.
std::string lanIP();

// Plain sockets, for tests that must send bytes no client library would send as they are.
// A TCP connection to `ip` (IPv4), or -1.
int connectTCP(const std::string& ip, int port);
// send() that fails with EPIPE on a connection the other side has closed, where a plain one
// would end the test program with SIGPIPE; `flags` as for send().
ssize_t sendNoSignal(int fd, const void* data, size_t size, int flags = 0);
struct RawExchange {
  std::string bytes;    // everything the server sent
  bool closed = false;  // the server ended the connection before the time ran out
};
// Connects, sends `request` whole, and reads until the server closes or `limit` passes.
RawExchange rawExchange(const std::string& ip, int port, std::string_view request,
                        std::chrono::milliseconds limit);

}  // namespace quillmoss::testing

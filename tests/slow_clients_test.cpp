// Clients that connect and then say nothing, or dribble a request header a byte at a time,
// must neither starve the others nor be kept for ever.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Whether the server has ended the connection: end of stream or a reset. Never blocks.
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char tmp[512];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One byte of a header line that never ends, so the header is never complete.
char dribbleByte(size_t i) {
  static constexpr std::string_view kStart = "GET /api/status HTTP/1.1\r\nX-Slow: ";
  return i < kStart.size() ? kStart[i] : 'a';
}

// A GET with `Connection: close`, its whole reply read; nothing when no reply has ended
// within `limit` (a generous functional bound, not a latency target).
std::optional<std::string> plainGet(int port, const std::string& path, std::chrono::seconds limit) {
  auto r = rawExchange("127.0.0.1", port,
                       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       limit);
  if (!r.closed) return std::nullopt;
  return std::move(r.bytes);
}

class OpenFileLimit {
 public:
  OpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // The highest soft limit allowed: the hard limit, and on macOS no more than OPEN_MAX, which
  // the kernel holds to even under an unlimited hard limit.
  rlim_t hard() const {
#ifdef __APPLE__
    return std::min<rlim_t>(saved_.rlim_max, OPEN_MAX);
#else
    return saved_.rlim_max;
#endif
  }
  bool setSoft(rlim_t n) {
    rlimit r = saved_;
    r.rlim_cur = std::min(n, hard());
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }

 private:
  rlimit saved_{};
};

// The header time-out is a deadline for the whole header, not a limit on the gap between
// bytes: a client that keeps sending a byte now and then is dropped all the same.
TEST(SlowClients, DribblingAHeaderDoesNotPutOffTheTimeOut) {
  HttpServerOptions o;
  o.headerTimeout = 300ms;
  HttpServer srv([](const http::Request&, http::Response& res) { res.text(200, "ok"); }, o);
  ASSERT_TRUE(srv.listen(0).ok());
  srv.start();
  int fd = connectTCP("127.0.0.1", srv.port());
  ASSERT_GE(fd, 0);
  // A byte every 30 ms is ten inside every time-out; the bound only keeps a server that never
  // drops the client from hanging the test.
  bool dropped = false;
  for (size_t i = 0; i < 300 && !dropped; ++i) {
    char c = dribbleByte(i);
    dropped = sendNoSignal(fd, &c, 1) != 1 || closedByServer(fd);
    std::this_thread::sleep_for(30ms);
  }
  ::close(fd);
  EXPECT_TRUE(dropped);
  auto r = plainGet(srv.port(), "/", 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->substr(0, 12), "HTTP/1.1 200");
  srv.shutdown(0ms);
}

#ifdef __linux__
// Descriptors another process holds, as /proc lists them.
size_t openDescriptors(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}
#endif

// A thousand connections, half of them silent and half dribbling a header that never ends,
// against the real program started with a tight soft limit on open files (256, as on macOS,
// where the agent starts at login): a normal request still gets its answer, and the header
// time-out then drops every one of the slow clients.
TEST(SlowClients, AgentServesPastAThousandSlowConnections) {
  constexpr size_t kSlow = 1000;
  OpenFileLimit limit;
  if (limit.hard() < kSlow + 200) GTEST_SKIP() << "the hard limit on open files is too low";

  TempDir home, logs;
  writeFile(home / "Downloads/report.pdf", "%PDF-1.4 report");
  const int port = freePort();
  std::unique_ptr<Child> agent;
  {
    ASSERT_TRUE(limit.setSoft(256));
    agent = std::make_unique<Child>(
        std::vector<std::string>{QM_BINARY, "--demo", home.path(), "--port", std::to_string(port)},
        std::vector<std::pair<std::string, std::string>>{{"HOME", home.path()},
                                                         {"QUILLMOSS_NO_BROWSER", "1"},
                                                         {"QUILLMOSS_DATA", "\x01unset"},
                                                         {"QUILLMOSS_CLOUD", "\x01unset"}},
        logs.path());
  }
  // This process holds the other ends of the thousand connections.
  ASSERT_TRUE(limit.setSoft(limit.hard()));
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }, 30s))
      << agent->err();

  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{fds};
  for (size_t i = 0; i < kSlow; ++i) {
    int fd = connectTCP("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // The odd ones dribble, a byte each per round, from their own thread until told to stop.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (size_t round = 0; !stop; ++round) {
      for (size_t i = 1; i < fds.size(); i += 2) {
        char c = dribbleByte(round);
        (void)sendNoSignal(fds[i], &c, 1, MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, dribbler};

#ifdef __linux__  // elsewhere there is no /proc to count another process's descriptors in
  // The agent holds every connection itself, not the kernel's queue of ones not yet accepted.
  EXPECT_TRUE(waitFor([&] { return openDescriptors(agent->pid()) >= kSlow; }))
      << openDescriptors(agent->pid()) << " descriptors open in the agent";
#endif

  auto reply = plainGet(port, "/api/status", 10s);
  ASSERT_TRUE(reply) << "no answer within 10 s";
  EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 200") << reply->substr(0, 200);
  EXPECT_NE(reply->find("\"scanning\""), std::string::npos);

  // The answer did not come from shedding the slow clients.
  size_t closedEarly = 0;
  for (int fd : fds) closedEarly += closedByServer(fd);
  EXPECT_EQ(closedEarly, 0u);

  // Then the header time-out (10 s) ends every one of them, the dribbling ones too.
  std::vector<bool> closed(fds.size(), false);
  size_t nClosed = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!closed[i] && closedByServer(fds[i])) {
            closed[i] = true;
            ++nClosed;
          }
        }
        return nClosed == fds.size();
      },
      40s))
      << nClosed << " of " << fds.size() << " slow connections dropped";
  EXPECT_EQ(localCall("GET", port, "/api/status").status, 200);

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
}

}  // namespace
}  // namespace quillmoss

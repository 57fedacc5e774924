#include "http/server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/upgrade.h"
#include "support/test_support.h"
#include "util/log.h"

namespace quillmoss {
namespace {

using namespace std::chrono_literals;
using testing::connectTCP;
using testing::Gate;
using testing::sendNoSignal;
using testing::waitFor;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Reply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
};

// A plain socket client, so that tests can send anything, byte by byte if need be. Reads
// give up after a socket time-out, so a server that never answers fails the test instead of
// hanging it.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(connectTCP("127.0.0.1", port)) {
    if (fd_ >= 0) setTimeout();
  }
  // Adopts a socket that is already connected.
  static Client adopt(int fd) { return Client(fd, 0); }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = sendNoSignal(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; `head` when it answers a HEAD request, whose body is never sent.
  std::optional<Reply> read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string_view text(buf_.data(), end + 2);
    size_t eol = text.find("\r\n");
    r.statusLine = std::string(text.substr(0, eol));
    if (r.statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    text.remove_prefix(eol + 2);
    while (!text.empty()) {
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    auto cl = r.header("Content-Length");
    if (!cl) {
      while (fill()) {
      }
      r.body = std::exchange(buf_, {});
      return r;
    }
    size_t want = std::stoul(*cl);
    while (buf_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }

  // True when the server closes the connection (end of stream or reset) before the socket
  // time-out; whatever arrives before the close is kept for read().
  bool closedByServer() {
    for (;;) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  Client(int fd, int) : fd_(fd) { setTimeout(); }

  void setTimeout() {
    timeval tv{};
    tv.tv_sec = 15;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool fill() {
    char tmp[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

std::unique_ptr<HttpServer> startServer(http::Handler h, HttpServerOptions o = {}) {
  auto srv = std::make_unique<HttpServer>(std::move(h), o);
  auto r = srv->listen(0);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    return nullptr;
  }
  srv->start();
  return srv;
}

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  bool contains(std::string_view s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

void replyText(http::Response& res, std::string_view body) {
  res.text(200, body);
}

TEST(HttpServer, RequestReachesHandlerIntact) {
  std::mutex mu;
  std::optional<http::Request> seen;
  auto srv = startServer([&](const http::Request& req, http::Response& res) {
    std::lock_guard lk(mu);
    seen = req;
    replyText(res, "ok");
  });
  ASSERT_TRUE(srv);

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string binary("a\0b\r\n\r\nc", 8);
  struct Case {
    const char* name;
    std::string raw;
    std::string method, path, query, body, xa;
  };
  const Case cases[] = {
      {"escaped path and query", get("/a%20b/c%2Fd?x=1&y=%2F", "X-A: one\r\n"), "GET", "/a b/c/d",
       "x=1&y=%2F", "", "one"},
      {"body with line breaks and NUL",
       "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n" + binary, "POST", "/up", "",
       binary, ""},
      {"chunked body",
       "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nX-A: two\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "PUT", "/c", "", "hello world", "two"},
      {"large body", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + big,
       "POST", "/big", "", big, ""},
      {"method the server does not know", get("/x").replace(0, 3, "BREW"), "BREW", "/x", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv->port());
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, c.method);
    EXPECT_EQ(seen->path, c.path);
    EXPECT_EQ(seen->query, c.query);
    EXPECT_TRUE(seen->body == c.body) << "body of " << seen->body.size() << " bytes";
    EXPECT_EQ(seen->header("X-A"), c.xa);
    EXPECT_EQ(seen->header("Host"), "t");
    EXPECT_EQ(seen->remoteAddr, "127.0.0.1:" + std::to_string(cl.localPort()));
    EXPECT_EQ(seen->remoteIP(), "127.0.0.1");
    seen.reset();
  }
}

TEST(HttpServer, ResponseCarriesHandlerStatusHeadersAndLength) {
  auto srv = startServer([](const http::Request& req, http::Response& res) {
    if (req.path == "/status") {
      res.status = std::stoi(req.query);
      res.body = "dropped";
      return;
    }
    if (req.path == "/empty") return;
    res.status = 201;
    res.set("X-Reply", "yes");
    res.set("Content-Type", "application/json");
    res.body = R"({"ok":true})";
  });
  ASSERT_TRUE(srv);
  Client cl(srv->port());
  ASSERT_TRUE(cl.connected());

  // HEAD comes first and GET after it on the same connection: stray body bytes after the
  // HEAD reply would corrupt the GET reply.
  ASSERT_TRUE(cl.send("HEAD /thing HTTP/1.1\r\nHost: t\r\n\r\n" + get("/thing")));
  auto head = cl.read(true);
  ASSERT_TRUE(head);
  auto got = cl.read();
  ASSERT_TRUE(got);
  for (const Reply* r : {&*head, &*got}) {
    EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(r->header("X-Reply"), "yes");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Content-Length"), "11");
    for (auto& [k, v] : r->headers) EXPECT_NE(lower(k).rfind("access-control", 0), 0u) << k;
  }
  EXPECT_EQ(got->body, R"({"ok":true})");

  struct Case {
    const char* target;
    int status;
    std::optional<std::string> length;
  };
  // Statuses that forbid a body drop the handler's body, and say nothing about its length.
  const Case cases[] = {
      {"/status?204", 204, std::nullopt},
      {"/status?304", 304, std::nullopt},
      {"/status?404", 404, "7"},
      {"/empty", 200, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(cl.send(get(c.target)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Length"), c.length);
  }
  // Still in step after replies without a body.
  ASSERT_TRUE(cl.send(get("/thing")));
  auto last = cl.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, R"({"ok":true})");
}

TEST(HttpServer, ConnectionPersistenceFollowsHttp11Rules) {
  std::atomic<int> calls{0};
  auto srv = startServer([&](const http::Request& req, http::Response& res) {
    ++calls;
    if (req.path == "/close") res.set("Connection", "close");
    replyText(res, "ok");
  });
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    std::string raw;
    bool staysOpen;
    std::optional<std::string> connection;
  };
  const Case cases[] = {
      {"HTTP/1.1 keeps by default", get("/"), true, std::nullopt},
      {"HTTP/1.1 with close", get("/", "Connection: close\r\n"), false, "close"},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", false, std::nullopt},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
      {"handler asks to close", get("/close"), false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv->port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->header("Connection"), c.connection);
    if (c.staysOpen) {
      ASSERT_TRUE(cl.send(c.raw));
      auto again = cl.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok");
    } else {
      EXPECT_TRUE(cl.closedByServer());
    }
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  auto srv = startServer([](const http::Request& req, http::Response& res) {
    // The first is the slowest: answering out of order would show.
    if (req.path == "/1") std::this_thread::sleep_for(50ms);
    replyText(res, req.path);
  });
  ASSERT_TRUE(srv);
  Client cl(srv->port());
  ASSERT_TRUE(cl.send(get("/1") + "POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi" +
                      get("/3", "Connection: close\r\n")));
  for (const char* want : {"/1", "/2", "/3"}) {
    auto r = cl.read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(cl.closedByServer());
}

TEST(HttpServer, MalformedOrOversizedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  auto srv = startServer([&](const http::Request& req, http::Response& res) {
    ++calls;
    replyText(res, std::to_string(req.body.size()));
  });
  ASSERT_TRUE(srv);
  const size_t limit = HttpServerOptions{}.maxBodyBytes;
  const size_t headerLimit = HttpServerOptions{}.maxHeaderBytes;

  // The largest accepted body is the limit itself.
  {
    Client cl(srv->port());
    ASSERT_TRUE(cl.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit) +
                        "\r\n\r\n" + std::string(limit, 'x')));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(limit));
  }
  calls = 0;

  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"absolute-form target", get("http://example.com/"), 400, "400 Bad Request"},
      {"bad percent escape", get("/a%zz"), 400, "400 Bad Request"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "400 Bad Request"},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n",
       413, "request body too large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", limit + 1) + std::string(limit + 1, 'x') + "\r\n0\r\n\r\n",
       413, "request body too large"},
      {"header over the limit", get("/", "X-Big: " + std::string(headerLimit, 'h') + "\r\n"), 431,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv->port());
    cl.send(c.raw);  // the server may stop reading and close before all of it is sent
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(cl.closedByServer());
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpServer, ExpectContinueGetsInterimReplyBeforeBody) {
  auto srv =
      startServer([](const http::Request& req, http::Response& res) { replyText(res, req.body); });
  ASSERT_TRUE(srv);
  Client cl(srv->port());
  ASSERT_TRUE(
      cl.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = cl.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(cl.send("hello"));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpServer, HandlerFaultGives500AndServingGoesOn) {
  LogCapture logs;
  auto srv = startServer([](const http::Request& req, http::Response& res) {
    res.set("X-Partial", "1");
    if (req.path == "/std") throw std::runtime_error("boom");
    if (req.path == "/other") throw 42;
    if (req.path == "/status") {
      res.status = 42;
      return;
    }
    res.headers.clear();
    replyText(res, "fine");
  });
  ASSERT_TRUE(srv);
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/std", "http: handler fault: boom"},
      {"/other", "http: handler fault: unknown exception"},
      {"/status", "http: handler fault: invalid status code 42"},
  };
  Client cl(srv->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(cl.send(get(c.target)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "internal error\n");
    EXPECT_FALSE(r->header("X-Partial")) << "half-built reply leaked";
    EXPECT_TRUE(logs.contains(c.logged));
    ASSERT_TRUE(cl.send(get("/")));
    auto next = cl.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fine");
  }
}

TEST(HttpServer, WorkersAreHeldOnlyByRunningHandlers) {
  Gate gate;
  std::atomic<int> blocked{0};
  HttpServerOptions o;
  o.ioThreads = 1;  // a handler run on the I/O thread would stall everyone
  o.workerThreads = 2;
  auto srv = startServer(
      [&](const http::Request& req, http::Response& res) {
        if (req.path == "/block") {
          ++blocked;
          gate.wait();
        }
        replyText(res, req.path + req.body);
      },
      o);
  ASSERT_TRUE(srv);

  Client slow(srv->port());
  ASSERT_TRUE(slow.send(get("/block")));
  ASSERT_TRUE(waitFor([&] { return blocked == 1; }));
  // Clients that are silent, stuck inside a header, or stuck inside a body: with one
  // worker left, any of them holding a worker would starve the last client.
  Client silent(srv->port());
  Client halfHeader(srv->port());
  ASSERT_TRUE(halfHeader.send("GET / HTTP/1.1\r\nHo"));
  Client halfBody(srv->port());
  ASSERT_TRUE(halfBody.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));

  Client fast(srv->port());
  ASSERT_TRUE(fast.send(get("/fast")));
  auto r = fast.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  EXPECT_EQ(blocked, 1);

  gate.open();
  auto s = slow.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "/block");
  ASSERT_TRUE(halfBody.send("def"));
  auto b = halfBody.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "/bodyabcdef");
}

// A header value with a line break (passed on from somewhere else) would end its line and
// start another of someone else's choosing: such an answer is not sent.
TEST(HttpServer, AnAnswerWithALineBreakInAHeaderIsNotSent) {
  auto srv = startServer([](const http::Request&, http::Response& res) {
    res.set("Content-Type", "text/plain\r\nSet-Cookie: stolen=1");
    res.body = "<script>";
  });
  ASSERT_TRUE(srv);
  Client cl(srv->port());
  ASSERT_TRUE(cl.send(get("/")));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("<script>"), std::string::npos);
  for (const auto& [name, value] : r->headers) EXPECT_NE(name, "Set-Cookie") << value;
}

// Network peers are limited per address and all together, so that many addresses at once
// cannot take the descriptors this computer's own requests need.
TEST(HttpServer, NetworkPeersAreLimitedPerAddressAndAltogether) {
  const std::string lan = testing::lanIP();
  if (lan.empty()) GTEST_SKIP() << "no network address other than loopback";
  HttpServerOptions o;
  o.maxConnectionsPerPeer = 4;
  o.maxRemoteConnections = 3;
  auto srv = startServer([](const http::Request&, http::Response& res) { replyText(res, "ok"); }, o);
  ASSERT_TRUE(srv);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connectTCP(lan, srv->port()));
  int closed = 0;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (fd < 0 || (::poll(&p, 1, 1000) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0)) ++closed;
  }
  EXPECT_EQ(closed, 5) << "three held, the rest closed as they came";
  Client local(srv->port());
  ASSERT_TRUE(local.send(get("/")));
  auto r = local.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

TEST(HttpServer, HeaderAndBodyTimeOutsDropStalledClientsOnly) {
  HttpServerOptions o;
  o.headerTimeout = 200ms;
  o.bodyTimeout = 1500ms;
  auto srv = startServer(
      [](const http::Request& req, http::Response& res) {
        if (req.path == "/slow") std::this_thread::sleep_for(600ms);
        replyText(res, req.path + req.body);
      },
      o);
  ASSERT_TRUE(srv);

  {
    SCOPED_TRACE("silent from the start");
    Client cl(srv->port());
    EXPECT_TRUE(cl.closedByServer());
  }
  {
    SCOPED_TRACE("header never finished");
    Client cl(srv->port());
    ASSERT_TRUE(cl.send("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(cl.closedByServer());
  }
  {
    SCOPED_TRACE("handler slower than the time-out, then silent");
    Client cl(srv->port());
    ASSERT_TRUE(cl.send(get("/slow")));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
    EXPECT_TRUE(cl.closedByServer());  // the time-out starts again for the next header
  }
  {
    SCOPED_TRACE("body slower than the time-out");
    Client cl(srv->port());
    ASSERT_TRUE(cl.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n"));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(cl.send("ok"));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/bok");
  }
  {
    SCOPED_TRACE("body stalled past its own time-out");
    Client cl(srv->port());
    ASSERT_TRUE(cl.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 8000000\r\n\r\nab"));
    EXPECT_TRUE(cl.closedByServer());
  }
}

TEST(HttpServer, ListenReportsTakenPortAndMisuse) {
  auto handler = [](const http::Request&, http::Response& res) { replyText(res, "first"); };
  auto first = startServer(handler);
  ASSERT_TRUE(first);
  EXPECT_NE(first->port(), 0);
  EXPECT_TRUE(first->serving());

  HttpServer second(handler);
  auto r = second.listen(first->port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "listen tcp 0.0.0.0:" + std::to_string(first->port()) + ": Address already in use");
  EXPECT_EQ(second.port(), 0);
  second.start();  // without a listener there is nothing to serve
  EXPECT_FALSE(second.serving());
  second.shutdown(0ms);

  auto again = first->listen(0);
  EXPECT_FALSE(again.ok());
  // The failed attempts left the first server alone.
  Client cl(first->port());
  ASSERT_TRUE(cl.send(get("/")));
  auto reply = cl.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "first");

  first->shutdown(0ms);
  EXPECT_FALSE(first->serving());
  EXPECT_FALSE(first->listen(0).ok());

  HttpServer neverStarted(handler);
  ASSERT_TRUE(neverStarted.listen(0).ok());
  neverStarted.shutdown(1s);  // returns at once: nothing is running
  EXPECT_FALSE(Client(neverStarted.port()).connected());
}

TEST(HttpServer, HandlerCanArriveAfterListen) {
  HttpServer srv;
  ASSERT_TRUE(srv.listen(0).ok());
  srv.start();
  Client cl(srv.port());
  ASSERT_TRUE(cl.send(get("/")));
  auto before = cl.read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);
  srv.setHandler([](const http::Request&, http::Response& res) { replyText(res, "ready"); });
  ASSERT_TRUE(cl.send(get("/")));
  auto after = cl.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ready");
}

TEST(HttpServer, AcceptFailureIsLoggedAndRetried) {
#ifdef QM_SANITIZED
  // The sanitizer runtime opens a pipe to probe memory during its type checks; with no
  // descriptor left it reports every such check as a fault of the program.
  GTEST_SKIP() << "needs a process that can run out of descriptors without instrumentation";
#endif
  LogCapture logs;
  auto srv = startServer([](const http::Request&, http::Response& res) { replyText(res, "ok"); });
  ASSERT_TRUE(srv);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Client cl = Client::adopt(fd);
  {
    // Every descriptor below the lowest free one is taken, so a limit there makes the
    // server's accept fail with EMFILE until the limit is raised again.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Restore {
      rlimit r;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
    } restore{old};

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(waitFor([&] { return logs.contains("http: Too many open files"); }));
  }
  ASSERT_TRUE(cl.send(get("/")));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Shutdown in the background, so the test can watch it happen.
class ShutdownRun {
 public:
  ShutdownRun(HttpServer& srv, std::chrono::milliseconds grace)
      : thread_([this, &srv, grace] {
          srv.shutdown(grace);
          done_ = true;
        }) {}
  ~ShutdownRun() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool refusesConnections(uint16_t port) {
  return !Client(port).connected();
}

// The header time-out would close idle connections too, late enough to pass for shutdown
// doing it; so it is pushed past every wait in these tests.
HttpServerOptions patientOptions() {
  HttpServerOptions o;
  o.headerTimeout = std::chrono::minutes(5);
  return o;
}

TEST(HttpServer, ShutdownLetsRequestsInProgressFinish) {
  Gate gate;
  std::atomic<int> entered{0};
  auto srv = startServer(
      [&](const http::Request& req, http::Response& res) {
        if (req.path == "/stubborn") {
          ++entered;
          gate.wait();
          replyText(res, req.cancel.cancelled() ? "stubborn cancelled" : "stubborn");
        } else if (req.path == "/polite") {
          ++entered;
          bool cancelled = req.cancel.waitFor(20s);
          replyText(res, cancelled ? "polite cancelled" : "polite timed out");
        } else {
          replyText(res, "idle");
        }
      },
      patientOptions());
  ASSERT_TRUE(srv);
  const uint16_t port = srv->port();

  Client stubborn(port), polite(port), idle(port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(stubborn.send(get("/stubborn")));
  ASSERT_TRUE(polite.send(get("/polite")));
  ASSERT_TRUE(waitFor([&] { return entered == 2; }));

  {
    ShutdownRun run(*srv, 60s);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(waitFor([&] { return refusesConnections(port); }));
    auto p = polite.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, "polite cancelled");
    EXPECT_EQ(p->header("Connection"), "close");
    EXPECT_FALSE(run.done());

    gate.open();
    auto s = stubborn.read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "stubborn cancelled");
    EXPECT_TRUE(stubborn.closedByServer());
    // Well inside the grace: nothing is left to wait for.
    EXPECT_TRUE(waitFor([&] { return run.done(); }, 20s));
  }
  EXPECT_FALSE(srv->serving());
}

TEST(HttpServer, ShutdownClosesWhatOutlivesTheGrace) {
  Gate gate;
  std::atomic<int> entered{0};
  auto srv = startServer(
      [&](const http::Request&, http::Response& res) {
        ++entered;
        gate.wait();
        replyText(res, "too late");
      },
      patientOptions());
  ASSERT_TRUE(srv);
  Client cl(srv->port());
  ASSERT_TRUE(cl.send(get("/")));
  ASSERT_TRUE(waitFor([&] { return entered == 1; }));
  {
    ShutdownRun run(*srv, 100ms);
    EXPECT_TRUE(cl.closedByServer());
    EXPECT_FALSE(cl.read()) << "a reply arrived after the grace";
    gate.open();  // the handler ignores its token: shutdown waits for the thread
  }
}

TEST(HttpServer, ShutdownWithOnlyIdleConnectionsIsPrompt) {
  auto srv = startServer([](const http::Request&, http::Response& res) { replyText(res, "ok"); },
                         patientOptions());
  ASSERT_TRUE(srv);
  Client kept(srv->port()), silent(srv->port());
  ASSERT_TRUE(kept.send(get("/")));
  ASSERT_TRUE(kept.read());
  ShutdownRun run(*srv, 60s);
  EXPECT_TRUE(waitFor([&] { return run.done(); }, 20s));
  EXPECT_TRUE(kept.closedByServer());
  EXPECT_TRUE(silent.closedByServer());
}

TEST(HttpServer, DestructorStopsAServerInUse) {
  std::atomic<int> entered{0};
  auto srv = startServer(
      [&](const http::Request& req, http::Response& res) {
        ++entered;
        req.cancel.waitFor(20s);
        replyText(res, "bye");
      },
      patientOptions());
  ASSERT_TRUE(srv);
  Client busy(srv->port()), idle(srv->port());
  ASSERT_TRUE(busy.send(get("/")));
  ASSERT_TRUE(waitFor([&] { return entered == 1; }));
  srv.reset();
  EXPECT_TRUE(busy.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

TEST(HttpServer, UpgradeHookTakesOnlyTheUpgradesItWants) {
  HttpServer srv;
  srv.setHandler([](const http::Request& req, http::Response& res) {
    replyText(res, "handler " + req.path);
  });
  std::mutex mu;
  std::vector<std::unique_ptr<HttpUpgrade>> taken;
  srv.setUpgradeHook(UpgradeHook{
      [](const http::Request& req) { return req.path == "/ws"; },
      [&](std::unique_ptr<HttpUpgrade> up) {
        // The new owner speaks on the socket itself: four bytes in, echoed in a reply.
        auto& sock = up->stream.socket();
        std::string hello = "HTTP/1.1 101 Switching Protocols\r\nX-Taken: " + up->request.path +
                            "\r\nX-Key: " + std::string(up->message["Sec-WebSocket-Key"]) +
                            "\r\n\r\n";
        boost::system::error_code ec;
        boost::asio::write(sock, boost::asio::buffer(hello), ec);
        char four[4];
        boost::asio::read(sock, boost::asio::buffer(four), ec);
        std::string echo = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + std::string(four, 4);
        boost::asio::write(sock, boost::asio::buffer(echo), ec);
        std::lock_guard lk(mu);
        taken.push_back(std::move(up));
      }});
  ASSERT_TRUE(srv.listen(0).ok());
  srv.start();
  auto upgrade = [](std::string_view path) {
    return "GET " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    std::string body;  // from the handler
  };
  for (const auto& c : std::vector<Case>{{"upgrade elsewhere", upgrade("/other"), "handler /other"},
                                         {"plain request to the hook's path", get("/ws"), "handler /ws"}}) {
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(c.request));
    auto r = cl.read();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
  }
  Client cl(srv.port());
  ASSERT_TRUE(cl.send(upgrade("/ws")));
  auto switched = cl.read();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 101);
  EXPECT_EQ(switched->header("X-Taken"), "/ws");
  EXPECT_EQ(switched->header("X-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  // Bytes that are no HTTP request reach the new owner, not the server's parser.
  ASSERT_TRUE(cl.send("abcd"));
  auto echo = cl.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "abcd");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return taken.size() == 1;
  }));
  EXPECT_FALSE(taken[0]->serverCancel.cancelled());
  srv.shutdown(1s);
  EXPECT_TRUE(taken[0]->serverCancel.cancelled()) << "the owner learns of the shutdown";
}

}  // namespace
}  // namespace quillmoss

// Hostile input against the agent's guards, over real sockets: the bytes on the wire are
// written by hand, so that no client library cleans a Host header or a request target
// before the server sees it.

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <filesystem>
#include <thread>

#include "http/guards.h"
#include "http/server.h"
#include "support/agent_fixture.h"
#include "support/test_support.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/peer_user.h"

namespace quillmoss {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ---- a client that sends exactly what it is given ----------------------------------------

struct Reply {
  int status = 0;  // 0: no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (beast::iequals(k, name)) return v;
    return "";
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += beast::iequals(k, name);
    return n;
  }
  std::string error() const {
    auto j = parseJson(body);
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : "";
  }
  Json json() const { return parseJson(body).value_or(Json()); }
};

// Writes `request` as it is and reads until the server closes, then parses one reply. The
// 20 s bound only turns a hang into a failure.
Reply rawCall(const std::string& ip, int port, const std::string& request) {
  Reply out;
  const std::string raw = rawExchange(ip, port, request, std::chrono::seconds(20)).bytes;
  if (raw.empty()) return out;

  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(64 << 20);
  beast::error_code ec;
  size_t used = 0;
  while (used < raw.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!parser.is_done() && (!ec || ec == bhttp::error::need_more)) parser.put_eof(ec);
  if (!parser.is_header_done()) return out;
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  return out;
}

// One request, each header line as given (a Host among them or not).
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& lines, std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& l : lines) r += l + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// A query value or path segment as a client would send it: only unreserved bytes as they are.
std::string pct(std::string_view s) {
  return http::percentEncode(s, "-._~");
}

bool contains(const std::string& hay, const std::string& needle) {
  return !needle.empty() && hay.find(needle) != std::string::npos;
}

// The name=value of a reply's Set-Cookie, as a browser sends it back.
std::string cookieFrom(const Reply& r) {
  std::string c = r.header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// ---- an in-process agent behind the real socket server -----------------------------------

class Hostile : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "Documents");
    ASSERT_TRUE(cfg->Update([&](Config& c) { c.Settings.Roots = {downloads}; }).ok());
    server.setHandler(agent->Handler());
    server.setScreen(agent->Screen());
    ASSERT_TRUE(server.listen(0).ok());
    server.start();
    port = server.port();
  }
  void TearDown() override {
    server.shutdown(std::chrono::milliseconds(500));
    AgentFixture::TearDown();
  }

  std::string here() const { return "Host: 127.0.0.1:" + std::to_string(port); }
  Reply send(std::string_view method, std::string_view target, std::vector<std::string> lines,
             std::string_view body = "", const std::string& ip = "127.0.0.1") {
    return rawCall(ip, port, request(method, target, lines, body));
  }
  // As the dashboard asks: from this computer, with its Host and the request header.
  Reply local(std::string_view method, std::string_view target, std::string_view body = "") {
    return send(method, target, {here(), "X-Quillmoss: 1"}, body);
  }

  // Pending items for files really in Downloads; their ids in order.
  std::vector<int64_t> seed(const std::vector<std::string>& names) {
    std::vector<Found> found;
    for (const auto& n : names) {
      Found f;
      f.Path = downloads + "/" + n;
      writeFile(f.Path, "content of " + n);
      f.Root = "Downloads";
      f.Kind = "document";
      f.Size = static_cast<int64_t>(fs::file_size(f.Path));
      f.Mtime = 1'700'000'000;
      found.push_back(std::move(f));
    }
    EXPECT_TRUE(agent->store().Sync(found, 1'700'000'000, false).ok());
    std::vector<int64_t> ids;
    for (const auto& f : found) ids.push_back(idOf(f.Path));
    return ids;
  }
  std::vector<int64_t> queueIDs(const std::string& query = "?n=30") {
    Reply r = local("GET", "/api/queue" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<int64_t> ids;
    const Json body = r.json();
    for (const auto& it : body["items"]) ids.push_back(it["id"].get<int64_t>());
    return ids;
  }

  HttpServer server;
  int port = 0;
  std::string downloads;
};

TEST_F(Hostile, ForeignHostNamesReachNoLocalRoute) {
  const std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> hostLines;
    bool local;
  };
  const Case cases[] = {
      {{"Host: 127.0.0.1:" + p}, true},
      {{"Host: localhost:" + p}, true},
      {{"Host: [::1]:" + p}, true},
      {{"Host: evil.example"}, false},
      {{"Host: evil.example:" + p}, false},
      {{"Host: 127.0.0.1.evil.example:" + p}, false},
      {{"Host: localhost.evil"}, false},
      {{"Host: localhost.evil:" + p}, false},
      {{"Host: "}, false},
      {{}, false},
      // Only a port number may follow the name.
      {{"Host: 127.0.0.1:evil.com"}, false},
      {{"Host: 127.0.0.1:"}, false},
      {{"Host: localhost:" + p + "x"}, false},
      // Whichever of two names is read, a request that also names a foreign host is not
      // this computer's.
      {{"Host: evil.example:" + p, "Host: 127.0.0.1:" + p}, false},
      {{"Host: 127.0.0.1:" + p, "Host: evil.example:" + p}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& l : c.hostLines) name += "[" + l + "]";
    SCOPED_TRACE(name.empty() ? "no Host" : name);
    const std::string token = cfg->Snapshot().LANToken;

    std::vector<std::string> post = c.hostLines;
    post.push_back("X-Quillmoss: 1");
    const Reply replies[] = {send("GET", "/local/ping", c.hostLines),
                             send("GET", "/desk/", c.hostLines),
                             send("POST", "/local/lan/reset", post)};
    for (const Reply& r : replies) {
      if (c.local) {
        EXPECT_EQ(r.status, 200) << r.body;
      } else {
        // 400 would be as good: the point is that nothing behind the route answered.
        EXPECT_TRUE(r.status == 403 || r.status == 400) << r.status << " " << r.body;
        EXPECT_FALSE(contains(r.body, "quillmoss\",\"version")) << r.body;
        EXPECT_FALSE(contains(r.body, "<html")) << "the dashboard page";
      }
    }
    EXPECT_EQ(cfg->Snapshot().LANToken != token, c.local) << "the reset ran only from here";
  }
}

// Forked children acting as another user run only system calls between fork and exit: the
// agent's threads may hold locks that the child would never see released.

// In such a child: becomes user `uid`, with the group of the same number (needs root for a
// uid other than our own).
bool becomeUser(uid_t uid) {
  return uid == ::geteuid() ||
         (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
}

// The raw reply to `req` sent from 127.0.0.1 by a process of user `uid`.
std::string exchangeAs(uid_t uid, int port, const std::string& req) {
  const std::string loopback = "127.0.0.1";  // made before the fork
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!becomeUser(uid)) ::_exit(1);
    int fd = connectTCP(loopback, port);
    if (fd < 0) ::_exit(1);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      ::_exit(1);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(1);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return reply;
}

// Loopback is shared by every account on the computer: another user's browser or script
// reaches the port, but not the dashboard, its routes or the agent's stop.
TEST_F(Hostile, AnotherAccountOnThisComputerReachesNoLocalRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t nobody = 65534;
  const std::string token = cfg->Snapshot().LANToken;
  const std::string requests[] = {
      request("GET", "/local/ping", {here()}), request("GET", "/desk/", {here()}),
      request("GET", "/api/queue", {here()}),
      request("POST", "/local/lan/reset", {here(), "X-Quillmoss: 1"})};
  for (const std::string& req : requests) {
    std::string reply = exchangeAs(nobody, port, req);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401") || reply.starts_with("HTTP/1.1 403"))
        << req << reply;
    EXPECT_FALSE(contains(reply, "quillmoss\",\"version")) << reply;
  }
  EXPECT_EQ(cfg->Snapshot().LANToken, token) << "the reset ran for another user";
  // The same requests from our own user, through the same path, are served.
  for (const std::string& req : requests)
    EXPECT_TRUE(exchangeAs(::geteuid(), port, req).starts_with("HTTP/1.1 200")) << req;
  EXPECT_NE(cfg->Snapshot().LANToken, token);
}

// Another account's crowd of loopback connections is held to the network's per-address
// limit, so it cannot use up the descriptors that this user's own requests need.
TEST_F(Hostile, AnotherAccountsCrowdIsHeldToTheNetworksLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string loopback = "127.0.0.1";  // made before the fork
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    if (!becomeUser(65534)) ::_exit(1);
    int fds[300];
    int closed = 0;
    for (int& fd : fds) fd = connectTCP(loopback, port);
    // Long enough for the server to take them all, well short of its 10 s wait for a
    // request, after which it would close every one of them anyway.
    ::usleep(1'500'000);
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char b;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    char b;
    if (::write(report[1], &closed, sizeof closed) == sizeof closed)
      (void)!::read(hold[0], &b, 1);  // the crowd stays until the test is done
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  int closed = 0;
  ASSERT_EQ(::read(report[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  EXPECT_GE(closed, 300 - 32);
  // While the crowd holds its connections, this user's request is served.
  EXPECT_TRUE(local("GET", "/local/ping").status == 200);
  ::close(hold[1]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(Hostile, ChangesNeedTheRequestHeaderSpelledExactly) {
  auto ids = seed({"a.txt"});
  const std::string later = encodeJson(Json{{"id", ids[0]}, {"action", "later"}});
  struct Route {
    const char* method;
    const char* target;
    std::string body;
    int passed;  // the status once the guard lets it through
  };
  const Route routes[] = {
      {"POST", "/local/onboarded", "", 200}, {"POST", "/local/lan/reset", "", 200},
      {"PUT", "/local/settings", "{}", 405}, {"DELETE", "/local/lan/reset", "", 405},
      {"POST", "/api/decide", later, 200},   {"PUT", "/api/decide", later, 405},
      {"DELETE", "/api/bin", "", 405},       {"PATCH", "/api/bin/empty", "", 405},
  };
  const std::pair<const char*, bool> variants[] = {
      {"", false},
      {"X-Quillmoss: 0", false},
      {"X-Quillmoss: true", false},
      {"X-Quillmoss:", false},
      {"X-Quillmoss: 11", false},
      {"X-Quillmoss-Extra: 1", false},
      {"x-quillmoss: 1", true},
      {"X-QUILLMOSS: 1", true},
  };
  const std::string token = cfg->Snapshot().LANToken;
  // Every refusal first: none of them may leave a trace.
  for (bool passing : {false, true}) {
    for (const auto& [line, passes] : variants) {
      if (passes != passing) continue;
      for (const auto& r : routes) {
        std::vector<std::string> lines = {here(), "Content-Type: application/json"};
        if (*line) lines.emplace_back(line);
        Reply got = send(r.method, r.target, lines, r.body);
        SCOPED_TRACE(std::string(r.method) + " " + r.target + " with [" + line + "]");
        if (passes) {
          EXPECT_EQ(got.status, r.passed) << got.body;
        } else {
          EXPECT_EQ(got.status, 403) << got.body;
          EXPECT_EQ(got.error(), "missing request header");
        }
      }
    }
    if (!passing) {
      EXPECT_FALSE(cfg->Snapshot().Onboarded);
      EXPECT_EQ(cfg->Snapshot().LANToken, token);
      EXPECT_EQ(queueIDs(), ids) << "the card was not put off";
    }
  }
  EXPECT_TRUE(cfg->Snapshot().Onboarded);
  EXPECT_NE(cfg->Snapshot().LANToken, token);
  EXPECT_TRUE(queueIDs().empty());
}

// What a socket gets within `limit` after sending `header`: the start of the reply, or "".
std::string replyToHeaderAlone(const std::string& ip, int port, const std::string& header,
                               std::chrono::milliseconds limit) {
  int fd = connectTCP(ip, port);
  if (fd < 0) return "";
  (void)!sendNoSignal(fd, header.data(), header.size());
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A peer on the network without the pairing cookie announces a large body and sends none:
// it is answered as soon as its header is in, the server never waits for (or holds) the
// body, and a crowd of its connections leaves this computer's requests served.
TEST_F(Hostile, AnUnpairedPeerIsAnsweredBeforeItsBodyAndCannotCrowdTheServer) {
  const std::string ip = lanIP();
  if (ip.empty()) GTEST_SKIP() << "no network address other than loopback";
  const std::string host = "Host: " + ip + ":" + std::to_string(port) + "\r\n";
  struct Case {
    std::string target;
    std::string status;
  };
  const Case cases[] = {
      {"/api/decide", "HTTP/1.1 401"},
      {"/api/../api/undo", "HTTP/1.1 401"},
      {"/local/quit", "HTTP/1.1 403"},
      {"/m", "HTTP/1.1 401"},
      {"/", "HTTP/1.1 401"},
      // A target no route can read is answered from the header just the same.
      {"*", "HTTP/1.1 400"},
      {"/%zz", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string header = "POST " + c.target + " HTTP/1.1\r\n" + host +
                               "X-Quillmoss: 1\r\nContent-Length: 8000000\r\n\r\n";
    // A generous bound: a server waiting for the body would wait for ever.
    EXPECT_EQ(replyToHeaderAlone(ip, port, header, std::chrono::seconds(5)).rfind(c.status, 0), 0u);
  }

  // With Expect: 100-continue the peer is not invited to send the body either.
  const std::string expecting = "POST /%zz HTTP/1.1\r\n" + host +
                                "Expect: 100-continue\r\nContent-Length: 8000000\r\n\r\n";
  EXPECT_EQ(replyToHeaderAlone(ip, port, expecting, std::chrono::seconds(5)).rfind("HTTP/1.1 400", 0),
            0u);

  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTCP(ip, port);
    if (fd >= 0) crowd.push_back(fd);
  }
  auto ping = rawExchange("127.0.0.1", port,
                          "GET /local/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          std::chrono::seconds(10));
  EXPECT_TRUE(ping.bytes.starts_with("HTTP/1.1 200")) << ping.bytes;
  // Past the per-address limit, connections are closed as they arrive (looked at well before
  // the 10 s after which the server would close all of them for sending nothing).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int closed = 0;
  for (int fd : crowd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  EXPECT_GE(closed, 300 - 32);
  for (int fd : crowd) ::close(fd);

  // A header longer than any browser sends is refused from the network.
  std::string big = "GET /m HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'b') +
                    "\r\n\r\n";
  EXPECT_EQ(replyToHeaderAlone(ip, port, big, std::chrono::seconds(5)).rfind("HTTP/1.1 431", 0), 0u);
}

TEST_F(Hostile, PairingFromTheNetworkEndsWithTheReset) {
  const std::string ip = lanIP();
  if (ip.empty()) GTEST_SKIP() << "no network address other than loopback";
  const std::string lanHost = "Host: " + ip + ":" + std::to_string(port);
  auto phone = [&](std::string_view method, std::string_view target, std::string cookie,
                   std::string_view body = "") {
    std::vector<std::string> lines = {lanHost, "X-Quillmoss: 1"};
    if (!cookie.empty()) lines.push_back("Cookie: " + cookie);
    return send(method, target, lines, body, ip);
  };
  seed({"a.txt"});

  const std::string oldToken = cfg->Snapshot().LANToken;
  Reply paired = phone("GET", "/m?k=" + oldToken, "");
  ASSERT_EQ(paired.status, 302);
  const std::string setCookie = paired.header("Set-Cookie");
  ASSERT_EQ(setCookie.rfind(std::string(kLanCookie) + "=" + oldToken + ";", 0), 0u) << setCookie;
  const std::string oldCookie = cookieFrom(paired);
  ASSERT_EQ(phone("GET", "/api/hello", oldCookie).status, 200);

  // A paired phone cannot make the new token itself.
  EXPECT_EQ(phone("POST", "/local/lan/reset", oldCookie).status, 403);
  EXPECT_EQ(cfg->Snapshot().LANToken, oldToken);

  ASSERT_EQ(local("POST", "/local/lan/reset").status, 200);
  const std::string newToken = cfg->Snapshot().LANToken;
  ASSERT_NE(newToken, oldToken);

  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case refused[] = {
      {"GET", "/api/hello", ""},      {"GET", "/api/status", ""},
      {"GET", "/api/queue?n=30", ""}, {"GET", "/api/thumb/1", ""},
      {"GET", "/api/bin", ""},        {"POST", "/api/decide", R"({"id":1,"action":"bin"})"},
      {"POST", "/api/rescan", ""},    {"POST", "/api/bin/empty", ""},
  };
  for (const auto& c : refused) {
    Reply r = phone(c.method, c.target, oldCookie, c.body);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.error(), "not paired — scan the QR code on your computer") << c.target;
  }
  EXPECT_EQ(agent->store().Get(1)->Status, "pending");
  Reply page = phone("GET", "/m", oldCookie);
  EXPECT_EQ(page.status, 401);
  Reply oldLink = phone("GET", "/m?k=" + oldToken, "");
  EXPECT_EQ(oldLink.status, 401);
  EXPECT_EQ(oldLink.count("Set-Cookie"), 0u);

  // The same phone, paired again with the new link.
  Reply again = phone("GET", "/m?k=" + newToken, "");
  ASSERT_EQ(again.status, 302);
  const std::string newCookie = cookieFrom(again);
  EXPECT_EQ(phone("GET", "/api/hello", newCookie).status, 200);
  // Both cookies at once: the first one named is the one read, and it is stale.
  EXPECT_EQ(phone("GET", "/api/hello", oldCookie + "; " + newCookie).status, 401);
}

TEST_F(Hostile, StaticRoutesNeverReachTheDisk) {
  // Files a traversal could hope for: the configuration (with the LAN token) and a marker in
  // each folder the agent knows about.
  const std::string marker = "marker-that-must-never-be-served";
  writeFile(home / "secret.txt", marker);
  writeFile(data + "/secret.txt", marker);
  writeFile(downloads + "/secret.txt", marker);
  const std::string token = cfg->Snapshot().LANToken;

  struct Case {
    std::string target;
    int status;
    std::string location;  // for a 301: the clean spelling it points to
  };
  const Case cases[] = {
      {"/assets/../", 301, "/"},
      {"/assets/../secret.txt", 301, "/secret.txt"},
      {"/assets/../../../../etc/passwd", 301, "/etc/passwd"},
      {"/shared/..%2f..%2fetc/passwd", 301, "/etc/passwd"},
      {"/shared/..%2F..%2F.quillmoss-data%2Fconfig.json", 301, "/.quillmoss-data/config.json"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 301, "/secret.txt"},
      {"/assets/%2E%2E%2F%2E%2E%2Fsecret.txt", 301, "/secret.txt"},
      {"/assets/.%2e/.quillmoss-data/config.json", 301, "/.quillmoss-data/config.json"},
      {"/assets%2f..%2fsecret.txt", 301, "/secret.txt"},
      {"/assets/%2fetc%2fpasswd", 301, "/assets/etc/passwd"},
      {"/assets/..\\..\\secret.txt", 404, ""},
      {"/assets/%5c..%5c..%5csecret.txt", 404, ""},
      {"/shared/..%5c..%5c.quillmoss-data%5cconfig.json", 404, ""},
      {"/assets/app.js%00", 404, ""},
      {"/assets/app.js%00.png", 404, ""},
      {"/assets/%00../../secret.txt", 301, "/assets/secret.txt"},
      {"/assets/%252e%252e/%252e%252e/secret.txt", 404, ""},
      {"/assets/%25252e%25252e%25252fsecret.txt", 404, ""},
      {"/assets/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt", 404, ""},
      {"/assets/%c0%af..%c0%afsecret.txt", 404, ""},
      {"/assets/%e0%80%ae%e0%80%ae/secret.txt", 404, ""},
      {"/assets/..;/secret.txt", 404, ""},
      {"/assets/%zz/secret.txt", 400, ""},
      {"/assets/secret.txt", 404, ""},
      {"/shared/config.json", 404, ""},
      {"/desk/../.quillmoss-data/config.json", 301, "/.quillmoss-data/config.json"},
  };
  auto expectNothingFromDisk = [&](const Reply& r) {
    EXPECT_FALSE(contains(r.body, marker));
    EXPECT_FALSE(contains(r.body, token));
    EXPECT_FALSE(contains(r.body, "root:"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = send("GET", c.target, {here()});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location);
    }
    expectNothingFromDisk(r);
    if (r.status != 301) continue;
    // Where the redirect leads holds nothing from the disk either.
    Reply next = send("GET", r.header("Location"), {here()});
    EXPECT_NE(next.status, 301) << "one redirect reaches the clean path";
    expectNothingFromDisk(next);
  }
}

TEST_F(Hostile, CleanPathRedirectsStayOnThisOriginAndInOneHeader) {
  // A Location is a path on this server: never another host (a backslash counts as a slash
  // in a browser), never a second header line.
  const char* targets[] = {
      "/./%5cevil.example/",
      "/./%5c%5cevil.example/",
      "/x/..//evil.example/",
      "/%2f%2fevil.example/..",
      "/./%0d%0aSet-Cookie:%20quillmoss_lan=planted",
      "/x/../%0aX-Injected:%201",
      "/./%09/evil.example",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    Reply r = send("GET", t, {here()});
    EXPECT_EQ(r.count("Set-Cookie"), 0u);
    EXPECT_EQ(r.count("X-Injected"), 0u);
    if (r.status != 301) {
      EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
      continue;
    }
    const std::string loc = r.header("Location");
    ASSERT_FALSE(loc.empty());
    EXPECT_EQ(loc[0], '/') << loc;
    if (loc.size() > 1) {
      EXPECT_NE(loc[1], '/') << loc;
      EXPECT_NE(loc[1], '\\') << loc;
    }
    EXPECT_EQ(loc.find_first_of("\r\n\t\\"), std::string::npos) << loc;
  }
}

TEST_F(Hostile, SQLInQueueValuesIsOnlyText) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  names.push_back("x'); DROP TABLE items;--.txt");
  auto ids = seed(names);
  const Json before = local("GET", "/api/status").json();
  ASSERT_EQ(before["counts"]["all"], 11) << before;
  const auto plain = queueIDs("?n=30");
  ASSERT_EQ(plain.size(), 11u);

  struct Case {
    std::string query;  // name=value pairs, each value encoded here
    int status;
    std::string error;  // for a refusal
    size_t count;       // cards otherwise
  };
  const Case cases[] = {
      {"deck=all' OR 1=1--", 400, "unknown deck \"all' OR 1=1--\"", 0},
      {"deck=all;DROP TABLE items", 400, "unknown deck \"all;DROP TABLE items\"", 0},
      {"deck=photos') OR ('1'='1", 400, "unknown deck \"photos') OR ('1'='1\"", 0},
      {"deck=all\"--", 400, "unknown deck \"all\\\"--\"", 0},
      {"sort=name;DROP TABLE items&n=30", 200, "", 11},
      {"sort=size DESC; DELETE FROM items&n=30", 200, "", 11},
      {"sort=(SELECT 1)&n=30", 200, "", 11},
      {"exclude=0) OR 1=1--&n=30", 200, "", 11},
      {"exclude=1,2);DELETE FROM items;--&n=30", 200, "", 10},
      {"n=1 OR 1=1", 200, "", 8},
      {"n=1;DELETE FROM items", 200, "", 8},
      {"n=-1 UNION SELECT * FROM items", 200, "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string q;
    for (std::string_view rest = c.query; !rest.empty();) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      size_t eq = pair.find('=');
      q += (q.empty() ? "?" : "&") + std::string(pair.substr(0, eq)) + "=" +
           pct(pair.substr(eq + 1));
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    Reply r = local("GET", "/api/queue" + q);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    EXPECT_EQ(r.json()["items"].size(), c.count) << r.body;
  }
  // The one valid id in an exclusion list with junk still counts.
  auto without1 = queueIDs("?n=30&exclude=" + pct("1,2);DELETE FROM items;--"));
  EXPECT_EQ(std::count(without1.begin(), without1.end(), 1), 0);

  // Ids in paths and bodies are numbers or nothing.
  const std::pair<std::string, std::string> idRoutes[] = {
      {"/api/thumb/" + pct("1 OR 1=1"), ""},
      {"/api/full/" + pct("1;DROP TABLE items"), ""},
      {"/api/text/" + pct("0) UNION SELECT path FROM items--"), ""},
  };
  for (const auto& [target, body] : idRoutes) {
    Reply r = local("GET", target);
    EXPECT_EQ(r.status, 400) << target << " " << r.body;
    EXPECT_EQ(r.error(), "bad id") << target;
  }
  const std::pair<std::string, std::string> posts[] = {
      {"/api/decide", R"({"id":"1 OR 1=1","action":"bin"})"},
      {"/api/decide", R"({"id":1,"action":"bin'; DELETE FROM items;--"})"},
      {"/api/bin/restore", R"({"id":"1); DELETE FROM actions;--"})"},
  };
  for (const auto& [target, body] : posts) {
    Reply r = local("POST", target, body);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << body << " " << r.status << " " << r.body;
  }

  // A folder name full of SQL is a folder name: the file goes there and the record says so.
  const std::string dest = "Documents/it's; DROP TABLE items;--";
  ASSERT_EQ(local("POST", "/api/decide",
                  encodeJson(Json{{"id", ids[0]}, {"action", "file"}, {"dest", dest}}))
                .status,
            200);
  EXPECT_TRUE(fs::exists(home / (dest + "/f0.txt")));
  auto act = agent->store().LastAction();
  ASSERT_TRUE(act.ok());
  EXPECT_EQ(act->ToPath, home / (dest + "/f0.txt"));

  const Json after = local("GET", "/api/status").json();
  EXPECT_EQ(after["counts"]["all"], 10) << after;
  EXPECT_EQ(after["totals"]["pending"], 10) << after;
  auto expected = plain;
  std::erase(expected, ids[0]);
  EXPECT_EQ(queueIDs("?n=30"), expected);
  const Json cards = local("GET", "/api/queue?n=30").json();
  EXPECT_NE(cards.dump().find("\"name\":\"x'); DROP TABLE items;--.txt\""), std::string::npos)
      << cards;
}

// ---- the real program's log --------------------------------------------------------------

Json jsonFile(const std::string& path) {
  return parseJson(readFileText(path)).value_or(Json());
}

// A connection's owner that cannot be found out is never taken for this user: a crowd that
// used up the agent's descriptors would otherwise pass as the owner.
TEST(PeerUser, AnOwnerThatCannotBeFoundIsNotOurs) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux tells a socket's owner";
#endif
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Fd client(connectTCP("127.0.0.1", ntohs(a.sin_port)));
  Fd served(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(served.get(), 0);
  EXPECT_EQ(loopbackPeerUser(served.get()), PeerUser::same);
  EXPECT_EQ(loopbackPeerUser(client.get()), PeerUser::same) << "the listening side's owner";

  // A peer that closed before its connection was taken: the kernel keeps a record of the
  // closed end that names no owner (uid 0), which must not pass for root's own.
  {
    Fd gone(connectTCP("127.0.0.1", ntohs(a.sin_port)));
    const char request[] = "POST /api/decide HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(gone.get(), request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    ::close(gone.release());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Fd left(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(left.get(), 0);
    EXPECT_EQ(loopbackPeerUser(left.get()), PeerUser::other);
  }

  Fd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(loopbackPeerUser(unconnected.get()), PeerUser::other);
  EXPECT_EQ(loopbackPeerUser(listener.get()), PeerUser::other);

  // Every descriptor in use: the lookup cannot open what it needs.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  for (int fd; (fd = ::dup(served.get())) >= 0;) filler.emplace_back(fd);
  PeerUser starved = loopbackPeerUser(served.get());
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(starved, PeerUser::other);
}

TEST(SecretsInTheLog, TokensLinksAndCookiesNeverReachIt) {
  TempDir home, cloudData, outs;
  const int cloudPort = freePort();
  const std::string cloudHost = "Host: 127.0.0.1:" + std::to_string(cloudPort);
  Child cloud({QM_CLOUD_BINARY, "--data", cloudData.path(), "--port", std::to_string(cloudPort),
               "--interval", "1"},
              {}, outs.path());
  ASSERT_TRUE(waitFor([&] {
    return rawCall("127.0.0.1", cloudPort, request("GET", "/link", {cloudHost})).status == 200;
  })) << cloud.err();

  const int port = freePort();
  const std::string here = "Host: 127.0.0.1:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path()},
      {"QUILLMOSS_NO_BROWSER", "1"},
      {"QUILLMOSS_DATA", "\x01unset"},
      {"XDG_DATA_HOME", home / ".xdg"},
      {"QUILLMOSS_CLOUD", "http://127.0.0.1:" + std::to_string(cloudPort)},
  };
  for (const char* proxy :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.emplace_back(proxy, "\x01unset");
  fs::create_directories(home / "Downloads");
  writeFile(home / "Downloads/report.txt", "numbers");
  Child agent({QM_BINARY, "--demo", home.path(), "--port", std::to_string(port)}, env, outs.path());
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }))
      << agent.err();
  const std::string data = home / ".quillmoss-data";
  auto dashboard = [&](std::string_view method, std::string_view target) {
    return rawCall("127.0.0.1", port, request(method, target, {here, "X-Quillmoss: 1"}));
  };

  // A phone pairs by its link and uses the cookie, over the network when there is one.
  const std::string lan = lanIP().empty() ? "127.0.0.1" : lanIP();
  const std::string lanHost = "Host: " + lan + ":" + std::to_string(port);
  auto phone = [&](std::string_view method, std::string_view target, const std::string& cookie,
                   std::string_view body = "") {
    return rawCall(lan, port,
                   request(method, target, {lanHost, "X-Quillmoss: 1", "Cookie: " + cookie}, body));
  };
  const std::string firstToken = jsonFile(data + "/config.json")["lan_token"];
  ASSERT_EQ(firstToken.size(), 32u);
  Reply paired = phone("GET", "/m?k=" + firstToken, "");
  ASSERT_EQ(paired.status, 302);
  const std::string firstCookie = cookieFrom(paired);
  EXPECT_EQ(phone("GET", "/m?k=wrong", "").status, 401);
  EXPECT_EQ(phone("GET", "/api/status", firstCookie).status, 200);
  EXPECT_EQ(phone("GET", "/api/queue?n=30", firstCookie).status, 200);
  EXPECT_EQ(phone("POST", "/api/decide", firstCookie, R"({"id":424242,"action":"bin"})").status,
            404);

  // Linked to the account: the device token comes back from the service's poll.
  Reply link = dashboard("POST", "/local/link");
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string code = link.json()["user_code"];
  Reply approved = rawCall(
      "127.0.0.1", cloudPort,
      request("POST", "/link", {cloudHost, "Content-Type: application/x-www-form-urlencoded"},
              "email=ada%40example.com&code=" + pct(code) + "&decision=approve"));
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(waitFor([&] { return dashboard("GET", "/api/status").json()["relay"] == true; },
                      std::chrono::seconds(30)))
      << agent.err();
  const std::string deviceToken = jsonFile(data + "/config.json")["device_token"];
  ASSERT_FALSE(deviceToken.empty());

  // A phone through the service's pairing link and the relay.
  Reply pair = dashboard("POST", "/local/pair");
  ASSERT_EQ(pair.status, 200) << pair.body;
  const std::string pairURL = pair.json()["url"];
  const std::string pairToken = pairURL.substr(pairURL.rfind('/') + 1);
  ASSERT_GE(pairToken.size(), 16u) << pairURL;
  Reply opened = rawCall("127.0.0.1", cloudPort, request("GET", "/r/" + pairToken, {cloudHost}));
  const std::string cloudCookie = cookieFrom(opened);
  ASSERT_FALSE(cloudCookie.empty()) << opened.status << " " << opened.body;
  auto relayed = [&](std::string_view method, std::string_view target, std::string_view body) {
    return rawCall("127.0.0.1", cloudPort,
                   request(method, target,
                           {cloudHost, "X-Quillmoss: 1", "Cookie: " + cloudCookie,
                            "Content-Type: application/json"},
                           body));
  };
  EXPECT_EQ(relayed("GET", "/app/api/status", "").status, 200);
  EXPECT_EQ(relayed("POST", "/app/api/decide", R"({"id":424242,"action":"bin"})").status, 404);

  // A new LAN token, paired again.
  ASSERT_EQ(dashboard("POST", "/local/lan/reset").status, 200);
  const std::string secondToken = jsonFile(data + "/config.json")["lan_token"];
  ASSERT_NE(secondToken, firstToken);
  EXPECT_EQ(phone("GET", "/api/status", firstCookie).status, 401);
  Reply again = phone("GET", "/m?k=" + secondToken, "");
  ASSERT_EQ(again.status, 302);
  EXPECT_EQ(phone("GET", "/api/status", cookieFrom(again)).status, 200);

  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(), 0) << agent.err();
  const std::string log = readFileText(data + "/quillmoss.log");
  ASSERT_TRUE(contains(log, "relay: connected")) << "the log of this run:\n" << log;
  const std::pair<const char*, std::string> secrets[] = {
      {"first LAN token", firstToken},
      {"second LAN token", secondToken},
      {"device token", deviceToken},
      {"service pairing link", pairToken},
      {"phone cookie at the service", cloudCookie.substr(cloudCookie.find('=') + 1)},
  };
  for (const auto& [what, value] : secrets) {
    EXPECT_FALSE(contains(log, value)) << what << " in the log:\n" << log;
    EXPECT_FALSE(contains(agent.err(), value)) << what << " on standard error";
    EXPECT_FALSE(contains(agent.out(), value)) << what << " on standard output";
  }
}

}  // namespace
}  // namespace quillmoss

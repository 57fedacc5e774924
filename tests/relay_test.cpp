// The relay against a small WebSocket service of the test's own: the handshake, the frames
// both ways, the request rules, failures and reconnects, and the goodbye.

#include "account/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "api/phone_api.h"
#include "proto/frame.h"
#include "support/agent_fixture.h"
#include "util/json.h"
#include "util/text.h"
#include "util/log.h"

namespace quillmoss::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A stand-in for the service's relay endpoint on 127.0.0.1: records each handshake, can
// refuse it with any status, and exchanges messages with the newest connection.
class FakeService {
 public:
  struct Handshake {
    std::string target, authorization, userAgent;
  };
  struct Message {
    bool binary = false;
    std::string data;
  };

  FakeService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeService() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

  // The status every later handshake is answered with; 0 accepts.
  std::atomic<int> refuse{0};

  void send(std::string data, bool binary = true) {
    asio::post(io_, [this, data = std::move(data), binary]() mutable {
      if (!current_) return;
      current_->out.push_back({binary, std::move(data)});
      pump(current_);
    });
  }
  void sendFrame(const proto::Header& h, std::string_view body = {}) {
    auto f = proto::Encode(body, h);
    ASSERT_TRUE(f.ok());
    send(*f);
  }
  // Cuts the newest connection without a goodbye.
  void drop() {
    asio::post(io_, [this] {
      beast::error_code ec;
      if (current_) current_->ws.next_layer().socket().close(ec);
    });
  }

  // The next message from the agent, in order of arrival.
  std::optional<Message> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // The next decoded frame; a message that is not a frame fails the test.
  std::optional<proto::Frame> nextFrame(std::chrono::milliseconds timeout = 10s) {
    auto m = next(timeout);
    if (!m) return std::nullopt;
    EXPECT_TRUE(m->binary);
    auto f = proto::Decode(m->data);
    EXPECT_TRUE(f.ok()) << "not a frame";
    if (!f) return std::nullopt;
    return std::move(*f);
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, pred);
  }
  std::vector<Handshake> handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }
  bool waitHandshakes(size_t n) {
    return waitFor([&] { return handshakes_.size() >= n; });
  }
  bool waitOpen(int n) {
    return waitFor([&] { return opened_ >= n; });
  }
  int opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  bool waitPings(int n) {
    return waitFor([&] { return pings_ >= n; });
  }
  // The close the agent sent on the newest connection, once it has arrived.
  std::optional<websocket::close_reason> waitClose() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return closed_.has_value(); })) return std::nullopt;
    return closed_;
  }
  int ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  bool waitEnded(int n) {
    return waitFor([&] { return ended_ >= n; });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    std::deque<Message> out;
    bool writing = false;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      bhttp::async_read(c->ws.next_layer(), c->buf, c->req,
                        [this, c](beast::error_code ec, size_t) { onRequest(c, ec); });
      accept();
    });
  }

  void onRequest(const std::shared_ptr<Conn>& c, beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lk(mu_);
      handshakes_.push_back({std::string(c->req.target()),
                             std::string(c->req[bhttp::field::authorization]),
                             std::string(c->req[bhttp::field::user_agent])});
    }
    cv_.notify_all();
    if (int status = refuse.load()) {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
          static_cast<bhttp::status>(status), 11);
      res->body() = "{\"error\":\"refused\"}";
      res->prepare_payload();
      bhttp::async_write(c->ws.next_layer(), *res, [c, res](beast::error_code, size_t) {
        beast::error_code ignored;
        c->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard lk(mu_);
        ++pings_;
      }
      cv_.notify_all();
    });
    c->ws.async_accept(c->req, [this, c](beast::error_code ec) {
      if (ec) return;
      current_ = c;
      {
        std::lock_guard lk(mu_);
        ++opened_;
        closed_.reset();
      }
      cv_.notify_all();
      read(c);
    });
  }

  void read(const std::shared_ptr<Conn>& c) {
    c->buf.clear();
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      {
        std::lock_guard lk(mu_);
        if (ec) {
          ++ended_;
          if (ec == websocket::error::closed) closed_ = c->ws.reason();
        } else {
          messages_.push_back({c->ws.got_binary(), beast::buffers_to_string(c->buf.data())});
        }
      }
      cv_.notify_all();
      if (!ec) read(c);
    });
  }

  void pump(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->out.empty()) return;
    c->writing = true;
    auto m = std::make_shared<Message>(std::move(c->out.front()));
    c->out.pop_front();
    c->ws.binary(m->binary);
    c->ws.async_write(asio::buffer(m->data), [this, c, m](beast::error_code ec, size_t) {
      c->writing = false;
      if (!ec) pump(c);
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::shared_ptr<Conn> current_;  // I/O thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handshake> handshakes_;
  std::deque<Message> messages_;
  int opened_ = 0, ended_ = 0, pings_ = 0;
  std::optional<websocket::close_reason> closed_;
};

// An HTTP proxy that answers every CONNECT with a tunnel to one local port, whatever host
// was asked for, and records what it was asked.
class TunnelProxy {
 public:
  explicit TunnelProxy(unsigned short to)
      : to_(to), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TunnelProxy() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // "CONNECT <target> <Proxy-Authorization>" per tunnel.
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  using Socket = std::shared_ptr<tcp::socket>;
  struct Pending {
    Socket client;
    beast::flat_buffer buf;
    bhttp::request_parser<bhttp::empty_body> parser;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto p = std::make_shared<Pending>();
      p->client = std::make_shared<tcp::socket>(std::move(s));
      bhttp::async_read(*p->client, p->buf, p->parser,
                        [this, p](beast::error_code ec, size_t) { onConnect(p, ec); });
      accept();
    });
  }

  void onConnect(const std::shared_ptr<Pending>& p, beast::error_code ec) {
    if (ec) return;
    const auto& req = p->parser.get();
    {
      std::lock_guard lk(mu_);
      asked_.push_back(std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                       std::string(req[bhttp::field::proxy_authorization]));
    }
    auto service = std::make_shared<tcp::socket>(io_);
    service->async_connect(
        {asio::ip::make_address("127.0.0.1"), to_}, [this, p, service](beast::error_code ec) {
          if (ec) return;
          auto ok = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
          asio::async_write(*p->client, asio::buffer(*ok),
                            [this, p, service, ok](beast::error_code ec, size_t) {
                              if (ec) return;
                              pipe(p->client, service);
                              pipe(service, p->client);
                            });
        });
  }

  void pipe(const Socket& from, const Socket& to) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buf),
                          [this, from, to, buf](beast::error_code ec, size_t n) {
                            if (ec) {
                              beast::error_code ignored;
                              to->shutdown(tcp::socket::shutdown_send, ignored);
                              return;
                            }
                            asio::async_write(*to, asio::buffer(*buf, n),
                                              [this, from, to, buf](beast::error_code ec, size_t) {
                                                if (!ec) pipe(from, to);
                                              });
                          });
  }

  unsigned short to_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Durations that let a retry happen within a test; jitter off so that waits are known.
RelayOptions fast() {
  RelayOptions o;
  o.firstBackoff = 20ms;
  o.maxBackoff = 200ms;
  o.jitter = [](RelayOptions::Duration) { return RelayOptions::Duration::zero(); };
  return o;
}

proto::Header req(uint64_t id, std::string method, std::string target,
                  std::map<std::string, std::string> headers = {}) {
  proto::Header h;
  h.Type = "req";
  h.ID = id;
  h.Method = std::move(method);
  h.Path = std::move(target);
  h.Headers = std::move(headers);
  return h;
}

class RelayTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_ += line;
    });
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.Cloud = svc.url();
                     c.DeviceToken = "tok-123";
                   })
                    .ok());
  }
  void TearDown() override {
    stop.cancel();
    if (runner.joinable()) runner.join();
    relay.reset();
    setLogSink(nullptr);
    AgentFixture::TearDown();
  }

  void start(RelayOptions o = fast()) {
    // The phone API the tunnel serves is the fixture's, so that a test can put its own in.
    RelayHost host = agent->relayHost();
    if (!phoneAPI) phoneAPI = agent->phoneAPI();
    host.serve = [this](const http::Request& q, http::Response& r) { phoneAPI(q, r); };
    relay = std::make_unique<Relay>(std::move(host), std::move(o));
    runner = std::thread([this] { relay->Run(stop.token()); });
  }
  // Starts the relay and takes its hello off the line.
  void connect(RelayOptions o = fast()) {
    start(std::move(o));
    auto hello = svc.nextFrame();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->header.Type, "hello");
    ASSERT_TRUE(waitFor([&] { return relay->Connected(); }));
  }
  // Sends one request and waits for its response; responses of others are kept.
  proto::Frame exchange(const proto::Header& h, std::string_view body = {}) {
    svc.sendFrame(h, body);
    return awaitResponse(h.ID);
  }
  proto::Frame awaitResponse(uint64_t id) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      auto f = std::move(it->second);
      pending_.erase(it);
      return f;
    }
    for (;;) {
      auto f = svc.nextFrame();
      if (!f) {
        ADD_FAILURE() << "no response for request " << id;
        return {};
      }
      EXPECT_EQ(f->header.Type, "res");
      if (f->header.ID == id) return std::move(*f);
      pending_[f->header.ID] = std::move(*f);
    }
  }
  std::string logText() {
    std::lock_guard lk(logMu_);
    return log_;
  }
  bool logged(const std::string& s) {
    return waitFor([&] { return logText().find(s) != std::string::npos; });
  }

  FakeService svc;
  CancelSource stop;
  std::unique_ptr<Relay> relay;
  http::Handler phoneAPI;
  std::thread runner;
  std::map<uint64_t, proto::Frame> pending_;
  std::mutex logMu_;
  std::string log_;
};

// ---- Pure parts --------------------------------------------------------------------------

TEST(RelayBackoff, DoublesToTheCapAndStartsOverAfterAHealthyConnection) {
  RelayOptions o;  // the real numbers
  auto s = std::chrono::seconds(1);
  std::vector<int> waits;
  RelayOptions::Duration backoff = o.firstBackoff;
  for (int i = 0; i < 8; ++i) {
    RetryStep step = retryStep(backoff, 0s, o);
    waits.push_back(int(step.delay / s));
    backoff = step.next;
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60}));

  struct Case {
    std::chrono::seconds backoff, lasted, delay, next;
  } cases[] = {
      {32s, 61s, 1s, 2s},    // a long connection: start over
      {32s, 60s, 32s, 60s},  // exactly a minute is not long
      {4s, 0s, 4s, 8s},
      {60s, 3600s, 1s, 2s},
  };
  for (const auto& c : cases) {
    RetryStep step = retryStep(c.backoff, c.lasted, o);
    EXPECT_EQ(step.delay, c.delay) << c.backoff.count() << "s after " << c.lasted.count() << "s";
    EXPECT_EQ(step.next, c.next) << c.backoff.count() << "s after " << c.lasted.count() << "s";
  }
}

TEST(RelayBackoff, DefaultsAreTheServiceContract) {
  RelayOptions o;
  EXPECT_EQ(o.notLinkedWait, 60s);
  EXPECT_EQ(o.handshakeTimeout, 20s);
  EXPECT_EQ(o.writeTimeout, 60s);
  EXPECT_EQ(o.readTimeout, 90s);
  EXPECT_EQ(o.pingEvery, 25s);
  EXPECT_EQ(o.pingTimeout, 10s);
  EXPECT_EQ(o.closeTimeout, 1s);
  EXPECT_EQ(o.readLimit, size_t(33554432));
}

TEST(RelayAddress, FromTheBaseURL) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://cloud.quillmoss.app", "wss://cloud.quillmoss.app/api/v1/relay"},
      {"https://cloud.quillmoss.app///", "wss://cloud.quillmoss.app/api/v1/relay"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/v1/relay"},
      {"http://[::1]:9/base", "ws://[::1]:9/base/api/v1/relay"},
      {"ws://already.example", "ws://already.example/api/v1/relay"},
      {"ftp://other.example", "ftp://other.example/api/v1/relay"},
  };
  for (const auto& c : cases) {
    auto u = relayURL(c.base);
    ASSERT_TRUE(u.ok()) << c.base << ": " << u.error().message;
    EXPECT_EQ(u->str(), c.want) << c.base;
  }
  EXPECT_FALSE(relayURL("http://exa mple.com").ok());
}

TEST(RelayAddress, ProxyFromTheEnvironment) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    const char* want;  // "host:port", "" for none, "error"
  } cases[] = {
      {"https://cloud.example", {{"https_proxy", "http://proxy:3128"}}, "proxy:3128"},
      {"https://cloud.example", {{"HTTPS_PROXY", "proxy:8080"}}, "proxy:8080"},
      {"https://cloud.example", {{"http_proxy", "http://plain:1"}}, ""},
      {"http://cloud.example", {{"http_proxy", "http://plain:1"}}, "plain:1"},
      {"http://cloud.example", {{"HTTP_PROXY", "http://plain"}}, "plain:80"},
      {"https://cloud.example", {{"all_proxy", "http://any:2"}}, "any:2"},
      {"https://cloud.example", {{"https_proxy", "http://p:3"}, {"no_proxy", "ample"}}, "p:3"},
      {"https://cloud.example", {{"https_proxy", "http://p:3"}, {"no_proxy", "example"}}, ""},
      {"https://cloud.example",
       {{"https_proxy", "http://p:3"}, {"no_proxy", "x.org, example"}},
       ""},
      {"https://cloud.example", {{"https_proxy", "http://p:3"}, {"NO_PROXY", ".example"}}, ""},
      {"https://cloud.example", {{"https_proxy", "http://p:3"}, {"no_proxy", "*"}}, ""},
      {"https://cloud.example",
       {{"https_proxy", "http://p:3"}, {"no_proxy", "cloud.example:8443"}},
       "p:3"},
      {"http://127.0.0.1:4000", {{"http_proxy", "http://p:3"}}, ""},
      {"http://localhost:4000", {{"http_proxy", "http://p:3"}}, ""},
      {"http://[::1]:4000", {{"http_proxy", "http://p:3"}}, ""},
      {"https://cloud.example", {{"https_proxy", "socks5://p:3"}}, "error"},
  };
  for (const auto& c : cases) {
    auto u = relayURL(c.url);
    ASSERT_TRUE(u.ok());
    auto p = proxyFor(*u, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string got = !p.ok() ? "error" : !*p ? "" : (*p)->host + ":" + (*p)->port;
    EXPECT_EQ(got, c.want) << c.url << " with " << c.env.begin()->first;
  }

  auto u = relayURL("https://cloud.example");
  ASSERT_TRUE(u.ok());
  auto p = proxyFor(*u, [](const char* n) -> const char* {
    return std::string_view(n) == "https_proxy" ? "http://al%20ice:se%3Acret@proxy:1" : nullptr;
  });
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->authorization, "Basic YWwgaWNlOnNlOmNyZXQ=");  // "al ice:se:cret"
}

TEST(RelayText, CanonicalHeaderNamesAndQuoting) {
  std::pair<const char*, const char*> names[] = {
      {"content-type", "Content-Type"},
      {"X-REQUESTED-WITH", "X-Requested-With"},
      {"accept", "Accept"},
      {"x--odd-", "X--Odd-"},
      {"if-none-match", "If-None-Match"},
  };
  for (auto [in, want] : names) EXPECT_EQ(canonicalHeaderName(in), want) << in;

  std::pair<std::string, std::string> quoted[] = {
      {"/api/x", "\"/api/x\""},
      {"/api/\"q\"\\", "\"/api/\\\"q\\\"\\\\\""},
      {"/api/\n\t\x01\x7f", "\"/api/\\n\\t\\x01\\x7f\""},
      {"/api/caf\xc3\xa9", "\"/api/caf\xc3\xa9\""},
      {"/api/\xff\xc3", "\"/api/\\xff\\xc3\""},
      {"/api/\xc2\x85", "\"/api/\\u0085\""},
  };
  for (const auto& [in, want] : quoted) EXPECT_EQ(quoteText(in), want);
}

// ---- Against the service -----------------------------------------------------------------

TEST_F(RelayTest, HelloFirstWithTheTokenAndUserAgent) {
  start();
  auto hello = svc.next();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->binary);
  EXPECT_EQ(hello->data, std::string("\x00\x00\x00\x19", 4) + R"({"t":"hello","v":"1.0.0"})");

  auto hs = svc.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/api/v1/relay");
  EXPECT_EQ(hs[0].authorization, "Bearer tok-123");
  EXPECT_EQ(hs[0].userAgent, "Quillmoss/1.0.0 (" + agent->cloud().osName() + ")");

  ASSERT_TRUE(waitFor([&] { return relay->Connected(); }));
  EXPECT_TRUE(agent->relayConnected());
  EXPECT_TRUE(logged("relay: connected"));
}

TEST_F(RelayTest, StatusThroughTheRealPhoneAPI) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto res = exchange(req(7, "GET", "/api/status"));
  EXPECT_EQ(res.header.Type, "res");
  EXPECT_EQ(res.header.ID, 7u);
  EXPECT_EQ(res.header.Status, 200);
  EXPECT_TRUE(res.header.Headers.count("Content-Type"));
  EXPECT_FALSE(res.header.Headers.count("Content-Length"));
  auto j = parseJson(res.body);
  ASSERT_TRUE(j.ok()) << res.body;
  EXPECT_EQ((*j)["relay"], true);
  EXPECT_EQ((*j)["linked"], true);
}

TEST_F(RelayTest, RequestRules) {
  struct Seen {
    std::string method, path, query, body, remote;
    std::vector<std::string> headerNames;
    std::string custom;
    bool cancelled = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  phoneAPI = [&](const http::Request& q, http::Response& r) {
    Seen s{q.method,
           q.path,
           q.query,
           q.body,
           q.remoteAddr,
           {},
           q.header("X-Custom-Thing"),
           q.cancel.cancelled()};
    for (const auto& f : q.headers) s.headerNames.emplace_back(f.name_string());
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
    r.text(201, "handled");
  };
  ASSERT_NO_FATAL_FAILURE(connect());

  struct Case {
    const char* method;
    std::string target;
    int status;  // 201: reached the handler
  } cases[] = {
      {"GET", "/api/queue?deck=new&n=8", 201},
      {"POST", "/api/decide/5", 201},
      {"GET", "/api", 404},
      {"GET", "/api/", 201},
      {"GET", "/apix/status", 404},
      {"GET", "/status", 404},
      {"PUT", "/api/status", 404},
      {"get", "/api/status", 404},
      {"DELETE", "/api/status", 404},
      {"GET", "//evil/api/", 404},
      {"GET", "/api/\x01", 400},
      {"GET", "/api/ x", 400},
      {"GET", "/api/%zz", 400},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    size_t before;
    {
      std::lock_guard lk(mu);
      before = seen.size();
    }
    auto res = exchange(req(++id, c.method, c.target), "payload");
    EXPECT_EQ(res.header.Status, c.status) << c.method << " " << c.target;
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.size() - before, c.status == 201 ? 1u : 0u) << c.method << " " << c.target;
    if (c.status != 201) {
      EXPECT_EQ(res.body, "") << c.target;
      EXPECT_TRUE(res.header.Headers.empty()) << c.target;
    }
  }

  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/queue");
  EXPECT_EQ(seen[0].query, "deck=new&n=8");
  EXPECT_EQ(seen[0].body, "payload");
  EXPECT_EQ(seen[0].remote, "relay:0");
  EXPECT_FALSE(seen[0].cancelled);
}

// With the real phone API behind it: targets that name another host, or climb out of
// /api/, must not reach the dashboard's routes, whose answers would be 200s.
TEST_F(RelayTest, TargetsThatTryToLeaveThePhoneAPIReachNothingElse) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const Config before = cfg->Snapshot();
  const char* targets[] = {
      "http://evil/api/status",
      "http://127.0.0.1:4848/local/lan/reset",
      "evil.example:443",
      "*",
      "/local/lan/reset",
      "/local/state",
      "/api/../local/lan/reset",
      "/api/../local/state",
      "/api/x/../../local/onboarded",
      "/api/%2e%2e/local/onboarded",
      "/api/..%2flocal%2flan%2freset",
      "/api/%2E%2E%2Flocal%2Flan",
      "/api/..\\local\\state",
      "/api/../desk/",
      "/api/../m",
      "/api/@evil.example/status",
      "/api/status/../../local/lan",
  };
  uint64_t id = 500;
  for (const char* target : targets) {
    for (const char* method : {"GET", "POST"}) {
      auto res = exchange(req(++id, method, target, {{"X-Quillmoss", "1"}}));
      SCOPED_TRACE(std::string(method) + " " + target);
      EXPECT_TRUE(res.header.Status == 400 || res.header.Status == 404 ||
                  res.header.Status == 405)
          << res.header.Status << " " << res.body;
      EXPECT_EQ(res.body.find(before.LANToken), std::string::npos);
      EXPECT_EQ(res.body.find("\"settings\""), std::string::npos);
      EXPECT_EQ(res.body.find("<html"), std::string::npos);
    }
  }
  const Config after = cfg->Snapshot();
  EXPECT_EQ(after.LANToken, before.LANToken);
  EXPECT_EQ(after.Onboarded, before.Onboarded);
  // The connection is still there for a proper request.
  EXPECT_EQ(exchange(req(++id, "GET", "/api/hello")).header.Status, 200);
}

TEST_F(RelayTest, HeadersInCanonicalFormAndOnlyThreeBack) {
  std::mutex mu;
  std::vector<std::string> names;
  std::string custom, accept;
  phoneAPI = [&](const http::Request& q, http::Response& r) {
    {
      std::lock_guard lk(mu);
      for (const auto& f : q.headers) names.emplace_back(f.name_string());
      custom = q.header("X-Custom-Thing");
      accept = q.header("Accept");
    }
    r.set("Content-Type", "image/jpeg");
    r.set("Cache-Control", "private, max-age=60");
    r.set("Content-Disposition", "attachment; filename=\"a.jpg\"");
    r.set("Content-Length", "3");
    r.set("X-Other", "no");
    r.set("Set-Cookie", "a=b");
    r.body = "jpg";
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  auto res =
      exchange(req(1, "GET", "/api/thumb/1", {{"x-custom-thing", "yes"}, {"ACCEPT", "image/*"}}));
  EXPECT_EQ(res.header.Status, 200);
  EXPECT_EQ(res.body, "jpg");
  EXPECT_EQ(res.header.Headers, (std::map<std::string, std::string>{
                                    {"Content-Type", "image/jpeg"},
                                    {"Cache-Control", "private, max-age=60"},
                                    {"Content-Disposition", "attachment; filename=\"a.jpg\""}}));
  std::lock_guard lk(mu);
  EXPECT_EQ(custom, "yes");
  EXPECT_EQ(accept, "image/*");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"X-Custom-Thing", "Accept"}));

  // An empty value is left out like a missing one.
  phoneAPI = [](const http::Request&, http::Response& r) {
    r.set("Content-Type", "");
    r.set("Cache-Control", "no-store");
  };
  res = exchange(req(2, "GET", "/api/x"));
  EXPECT_EQ(res.header.Headers,
            (std::map<std::string, std::string>{{"Cache-Control", "no-store"}}));
}

TEST_F(RelayTest, IgnoresWhatIsNotARequestAndStaysUp) {
  phoneAPI = [](const http::Request&, http::Response& r) { r.text(200, "ok"); };
  ASSERT_NO_FATAL_FAILURE(connect());
  proto::Header hello;
  hello.Type = "hello";
  hello.Version = "9";
  proto::Header res = req(3, "GET", "/api/x");
  res.Type = "res";
  std::pair<std::string, bool> junk[] = {
      {std::string("\x00\x00", 2), true},                  // shorter than a length
      {std::string("\x00\x00\x00\x00", 4), true},          // an empty header
      {std::string("\x00\x00\x00\x09{broken", 11), true},  // shorter than it says
      {std::string("\x00\x00\x00\x02{}", 6), true},        // a frame of type ""
      {*proto::Encode("", hello), true},
      {*proto::Encode("", res), true},
      {*proto::Encode("", req(4, "GET", "/api/x")), false},  // a request, but as text
  };
  for (const auto& [data, binary] : junk) svc.send(data, binary);
  auto answer = exchange(req(5, "GET", "/api/x"));
  EXPECT_EQ(answer.header.Status, 200);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(svc.opened(), 1);
  EXPECT_EQ(svc.ended(), 0);
  EXPECT_TRUE(relay->Connected());
}

TEST_F(RelayTest, ServesRequestsInParallel) {
  constexpr int kRequests = 12;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool allInside = false;
  // Every request waits until all are inside the handler: served one after another they
  // would never get there.
  phoneAPI = [&](const http::Request& q, http::Response& r) {
    std::unique_lock lk(mu);
    if (++inside == kRequests) {
      allInside = true;
      cv.notify_all();
    }
    cv.wait_for(lk, 10s, [&] { return allInside; });
    r.text(200, q.path);
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  for (int i = 1; i <= kRequests; ++i)
    svc.sendFrame(req(1000 + i, "GET", "/api/n/" + std::to_string(i)));
  for (int i = 1; i <= kRequests; ++i) {
    auto res = awaitResponse(1000 + i);
    EXPECT_EQ(res.header.Status, 200);
    EXPECT_EQ(res.body, "/api/n/" + std::to_string(i));
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(allInside);
}

TEST_F(RelayTest, HandlerFaultAnswers500AndKeepsTheConnection) {
  phoneAPI = [](const http::Request& q, http::Response& r) {
    r.set("Content-Type", "text/plain");
    r.body = "half";
    if (q.path == "/api/boom") throw std::runtime_error("kaboom");
    if (q.path == "/api/odd") throw 42;
    r.text(200, "fine");
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  auto res = exchange(req(1, "POST", "/api/boom?x=\"1\""));
  EXPECT_EQ(res.header.Status, 500);
  EXPECT_TRUE(res.header.Headers.empty());
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(logged(R"(relay: request POST "/api/boom?x=\"1\"" panicked: kaboom)"));

  res = exchange(req(2, "GET", "/api/odd"));
  EXPECT_EQ(res.header.Status, 500);

  res = exchange(req(3, "GET", "/api/fine"));
  EXPECT_EQ(res.header.Status, 200);
  EXPECT_EQ(res.body, "fine");
  EXPECT_EQ(svc.opened(), 1);
}

TEST_F(RelayTest, RefusedTokenForgetsTheLink) {
  svc.refuse = 401;
  start();
  ASSERT_TRUE(logged("relay: device no longer authorised; unlinking"));
  ASSERT_TRUE(waitFor([&] { return agent->account().link().status == "idle"; }));
  EXPECT_EQ(cfg->Snapshot().DeviceToken, "");
  EXPECT_FALSE(relay->Connected());
  EXPECT_FALSE(agent->relayConnected());
  auto status = buildStatus(agent->routes());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["linked"], false);
  EXPECT_EQ((*status)["relay"], false);
  // Not linked any more, so no retry: the one handshake was the last.
  EXPECT_EQ(svc.handshakes().size(), 1u);
  EXPECT_EQ(logText().find("relay: handshake"), std::string::npos);
}

// A changed link must not leave the old device's tunnel open: after an unlink no phone may
// reach this computer through it, and after a new link the tunnel is the new device's.
TEST_F(RelayTest, RestartEndsTheTunnelAndTheNextFollowsTheLink) {
  connect();
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken = "tok-456"; }).ok());
  relay->Restart();
  ASSERT_TRUE(svc.waitHandshakes(2));
  EXPECT_EQ(svc.handshakes()[1].authorization, "Bearer tok-456");
  ASSERT_TRUE(svc.waitEnded(1)) << "the old tunnel ended";

  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken.clear(); }).ok());
  relay->Restart();
  ASSERT_TRUE(svc.waitEnded(2)) << "the new tunnel ended";
  ASSERT_TRUE(waitFor([&] { return !relay->Connected(); }));
  EXPECT_FALSE(agent->relayConnected());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc.handshakes().size(), 2u) << "no tunnel while not linked";
}

// A relayed request outlives its connection but not the relay: the shutdown, which waits
// for it, ends its waits (a slow cloud call would otherwise hold the program for a minute).
TEST_F(RelayTest, TheShutdownEndsTheWaitsOfRelayedRequests) {
  std::atomic<bool> waiting{false}, sawCancel{false};
  phoneAPI = [&](const http::Request& q, http::Response& r) {
    waiting = true;
    sawCancel = q.cancel.waitFor(30s);
    r.text(503, "");
  };
  connect();
  svc.sendFrame(req(1, "GET", "/api/slow"));
  ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
  stop.cancel();
  runner.join();
  EXPECT_TRUE(sawCancel.load());
}

TEST_F(RelayTest, RetriesAfterAFailure) {
  struct Case {
    const char* name;
    int refuseFirst;  // status of the first handshake; 0 accepts and then drops
  } cases[] = {{"dropped", 0}, {"refused 503", 503}, {"refused 403", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService s;
    ASSERT_TRUE(cfg->Update([&](Config& cf) {
                     cf.Cloud = s.url();
                     cf.DeviceToken = "tok-123";
                   })
                    .ok());
    CancelSource done;
    Relay r(agent->relayHost(), fast());
    s.refuse = c.refuseFirst;
    std::thread t([&] { r.Run(done.token()); });
    // Ends the relay even when an assertion below leaves the case early.
    struct Stop {
      CancelSource& done;
      std::thread& t;
      ~Stop() {
        done.cancel();
        t.join();
      }
    } stop{done, t};
    if (c.refuseFirst == 0) {
      EXPECT_TRUE(s.waitOpen(1));
      // The first hello is read before the cut, or the cut could swallow it unread.
      auto first = s.nextFrame();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->header.Type, "hello");
      EXPECT_TRUE(waitFor([&] { return r.Connected(); }));
      s.drop();
    } else {
      EXPECT_TRUE(s.waitHandshakes(1));
      EXPECT_TRUE(logged(fmt::format("relay: handshake: refused with status {}", c.refuseFirst)));
      s.refuse = 0;
    }
    EXPECT_TRUE(s.waitOpen(c.refuseFirst == 0 ? 2 : 1));
    auto hello = s.nextFrame();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->header.Type, "hello");
    EXPECT_TRUE(waitFor([&] { return r.Connected(); }));
    EXPECT_EQ(cfg->Snapshot().DeviceToken, "tok-123");  // only a 401 forgets
  }
}

TEST_F(RelayTest, ConnectionFailureIsLoggedAndRetried) {
  // Nothing listens at this port: every attempt fails, and each failure is logged once.
  ASSERT_TRUE(
      cfg->Update([&](Config& c) { c.Cloud = "http://127.0.0.1:" + std::to_string(freePort()); })
          .ok());
  start();
  ASSERT_TRUE(waitFor([&] {
    auto text = logText();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("relay: connect 127.0.0.1", at)) != std::string::npos; ++at)
      ++n;
    return n >= 3;
  }));
  EXPECT_FALSE(relay->Connected());
}

TEST_F(RelayTest, SilentServiceIsDroppedAtTheReadDeadline) {
  RelayOptions o = fast();
  o.readTimeout = 300ms;
  o.pingEvery = 1h;  // no pongs to push the deadline
  ASSERT_NO_FATAL_FAILURE(connect(o));
  EXPECT_TRUE(svc.waitOpen(2));
  EXPECT_TRUE(logged("relay: read: no message from the service in time"));
}

TEST_F(RelayTest, PongsKeepAQuietConnectionOpen) {
  RelayOptions o = fast();
  o.readTimeout = 400ms;
  o.pingEvery = 40ms;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  // Twenty pings span twice the read deadline; only their pongs kept the line up.
  ASSERT_TRUE(svc.waitPings(20));
  EXPECT_EQ(svc.opened(), 1);
  EXPECT_TRUE(relay->Connected());
}

TEST_F(RelayTest, ThroughAProxyTunnel) {
  TunnelProxy proxy(svc.port());
  const std::string service = "relay.invalid:" + std::to_string(svc.port());
  ScopedEnv env[] = {
      {"http_proxy", ("http://ann:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str()},
      {"HTTP_PROXY", nullptr},
      {"all_proxy", nullptr},
      {"no_proxy", nullptr},
      {"NO_PROXY", nullptr},
  };
  // A name that does not resolve: only the proxy can have reached the service.
  ASSERT_TRUE(cfg->Update([&](Config& c) { c.Cloud = "http://" + service; }).ok());
  phoneAPI = [](const http::Request&, http::Response& r) { r.text(200, "via proxy"); };
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(proxy.asked(),
            (std::vector<std::string>{"CONNECT " + service + " Basic YW5uOnB3"}));  // ann:pw
  auto res = exchange(req(1, "GET", "/api/x"));
  EXPECT_EQ(res.body, "via proxy");
}

TEST_F(RelayTest, UnknownCertificateIsRefused) {
  // A TLS service with a certificate of its own making, which no system store trusts.
  TempDir keys;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                         keys / "key.pem" + "' -out '" + keys / "cert.pem" + "' 2>/dev/null")
                            .c_str()),
            0);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(keys / "cert.pem");
  tls.use_private_key_file(keys / "key.pem", asio::ssl::context::pem);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> handshakes{0}, accepted{0};
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(s), tls);
      stream->async_handshake(asio::ssl::stream_base::server, [&, stream](beast::error_code ec) {
        if (!ec) ++accepted;
        ++handshakes;
      });
      accept();
    });
  };
  accept();
  std::thread t([&] { io.run(); });
  ASSERT_TRUE(cfg->Update([&](Config& c) {
                   c.Cloud =
                       "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
                 })
                  .ok());
  start();
  EXPECT_TRUE(logged("relay: tls: certificate verify failed"));
  EXPECT_TRUE(waitFor([&] { return handshakes.load() >= 1; }));
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_FALSE(relay->Connected());
  stop.cancel();
  runner.join();
  io.stop();
  t.join();
}

TEST_F(RelayTest, CancellationSaysBye) {
  ASSERT_NO_FATAL_FAILURE(connect());
  stop.cancel();
  auto reason = svc.waitClose();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, websocket::close_code::normal);
  EXPECT_EQ(std::string(reason->reason), "bye");
  runner.join();
  EXPECT_FALSE(relay->Connected());
  // The shutdown is not a failure to report.
  EXPECT_EQ(logText().find("relay: closed"), std::string::npos);
  EXPECT_EQ(logText().find("relay: cancelled"), std::string::npos);
}

TEST_F(RelayTest, KickWakesTheNotLinkedWait) {
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken.clear(); }).ok());
  RelayOptions o = fast();
  o.notLinkedWait = 1h;
  start(o);
  // Give the loop time to look at the empty token and settle into its wait; the kick must
  // work whether or not it has.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.handshakes().size(), 0u);
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken = "tok-new"; }).ok());
  relay->Kick();
  ASSERT_TRUE(svc.waitHandshakes(1));
  EXPECT_EQ(svc.handshakes()[0].authorization, "Bearer tok-new");
}

TEST_F(RelayTest, KickNeverBlocksAndCancelEndsTheWait) {
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken.clear(); }).ok());
  RelayOptions o = fast();
  o.notLinkedWait = 1h;
  start(o);
  for (int i = 0; i < 100; ++i) relay->Kick();
  stop.cancel();
  runner.join();  // would hang on the hour-long wait if cancellation were not observed
  EXPECT_EQ(svc.handshakes().size(), 0u);
}

TEST_F(RelayTest, TheAgentRunsItsRelay) {
  CancelSource life;
  std::thread t([&] { agent->Run(life.token()); });
  auto hello = svc.nextFrame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->header.Type, "hello");
  ASSERT_TRUE(waitFor([&] { return agent->relayConnected(); }));
  svc.sendFrame(req(9, "GET", "/api/status"));
  auto res = svc.nextFrame();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header.Status, 200);
  auto j = parseJson(res->body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["relay"], true);
  life.cancel();
  t.join();
  auto reason = svc.waitClose();
  ASSERT_TRUE(reason);
  EXPECT_EQ(std::string(reason->reason), "bye");
  EXPECT_FALSE(agent->relayConnected());
}

}  // namespace
}  // namespace quillmoss::testing

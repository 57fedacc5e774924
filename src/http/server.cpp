#include "http/server.h"
#include "http/upgrade.h"

#include <fcntl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/cancel.h"
#include "util/log.h"
#include "util/peer_user.h"

namespace quillmoss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a response that ends the connection, unread input from the client (a rejected body,
// pipelined requests) would make close() send a reset that can destroy the response before
// the client reads it; so the server half-closes and drains for a while first.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kMaxAcceptRetry = std::chrono::seconds(1);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool headerSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Child processes the agent spawns must not inherit the listener (they would keep the port
// bound after the agent exits) nor client connections (a client would never see them close).
void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string formatAddr(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool isHttpSyntaxError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

http::Handler orNotFound(http::Handler h) {
  if (h) return h;
  return [](const http::Request&, http::Response& res) { http::notFound(res); };
}

int defaultWorkers() {
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(8, 4 * hw);
}

}  // namespace

namespace detail {

class HttpConnection;

struct HttpServerState {
  HttpServerState(http::Handler h, HttpServerOptions o)
      : handler(std::make_shared<const http::Handler>(orNotFound(std::move(h)))),
        opts(o),
        ioc(std::max(1, o.ioThreads)),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        retryTimer(acceptStrand) {}

  // Connections unregister in their destructor, which can run while the io_context or the
  // worker pool destroys pending work; so these members are declared (and outlive) first.
  std::mutex mu;
  std::condition_variable allClosed;
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> conns;
  std::unordered_map<std::string, int> perPeer;  // open connections by address, not loopback
  int remoteConns = 0;                            // their sum
  bool refuseConnections = false;  // guarded by mu

  std::mutex handlerMu;
  std::shared_ptr<const http::Handler> handler;  // guarded by handlerMu; never empty
  std::shared_ptr<const UpgradeHook> upgrade;    // guarded by handlerMu; may be null
  std::shared_ptr<const Screen> screen;          // guarded by handlerMu; may be null
  const HttpServerOptions opts;
  CancelSource cancel;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> serving{false};
  std::atomic<uint16_t> port{0};

  std::mutex apiMu;  // orders listen, start and shutdown
  bool listening = false;
  bool started = false;
  bool stopped = false;

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> workers;
  std::vector<std::thread> ioThreads;

  bool add(const std::shared_ptr<HttpConnection>& c);
  void remove(HttpConnection* c);
  // Counts a connection from `ip`; false when that address holds its most already.
  bool countPeer(const std::string& ip);
  void uncountPeer(const std::string& ip);
  std::vector<std::shared_ptr<HttpConnection>> liveConnections();
  void runIo();
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void openConnection(tcp::socket socket);
  http::Response runHandler(http::Request& req);
};

// One client connection. Every member runs on the connection's strand, except the handler
// call, which runs on a worker with its own copy of the request.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // `counted`: the address of a peer other than this computer's user, counted in the
  // server's per-peer table until the connection ends.
  HttpConnection(HttpServerState& srv, tcp::socket&& socket, std::string remote,
                 std::string counted, bool otherUser)
      : srv_(srv),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        counted_(std::move(counted)),
        otherUser_(otherUser) {}
  ~HttpConnection() {
    if (!counted_.empty()) srv_.uncountPeer(counted_);
    srv_.remove(this);
  }

  void start() {
    asio::post(stream_.get_executor(),
               beast::bind_front_handler(&HttpConnection::doRead, shared_from_this()));
  }

  // Shutdown drops connections that are between requests; one that has begun sending a
  // request is served first.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if ((self->awaitingHeader_ && self->buffer_.size() == 0) || self->lingering_) {
        self->closeNow();
      }
    });
  }

  void forceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void doRead() {
    if (closed_) return;
    if (srv_.shuttingDown) return closeNow();
    parser_.emplace();
    parser_->body_limit(srv_.opts.maxBodyBytes);
    const std::size_t headerLimit =
        counted_.empty() ? srv_.opts.maxHeaderBytes : srv_.opts.maxRemoteHeaderBytes;
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    awaitingHeader_ = true;
    stream_.expires_after(srv_.opts.headerTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpConnection::onReadHeader, shared_from_this()));
  }

  void onReadHeader(beast::error_code ec, std::size_t) {
    awaitingHeader_ = false;
    if (ec) return onReadError(ec);
    // A target that cannot be read is answered before its body, which no route would take.
    if (http::Request probe; !probe.setTarget(std::string(parser_->get().target())))
      return replyAndClose(400, "400 Bad Request");
    if (screened()) return;
    // The body has a time limit of its own: a peer that sends a header and then stalls must
    // not hold the connection for ever.
    stream_.expires_after(srv_.opts.bodyTimeout);
    auto& msg = parser_->get();
    if (!parser_->is_done() && msg.version() >= 11 &&
        beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      // curl and others wait (a second, or forever) for this before sending a body.
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        beast::bind_front_handler(&HttpConnection::onContinue, shared_from_this()));
      return;
    }
    doReadBody();
  }

  void onContinue(beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    doReadBody();
  }

  void doReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&HttpConnection::onReadBody, shared_from_this()));
  }

  // Asks the screen about the request as its header describes it; true when it answered.
  bool screened() {
    std::shared_ptr<const Screen> screen;
    {
      std::lock_guard lk(srv_.handlerMu);
      screen = srv_.screen;
    }
    if (!screen || !*screen) return false;
    auto& msg = parser_->get();
    http::Request head;
    head.method = std::string(msg.method_string());
    if (!head.setTarget(std::string(msg.target()))) return false;  // answered by the caller
    for (const auto& f : msg) head.headers.insert(f.name_string(), f.value());
    head.remoteAddr = remote_;
    head.otherUser = otherUser_;
    http::Response answer;
    try {
      if (!(*screen)(head, answer)) return false;
    } catch (const std::exception& e) {
      logf("http: screen fault: {}", e.what());
      answer = http::Response{};
      answer.text(500, "internal error\n");
    }
    const bool isHead = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version();
    parser_.reset();
    doWrite(std::move(answer), false, isHead, version);
    return true;
  }

  void onReadBody(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    // The request is whole; the handler and the answer take as long as they take.
    stream_.expires_never();
    auto& msg = parser_->get();
    http::Request req;
    req.method = std::string(msg.method_string());
    if (!req.setTarget(std::string(msg.target()))) return replyAndClose(400, "400 Bad Request");
    for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remoteAddr = remote_;
    req.otherUser = otherUser_;
    const bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == bhttp::verb::head;
    const unsigned version = msg.version();
    if (handOver(msg, req)) return;
    parser_.reset();

    asio::post(*srv_.workers, [self = shared_from_this(), req = std::move(req), keepAlive, head,
                               version]() mutable {
      http::Response res = self->srv_.runHandler(req);
      auto ex = self->stream_.get_executor();
      asio::post(
          ex, [self = std::move(self), res = std::move(res), keepAlive, head, version]() mutable {
            self->doWrite(std::move(res), keepAlive, head, version);
          });
    });
  }

  // A WebSocket upgrade the hook wants leaves this connection with its stream; the
  // connection object then ends without closing the socket.
  bool handOver(bhttp::request<bhttp::string_body>& msg, http::Request& req) {
    if (!beast::websocket::is_upgrade(msg)) return false;
    std::shared_ptr<const UpgradeHook> hook;
    {
      std::lock_guard lk(srv_.handlerMu);
      hook = srv_.upgrade;
    }
    if (!hook || !hook->wants || !hook->take) return false;
    try {
      if (!hook->wants(req)) return false;
      auto up = std::make_unique<HttpUpgrade>(std::move(stream_));
      up->buffer = std::move(buffer_);
      up->message = std::move(msg);
      up->request = std::move(req);
      up->serverCancel = srv_.cancel.token();
      closed_ = true;
      parser_.reset();
      asio::post(*srv_.workers, [hook, up = std::move(up)]() mutable {
        try {
          hook->take(std::move(up));
        } catch (const std::exception& e) {
          logf("http: upgrade fault: {}", e.what());
        }
      });
    } catch (const std::exception& e) {
      logf("http: upgrade fault: {}", e.what());
      closeNow();
    }
    return true;
  }

  void onReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return replyAndClose(413, "request body too large");
    if (ec == bhttp::error::header_limit) {
      return replyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (isHttpSyntaxError(ec)) return replyAndClose(400, "400 Bad Request");
    closeNow();  // the peer left, went silent past the time-out, or the server is closing
  }

  void replyAndClose(int status, std::string_view text) {
    parser_.reset();
    http::Response r;
    r.text(status, text);
    doWrite(std::move(r), false, false, 11);
  }

  void doWrite(http::Response r, bool keepAlive, bool head, unsigned version) {
    if (closed_) return;
    keepAlive = keepAlive && !srv_.shuttingDown;
    // A line break in a header would end it and start one of someone else's choosing (a
    // value passed on from elsewhere): such an answer is not sent.
    for (const auto& f : r.headers) {
      if (!headerSafe(f.name_string()) || !headerSafe(f.value())) {
        logf("http: answer to {} dropped: a header holds a line break", remote_);
        r = http::Response{};
        r.text(500, "internal error\n");
        keepAlive = false;
        break;
      }
    }
    try {
      res_ = {};
      res_.version(version);
      res_.result(static_cast<unsigned>(r.status));
      for (const auto& f : r.headers) res_.insert(f.name_string(), f.value());
      if (bhttp::token_list(res_[bhttp::field::connection]).exists("close")) keepAlive = false;
      res_.keep_alive(keepAlive);
      if (bodyAllowed(r.status)) {
        res_.body() = std::move(r.body);
        // A HEAD reply announces the length the GET body would have; with no body from the
        // handler the length is unknown, and a length it set itself is kept.
        if (!head || !res_.body().empty()) res_.prepare_payload();
        if (head) res_.body().clear();
      }
    } catch (const std::exception& e) {
      logf("http: bad response: {}", e.what());
      return closeNow();
    }
    bhttp::async_write(
        stream_, res_,
        beast::bind_front_handler(&HttpConnection::onWrite, shared_from_this(), keepAlive));
  }

  void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    if (ec) return closeNow();
    res_ = {};
    if (!keepAlive) return doLinger();
    doRead();
  }

  void doLinger() {
    if (closed_) return;
    if (srv_.shuttingDown) return closeNow();
    lingering_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    readDrain();
  }

  void readDrain() {
    stream_.async_read_some(
        asio::buffer(drain_),
        beast::bind_front_handler(&HttpConnection::onDrain, shared_from_this()));
  }

  void onDrain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    if (ec || drained_ > kLingerBytes) return closeNow();
    readDrain();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    awaitingHeader_ = false;
    lingering_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  HttpServerState& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  const std::string remote_;
  const std::string counted_;
  const bool otherUser_;
  bool awaitingHeader_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  std::array<char, 16 * 1024> drain_{};
  std::size_t drained_ = 0;
};

bool HttpServerState::add(const std::shared_ptr<HttpConnection>& c) {
  std::lock_guard lk(mu);
  if (refuseConnections) return false;
  conns.emplace(c.get(), c);
  return true;
}

bool HttpServerState::countPeer(const std::string& ip) {
  std::lock_guard lk(mu);
  if (remoteConns >= opts.maxRemoteConnections) return false;
  int& n = perPeer[ip];
  if (n >= opts.maxConnectionsPerPeer) {
    if (n == 0) perPeer.erase(ip);
    return false;
  }
  ++n;
  ++remoteConns;
  return true;
}

void HttpServerState::uncountPeer(const std::string& ip) {
  std::lock_guard lk(mu);
  if (auto it = perPeer.find(ip); it != perPeer.end()) {
    --remoteConns;
    if (--it->second <= 0) perPeer.erase(it);
  }
}

void HttpServerState::remove(HttpConnection* c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  if (conns.empty()) allClosed.notify_all();
}

std::vector<std::shared_ptr<HttpConnection>> HttpServerState::liveConnections() {
  std::vector<std::shared_ptr<HttpConnection>> out;
  std::lock_guard lk(mu);
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void HttpServerState::runIo() {
  // A throwing completion handler must not end the thread and with it the server.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logf("http: {}", e.what());
    } catch (...) {
      logf("http: unknown exception in I/O thread");
    }
  }
}

void HttpServerState::doAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServerState::onAccept(beast::error_code ec, tcp::socket socket) {
  if (shuttingDown || !acceptor.is_open()) return;
  if (ec) {
    logf("http: {}", ec.message());
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
    // Running out of descriptors is the usual cause; retrying at once would spin.
    retryDelay = retryDelay.count() == 0
                     ? kFirstAcceptRetry
                     : std::min<std::chrono::milliseconds>(retryDelay * 2, kMaxAcceptRetry);
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](beast::error_code waitEc) {
      if (!waitEc && !shuttingDown) doAccept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  openConnection(std::move(socket));
  doAccept();
}

void HttpServerState::openConnection(tcp::socket socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;  // the client already left
  setCloseOnExec(socket.native_handle());
  std::string counted;
  auto ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  // Another account's program on this computer is held to the network's limits, so that
  // its crowd of connections cannot use up the descriptors this user's browser needs.
  const bool otherUser =
      ip.is_loopback() && loopbackPeerUser(socket.native_handle()) == PeerUser::other;
  if (!ip.is_loopback() || otherUser) {
    counted = ip.to_string();
    if (!countPeer(counted)) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  std::shared_ptr<HttpConnection> conn;
  try {
    conn = std::make_shared<HttpConnection>(*this, std::move(socket), formatAddr(peer), counted,
                                            otherUser);
  } catch (const std::exception& e) {
    logf("http: {}", e.what());
    if (!counted.empty()) uncountPeer(counted);
    return;
  }
  if (add(conn)) conn->start();
}

http::Response HttpServerState::runHandler(http::Request& req) {
  CancelSource requestCancel(cancel.token());
  req.cancel = requestCancel.token();
  std::shared_ptr<const http::Handler> h;
  {
    std::lock_guard lk(handlerMu);
    h = handler;
  }
  http::Response res;
  auto fault = [&res](std::string_view what) {
    logf("http: handler fault: {}", what);
    res = http::Response{};
    res.text(500, "internal error\n");
  };
  try {
    (*h)(req, res);
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
  if (res.status < 100 || res.status > 999)
    fault("invalid status code " + std::to_string(res.status));
  // The request is over: anything that still watches its token lets go now.
  requestCancel.cancel();
  return res;
}

}  // namespace detail

HttpServer::HttpServer(HttpServerOptions options) : HttpServer(http::Handler(), options) {}

HttpServer::HttpServer(http::Handler handler, HttpServerOptions options)
    : state_(std::make_unique<detail::HttpServerState>(std::move(handler), options)) {}

void HttpServer::setHandler(http::Handler handler) {
  auto h = std::make_shared<const http::Handler>(orNotFound(std::move(handler)));
  std::lock_guard lk(state_->handlerMu);
  state_->handler = std::move(h);
}

void HttpServer::setUpgradeHook(UpgradeHook hook) {
  auto h = std::make_shared<const UpgradeHook>(std::move(hook));
  std::lock_guard lk(state_->handlerMu);
  state_->upgrade = std::move(h);
}

void HttpServer::setScreen(Screen screen) {
  auto s = std::make_shared<const Screen>(std::move(screen));
  std::lock_guard lk(state_->handlerMu);
  state_->screen = std::move(s);
}

HttpServer::~HttpServer() {
  shutdown(std::chrono::milliseconds(0));
}

Result<> HttpServer::listen(uint16_t port, std::string_view address) {
  auto& s = *state_;
  std::lock_guard api(s.apiMu);
  if (s.stopped) return Error("listen: server is shut down");
  if (s.listening) return Error("listen: already listening");
  beast::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  tcp::endpoint ep(ip, port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) setCloseOnExec(s.acceptor.native_handle());
  // Lets a restarted agent bind while old connections sit in TIME_WAIT; Linux still refuses
  // a second live listener, so two agents cannot share the port.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = s.acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Error(fmt::format("listen tcp {}:{}: {}", address, port, ec.message()));
  }
  s.port = local.port();
  s.listening = true;
  return {};
}

uint16_t HttpServer::port() const {
  return state_->port;
}

bool HttpServer::serving() const {
  return state_->serving;
}

void HttpServer::start() {
  auto& s = *state_;
  std::lock_guard api(s.apiMu);
  if (!s.listening || s.started || s.stopped) return;
  s.started = true;
  try {
    s.workers.emplace(static_cast<std::size_t>(s.opts.workerThreads > 0 ? s.opts.workerThreads
                                                                        : defaultWorkers()));
    s.work.emplace(s.ioc.get_executor());
    asio::post(s.acceptStrand, [&s] { s.doAccept(); });
    for (int i = 0; i < std::max(1, s.opts.ioThreads); ++i) {
      s.ioThreads.emplace_back([&s] { s.runIo(); });
    }
    s.serving = true;
  } catch (const std::exception& e) {
    logf("http: cannot start: {}", e.what());
  }
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto& s = *state_;
  std::lock_guard api(s.apiMu);
  if (s.stopped) return;
  s.stopped = true;
  s.serving = false;
  s.shuttingDown = true;
  s.cancel.cancel();
  {
    std::lock_guard lk(s.mu);
    s.refuseConnections = true;
  }
  if (s.ioThreads.empty()) {
    // Nothing runs the io_context, so nothing else touches the acceptor.
    beast::error_code ignored;
    s.acceptor.close(ignored);
  } else {
    asio::post(s.acceptStrand, [&s] {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      s.retryTimer.cancel();
    });
    for (auto& c : s.liveConnections()) c->closeIfIdle();
    {
      std::unique_lock lk(s.mu);
      s.allClosed.wait_for(lk, grace, [&s] { return s.conns.empty(); });
    }
    for (auto& c : s.liveConnections()) c->forceClose();
  }

  if (s.workers) {
    s.workers->stop();
    s.workers->join();
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.join();
  s.ioThreads.clear();
  // Runs the closes still queued so that sockets end here, not in a destructor.
  try {
    s.ioc.restart();
    s.ioc.poll();
  } catch (const std::exception& e) {
    logf("http: {}", e.what());
  }
}

}  // namespace quillmoss

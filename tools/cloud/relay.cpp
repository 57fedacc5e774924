#include "cloud/relay.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/upgrade.h"
#include "util/log.h"

namespace quillmoss::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The agent pings every 25 seconds; a connection quiet for this long is gone.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

Error relayError(int status, std::string message) {
  Error e(std::move(message));
  e.status = status;
  return e;
}

// One relayed request waiting for its answer.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool gone = false;  // the connection ended first
  bool cancelled = false;
  RelayReply reply;
};

class Session;

}  // namespace

namespace detail {

struct RelayState {
  std::chrono::milliseconds timeout;
  mutable std::mutex mu;
  struct Entry {
    std::shared_ptr<Session> session;
    std::string version;
  };
  std::unordered_map<std::string, Entry> live;  // guarded by mu; devices past their hello
  uint64_t nextId = 0;                          // guarded by mu

  void connect(const std::string& deviceId, const std::shared_ptr<Session>& s,
               const std::string& version);
  void disconnect(const std::string& deviceId, const Session* s);
};

}  // namespace detail

namespace {

// One computer's connection. Socket work runs on the stream's strand; the waiters are
// guarded by their own mutex, since the phone's requests wait on worker threads.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<HttpUpgrade> up, std::shared_ptr<detail::RelayState> hub,
          std::string deviceId)
      : ws_(std::move(up->stream)),
        handshake_(std::move(up->message)),
        serverCancel_(up->serverCancel),
        hub_(std::move(hub)),
        deviceId_(std::move(deviceId)) {}

  void start() {
    std::weak_ptr<Session> weak = shared_from_this();
    // The server's shutdown is the end of its io_context: the hub lets go of the session at
    // once, so that no socket outlives the context it belongs to.
    stopReg_ = serverCancel_.onCancel([weak] {
      if (auto s = weak.lock()) {
        s->hub_->disconnect(s->deviceId_, s.get());
        s->close();
      }
    });
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doAccept(); });
  }

  // Registers a waiter for `id`; null when the connection has already ended.
  std::shared_ptr<Waiter> expect(uint64_t id) {
    std::lock_guard lk(mu_);
    if (ended_) return nullptr;
    auto w = std::make_shared<Waiter>();
    waiters_.emplace(id, w);
    return w;
  }

  void forget(uint64_t id) {
    std::lock_guard lk(mu_);
    waiters_.erase(id);
  }

  void send(std::string frame) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), f = std::make_shared<std::string>(std::move(frame))] {
                 if (self->closing_ || self->ended()) return;
                 self->outbox_.push_back(f);
                 if (self->outbox_.size() == 1) self->doWrite();
               });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      if (!self->accepted_) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      self->ws_.async_close(websocket::close_code::normal,
                            [self](beast::error_code) { self->end(); });
    });
  }

 private:
  void doAccept() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = kIdleTimeout;
    t.keep_alive_pings = true;
    // The WebSocket layer keeps time from here on; the HTTP stream's own timer would cut in.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(t);
    ws_.read_message_max(kMaxRelayMessage);
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(handshake_,
                     beast::bind_front_handler(&Session::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec) {
    if (ec) return end();
    accepted_ = true;
    if (closing_) {
      closing_ = false;
      return close();
    }
    doRead();
  }

  void doRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return end();
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // Anything but a well-formed binary frame is ignored, as the agent ignores it too.
    if (ws_.got_binary()) {
      if (auto f = proto::Decode(bytes); f.ok()) onFrame(std::move(*f));
    }
    doRead();
  }

  void onFrame(proto::Frame f) {
    if (f.header.Type == "hello") {
      if (helloSeen_) return;
      helloSeen_ = true;
      hub_->connect(deviceId_, shared_from_this(), f.header.Version);
      return;
    }
    if (f.header.Type != "res" || !helloSeen_) return;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(f.header.ID);
      if (it == waiters_.end()) return;  // timed out already, or never asked
      w = std::move(it->second);
      waiters_.erase(it);
    }
    std::lock_guard lk(w->mu);
    w->answered = true;
    w->reply.status = f.header.Status;
    w->reply.headers = std::move(f.header.Headers);
    w->reply.body = std::move(f.body);
    w->cv.notify_all();
  }

  void doWrite() {
    ws_.async_write(asio::buffer(*outbox_.front()),
                    beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    if (ec) {
      outbox_.clear();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return end();
    }
    outbox_.pop_front();
    if (!outbox_.empty()) doWrite();
  }

  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

  // Every request still waiting learns that its computer went away.
  void end() {
    std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      waiting.swap(waiters_);
    }
    for (auto& [id, w] : waiting) {
      std::lock_guard lk(w->mu);
      w->gone = true;
      w->cv.notify_all();
    }
    hub_->disconnect(deviceId_, this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  bhttp::request<bhttp::string_body> handshake_;
  CancelToken serverCancel_;
  CancelRegistration stopReg_;
  std::shared_ptr<detail::RelayState> hub_;
  const std::string deviceId_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<std::string>> outbox_;  // strand only; one write in flight
  bool accepted_ = false;                            // strand only
  bool helloSeen_ = false;                           // strand only
  bool closing_ = false;                             // strand only
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  bool ended_ = false;                                             // guarded by mu_
};

// Holds the stream while a refusal is written.
struct Refusal {
  beast::tcp_stream stream;
  bhttp::response<bhttp::string_body> res;
};

}  // namespace

namespace detail {

void RelayState::connect(const std::string& deviceId, const std::shared_ptr<Session>& s,
                         const std::string& version) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu);
    auto& e = live[deviceId];
    old = std::move(e.session);
    e.session = s;
    e.version = version;
  }
  // One connection per computer: a reconnect after a network change must not leave the old
  // one taking requests that nobody will answer.
  if (old && old != s) old->close();
}

void RelayState::disconnect(const std::string& deviceId, const Session* s) {
  std::lock_guard lk(mu);
  auto it = live.find(deviceId);
  if (it != live.end() && it->second.session.get() == s) live.erase(it);
}

}  // namespace detail

RelayHub::RelayHub(std::chrono::milliseconds timeout)
    : state_(std::make_shared<detail::RelayState>()) {
  state_->timeout = timeout;
}

RelayHub::~RelayHub() {
  closeAll();
  // Sessions keep the state alive for as long as their sockets live; the state lets go of
  // them here so that neither keeps the other past the end.
  std::lock_guard lk(state_->mu);
  state_->live.clear();
}

void RelayHub::attach(std::unique_ptr<HttpUpgrade> up, const std::string& deviceId) {
  std::make_shared<Session>(std::move(up), state_, deviceId)->start();
}

void RelayHub::refuse(std::unique_ptr<HttpUpgrade> up, int status, const std::string& message) {
  auto r = std::make_shared<Refusal>(Refusal{std::move(up->stream), {}});
  r->res.version(11);
  r->res.result(static_cast<unsigned>(status));
  r->res.set(bhttp::field::content_type, "application/json");
  r->res.set(bhttp::field::connection, "close");
  r->res.body() = "{\"error\":\"" + message + "\"}\n";
  r->res.prepare_payload();
  r->stream.expires_after(std::chrono::seconds(10));
  asio::post(r->stream.get_executor(), [r] {
    bhttp::async_write(r->stream, r->res, [r](beast::error_code, std::size_t) {
      beast::error_code ignored;
      r->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      r->stream.close();
    });
  });
}

bool RelayHub::connected(const std::string& deviceId) const {
  std::lock_guard lk(state_->mu);
  return state_->live.count(deviceId) > 0;
}

std::string RelayHub::version(const std::string& deviceId) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->live.find(deviceId);
  return it == state_->live.end() ? std::string() : it->second.version;
}

Result<RelayReply> RelayHub::forward(const std::string& deviceId, const std::string& method,
                                     const std::string& target,
                                     const std::map<std::string, std::string>& headers,
                                     const std::string& body, const CancelToken& cancel) {
  std::shared_ptr<Session> s;
  uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->live.find(deviceId);
    if (it != state_->live.end()) s = it->second.session;
    id = ++state_->nextId;
  }
  if (!s) return relayError(503, "computer offline");
  proto::Header h;
  h.Type = "req";
  h.ID = id;
  h.Method = method;
  h.Path = target;
  h.Headers = headers;
  auto frame = proto::Encode(body, h);
  if (!frame) return relayError(500, frame.error().message);
  auto w = s->expect(id);
  if (!w) return relayError(503, "computer offline");
  s->send(std::move(*frame));

  auto reg = cancel.onCancel([w] {
    std::lock_guard lk(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait_for(lk, state_->timeout, [&] { return w->answered || w->gone || w->cancelled; });
  if (w->answered) return std::move(w->reply);
  bool gone = w->gone;
  lk.unlock();
  s->forget(id);
  if (gone) return relayError(503, "computer offline");
  return relayError(504, "the computer did not answer in time");
}

void RelayHub::drop(const std::string& deviceId) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->live.find(deviceId);
    if (it == state_->live.end()) return;
    s = it->second.session;
  }
  s->close();
}

void RelayHub::closeAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, e] : state_->live) all.push_back(e.session);
  }
  for (auto& s : all) s->close();
}

}  // namespace quillmoss::cloud

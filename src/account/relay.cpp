/*
 * Keeps a WebSocket tunnel open to the cloud service and answers the requests that arrive through
 * it with the local HTTP handler. Relay::Run waits for a link, dials through connectOnce and backs
 * off after a failure. A Session does the I/O of one connection on the thread of Run, while each
 * request runs in a task of its own and posts its answer back through Tunnel::send. Two tokens are
 * at work: the connection's ends a Session, and the relay's life also ends the waits of the
 * requests, which Run joins before it returns.
 */
#include "account/relay.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "proto/frame.h"
#include "util/encoding.h"
#include "http/message.h"
#include "util/log.h"
#include "util/text.h"

namespace quillmoss {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Duration = RelayOptions::Duration;

namespace {

constexpr std::string_view kRelayPath = "/api/v1/relay";

// "[::1]" becomes "::1". Name look-up, address parsing and the certificate check want the bare
// form, while the Host header and the proxy request keep the brackets.
std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Owns a libcurl URL handle. The handle may be null when memory is short, which set() reports, so
// get() is for use after a set() that succeeded.
struct CurlUrl {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u{curl_url(), curl_url_cleanup};

  CURLUcode set(const std::string& text) {
    if (!u) return CURLUE_OUT_OF_MEMORY;
    // The flag lets through schemes that the installed libcurl has no support for, such as ws in
    // some builds.
    return curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // "" when the part is absent.
  std::string get(CURLUPart what, unsigned flags = 0) const {
    char* v = nullptr;
    std::string out;
    // libcurl allocates the text, so it is copied and then given back with curl_free.
    if (curl_url_get(u.get(), what, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  }
};

bool isLoopback(const std::string& host) {
  std::string h = lowerAscii(unbracket(host));
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  beast::error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  return !ec && ip.is_loopback();
}

// One no_proxy entry against the host: "*", a domain that also covers its subdomains, a
// ".domain" for the subdomains only, or an exact address; a ":port" narrows it.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = lowerAscii(trimSpace(entry));
  // Stray commas in the list give empty entries; they match nothing and must not reach front()
  // below.
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string entryHost = entry, entryPort;
  // Only a lone colon separates a port: "example.org:8443" is split, while a bare "::1" has
  // several and stays whole. "[::1]:8443" goes to the branch below.
  if (size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                       entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  } else if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string::npos) {
      entryHost = entry.substr(0, close + 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    }
  }
  // Compared as text, so the caller passes the scheme's default port when the address names none.
  if (!entryPort.empty() && entryPort != port) return false;
  entryHost = unbracket(entryHost);
  std::string h = lowerAscii(unbracket(host));
  // "*.example.org" turns into ".example.org", which covers the subdomains but not the domain
  // itself.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.starts_with(".")) return h.ends_with(entryHost);
  // The added dot keeps "example.org" from matching "myexample.org".
  return h == entryHost || h.ends_with("." + entryHost);
}

// Evenly spread from zero to `max`, both included. The generator belongs to the thread, so no lock
// is needed.
Duration randomJitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> d(0, max.count());
  return Duration(d(rng));
}

// What a request task needs of its connection.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  virtual ~Tunnel() = default;
  // Queues one binary message; a connection that has ended drops it.
  virtual void send(std::string frame) = 0;
};

// Serves one "req" frame with `handler` and gives back the "res" frame to send; `cancel`
// ends the request's own waits (the relay's life, not its connection's).
std::string serveFrame(const http::Handler& handler, const proto::Frame& f,
                       const CancelToken& cancel) {
  const proto::Header& h = f.header;
  http::Response res;
  try {
    // Only GET and POST below "/api/" get as far as the handler; the rest is answered with 404.
    const bool accepted = h.Path.size() >= 5 && h.Path.starts_with("/api/") &&
                          (h.Method == "GET" || h.Method == "POST");
    if (!accepted) {
      res.status = 404;
    } else {
      http::Request req;
      req.method = h.Method;
      // The phone must not be able to steer a request elsewhere, nor hand the routers a
      // target that the socket server itself would have refused.
      CurlUrl u;
      // The path is parsed as part of a whole address whose host must still come out as "relay",
      // and setTarget must accept it too. If either fails the answer is 400 and the handler does
      // not run.
      const bool built = u.set("http://relay" + h.Path) == CURLUE_OK &&
                         u.get(CURLUPART_HOST) == "relay" && req.setTarget(h.Path);
      if (!built) {
        res.status = 400;
      } else {
        for (const auto& [name, value] : h.Headers)
          req.headers.set(canonicalHeaderName(name), value);
        req.body = f.body;
        req.remoteAddr = "relay:0";
        // A relayed request runs to its end even when its connection has gone, but not past
        // the shutdown, which waits for it.
        req.cancel = cancel;
        handler(req, res);
      }
    }
  } catch (const std::exception& e) {
    logf("relay: request {} {} panicked: {}", h.Method, quoteText(h.Path), e.what());
    // Starts afresh, so that nothing the handler wrote before it threw goes out with the 500.
    res = http::Response{};
    res.status = 500;
  } catch (...) {
    logf("relay: request {} {} panicked: {}", h.Method, quoteText(h.Path), "unknown fault");
    res = http::Response{};
    res.status = 500;
  }

  proto::Header out;
  out.Type = "res";
  // The request's ID goes back unchanged; answers may leave in another order than the requests
  // came, as each runs in its own task.
  out.ID = h.ID;
  out.Status = res.status;
  // No other response header crosses the tunnel; one that the phone comes to need has to be added
  // here.
  for (const char* name : {"Content-Type", "Cache-Control", "Content-Disposition"}) {
    std::string v = res.header(name);
    if (!v.empty()) out.Headers[name] = std::move(v);
  }
  auto frame = proto::Encode(res.body, out);
  if (!frame) {
    logf("relay: request {} {}: {}", h.Method, quoteText(h.Path), frame.error().message);
    // An empty string tells connectOnce to send nothing.
    return {};
  }
  return std::move(*frame);
}

// All that one connection attempt needs, settled before the Session starts, so a change of
// configuration takes effect with the next attempt only.
struct Dial {
  RelayURL url;
  std::optional<ProxyTarget> proxy;
  std::string authorization, userAgent, version;
};

template <class Next>
constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

// One WebSocket connection. Its I/O runs on the relay's thread alone, inside `run`; other
// threads reach it only by posting, and posts stop once it has ended, so that no handler is
// left behind in its queue.
template <class Next>
class Session final : public Tunnel {
 public:
  using Hooks = std::function<void(proto::Frame, std::shared_ptr<Tunnel>)>;

  Session(const RelayOptions& o, Dial d, std::function<void()> onConnected, Hooks onRequest)
      : opt_(o),
        dial_(std::move(d)),
        onConnected_(std::move(onConnected)),
        onRequest_(std::move(onRequest)) {
    // The TLS context has to exist before the stream that is built on it. A plain connection
    // leaves tls_ empty.
    if constexpr (kSecure<Next>) {
      tls_.emplace(ssl::context::tls_client);
      // Trusts the roots that OpenSSL finds in its default places; verify_peer makes the handshake
      // fail on a chain that does not lead to one of them.
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
  }

  // May be called from any thread. The posted function holds the session, so it cannot be
  // destroyed before the frame is queued.
  void send(std::string frame) override {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    post([self, f = std::move(frame)]() mutable { self->enqueue(Out{Out::data, std::move(f)}); });
  }

  Error run(const CancelToken& ctx) {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    // The cancel may come from another thread, so it is only posted. If the token is cancelled
    // already, the post waits in io_ and runs once session() starts to drive it.
    auto reg = ctx.onCancel([self] { self->post([self] { self->onCancelled(); }); });
    Error e = session();
    end();
    return e;
  }

 private:
  // One queued message. `after`, if set, hears the outcome of the write, or operation_aborted when
  // the connection ends first.
  struct Out {
    enum Kind { data, ping, close };
    Out(Kind k, std::string b = {}, std::function<void(beast::error_code)> a = {})
        : kind(k), bytes(std::move(b)), after(std::move(a)) {}
    Kind kind;
    std::string bytes;
    std::function<void(beast::error_code)> after;
  };

  void post(std::function<void()> fn) {
    // The lock makes the test and the post one step against end(): a function is either in io_
    // before the final drain or is dropped.
    std::lock_guard lk(postMu_);
    if (!ended_) asio::post(io_, std::move(fn));
  }

  // Waits by running whatever is due, so timers, writes and posts go on meanwhile. It also returns
  // when io_ has no work left, so callers must look at `done` afterwards.
  void runUntil(const bool& done) {
    while (!done && io_.run_one() > 0) {
    }
  }

  auto& lowest() { return beast::get_lowest_layer(*ws_); }

  // Ends every operation in flight; the reason, if it is the first, becomes the error.
  void abort(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    beast::error_code ec;
    resolver_.cancel();
    // Closing the socket makes the pending read or write complete with an error; that is how
    // session() learns of the end and gets to return.
    lowest().socket().cancel(ec);
    lowest().socket().close(ec);
  }

  // A cancel comes first, then the reason given to abort(), then the bare error. After a read
  // time-out the socket only reports an aborted operation, and why_ holds the useful text.
  Error fail(std::string_view what, const beast::error_code& ec) {
    if (cancelled_) return Error(Errc::cancelled, "cancelled");
    if (!why_.empty()) return Error(why_);
    return Error(fmt::format("{}: {}", what, ec.message()));
  }

  void onCancelled() {
    cancelled_ = true;
    // Before the upgrade is complete there is no WebSocket to close politely.
    if (!open_) {
      abort("cancelled");
      return;
    }
    // A goodbye the service can tell from a dropped line; a slow line gets a moment only.
    enqueue(Out{Out::close, {}}, true);
    // Counts from the cancel, so it also covers the time that a message already being written
    // holds up the goodbye.
    closeTimer_.expires_after(opt_.closeTimeout);
    closeTimer_.async_wait([this](beast::error_code ec) {
      if (!ec) abort("closed");
    });
  }

  Error session() {
    // One deadline for the whole opening: name look-up, proxy, TLS and upgrade together.
    handshakeTimer_.expires_after(opt_.handshakeTimeout);
    handshakeTimer_.async_wait([this](beast::error_code ec) {
      // Testing open_ covers a timer that expired just as the opening finished.
      if (!ec && !open_) abort("handshake timed out");
    });
    if (auto r = open(); !r) return r.error();
    handshakeTimer_.cancel();
    open_ = true;

    bool helloDone = false;
    beast::error_code helloEc;
    proto::Header hello;
    hello.Type = "hello";
    hello.Version = dial_.version;
    auto helloFrame = proto::Encode("", hello);
    if (!helloFrame) return helloFrame.error();
    // The hello is the first message on the connection, and only when it is written do
    // onConnected_ and the reading follow.
    enqueue(Out{Out::data, std::move(*helloFrame), [&](beast::error_code ec) {
                  helloEc = ec;
                  helloDone = true;
                }});
    runUntil(helloDone);
    if (!helloDone || helloEc) return fail("hello", helloEc);
    onConnected_();

    armRead();
    // armPing adds one period before it sets the timer, so the first ping goes out pingEvery from
    // now.
    nextPing_ = std::chrono::steady_clock::now();
    armPing();

    for (;;) {
      beast::flat_buffer buf;
      bool done = false;
      beast::error_code ec;
      ws_->async_read(buf, [&](beast::error_code e, size_t) {
        ec = e;
        done = true;
      });
      runUntil(done);
      if (!done) return Error("read: connection ended");
      if (ec) return fail("read", ec);
      // Any message is a sign of life, including the ones skipped below.
      armRead();
      if (ws_->got_text()) continue;
      auto f = proto::Decode(beast::buffers_to_string(buf.data()));
      // A frame that cannot be decoded or is no request is passed over; the connection stays up.
      if (!f || f->header.Type != "req") continue;
      // The hook starts a task and returns, so a slow request does not hold up reading. The
      // pointer keeps this object alive for a late answer.
      onRequest_(std::move(*f), shared_from_this());
    }
  }

  template <class Start>
  beast::error_code await(Start start) {
    bool done = false;
    // Stands if io_ runs out of work before the operation reports, so that an unfinished step
    // never passes for a success.
    beast::error_code out = asio::error::operation_aborted;
    start([&](beast::error_code ec, auto&&...) {
      out = ec;
      done = true;
    });
    runUntil(done);
    return out;
  }

  Result<> open() {
    const RelayURL& u = dial_.url;
    const bool secure = kSecure<Next>;
    const std::string port = u.port.empty() ? (secure ? "443" : "80") : u.port;
    const std::string host = unbracket(u.host);
    // With a proxy only the proxy's name is looked up here; the service's name is left for the
    // proxy to resolve.
    const std::string connectHost = dial_.proxy ? unbracket(dial_.proxy->host) : host;
    const std::string connectPort = dial_.proxy ? dial_.proxy->port : port;

    tcp::resolver::results_type addrs;
    auto ec = await([&](auto h) {
      resolver_.async_resolve(connectHost, connectPort,
                              [&, h](beast::error_code e, tcp::resolver::results_type r) {
                                addrs = std::move(r);
                                h(e);
                              });
    });
    if (ec) return fail(fmt::format("resolve {}", connectHost), ec);
    // A look-up without an error gives at least one address, so begin() may be read.
    ec = await([&](auto h) { lowest().socket().async_connect(*addrs.begin(), h); });
    if (ec) {
      // Every address in turn, as a dialler would; the first one's failure is the one kept.
      beast::error_code first = ec;
      // A cancel or the opening deadline must stop the loop: async_connect opens a closed socket
      // again and would undo the abort.
      for (auto it = std::next(addrs.begin());
           ec && it != addrs.end() && !cancelled_ && why_.empty(); ++it) {
        beast::error_code ignored;
        lowest().socket().close(ignored);
        ec = await([&](auto h) { lowest().socket().async_connect(*it, h); });
      }
      if (ec) return fail(fmt::format("connect {}:{}", connectHost, connectPort), first);
    }

    if (dial_.proxy) {
      // A tunnel through the proxy; everything after it is end to end with the service.
      const std::string authority = u.host + ":" + port;
      bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
      req.set(bhttp::field::host, authority);
      if (!dial_.proxy->authorization.empty())
        req.set(bhttp::field::proxy_authorization, dial_.proxy->authorization);
      ec = await([&](auto h) { bhttp::async_write(lowest(), req, h); });
      if (ec) return fail("proxy", ec);
      beast::flat_buffer buf;
      bhttp::response_parser<bhttp::empty_body> p;
      p.skip(true);  // a tunnel's answer has no body, whatever its fields say
      ec = await([&](auto h) { bhttp::async_read_header(lowest(), buf, p, h); });
      if (ec) return fail("proxy", ec);
      if (p.get().result_int() != 200)
        return Error(fmt::format("proxy refused the tunnel: {} {}", p.get().result_int(),
                                 std::string(p.get().reason())));
    }

    // Through a proxy the handshake runs inside the tunnel, and the certificate is checked against
    // the service's host, not the proxy's.
    if constexpr (kSecure<Next>) {
      auto& stream = ws_->next_layer();
      beast::error_code ipEc;
      asio::ip::make_address(host, ipEc);
      // SNI for name-based hosting at the service; an address literal is not a name.
      if (ipEc && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        return Error("tls: cannot set the server name");
      // Without this a valid certificate for some other host would be accepted.
      stream.set_verify_callback(ssl::host_name_verification(host));
      ec = await([&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
      if (ec) return fail("tls", ec);
    }

    // Beast's own time-outs are off because the timers of this class cover the opening, the reads,
    // the writes and the pings.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      // The device token goes out with the upgrade request, after any CONNECT and TLS handshake,
      // so a proxy in front of a wss address does not see it.
      req.set(bhttp::field::authorization, dial_.authorization);
      req.set(bhttp::field::user_agent, dial_.userAgent);
    }));
    websocket::response_type res;
    const std::string hostHeader = u.port.empty() ? u.host : u.host + ":" + u.port;
    ec = await([&](auto h) { ws_->async_handshake(res, hostHeader, u.target, h); });
    if (ec) {
      // Asked first, because after an abort `res` may not hold an answer. The 401 then gets the
      // code that makes Run report the device as revoked.
      if (cancelled_ || !why_.empty()) return fail("handshake", ec);
      if (res.result_int() == 401)
        return Error(Errc::device_not_authorised, "device not authorised");
      if (ec == websocket::error::upgrade_declined)
        return Error(fmt::format("handshake: refused with status {}", res.result_int()));
      return fail("handshake", ec);
    }

    // A longer message fails the read and so ends the connection.
    ws_->read_message_max(opt_.readLimit);
    ws_->binary(true);
    // Pongs arrive while a read is pending and push back its deadline. A quiet connection lives on
    // them, so readTimeout has to be longer than pingEvery plus the time an answer takes.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armRead();
    });
    return {};
  }

  void armRead() {
    // A timer that fired just before it was pushed back must not count: each arming has
    // its own number.
    readTimer_.expires_after(opt_.readTimeout);
    readTimer_.async_wait([this, gen = ++readGen_](beast::error_code ec) {
      if (!ec && gen == readGen_) abort("read: no message from the service in time");
    });
  }

  void armPing() {
    // Counted from the last due time, not from now, so delays do not add up: with a period of 20 s
    // the pings fall due at 20, 40 and 60 s.
    nextPing_ += opt_.pingEvery;
    pingTimer_.expires_at(nextPing_);
    pingTimer_.async_wait([this](beast::error_code ec) {
      if (ec || ended_) return;
      enqueue(Out{Out::ping, {}});
      armPing();
    });
  }

  void enqueue(Out o, bool front = false) {
    // The connection is over, but whoever waits for the outcome is still told.
    if (ended_) {
      if (o.after) o.after(asio::error::operation_aborted);
      return;
    }
    if (front)
      queue_.push_front(std::move(o));
    else
      queue_.push_back(std::move(o));
    pump();
  }

  // The one writer: a single message in flight, each with its own deadline.
  void pump() {
    // Nothing may follow the close message, so what is queued behind it stays there until end()
    // clears it.
    if (writing_ || queue_.empty() || closeSent_) return;
    writing_ = true;
    // The write uses these bytes until it completes; the completion handler shares ownership and
    // keeps them in place.
    auto o = std::make_shared<Out>(std::move(queue_.front()));
    queue_.pop_front();
    Duration limit = o->kind == Out::data   ? opt_.writeTimeout
                     : o->kind == Out::ping ? opt_.pingTimeout
                                            : opt_.closeTimeout;
    if (o->kind == Out::close) closeSent_ = true;
    writeTimer_.expires_after(limit);
    // The completion raises writeGen_, so a timer handler already waiting to run no longer
    // matches: armed as 7, it finds 8 and does nothing.
    writeTimer_.async_wait([this, gen = ++writeGen_](beast::error_code ec) {
      if (!ec && gen == writeGen_ && writing_) abort("write: timed out");
    });
    auto done = [this, o](beast::error_code ec, auto&&...) {
      writing_ = false;
      ++writeGen_;
      writeTimer_.cancel();
      if (o->after) o->after(ec);
      // During the drain in end() completions still arrive, and they must not start another write.
      if (ended_) return;
      if (ec) {
        abort(fmt::format("{}: {}", o->kind == Out::ping ? "ping" : "write", ec.message()));
        return;
      }
      if (o->kind == Out::close) {
        // The goodbye is done; closing the socket ends the pending read and with it session().
        abort("closed");
        return;
      }
      pump();
    };
    switch (o->kind) {
      case Out::data:
        ws_->async_write(asio::buffer(o->bytes), std::move(done));
        break;
      case Out::ping:
        ws_->async_ping({}, std::move(done));
        break;
      case Out::close:
        ws_->async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                         std::move(done));
        break;
    }
  }

  void end() {
    {
      std::lock_guard lk(postMu_);
      // From here on post() takes nothing more, so the last run of io_ has a finite amount to do.
      ended_ = true;
    }
    abort("closed");
    for (auto* t : {&handshakeTimer_, &readTimer_, &writeTimer_, &pingTimer_, &closeTimer_})
      t->cancel();
    // What is still queued or in flight fails on the closed socket; nothing may be left
    // holding this connection once the loop has moved on.
    for (auto& o : queue_)
      if (o.after) o.after(asio::error::operation_aborted);
    queue_.clear();
    // Running out of work leaves an io_context stopped, and run() would then return at once. After
    // the restart it carries out the remaining handlers, which still refer to this object.
    io_.restart();
    io_.run();
  }

  const RelayOptions& opt_;
  Dial dial_;
  std::function<void()> onConnected_;
  Hooks onRequest_;

  // Declared ahead of the stream, the resolver and the timers, which are built on it and must be
  // destroyed before it.
  asio::io_context io_;
  std::optional<ssl::context> tls_;
  std::optional<websocket::stream<Next>> ws_;
  tcp::resolver resolver_{io_};
  asio::steady_timer handshakeTimer_{io_}, readTimer_{io_}, writeTimer_{io_}, pingTimer_{io_},
      closeTimer_{io_};
  std::chrono::steady_clock::time_point nextPing_;

  std::mutex postMu_;
  bool ended_ = false;  // written under postMu_, read on the I/O thread
  bool open_ = false, cancelled_ = false, writing_ = false, closeSent_ = false;
  uint64_t readGen_ = 0, writeGen_ = 0;
  std::string why_;
  std::deque<Out> queue_;
};

}  // namespace

// Doubles the wait up to maxBackoff. With a first wait of 1 s and a limit of 60 s, a backoff of 40
// s gives 40 s now and 60 s next; after an attempt that lasted longer than healthyAfter it is 1 s
// now and 2 s next.
RetryStep retryStep(Duration backoff, Duration lasted, const RelayOptions& o) {
  Duration delay = lasted > o.healthyAfter ? o.firstBackoff : backoff;
  return {delay, std::min(2 * delay, o.maxBackoff)};
}

std::string RelayURL::str() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + target;
}

Result<RelayURL> relayURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string text = base + std::string(kRelayPath);
  CurlUrl u;
  if (auto rc = u.set(text); rc != CURLUE_OK)
    return Error(fmt::format("relay address {}: {}", quoteText(text), curl_url_strerror(rc)));
  RelayURL out;
  out.scheme = u.get(CURLUPART_SCHEME);
  // The cloud address is an ordinary web address and only the scheme changes for the tunnel.
  // Schemes not named here are kept, and connectOnce refuses them unless they are ws or wss.
  if (out.scheme == "http") out.scheme = "ws";
  if (out.scheme == "https") out.scheme = "wss";
  out.host = u.get(CURLUPART_HOST);
  // Stays empty when the address names no port. Session::open relies on that to leave the port out
  // of the Host header.
  out.port = u.get(CURLUPART_PORT);
  out.target = u.get(CURLUPART_PATH);
  if (std::string q = u.get(CURLUPART_QUERY); !q.empty()) out.target += "?" + q;
  if (out.target.empty()) out.target = "/";
  return out;
}

Result<std::optional<ProxyTarget>> proxyFor(const RelayURL& u,
                                            const std::function<const char*(const char*)>& getenv) {
  auto env = [&](std::initializer_list<const char*> names) -> std::string {
    // The first name with a value wins; a variable set to an empty string counts as unset.
    for (const char* n : names)
      if (const char* v = getenv(n); v && *v) return v;
    return {};
  };
  // The proxy must never see loopback traffic, which is meant to stay on this computer.
  if (isLoopback(u.host)) return std::optional<ProxyTarget>();
  const std::string port = u.port.empty() ? (u.scheme == "wss" ? "443" : "80") : u.port;
  std::string noProxy = env({"no_proxy", "NO_PROXY"});
  // "a,b" is cut into "a" and "b"; after the last entry `start` lies one past the end and the loop
  // stops. An empty list is a single empty entry, which matches nothing.
  for (size_t start = 0; start <= noProxy.size();) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    if (noProxyMatches(noProxy.substr(start, comma - start), u.host, port))
      return std::optional<ProxyTarget>();
    start = comma + 1;
  }
  // A ws address follows the variables for http and a wss address those for https; all_proxy is
  // the fallback for both.
  std::string proxy = u.scheme == "wss"
                          ? env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                          : env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return std::optional<ProxyTarget>();
  // "proxy:3128" is a common way to write it, and libcurl needs a scheme to parse it as intended.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  CurlUrl p;
  // The message leaves out the address, which can contain a password.
  if (auto rc = p.set(proxy); rc != CURLUE_OK)
    return Error(fmt::format("proxy address: {}", curl_url_strerror(rc)));
  std::string scheme = lowerAscii(p.get(CURLUPART_SCHEME));
  // Session::open sends its CONNECT in the clear, so only a plain HTTP proxy will do.
  if (scheme != "http")
    return Error(fmt::format("proxy scheme {} is not supported; use an http:// proxy", scheme));
  ProxyTarget t;
  t.host = p.get(CURLUPART_HOST);
  // Gives "80" when the proxy's address names no port.
  t.port = p.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Decoded before the Basic credentials are made: "p%40ss" counts as "p@ss".
  std::string user = p.get(CURLUPART_USER, CURLU_URLDECODE);
  std::string pass = p.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!user.empty() || !pass.empty()) t.authorization = "Basic " + base64Std(user + ":" + pass);
  return std::optional<ProxyTarget>(std::move(t));
}

// A letter at the start or after a hyphen becomes a capital and the others small: "content-TYPE"
// gives "Content-Type". Only ASCII letters change.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// A session that the shutdown ended has not failed; a refused device is still news.
Result<> endedBy(Error e, const CancelToken& ctx) {
  // `ctx` is the connection's token, so a Restart counts as a wanted end as well. An empty result
  // makes Run go round again without waiting.
  if (ctx.cancelled() && !e.is(Errc::device_not_authorised)) return {};
  return e;
}

}  // namespace

Relay::Relay(RelayHost host, RelayOptions o) : host_(std::move(host)), opt_(std::move(o)) {}

Relay::~Relay() {
  requests_.joinAll();
}

// The flag stays set until the next wait() takes it, so a kick that comes while Run is busy is not
// lost.
void Relay::Kick() {
  {
    std::lock_guard lk(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_all();
}

void Relay::Restart() {
  {
    std::lock_guard lk(connMu_);
    // conn_ is set only while an attempt is under way; at other times Run is waiting or about to
    // look again, and the kick is enough.
    if (conn_) conn_->cancel();
  }
  Kick();
}

bool Relay::wait(const CancelToken& ctx, Duration d) {
  // Registered before the lock is taken: on a cancelled token the callback runs at once.
  auto reg = ctx.onCancel([this] {
    { std::lock_guard lk(kickMu_); }
    // Taking and releasing kickMu_ first means that the waiter has either not tested its condition
    // yet or is already asleep. Without that the wake-up could fall between the two and be missed.
    kickCv_.notify_all();
  });
  std::unique_lock lk(kickMu_);
  kickCv_.wait_for(lk, d, [&] { return kicked_ || ctx.cancelled(); });
  // Several kicks before this point shorten just one wait. The result speaks of the cancel alone;
  // a kick and a time-out look the same to the caller.
  kicked_ = false;
  return ctx.cancelled();
}

// Run reports false after every attempt, so the callback can hear false for a connection that
// never came up.
void Relay::setConnected(bool v) {
  connected_.store(v);
  if (host_.connectedChanged) host_.connectedChanged(v);
}

Duration Relay::jitter(Duration max) {
  return opt_.jitter ? opt_.jitter(max) : randomJitter(max);
}

void Relay::Run(const CancelToken& ctx) {
  Duration backoff = opt_.firstBackoff;
  while (!ctx.cancelled()) {
    if (!host_.cfg.Snapshot().Linked()) {
      if (wait(ctx, opt_.notLinkedWait)) break;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // A source for each attempt lets Restart end this connection without touching the relay's own
    // token.
    auto conn = std::make_shared<CancelSource>(ctx);
    {
      std::lock_guard lk(connMu_);
      conn_ = conn;
    }
    Result<> ended = connectOnce(conn->token(), ctx);
    {
      std::lock_guard lk(connMu_);
      conn_.reset();
    }
    setConnected(false);
    // Ended on purpose: by the shutdown, or by Restart for a changed link.
    if (ended) {
      // No wait here: the loop looks at the link again at once, or stops if the shutdown was the
      // cause.
      backoff = opt_.firstBackoff;
      continue;
    }
    const Error& e = ended.error();
    if (e.is(Errc::device_not_authorised)) {
      logf("relay: device no longer authorised; unlinking");
      if (host_.deviceRevoked) host_.deviceRevoked();
      continue;
    }
    if (ctx.cancelled()) break;
    logf("relay: {}", e.message);
    // The time is taken from before the dialling, so a slow opening counts towards healthyAfter.
    RetryStep step = retryStep(backoff, std::chrono::steady_clock::now() - started, opt_);
    // With the built-in jitter a delay of 8 s becomes 8 to 12 s, which keeps many computers from
    // coming back at the same moment.
    if (wait(ctx, step.delay + jitter(step.delay / 2))) break;
    backoff = step.next;
  }
  // The tasks use host_ and this object, so they must be over before Run returns.
  requests_.joinAll();
}

Result<> Relay::connectOnce(const CancelToken& ctx, const CancelToken& life) {
  // Read anew for each attempt, so a new link or a changed address is picked up on reconnecting.
  const Config snap = host_.cfg.Snapshot();
  auto url = relayURL(snap.Cloud);
  if (!url) return url.error();
  Dial d;
  d.url = std::move(*url);
  auto proxy = proxyFor(d.url, [](const char* n) { return std::getenv(n); });
  if (!proxy) return proxy.error();
  d.proxy = std::move(*proxy);
  d.authorization = "Bearer " + snap.DeviceToken;
  d.userAgent = "Quillmoss/" + host_.version + " (" + host_.osName + ")";
  d.version = host_.version;

  auto connected = [this] {
    setConnected(true);
    logf("relay: connected");
  };
  auto onRequest = [this, life](proto::Frame f, std::shared_ptr<Tunnel> t) {
    // The task takes `life`, not the connection's token, and holds the tunnel so that send() is
    // still valid if the connection ends first; the answer is then dropped.
    requests_.spawn([this, life, f = std::move(f), t = std::move(t)] {
      std::string res = serveFrame(host_.serve, f, life);
      if (!res.empty()) t->send(std::move(res));
    });
  };
  if (d.url.scheme == "wss") {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(opt_, std::move(d),
                                                                             connected, onRequest);
    return endedBy(s->run(ctx), ctx);
  }
  if (d.url.scheme == "ws") {
    auto s = std::make_shared<Session<beast::tcp_stream>>(opt_, std::move(d), connected, onRequest);
    return endedBy(s->run(ctx), ctx);
  }
  // Handled by Run like any other failure, so it is tried again after the backoff with the
  // configuration of that moment.
  return Error(fmt::format("relay address {}: the scheme is not ws or wss", d.url.str()));
}

}  // namespace quillmoss

#pragma once
// The HTTP/1.1 socket server: accepts TCP connections on all IPv4 interfaces, reads requests
// with Beast and hands each one to a Handler on a worker pool, so that neither a slow handler
// nor a slow or silent client can stall the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/message.h"
#include "util/result.h"

namespace quillmoss {

namespace detail {
struct HttpServerState;
}

// The socket and the request of a WebSocket upgrade (http/upgrade.h).
struct HttpUpgrade;

// How a WebSocket upgrade leaves the HTTP server: `wants` sees each upgrade request first, on
// the connection's I/O thread, so it must be quick and must not block; when it says yes,
// `take` runs on a worker and owns the connection from then on. Without a hook, or when
// `wants` says no, an upgrade request is an ordinary request for the handler.
struct UpgradeHook {
  std::function<bool(const http::Request&)> wants;
  std::function<void(std::unique_ptr<HttpUpgrade>)> take;
};

// Judges a request from its header alone, before any of its body is read, on the
// connection's I/O thread (so it must be quick and must not block): when it fills in an
// answer and returns true, that answer is sent at once, the body is never read and the
// connection ends. A peer that may not use a route then cannot make the server hold its
// bytes or wait for them.
using Screen = std::function<bool(const http::Request& head, http::Response& answer)>;

struct HttpServerOptions {
  // Threads that run socket I/O; they never run a handler.
  int ioThreads = 2;
  // Threads that run handlers; 0 picks max(8, 4 × hardware threads).
  int workerThreads = 0;
  // How long a connection may take to send a request header, the first or the next one on a
  // kept-alive connection; a silent client is dropped after it.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // How long a request's body may take to arrive once its header is in.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  std::size_t maxHeaderBytes = 1024 * 1024;
  // The header size taken from a peer that is not this computer: ample for any browser,
  // and little held by a crowd of connections that never finish theirs.
  std::size_t maxRemoteHeaderBytes = 64 * 1024;
  // Connections that one address other than this computer's may hold open at once; more
  // are closed as they arrive, so that one peer cannot use up the server's descriptors.
  int maxConnectionsPerPeer = 32;
  // Connections from all such addresses together: many addresses at once must not use up
  // the descriptors that this computer's own requests need.
  int maxRemoteConnections = 1024;
};

// Thread-safe: every member may be called from any thread.
class HttpServer {
 public:
  // Without a handler every request gets 404 until setHandler().
  explicit HttpServer(HttpServerOptions options = {});
  explicit HttpServer(http::Handler handler, HttpServerOptions options = {});
  // Shuts down with no grace when shutdown() was not called.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds address:port (0 picks a free port; the address is an IPv4 or IPv6 literal, every
  // IPv4 interface by default). Fails with "listen tcp ADDRESS:PORT: REASON" when the port is
  // taken or the address is not one of this computer's; SO_REUSEADDR still refuses a second
  // listener on Linux.
  Result<> listen(uint16_t port, std::string_view address = "0.0.0.0");
  // The bound port, 0 before a successful listen().
  uint16_t port() const;

  // Replaces the handler for requests that start after the call; lets the port be bound
  // before whatever answers on it (and needs to know the port) exists.
  void setHandler(http::Handler handler);
  // Replaces the upgrade hook for requests read after the call.
  void setUpgradeHook(UpgradeHook hook);
  // Replaces the screen for requests whose header is read after the call.
  void setScreen(Screen screen);

  // Serves on background threads until shutdown(); does nothing before listen() or twice.
  void start();
  // True between start() and shutdown().
  bool serving() const;

  // Stops accepting and drops idle connections at once, cancels every request's token,
  // lets requests in progress finish and their responses be written for at most `grace`,
  // then closes everything and joins the threads. Blocks until done; later calls do nothing.
  // A handler that ignores its cancel token can hold this past `grace`: a thread cannot be
  // stopped from outside.
  void shutdown(std::chrono::milliseconds grace);

 private:
  // Keeps Asio and Beast out of the includers' build.
  std::unique_ptr<detail::HttpServerState> state_;
};

}  // namespace quillmoss

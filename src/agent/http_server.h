#pragma once
// The HTTP/1.1 socket server: accepts TCP connections on all IPv4 interfaces, reads requests
// with Beast and hands each one to a Handler on a worker pool, so that neither a slow handler
// nor a slow or silent client can stall the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/http_message.h"
#include "util/result.h"

namespace quillmoss {

namespace detail {
struct HttpServerState;
}

// The socket and the request of a WebSocket upgrade (agent/http_upgrade.h).
struct HttpUpgrade;

// How a WebSocket upgrade leaves the HTTP server: `wants` sees each upgrade request first, on
// the connection's I/O thread, so it must be quick and must not block; when it says yes,
// `take` runs on a worker and owns the connection from then on. Without a hook, or when
// `wants` says no, an upgrade request is an ordinary request for the handler.
struct UpgradeHook {
  std::function<bool(const http::Request&)> wants;
  std::function<void(std::unique_ptr<HttpUpgrade>)> take;
};

struct HttpServerOptions {
  // Threads that run socket I/O; they never run a handler.
  int ioThreads = 2;
  // Threads that run handlers; 0 picks max(8, 4 × hardware threads).
  int workerThreads = 0;
  // How long a connection may take to send a request header, the first or the next one on a
  // kept-alive connection; a silent client is dropped after it.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  std::size_t maxHeaderBytes = 1024 * 1024;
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

  // Binds 0.0.0.0:port (0 picks a free port). Fails with "listen tcp 0.0.0.0:PORT: REASON"
  // when the port is taken; SO_REUSEADDR still refuses a second listener on Linux.
  Result<> listen(uint16_t port);
  // The bound port, 0 before a successful listen().
  uint16_t port() const;

  // Replaces the handler for requests that start after the call; lets the port be bound
  // before whatever answers on it (and needs to know the port) exists.
  void setHandler(http::Handler handler);
  // Replaces the upgrade hook for requests read after the call.
  void setUpgradeHook(UpgradeHook hook);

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

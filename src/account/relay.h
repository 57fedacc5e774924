#pragma once
// The agent's end of the relay: one WebSocket connection from this computer to the cloud
// service, over which the phone reaches the phone API from anywhere without an open port
// here. Requests arrive as frames, each served on a task of its own, and go back as frames.
// Thread-safe: Run on one thread; Kick and Connected from any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http/message.h"
#include "util/cancel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace quillmoss {

// What the relay needs of the agent: where to connect and as whom, what serves the
// requests, and whom to tell about the link.
struct RelayHost {
  // Read at every connection: the service's address and the device token.
  Config& cfg;
  std::string version;
  std::string osName;
  // The phone API; a fault in it is answered with a 500 frame.
  http::Handler serve;
  // The service no longer knows this device: the link is to be forgotten.
  std::function<void()> deviceRevoked;
  // The tunnel came up or went down.
  std::function<void(bool up)> connectedChanged;
};

// The relay's clock. The defaults are the service's contract; tests shrink them so that a
// reconnect or a read deadline takes milliseconds instead of minutes.
struct RelayOptions {
  using Duration = std::chrono::steady_clock::duration;
  Duration notLinkedWait = std::chrono::seconds(60);
  Duration firstBackoff = std::chrono::seconds(1);
  Duration maxBackoff = std::chrono::seconds(60);
  // A connection that lasted longer than this was healthy: the next retry starts over.
  Duration healthyAfter = std::chrono::seconds(60);
  Duration handshakeTimeout = std::chrono::seconds(20);
  Duration writeTimeout = std::chrono::seconds(60);
  Duration readTimeout = std::chrono::seconds(90);
  Duration pingEvery = std::chrono::seconds(25);
  Duration pingTimeout = std::chrono::seconds(10);
  Duration closeTimeout = std::chrono::seconds(1);
  size_t readLimit = 32u << 20;
  // Draws uniformly from 0 to `max` inclusive; null draws at random.
  std::function<Duration(Duration max)> jitter;
};

// One step of the reconnect back-off: how long to wait now, and the back-off after it.
struct RetryStep {
  RelayOptions::Duration delay;
  RelayOptions::Duration next;
};
RetryStep retryStep(RelayOptions::Duration backoff, RelayOptions::Duration lasted,
                    const RelayOptions& o);

// The relay's address, taken apart for the connection.
struct RelayURL {
  std::string scheme;  // "ws" or "wss" for a usable address
  std::string host;    // as in the URL; an IPv6 address keeps its brackets
  std::string port;    // explicit port, or "" for the scheme's default
  std::string target;  // path and query

  std::string str() const;
};
// The base URL with its trailing "/" removed, followed by "/api/v1/relay"; http becomes ws
// and https wss.
Result<RelayURL> relayURL(std::string base);

// An HTTP proxy to tunnel through with CONNECT.
struct ProxyTarget {
  std::string host, port;
  std::string authorization;  // "Basic …" when the proxy URL carries credentials
};
// The proxy the environment names for `u`, or none; loopback and no_proxy hosts go direct.
// `getenv` is the environment's reader, replaced by tests.
Result<std::optional<ProxyTarget>> proxyFor(const RelayURL& u,
                                            const std::function<const char*(const char*)>& getenv);

// "content-type" → "Content-Type": how the phone API expects to find header names.
std::string canonicalHeaderName(std::string_view name);
class Relay {
 public:
  explicit Relay(RelayHost host, RelayOptions o = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The connection loop; returns when `ctx` is cancelled, after the requests in flight.
  void Run(const CancelToken& ctx);
  // Wakes the loop from a wait; never blocks.
  void Kick();
  // Ends the connection in progress, if any, and wakes the loop, so that the next one reads
  // the configuration afresh: after an unlink no phone may go on reaching this computer
  // through the old device's tunnel, and after a new link the tunnel is the new device's.
  void Restart();
  bool Connected() const { return connected_.load(); }

 private:
  class Conn;

  // One connection, from the handshake until it ends: an error when it failed, ok when
  // `ctx` ended it. The requests it brings in end with `life`, the relay's own context.
  Result<> connectOnce(const CancelToken& ctx, const CancelToken& life);
  // Waits for `d`, a kick or the end of `ctx`; true when `ctx` ended.
  bool wait(const CancelToken& ctx, RelayOptions::Duration d);
  void setConnected(bool v);
  RelayOptions::Duration jitter(RelayOptions::Duration max);

  RelayHost host_;
  const RelayOptions opt_;
  std::atomic<bool> connected_{false};
  std::mutex connMu_;
  // The connection in progress; cancelled by Restart.
  std::shared_ptr<CancelSource> conn_;
  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;
  // Requests in flight; they outlive their connection, not the relay.
  TaskGroup requests_;
};

}  // namespace quillmoss

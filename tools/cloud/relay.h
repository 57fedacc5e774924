#pragma once
// The service's end of the relay: one WebSocket per linked computer, over which the phone
// app's calls travel down as "req" frames and come back as "res" frames.
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "proto/frame.h"
#include "util/cancel.h"
#include "util/result.h"

namespace quillmoss {
struct HttpUpgrade;
}

namespace quillmoss::cloud {

// A computer's answer to one relayed request.
struct RelayReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Incoming messages larger than this end the connection, as on the agent's side.
inline constexpr size_t kMaxRelayMessage = 32 * 1024 * 1024;

namespace detail {
struct RelayState;
}

class RelayHub {
 public:
  // `timeout`: how long a relayed request waits for its answer.
  explicit RelayHub(std::chrono::milliseconds timeout);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Finishes the WebSocket handshake of an authorised computer; it counts as connected once
  // its hello arrives, and then replaces any older connection of the same device.
  void attach(std::unique_ptr<HttpUpgrade> up, const std::string& deviceId);
  // Answers the handshake with a plain HTTP error and closes: the agent reads a 401 here as
  // the end of its link.
  static void refuse(std::unique_ptr<HttpUpgrade> up, int status, const std::string& message);

  bool connected(const std::string& deviceId) const;
  // The version from the hello of the device's connection; empty when not connected.
  std::string version(const std::string& deviceId) const;

  // Sends one request down to the device and waits for its answer. Fails with status 503
  // when the device is not connected or its connection ends first, 504 when the answer does
  // not come in time or `cancel` ends the wait.
  Result<RelayReply> forward(const std::string& deviceId, const std::string& method,
                             const std::string& target,
                             const std::map<std::string, std::string>& headers,
                             const std::string& body, const CancelToken& cancel);

  // Closes the device's connection (after an unlink) or all of them (before shutdown).
  void drop(const std::string& deviceId);
  void closeAll();

 private:
  std::shared_ptr<detail::RelayState> state_;
};

}  // namespace quillmoss::cloud

#pragma once
// A small stand-in for the cloud service the agent links to, so that linking, reports,
// nudges, pairing and AI advice can be developed and tested without the real one.
// Thread-safe: the handler may be called from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"
#include "http/message.h"
#include "util/result.h"

namespace quillmoss::cloud {

struct CloudOptions {
  std::string dataDir;                            // cloud.db lives here
  std::string baseUrl = "http://127.0.0.1:8787";  // what links handed to users start with
  std::string latest = "1.0.0";                   // the newest agent version on offer
  int aiDaily = 50;                               // AI answers per account and UTC day
  int64_t interval = 5;                           // seconds between a device's polls
  int64_t expiresIn = 900;                        // seconds a link request stays open
  // How long a phone's call waits for the computer's answer over the relay before 504.
  std::chrono::milliseconds relayTimeout = std::chrono::seconds(60);
  // The contact a push service sees in the VAPID token.
  std::string pushContact = "mailto:push@quillmoss.invalid";
  // Unix seconds; unset means the system clock. Tests move it instead of sleeping.
  std::function<int64_t()> clock;
};

// Request bodies larger than this are refused with 413.
inline constexpr size_t kMaxCloudBody = 1 << 20;

class CloudService {
 public:
  explicit CloudService(CloudOptions options);
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  // Creates the data folder and DIR/cloud.db with its tables when they are missing.
  Result<> open();
  // Valid while the service lives; call after a successful open().
  http::Handler handler();
  // Takes the computers' WebSocket connections to /api/v1/relay off the HTTP server.
  UpgradeHook upgradeHook();
  // Closes every relay connection; for shutdown, before the server stops.
  void closeRelays();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of `text` as lower-case hex: what the database keeps instead of a secret.
std::string sha256Hex(std::string_view text);

}  // namespace quillmoss::cloud

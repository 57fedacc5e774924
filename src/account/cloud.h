#pragma once
// The agent's one client of the cloud service: the request frame and the calls of the
// linking, report, reminder, pairing, version and advice features.
// Thread-safe: every call reads a fresh configuration snapshot and uses its own handle.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "domain/item.h"
#include "store/store.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

// Reply of POST /api/v1/device/start.
struct LinkStart {
  std::string DeviceCode;  // secret: never logged, never sent to a front end
  std::string UserCode;
  std::string VerifyURL;
  int64_t Interval = 0;
  int64_t ExpiresIn = 0;
};

// Reply of POST /api/v1/device/poll.
struct LinkResult {
  std::string Status;
  std::string DeviceID;
  std::string DeviceToken;  // secret
  std::string Email;
};

struct PairLink {
  std::string URL;
  int64_t Expires = 0;
};

// What the service is told about one item when advice is asked for.
struct AIRequest {
  std::string Name, Kind, Ext;
  int64_t Size = 0;
  std::string Modified, FirstSeen, Folder, Root;
  int64_t Dups = 0;
  std::optional<ProjectInfo> Project;
  std::string Snippet;
  std::string OS;
  std::string Rule;

  Json toJson() const;
};

// A failure reply of the service is an Error with code Errc::cloud_api, `status` the HTTP
// status and the message "cloud <status>: <text>"; this gives back the text alone.
std::string apiErrorText(const Error& e);

class CloudClient {
 public:
  // `osName` stands in the User-Agent and in the link request.
  CloudClient(Config& cfg, std::string version, std::string osName);

  // The request frame. `body` null sends no body; `reply` null leaves the reply unread.
  // `limit` shortens the time-out for this request.
  Result<> Do(const CancelToken& ctx, std::string_view method, std::string_view path,
              const Json* body, Json* reply, bool authorised,
              std::chrono::milliseconds limit = std::chrono::milliseconds::max()) const;

  Result<LinkStart> StartLink(const CancelToken& ctx, const std::string& deviceName) const;
  // Each poll is given at most 30 seconds.
  Result<LinkResult> PollLink(const CancelToken& ctx, const std::string& deviceCode) const;
  Result<> Unlink(const CancelToken& ctx) const;
  Result<std::string> LatestVersion(const CancelToken& ctx) const;
  Result<PairLink> PairCode(const CancelToken& ctx) const;
  Result<> Report(const CancelToken& ctx, const std::vector<DailyRow>& days,
                  const Totals& totals) const;
  Result<> Nudge(const CancelToken& ctx, int64_t newCount, int64_t pending) const;
  Result<Suggestion> AISuggest(const CancelToken& ctx, const AIRequest& req) const;

  const std::string& osName() const { return os_; }
  // The whole exchange of one request, connection included.
  std::chrono::milliseconds timeout{40000};

 private:
  Config& cfg_;
  std::string version_;
  std::string os_;
};

// The computer's name as a link request carries it: the host name less ".local", then
// less ".lan".
std::string linkDeviceName(std::string host);

}  // namespace quillmoss

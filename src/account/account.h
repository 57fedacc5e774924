#pragma once
// This computer's link to a cloud account, and what goes to the account while linked: the
// daily figures and the daily reminder. Thread-safe: the link state is guarded; link polls
// and reports after a link run on tasks that close() ends.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/cloud.h"
#include "config/config.h"
#include "store/store.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/result.h"
#include "util/tasks.h"

namespace quillmoss {

class Platform;

struct LinkState {
  std::string status;  // "idle", "waiting", "linked", "error"
  std::string verify_url;
  std::string user_code;
  std::string error;

  // "status" always; the other members only when they are not empty.
  Json toJson() const;
};

class CloudAccount {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Every part must outlive the account. The link starts as "linked" when the
  // configuration holds a device token, else "idle".
  CloudAccount(Config& cfg, Store& store, CloudClient& cloud, Platform& platform, Clock now);
  ~CloudAccount();
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  LinkState link() const;
  void setLink(LinkState s);
  // Opens a link request at the cloud service and polls it in the background; on failure
  // the link state shows the error and the error is returned.
  Result<LinkState> StartLink(const CancelToken& ctx);
  // Tells the service, then forgets the link whatever it answered.
  void Unlink(const CancelToken& ctx);
  void forgetLink();
  // Called whenever the link was made or forgotten (the relay drops its tunnel and looks
  // again at once); set before the first link request.
  void onLinkChange(std::function<void()> f) { linkChanged_ = std::move(f); }

  // Sends the unreported daily rows and the backlog; nothing while not linked.
  void report(const CancelToken& ctx);
  // The daily reminder, once a day from the chosen time on.
  void maybeNudge(const CancelToken& ctx, std::chrono::system_clock::time_point now);

  // Ends the polls and reports in flight and waits for them; before the store closes.
  void close();

 private:
  void pollLink(LinkStart start);
  int64_t nowUnix() const;

  Config& cfg_;
  Store& store_;
  CloudClient& cloud_;
  Platform& platform_;
  Clock now_;
  std::function<void()> linkChanged_;
  mutable std::mutex linkMu_;
  LinkState link_;
  CancelSource life_;
  TaskGroup tasks_;
};

// "HH:MM" with hours 0-23 and minutes 0-59; a sign or a leading zero is accepted.
std::optional<std::pair<int, int>> parseHHMM(std::string_view text);

}  // namespace quillmoss

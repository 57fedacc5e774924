// Device linking: the link request, its background poll, forgetting and unlinking.

#include "account/account.h"
#include "platform/platform.h"
#include "util/log.h"

namespace quillmoss {
namespace {

constexpr auto kMinPollInterval = std::chrono::seconds(2);
constexpr auto kMinLinkWindow = std::chrono::seconds(60);

}  // namespace

Json LinkState::toJson() const {
  Json j = Json::object();
  j["status"] = status;
  if (!verify_url.empty()) j["verify_url"] = verify_url;
  if (!user_code.empty()) j["user_code"] = user_code;
  if (!error.empty()) j["error"] = error;
  return j;
}

CloudAccount::CloudAccount(Config& cfg, Store& store, CloudClient& cloud, Platform& platform,
                           Clock now)
    : cfg_(cfg), store_(store), cloud_(cloud), platform_(platform), now_(std::move(now)) {
  link_.status = cfg.Snapshot().DeviceToken.empty() ? "idle" : "linked";
}

CloudAccount::~CloudAccount() {
  close();
}

void CloudAccount::close() {
  life_.cancel();
  tasks_.joinAll();
}

int64_t CloudAccount::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

LinkState CloudAccount::link() const {
  std::lock_guard lk(linkMu_);
  return link_;
}

void CloudAccount::setLink(LinkState s) {
  std::lock_guard lk(linkMu_);
  link_ = std::move(s);
}

Result<LinkState> CloudAccount::StartLink(const CancelToken& ctx) {
  auto start = cloud_.StartLink(ctx, linkDeviceName(hostName()));
  if (!start) {
    setLink({"error", "", "", start.error().message});
    return start.error();
  }
  LinkState waiting{"waiting", start->VerifyURL, start->UserCode, ""};
  setLink(waiting);
  tasks_.spawn([this, s = std::move(*start)]() mutable { pollLink(std::move(s)); });
  return waiting;
}

void CloudAccount::pollLink(LinkStart start) {
  const CancelToken ctx = life_.token();
  const auto interval = std::max<std::chrono::seconds>(std::chrono::seconds(start.Interval),
                                                       kMinPollInterval);
  const auto deadline =
      now_() + std::max<std::chrono::seconds>(std::chrono::seconds(start.ExpiresIn), kMinLinkWindow);
  for (;;) {
    if (now_() >= deadline) {
      setLink({"error", "", "", "The link request expired. Try again."});
      return;
    }
    if (ctx.waitFor(interval)) return;
    // A newer attempt, a forget or an error has taken this one's place.
    if (link().user_code != start.UserCode) return;
    auto res = cloud_.PollLink(ctx, start.DeviceCode);
    if (!res) continue;  // retried until the deadline
    if (res->Status == "approved") {
      auto saved = cfg_.Update([&](Config& c) {
        c.DeviceID = res->DeviceID;
        c.DeviceToken = res->DeviceToken;
        c.Account = res->Email;
      });
      if (!saved) logf("link: {}", saved.error().message);
      setLink({"linked", "", "", ""});
      // The relay would otherwise wait up to a minute before its next look, or keep the
      // tunnel of a device linked before.
      if (linkChanged_) linkChanged_();
      // The account shows this computer's figures from the first minute on. Tied to the
      // account's life rather than this poll's, so that only the shutdown cuts it short.
      tasks_.spawn([this] { report(life_.token()); });
      return;
    }
    if (res->Status == "denied" || res->Status == "expired") {
      setLink({"error", "", "", "The link request was " + res->Status + ". Try again."});
      return;
    }
  }
}

void CloudAccount::forgetLink() {
  auto saved = cfg_.Update([](Config& c) {
    c.DeviceID.clear();
    c.DeviceToken.clear();
    c.Account.clear();
  });
  if (!saved) logf("unlink: {}", saved.error().message);
  setLink({"idle", "", "", ""});
  // The tunnel of the forgotten device ends now: no phone may reach this computer through it.
  if (linkChanged_) linkChanged_();
}

void CloudAccount::Unlink(const CancelToken& ctx) {
  (void)cloud_.Unlink(ctx);  // whatever the service says, this computer lets go
  forgetLink();
}

}  // namespace quillmoss

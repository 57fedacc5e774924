/*
 * Builds the JSON requests for the cloud service and turns its replies into plain structs. A call
 * fills a body and passes it to Do, which adds the address, headers, token and time-out, and sorts
 * the outcome into a parsed reply or an Error. Calls that expect fields then read them from that
 * reply, mostly through decode. Calls that need a linked account fail inside Do when the
 * configuration holds no device token, so the link must have been made first.
 */
#include "account/cloud.h"

#include <fmt/format.h>

#include "http/client.h"
#include "http/message.h"

namespace quillmoss {
namespace {

// The status goes into both the text and e.status; apiErrorText rebuilds the prefix from e.status,
// so the two formats must stay the same.
Error apiError(int status, std::string msg) {
  Error e(Errc::cloud_api, fmt::format("cloud {}: {}", status, msg));
  e.status = status;
  return e;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Searches for the prefix anywhere, so text put in front of it goes too: with status 503, "link:
// cloud 503: busy" gives "busy". A message without the prefix comes back whole.
std::string apiErrorText(const Error& e) {
  std::string prefix = fmt::format("cloud {}: ", e.status);
  size_t at = e.message.find(prefix);
  return at == std::string::npos ? e.message : e.message.substr(at + prefix.size());
}

Json AIRequest::toJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["kind"] = Kind;
  j["ext"] = Ext;
  j["size"] = Size;
  j["modified"] = Modified;
  j["first_seen"] = FirstSeen;
  j["folder"] = Folder;
  j["root"] = Root;
  j["duplicates"] = Dups;
  // A missing project or an empty snippet leaves its key out altogether; the other keys are sent
  // even when their value is empty or 0.
  if (Project) j["project"] = Project->toJson();
  if (!Snippet.empty()) j["snippet"] = Snippet;
  j["os"] = OS;
  j["rule_suggestion"] = Rule;
  return j;
}

// The order matters: "desk.lan.local" loses both endings and gives "desk", while "desk.local.lan"
// loses only the last and gives "desk.local".
std::string linkDeviceName(std::string host) {
  if (host.size() >= 6 && endsWith(host, ".local")) host.resize(host.size() - 6);
  if (host.size() >= 4 && endsWith(host, ".lan")) host.resize(host.size() - 4);
  return host;
}

CloudClient::CloudClient(Config& cfg, std::string version, std::string osName)
    : cfg_(cfg), version_(std::move(version)), os_(std::move(osName)) {}

Result<> CloudClient::Do(const CancelToken& ctx, std::string_view method, std::string_view path,
                         const Json* body, Json* reply, bool authorised,
                         std::chrono::milliseconds limit) const {
  // One snapshot serves the whole call, so the address and the token belong together even if the
  // link changes meanwhile.
  const Config snap = cfg_.Snapshot();
  HttpCall call;
  call.method = std::string(method);
  if (body) call.body = encodeJson(*body);
  // The paths begin with a slash, so those at the end of the base are dropped to avoid a doubled
  // one.
  std::string base = snap.Cloud;
  while (!base.empty() && base.back() == '/') base.pop_back();
  call.url = base + std::string(path);
  call.headers = {{"Content-Type", "application/json"},
                  {"User-Agent", "Quillmoss/" + version_ + " (" + os_ + ")"}};
  if (authorised) {
    // Returns before anything is sent.
    if (snap.DeviceToken.empty()) return Error(Errc::not_linked, "not linked to an account");
    call.headers.emplace_back("Authorization", "Bearer " + snap.DeviceToken);
  }
  // The default limit is the largest duration, which leaves `timeout` in force; the link poll's 30
  // s wins over the usual 40 s.
  call.timeout = std::min(timeout, limit);
  call.maxReply = 1 << 20;

  auto got = httpCall(call, ctx);
  if (!got) return got.error();
  // Has its own code so that a refused device can be told from other failures. Without a token in
  // the request, a 401 is an ordinary cloud_api error.
  if (authorised && got->status == 401)
    return Error(Errc::device_not_authorised, "device not authorised");
  if (got->status < 300) {
    // The body is not parsed here, so an empty or non-JSON answer still counts as success.
    if (!reply) return {};
    auto j = parseJsonPrefix(got->body);
    if (!j) return j.error().wrap("cloud reply: ");
    *reply = std::move(*j);
    return {};
  }
  // The text comes from the "error" field if the body is an object that has a readable one, else
  // from the status: a 503 with an HTML page still yields a message. A body that cannot be parsed
  // is no error of its own here.
  std::string msg;
  if (auto j = parseJsonPrefix(got->body); j && j->is_object()) {
    JsonFields f(*j, "error reply");
    f.get("error", msg);
    if (!f.result()) msg.clear();
  }
  if (msg.empty()) msg = http::reasonPhrase(got->status);
  return apiError(got->status, msg);
}

namespace {

// Reads one reply object with `read`, which fills the fields and returns its result.
template <class T, class F>
Result<T> decode(const Json& j, std::string_view what, F&& read) {
  // Checked before JsonFields sees the value. `read` only names the fields; whether they could be
  // read is asked once, from f.result(), after all of them.
  if (!j.is_object()) return Error(fmt::format("cloud reply: {} is not an object", what));
  T out;
  JsonFields f(j, std::string(what));
  read(f, out);
  if (auto r = f.result(); !r) return r.error().wrap("cloud reply: ");
  return out;
}

}  // namespace

Result<LinkStart> CloudClient::StartLink(const CancelToken& ctx,
                                         const std::string& deviceName) const {
  Json body = Json::object();
  body["name"] = deviceName;
  body["os"] = os_;
  body["version"] = version_;
  Json reply;
  if (auto r = Do(ctx, "POST", "/api/v1/device/start", &body, &reply, false); !r) return r.error();
  return decode<LinkStart>(reply, "link start", [](JsonFields& f, LinkStart& s) {
    f.get("device_code", s.DeviceCode)
        .get("user_code", s.UserCode)
        .get("verify_url", s.VerifyURL)
        .get("interval", s.Interval)
        .get("expires_in", s.ExpiresIn);
  });
}

// Sent without a token, as there is none yet: the device code names the attempt. An attempt not
// yet decided is a successful reply too, and the caller looks at Status.
Result<LinkResult> CloudClient::PollLink(const CancelToken& ctx,
                                         const std::string& deviceCode) const {
  Json body = Json::object();
  body["device_code"] = deviceCode;
  Json reply;
  if (auto r = Do(ctx, "POST", "/api/v1/device/poll", &body, &reply, false,
                  std::chrono::seconds(30));
      !r)
    return r.error();
  return decode<LinkResult>(reply, "link poll", [](JsonFields& f, LinkResult& s) {
    f.get("status", s.Status)
        .get("device_id", s.DeviceID)
        .get("device_token", s.DeviceToken)
        .get("email", s.Email);
  });
}

Result<> CloudClient::Unlink(const CancelToken& ctx) const {
  Json body = Json::object();
  return Do(ctx, "POST", "/api/v1/device/unlink", &body, nullptr, true);
}

Result<std::string> CloudClient::LatestVersion(const CancelToken& ctx) const {
  Json reply;
  if (auto r = Do(ctx, "GET", "/api/v1/version", nullptr, &reply, false); !r) return r.error();
  auto v = decode<std::string>(reply, "version",
                               [](JsonFields& f, std::string& s) { f.get("latest", s); });
  return v;
}

Result<PairLink> CloudClient::PairCode(const CancelToken& ctx) const {
  Json body = Json::object();
  Json reply;
  if (auto r = Do(ctx, "POST", "/api/v1/device/pair", &body, &reply, true); !r) return r.error();
  return decode<PairLink>(reply, "pair", [](JsonFields& f, PairLink& p) {
    f.get("url", p.URL).get("expires", p.Expires);
  });
}

Result<> CloudClient::Report(const CancelToken& ctx, const std::vector<DailyRow>& days,
                             const Totals& totals) const {
  Json body = Json::object();
  // No days go out as null, not as an empty array; the totals below are sent either way.
  if (days.empty()) {
    body["days"] = nullptr;
  } else {
    body["days"] = Json::array();
    for (const auto& d : days) body["days"].push_back(d.toJson());
  }
  body["new_pending"] = totals.NewPending;
  body["pending"] = totals.Pending;
  body["pending_bytes"] = totals.PendingB;
  return Do(ctx, "POST", "/api/v1/device/report", &body, nullptr, true);
}

Result<> CloudClient::Nudge(const CancelToken& ctx, int64_t newCount, int64_t pending) const {
  Json body = Json::object();
  body["new"] = newCount;
  body["pending"] = pending;
  return Do(ctx, "POST", "/api/v1/device/nudge", &body, nullptr, true);
}

Result<Suggestion> CloudClient::AISuggest(const CancelToken& ctx, const AIRequest& req) const {
  Json body = req.toJson();
  Json reply;
  if (auto r = Do(ctx, "POST", "/api/v1/ai/suggest", &body, &reply, true); !r) return r.error();
  // Suggestion does its own decoding; the prefix matches the one decode puts on its errors.
  auto s = Suggestion::fromJson(reply);
  if (!s) return s.error().wrap("cloud reply: ");
  return s;
}

}  // namespace quillmoss

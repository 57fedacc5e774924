// The agent's side of the cloud account, run against the stand-in service on loopback:
// the request frame, linking, the daily report, the reminder, the version check, pairing
// and AI advice.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vips/vips8>

#include "../tools/cloud/service.h"
#include "account/cloud.h"
#include "http/server.h"
#include "api/local_api.h"
#include "support/agent_fixture.h"
#include "support/platform_fixture.h"
#include "util/encoding.h"
#include "http/client.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using testing::AgentFixture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::waitFor;
using testing::writeFile;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// One request as the server received it. `auth` is the whole Authorization header, with "Bearer "
// in front of the token, and is compared in that form.
struct Seen {
  std::string path;
  std::string body;
  std::string auth;
  std::string agent;
};

// The stand-in service on a real socket, with every request recorded and single routes
// replaceable, so that a test can make the service answer what it needs.
class Service {
 public:
  // Port 0 lets the system choose a free port, so the base address is known only after listen and
  // has to be set before the options are moved into the service. A clock given by the caller is
  // kept; otherwise the service reads `now`. Both lambdas hold `this`, so a Service must stay
  // where it was built.
  explicit Service(cloud::CloudOptions o = {}) {
    EXPECT_TRUE(server_.listen(0).ok());
    base = "http://127.0.0.1:" + std::to_string(server_.port());
    o.dataDir = dir_.path();
    o.baseUrl = base;
    if (!o.clock) o.clock = [this] { return now.load(); };
    svc_ = std::make_unique<cloud::CloudService>(std::move(o));
    EXPECT_TRUE(svc_->open().ok());
    auto inner = svc_->handler();
    server_.setHandler([this, inner](const http::Request& q, http::Response& r) {
      // The replacement is copied out under the lock and run after the lock is released. A slow
      // one therefore does not hold up seen() or fake(), and it may be replaced while it is still
      // running.
      std::function<void(const http::Request&, http::Response&)> fake;
      {
        std::lock_guard lk(mu_);
        // Recording comes before the choice of handler, so requests answered by a replacement are
        // counted too.
        seen_.push_back({q.path, q.body, q.header("Authorization"), q.header("User-Agent")});
        if (auto it = fakes_.find(q.path); it != fakes_.end()) fake = it->second;
      }
      if (fake) return fake(q, r);
      inner(q, r);
    });
    server_.start();
  }
  // The handler uses the mutex, the list and the map, which are declared after the server and so
  // are destroyed before it. The server has to be shut down first. A test may have called stop()
  // already, which makes this the second shutdown.
  ~Service() { stop(); }
  void stop() { server_.shutdown(std::chrono::milliseconds(200)); }

  // Matches the exact path, whatever the method, and stays until another replacement for the same
  // path. The real service does not see such a request, so its state does not change.
  void fake(const std::string& path, std::function<void(const http::Request&, http::Response&)> f) {
    std::lock_guard lk(mu_);
    fakes_[path] = std::move(f);
  }
  // Returns a copy in order of arrival. Calls made through send() are in it as well as the agent's
  // own, and nothing clears the list between steps of a test.
  std::vector<Seen> seen(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }

  // A plain call, as a browser or a test would make it.
  HttpReply send(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& type = "application/json", const std::string& token = "") {
    HttpCall c;
    c.method = method;
    c.url = base + path;
    c.body = body;
    // The service listens on loopback only, so the call must not go by way of a proxy set up on
    // the machine.
    c.useProxy = false;
    c.headers = {{"Content-Type", type}};
    if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
    auto r = httpCall(c, CancelToken());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // An error status such as 401 is still an ok result for the caller to check. When the call
    // itself fails, the test is marked as failed and goes on with an empty reply.
    return r.ok() ? *r : HttpReply{};
  }
  // What a person does on the /link page.
  HttpReply decide(const std::string& userCode, const std::string& decision,
                   const std::string& email = "ada@example.com") {
    // The values are put into the form as they are, without percent-encoding, so they must not
    // contain '&', '+' or '%'.
    return send("POST", "/link",
                "email=" + email + "&code=" + userCode + "&decision=" + decision,
                "application/x-www-form-urlencoded");
  }

  std::string base;
  // Atomic because the service reads it while handling requests, on the server's side, while the
  // test moves it forward.
  std::atomic<int64_t> now{1'800'000'000};

 private:
  TempDir dir_;
  HttpServer server_;
  std::unique_ptr<cloud::CloudService> svc_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::function<void(const http::Request&, http::Response&)>> fakes_;
};

// Text that does not parse marks the test as failed and yields a null value, so the caller carries
// on instead of stopping here.
Json bodyOf(const std::string& text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j ? *j : Json();
}

class CloudAgent : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    useService(*service);
  }
  void useService(const Service& s) {
    // The address is stored with a slash at the end. Replacements and records go by exact path, so
    // an agent that simply joined the two would ask for "//api/..." and the tests would not find
    // the request.
    ASSERT_TRUE(cfg->Update([&](Config& c) { c.Cloud = s.base + "/"; }).ok());
  }

  http::Response local(const std::string& method, const std::string& path) {
    return call(method, path, "127.0.0.1:50000", "127.0.0.1:4848", {{"X-Quillmoss", "1"}});
  }
  void recordingXdgOpen() {
    testing::writeScript(tools / "xdg-open", testing::appendArgs(tools / "xdg-open.log"));
  }

  // Links through the service's own calls, without the agent's two-second poll.
  void linkDirectly() {
    // The start call gives two codes: the user code, which the person approves, and the device
    // code, which the poll exchanges for the id and the token. Only the configuration is written
    // here; a test that needs the account's link state to read "linked" calls setLink itself.
    Json start = bodyOf(service->send("POST", "/api/v1/device/start",
                                      R"({"name":"t","os":"Linux","version":"1.0.0"})")
                            .body);
    service->decide(start["user_code"], "approve");
    Json done = bodyOf(service->send("POST", "/api/v1/device/poll",
                                     encodeJson(Json{{"device_code", start["device_code"]}}))
                           .body);
    ASSERT_EQ(done["status"], "approved");
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.DeviceID = done["device_id"];
                     c.DeviceToken = done["device_token"];
                     c.Account = done["email"];
                   }).ok());
  }

  // Puts one item for each name and kind into the store through Sync, as a scan would. With
  // `markNew` the items count as new for the reminder.
  std::vector<int64_t> seedItems(const std::vector<std::pair<std::string, std::string>>& files,
                                 bool markNew = false) {
    std::vector<Found> found;
    for (const auto& [name, kind] : files) {
      Found f;
      f.Path = home / ("Documents/" + name);
      fs::create_directories(fs::path(f.Path).parent_path());
      // A file that is already there keeps its content, so a test can write its own text first.
      // The size given to the store is 5 in either case, the length of "hello".
      if (!fs::exists(f.Path)) writeFile(f.Path, "hello");
      f.Root = "Documents";
      f.Kind = kind;
      f.Size = 5;
      f.Mtime = 1'700'000'000;
      found.push_back(f);
    }
    EXPECT_TRUE(agent->store().Sync(found, 1'700'000'000, markNew).ok());
    std::vector<int64_t> ids;
    // The ids are found by trying 1 to 99 until there are as many as files. They match the order
    // of `files` only if the store was empty before, so a test seeds once.
    for (int64_t id = 1; ids.size() < found.size() && id < 100; ++id)
      if (agent->store().Get(id)) ids.push_back(id);
    return ids;
  }

  // Held by pointer so that a test can replace it with a service that has other options.
  std::unique_ptr<Service> service = std::make_unique<Service>();
  TempDir tools;
  // `tools` comes first in the search path, so scripts written there run in place of the system's
  // xdg-open and notify-send. It must be declared after `tools`, whose path it reads.
  ScopedEnv path{"PATH", (tools.path() + ":" + std::getenv("PATH")).c_str()};
};

// --- the request frame --------------------------------------------------------------------

TEST_F(CloudAgent, FrameSendsItsHeadersAndReadsFailures) {
  linkDirectly();
  // The message uses the service's own "error" text when there is one. An empty body, a body that
  // is not JSON and an empty "error" all fall back to the standard phrase for the status.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {503, "", "cloud 503: Service Unavailable"},
      {404, R"({"error":"no such thing"})", "cloud 404: no such thing"},
      {500, "not json", "cloud 500: Internal Server Error"},
      {429, R"({"error":""})", "cloud 429: Too Many Requests"},
  };
  for (const auto& c : cases) {
    // The replacement refers to this round's case, so it may run only within the round; the next
    // round installs its own before calling again.
    service->fake("/api/v1/device/nudge", [&](const http::Request&, http::Response& r) {
      r.status = c.status;
      r.body = c.body;
    });
    auto got = agent->cloud().Nudge(CancelToken(), 1, 2);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(Errc::cloud_api));
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().message, c.want);
  }
  auto seen = service->seen("/api/v1/device/nudge");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].agent, "Quillmoss/1.0.0 (Linux)");
  EXPECT_EQ(seen[0].auth, "Bearer " + cfg->Snapshot().DeviceToken);
  // Compared as exact text, so the names of the fields and their order count as well as the
  // values.
  EXPECT_EQ(seen[0].body, R"({"new":1,"pending":2})");
}

TEST_F(CloudAgent, UnauthorisedMeansForgetOnlyOnAuthorisedCalls) {
  auto none = agent->cloud().Nudge(CancelToken(), 1, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(Errc::not_linked));
  EXPECT_EQ(none.error().message, "not linked to an account");
  EXPECT_TRUE(service->seen("/api/v1/device/nudge").empty()) << "nothing may be sent";

  // This call reaches the real handler with a token it never gave out. On a call that carries the
  // token, the refusal becomes an error kind of its own.
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken = "revoked"; }).ok());
  auto denied = agent->cloud().Nudge(CancelToken(), 1, 1);
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().is(Errc::device_not_authorised));

  service->fake("/api/v1/device/poll", [](const http::Request&, http::Response& r) {
    r.status = 401;
    r.body = R"({"error":"who?"})";
  });
  // Polling happens before the device has a token, so a 401 here says nothing about a stored one
  // and must not lead to forgetting the link.
  auto poll = agent->cloud().PollLink(CancelToken(), "code");
  ASSERT_FALSE(poll.ok());
  EXPECT_TRUE(poll.error().is(Errc::cloud_api)) << "a plain failure, not a forget";
  EXPECT_EQ(poll.error().message, "cloud 401: who?");
}

TEST_F(CloudAgent, OversizedReplyIsCutAndFailsToDecode) {
  service->fake("/api/v1/version", [](const http::Request&, http::Response& r) {
    r.status = 200;
    // The reply is well-formed JSON of a little over 2 MiB. Decoding can fail only because the
    // agent stops reading before the closing quote.
    r.body = R"({"latest":")" + std::string(2 << 20, 'x') + "\"}";
  });
  auto v = agent->cloud().LatestVersion(CancelToken());
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message.find("cloud reply"), std::string::npos) << v.error().message;
}

TEST_F(CloudAgent, CancellationEndsAWaitingRequest) {
  service->fake("/api/v1/version", [](const http::Request&, http::Response& r) {
    // The answer is held back for three seconds and the cancel comes after about 100 ms, so the
    // call is normally waiting for the reply when it is cancelled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.status = 200;
  });
  CancelSource src;
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    src.cancel();
  }).detach();
  auto v = agent->cloud().LatestVersion(src.token());
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(Errc::cancelled));
}

TEST(CloudNames, DeviceNameLosesLocalThenLan) {
  // ".local" goes first and ".lan" second, so "Studio.lan.local" becomes "Studio.lan" and then
  // "Studio". The match depends on case and needs the dot, and a name that is nothing but a suffix
  // ends up empty.
  const std::pair<const char*, const char*> cases[] = {
      {"mac.local", "mac"},           {"mac.lan", "mac"},   {"mac.LOCAL", "mac.LOCAL"},
      {"Studio.lan.local", "Studio"}, {".local", ""},       {".lan", ""},
      {"lan", "lan"},                 {"studio", "studio"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(linkDeviceName(in), want) << in;
}

// --- linking --------------------------------------------------------------------------------

TEST_F(CloudAgent, LinkingByApprovalOnTheLinkPage) {
  ScopedEnv browser{"QUILLMOSS_NO_BROWSER", nullptr};
  // The recorder has to be in place before the link starts, because linking runs xdg-open and the
  // last check waits for its log.
  recordingXdgOpen();
  EXPECT_EQ(agent->account().link().status, "idle");
  auto r = local("POST", "/local/link");
  ASSERT_EQ(r.status, 200) << r.body;
  Json state = bodyOf(r.body);
  EXPECT_EQ(state["status"], "waiting");
  const std::string code = state["user_code"];
  EXPECT_EQ(state["verify_url"], service->base + "/link?code=" + code);
  EXPECT_FALSE(state.contains("error"));
  EXPECT_EQ(agent->account().link().user_code, code);
  auto start = service->seen("/api/v1/device/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(bodyOf(start[0].body)["os"], "Linux");

  // A decision made on the dashboard right after it got its rows reported with the link.
  auto ids = seedItems({{"a.txt", "document"}});
  ASSERT_TRUE(agent->store().Decide("kept", "", "", agent->nowUnix(), *agent->store().Get(ids[0])).ok());

  // Approval comes after the decision above, so a changed row is already waiting when the link
  // completes. That it is no longer waiting later on shows that the report was sent.
  EXPECT_EQ(service->decide(code, "approve").status, 200);
  // Fifteen seconds leave room for several of the agent's two-second polls.
  ASSERT_TRUE(waitFor([&] { return agent->account().link().status == "linked"; }, std::chrono::seconds(15)));
  const Config snap = cfg->Snapshot();
  EXPECT_FALSE(snap.DeviceToken.empty());
  EXPECT_EQ(snap.Account, "ada@example.com");
  EXPECT_FALSE(snap.DeviceID.empty());
  // The report follows the change to "linked" and may still be under way at this point, so it is
  // waited for.
  EXPECT_TRUE(waitFor([&] { return agent->store().DirtyDaily()->empty(); }))
      << "the report after the link never came";
  // The secret never reaches the front end or the log.
  EXPECT_EQ(r.body.find(snap.DeviceToken), std::string::npos);
  std::string log = fs::exists(data + "/quillmoss.log") ? testing::readFileText(data + "/quillmoss.log") : "";
  EXPECT_EQ(log.find(snap.DeviceToken), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fs::exists(tools / "xdg-open.log"); }));
}

TEST_F(CloudAgent, DeniedAndExpiredRequestsEndInAnError) {
  struct Case {
    std::string what;
    std::string want;
  } cases[] = {{"deny", "The link request was denied. Try again."},
               {"expire", "The link request was expired. Try again."}};
  for (const auto& c : cases) {
    auto st = agent->account().StartLink(CancelToken());
    ASSERT_TRUE(st.ok()) << st.error().message;
    if (c.what == "deny") service->decide(st->user_code, "deny");
    else service->now += 3600;
    ASSERT_TRUE(waitFor([&] { return agent->account().link().status == "error"; }, std::chrono::seconds(15)))
        << c.what;
    // The second round begins with the first round's error still set, so the status alone would
    // prove little. The text shows that this error belongs to the new request.
    EXPECT_EQ(agent->account().link().error, c.want);
    EXPECT_TRUE(cfg->Snapshot().DeviceToken.empty());
  }
}

TEST_F(CloudAgent, StartFailureShowsTheErrorAndANewStartReplacesTheOld) {
  service->fake("/api/v1/device/start", [](const http::Request&, http::Response& r) {
    r.status = 503;
  });
  auto r = local("POST", "/local/link");
  EXPECT_EQ(r.status, 502);
  // The reply to the front end puts a sentence in front of the error, while the link state below
  // keeps the bare text.
  EXPECT_EQ(bodyOf(r.body)["error"],
            "Couldn't reach Quillmoss's service: cloud 503: Service Unavailable");
  EXPECT_EQ(agent->account().link().status, "error");
  EXPECT_EQ(agent->account().link().error, "cloud 503: Service Unavailable");
}

TEST_F(CloudAgent, UnlinkWhileTheServiceIsDownStillForgets) {
  linkDirectly();
  // The service is stopped only after linking, which needs it. From here on the unlink call cannot
  // get through, yet the local side must be cleared all the same.
  service->stop();
  agent->account().setLink({"linked", "", "", ""});
  auto r = local("POST", "/local/unlink");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  const Config snap = cfg->Snapshot();
  EXPECT_TRUE(snap.DeviceToken.empty());
  EXPECT_TRUE(snap.DeviceID.empty());
  EXPECT_TRUE(snap.Account.empty());
  EXPECT_EQ(agent->account().link().status, "idle");
  // The file on disk is read as well, because a token cleared only in memory would be back after a
  // restart. An absent key and an empty one both pass.
  auto saved = bodyOf(testing::readFileText(data + "/config.json"));
  EXPECT_EQ(saved.value("device_token", ""), "");
}

TEST_F(CloudAgent, UnlinkTellsTheServiceAndTheTokenStopsWorking) {
  linkDirectly();
  // Unlink clears the token from the configuration, so it is copied first and then used to show
  // that the service refuses it too.
  const std::string token = cfg->Snapshot().DeviceToken;
  agent->account().Unlink(CancelToken());
  EXPECT_EQ(service->seen("/api/v1/device/unlink").size(), 1u);
  EXPECT_EQ(service->send("POST", "/api/v1/device/nudge", R"({"new":1,"pending":1})",
                          "application/json", token)
                .status,
            401);
}

// --- pairing --------------------------------------------------------------------------------

TEST_F(CloudAgent, PairingGivesALinkAndItsCode) {
  auto unlinked = local("POST", "/local/pair");
  EXPECT_EQ(unlinked.status, 502);
  EXPECT_EQ(bodyOf(unlinked.body)["error"], "not linked to an account");

  linkDirectly();
  auto r = local("POST", "/local/pair");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyOf(r.body);
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(j["url"].get<std::string>().rfind(service->base + "/r/", 0), 0u);
  // The service's clock stands still unless a test moves it, so the ten minutes can be compared
  // exactly.
  EXPECT_EQ(j["expires"], service->now.load() + 600);
  EXPECT_EQ(j["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);

  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken = "revoked"; }).ok());
  // linkDirectly leaves the link state alone, so it is set here; otherwise the later "idle" would
  // not show that the refused token caused the change.
  agent->account().setLink({"linked", "", "", ""});
  auto revoked = local("POST", "/local/pair");
  EXPECT_EQ(revoked.status, 502);
  EXPECT_EQ(bodyOf(revoked.body)["error"], "device not authorised");
  EXPECT_EQ(agent->account().link().status, "idle");
  EXPECT_TRUE(cfg->Snapshot().DeviceToken.empty());
}

TEST(QRCode, IsA360PixelPngOrNothing) {
  std::string uri = qrDataURI("https://example.com/r/abcdef");
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(uri.rfind(prefix, 0), 0u);
  std::string png = testing::unbase64(uri.substr(prefix.size()));
  // Decoding the picture checks the base64 text and the PNG together, beyond the prefix.
  auto img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  EXPECT_EQ(img.width(), 360);
  EXPECT_EQ(img.height(), 360);
  EXPECT_EQ(img.getpoint(0, 0)[0], 255) << "a white quiet zone";
  // The largest QR code holds 2,953 bytes, so 5,000 cannot fit, and the result is an empty string
  // instead of a picture.
  EXPECT_EQ(qrDataURI(std::string(5000, 'x')), "") << "too long for any QR code";
}

TEST(LinkPage, OpenedOnlyOnHttpsOrTheServiceItself) {
  // An https page may be on any host, but an http page must have the same host and port as the
  // base, whose slash at the end does not matter. The path has to be exactly "/link", with or
  // without a query. A user name in the address, another scheme or text that is not a URL is
  // refused.
  struct Case {
    const char* page;
    const char* base;
    bool want;
  } cases[] = {
      {"https://cloud.example/link?code=AB", "http://127.0.0.1:8787", true},
      {"http://127.0.0.1:8787/link", "http://127.0.0.1:8787/", true},
      {"http://127.0.0.1:8788/link", "http://127.0.0.1:8787", false},
      {"http://evil.example/link", "http://127.0.0.1:8787", false},
      {"https://cloud.example/linked", "https://cloud.example", false},
      {"https://user@cloud.example/link", "https://cloud.example", false},
      {"javascript:alert(1)", "https://cloud.example", false},
      {"not a url", "https://cloud.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLinkPage(c.page, c.base), c.want) << c.page;
}

// --- report, version and reminder ------------------------------------------------------------

TEST_F(CloudAgent, ReportSendsTheDirtyRowsAndMarksThemUnlessChangedMeanwhile) {
  agent->account().report(CancelToken());
  EXPECT_TRUE(service->seen("/api/v1/device/report").empty()) << "nothing while not linked";

  linkDirectly();
  agent->account().report(CancelToken());
  auto first = service->seen("/api/v1/device/report");
  ASSERT_EQ(first.size(), 1u);
  // With no rows to send, "days" is null and not an empty list, and the report still goes out with
  // its counts.
  EXPECT_EQ(first[0].body, R"({"days":null,"new_pending":0,"pending":0,"pending_bytes":0})");

  auto ids = seedItems({{"a.txt", "document"}, {"b.txt", "document"}, {"c.zip", "archive"}});
  // One moment serves for all three decisions, so the two documents fall into the same day's row.
  const int64_t now = agent->nowUnix();
  ASSERT_TRUE(agent->store().Decide("kept", "", "", now, *agent->store().Get(ids[0])).ok());
  ASSERT_TRUE(agent->store().Decide("kept", "", "", now, *agent->store().Get(ids[2])).ok());
  // While the report is on its way, another decision adds to the "kept document" row.
  service->fake("/api/v1/device/report", [&](const http::Request&, http::Response& r) {
    // Runs while the agent waits for its reply. The "kept document" row was sent with a count of 1
    // and now stands at 2, so marking it as reported would lose the second decision.
    EXPECT_TRUE(agent->store().Decide("kept", "", "", now, *agent->store().Get(ids[1])).ok());
    r.status = 200;
    r.body = "{}";
  });
  agent->account().report(CancelToken());
  auto second = service->seen("/api/v1/device/report");
  ASSERT_EQ(second.size(), 2u);
  Json sent = bodyOf(second[1].body);
  // Two rows were sent, one for documents and one for archives. The body was made before the
  // replacement ran, so b.txt still counts as the one pending file.
  EXPECT_EQ(sent["days"].size(), 2u);
  EXPECT_EQ(sent["pending"], 1);
  auto dirty = agent->store().DirtyDaily();
  ASSERT_TRUE(dirty.ok());
  ASSERT_EQ(dirty->size(), 1u) << "only the row that changed meanwhile stays";
  EXPECT_EQ((*dirty)[0].Kind, "document");
  EXPECT_EQ((*dirty)[0].Count, 2);
}

TEST_F(CloudAgent, RevokedTokenOnTheReportForgetsTheLink) {
  linkDirectly();
  agent->account().setLink({"linked", "", "", ""});
  const std::string token = cfg->Snapshot().DeviceToken;
  // The unlink goes straight to the service, past the agent, which still holds the token and takes
  // itself for linked until the report is refused.
  ASSERT_EQ(service->send("POST", "/api/v1/device/unlink", "{}", "application/json", token).status,
            200);
  agent->account().report(CancelToken());
  EXPECT_TRUE(cfg->Snapshot().DeviceToken.empty());
  EXPECT_EQ(agent->account().link().status, "idle");
}

TEST_F(CloudAgent, FailedReportKeepsTheRows) {
  linkDirectly();
  auto ids = seedItems({{"a.txt", "document"}});
  ASSERT_TRUE(agent->store().Decide("kept", "", "", agent->nowUnix(), *agent->store().Get(ids[0])).ok());
  service->fake("/api/v1/device/report", [](const http::Request&, http::Response& r) {
    r.status = 500;
  });
  agent->account().report(CancelToken());
  // After a 500 the row stays marked as changed, so a later report can send it again. The token
  // stays too: only a refusal of the token ends the link.
  EXPECT_EQ(agent->store().DirtyDaily()->size(), 1u);
  EXPECT_FALSE(cfg->Snapshot().DeviceToken.empty());
}

TEST_F(CloudAgent, TicksReportAndCheckTheVersionOnTheirIntervals) {
  // The old service is shut down before the new one is built, and the agent's address is then out
  // of date until useService is called.
  service.reset();
  cloud::CloudOptions o;
  o.latest = "1.4.0";
  service = std::make_unique<Service>(o);
  useService(*service);
  linkDirectly();
  // A last scan far in the future keeps one from falling due. Half of the maximum leaves room for
  // sums with it that would overflow at the maximum itself.
  agent->lastScan = std::numeric_limits<int64_t>::max() / 2;  // no rescan in these ticks
  const auto t0 = system_clock::now();
  auto reports = [&] { return service->seen("/api/v1/device/report").size(); };
  auto checks = [&] { return service->seen("/api/v1/version").size(); };
  // The time is passed in, so the test covers six hours without waiting. The counts are read right
  // after each tick, which relies on the tick finishing its requests before it returns.
  agent->tick(CancelToken(), t0);
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(agent->newestVersion().load(), "1.4.0");
  agent->tick(CancelToken(), t0 + std::chrono::seconds(600));
  EXPECT_EQ(reports(), 1u) << "exactly 600 seconds is not more than 600";
  agent->tick(CancelToken(), t0 + std::chrono::seconds(601));
  EXPECT_EQ(reports(), 2u);
  EXPECT_EQ(checks(), 1u);
  // The version check is measured from the one at t0: 21,601 seconds have passed, one more than
  // six hours.
  agent->tick(CancelToken(), t0 + std::chrono::hours(6) + std::chrono::seconds(1));
  EXPECT_EQ(checks(), 2u);
}

TEST_F(CloudAgent, FailedVersionCheckLeavesLatestEmptyForSixHours) {
  service->fake("/api/v1/version", [](const http::Request&, http::Response& r) { r.status = 502; });
  agent->lastScan = std::numeric_limits<int64_t>::max() / 2;
  const auto t0 = system_clock::now();
  agent->tick(CancelToken(), t0);
  EXPECT_EQ(agent->newestVersion().load(), "");
  // A failed check uses up the interval like a successful one. An hour later there is no second
  // request, so a service that is down is not asked at every tick.
  agent->tick(CancelToken(), t0 + std::chrono::hours(1));
  EXPECT_EQ(service->seen("/api/v1/version").size(), 1u);
}

TEST(ReminderTime, ParsesHoursAndMinutes) {
  // Hours run from 0 to 23 and minutes from 0 to 59, with exactly one colon. Single digits and a
  // plus sign are accepted, so "+7:5" is 7:05, while a space in front, a minus sign or an empty
  // part gives no time.
  const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
      {"19:00", std::pair{19, 0}}, {"7:05", std::pair{7, 5}},  {"07:05", std::pair{7, 5}},
      {"+7:5", std::pair{7, 5}},   {"0:0", std::pair{0, 0}},   {"23:59", std::pair{23, 59}},
      {"24:00", std::nullopt},     {"7", std::nullopt},        {"19:60", std::nullopt},
      {"ab:cd", std::nullopt},     {"1:2:3", std::nullopt},    {" 7:05", std::nullopt},
      {"-1:00", std::nullopt},     {"", std::nullopt},         {":", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseHHMM(text), want) << text;
}

// Adds a recorded notify-send and settings with a reminder due at 19:00. Tests pass the moment to
// maybeNudge and then look at three traces: the desktop notes, the pushes to the service and the
// stored day.
class Reminder : public CloudAgent {
 protected:
  void SetUp() override {
    CloudAgent::SetUp();
    testing::writeScript(tools / "notify-send", testing::appendArgs(tools / "notify.log"));
    settings(true, "19:00", true);
  }
  void settings(bool on, const std::string& time, bool desktop) {
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                     c.Settings.DailyNudge = on;
                     c.Settings.DailyTime = time;
                     c.Settings.DesktopAlert = desktop;
                   }).ok());
  }
  // Local (UTC) wall-clock time on 2026-12-14.
  static system_clock::time_point at(int h, int m) {
    // at(19, 0) adds 68,400 seconds to midnight. The result is 19:00 on the local clock only
    // because the fixture sets the zone to UTC.
    return system_clock::from_time_t(1'765'670'400 + h * 3600 + m * 60);  // 2025-12-14 00:00 UTC
  }
  std::vector<testing::Call> notes() { return testing::callsIn(tools / "notify.log"); }
  // Counts every push since the service started, so a test with several rounds has to compare with
  // the count before each.
  size_t pushes() { return service->seen("/api/v1/device/nudge").size(); }

  testing::ScopedZone zone{"UTC"};
};

TEST_F(Reminder, ComesOnceAtTheChosenTimeWithTheCount) {
  linkDirectly();
  seedItems({{"a.txt", "document"}, {"b.txt", "document"}}, /*markNew=*/true);
  // A minute too early, nothing is sent and the day is not stored; if it were, the call at 19:00
  // would find the day done.
  agent->account().maybeNudge(CancelToken(), at(18, 59));
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(agent->store().Meta("last_nudge"), "");
  agent->account().maybeNudge(CancelToken(), at(19, 0));
  ASSERT_EQ(notes().size(), 1u);
  // The "--" ends the options, so the title and text after it are not read as options even if they
  // begin with a dash.
  EXPECT_EQ(notes()[0], (testing::Call{"--app-name=Quillmoss", "--", "Quillmoss",
                                        "2 new files are waiting — 30 seconds to sort them."}));
  EXPECT_EQ(agent->store().Meta("last_nudge"), "2025-12-14");
  ASSERT_EQ(pushes(), 1u);
  EXPECT_EQ(service->seen("/api/v1/device/nudge")[0].body, R"({"new":2,"pending":2})");
  // The stored day equals today's, so this call does nothing although the time is past 19:00 and
  // the files are still waiting.
  agent->account().maybeNudge(CancelToken(), at(21, 0));
  EXPECT_EQ(notes().size(), 1u) << "once a day";
  EXPECT_EQ(pushes(), 1u);
}

TEST_F(Reminder, OneNewFileHasItsOwnSentence) {
  seedItems({{"a.txt", "document"}}, true);
  // Half an hour late still counts: the chosen time is the earliest moment and need not be met
  // exactly.
  agent->account().maybeNudge(CancelToken(), at(19, 30));
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].back(), "1 new file is waiting — a few seconds to sort it.");
  EXPECT_EQ(pushes(), 0u) << "not linked: no push";
}

TEST_F(Reminder, ADayWithoutNewFilesStillCountsAsDone) {
  agent->account().maybeNudge(CancelToken(), at(19, 0));
  EXPECT_EQ(agent->store().Meta("last_nudge"), "2025-12-14");
  seedItems({{"a.txt", "document"}}, true);
  // The day was stored at 19:00 with nothing to announce, so a file that arrives afterwards does
  // not bring a reminder on the same day.
  agent->account().maybeNudge(CancelToken(), at(19, 30));
  EXPECT_TRUE(notes().empty());
}

TEST_F(Reminder, SettingsDecideWhatIsSent) {
  // A reminder that is switched off, or a time that cannot be read, sends nothing and leaves the
  // day open. Turning off the desktop note does not stop the push. With neither way left, nothing
  // is sent but the day still counts as done.
  struct Case {
    bool on;
    std::string time;
    bool desktop;
    bool linked;
    size_t wantNotes, wantPushes;
    bool wantDone;
  } cases[] = {
      {false, "19:00", true, true, 0, 0, false}, {true, "24:00", true, true, 0, 0, false},
      {true, "7", true, true, 0, 0, false},      {true, "19:60", true, true, 0, 0, false},
      {true, "ab:cd", true, true, 0, 0, false},  {true, "19:00", false, true, 0, 1, true},
      {true, "19:00", false, false, 0, 0, true},
  };
  seedItems({{"a.txt", "document"}}, true);
  for (const auto& c : cases) {
    (void)agent->store().SetMeta("last_nudge", "");
    // Each round starts without a log, a stored day or a token, so that what an earlier round did
    // cannot decide this one.
    fs::remove(tools / "notify.log");
    ASSERT_TRUE(cfg->Update([](Config& cc) { cc.DeviceToken.clear(); }).ok());
    if (c.linked) linkDirectly();
    const size_t before = pushes();
    settings(c.on, c.time, c.desktop);
    agent->account().maybeNudge(CancelToken(), at(20, 0));
    EXPECT_EQ(notes().size(), c.wantNotes) << c.time << c.desktop << c.linked;
    EXPECT_EQ(pushes() - before, c.wantPushes) << c.time << c.desktop << c.linked;
    EXPECT_EQ(agent->store().Meta("last_nudge") == "2025-12-14", c.wantDone) << c.time;
  }
}

// --- AI advice ------------------------------------------------------------------------------

class Advice : public CloudAgent {
 protected:
  http::Response ask(int64_t id) { return local("POST", "/api/ai/" + std::to_string(id)); }
  void answer(const std::string& json) {
    // The text is captured by value because the replacement outlives this call.
    service->fake("/api/v1/ai/suggest", [json](const http::Request&, http::Response& r) {
      r.status = 200;
      r.body = json;
    });
  }
};

TEST_F(Advice, NeedsALinkButUnknownItemsAreNotFoundFirst) {
  // The checks run in a fixed order. Without any link, an unknown id is already 404 and an id that
  // is not a number 400; only an existing item gets as far as the 412 that asks for an account.
  EXPECT_EQ(ask(999).status, 404);
  EXPECT_EQ(local("POST", "/api/ai/x").status, 400);
  auto ids = seedItems({{"a.txt", "document"}});
  auto r = ask(ids[0]);
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(bodyOf(r.body)["error"],
            "Connect Quillmoss to a free account on your computer to use AI advice.");
}

TEST_F(Advice, IsStoredAndReturnedAsTheAgentsOwn) {
  linkDirectly();
  auto ids = seedItems({{"Invoice 2026.pdf", "document"}});
  auto r = ask(ids[0]);
  ASSERT_EQ(r.status, 200) << r.body;
  Json ai = bodyOf(r.body)["ai"];
  EXPECT_EQ(ai["source"], "ai");
  EXPECT_EQ(ai["action"], "file");
  EXPECT_EQ(ai["dest"], "Documents/Receipts");
  auto stored = agent->store().Get(ids[0]);
  ASSERT_TRUE(stored->AI);
  EXPECT_EQ(stored->AI->Source, "ai");
  EXPECT_EQ(stored->AI->Dest, "Documents/Receipts");
  Json sent = bodyOf(service->seen("/api/v1/ai/suggest")[0].body);
  EXPECT_EQ(sent["name"], "Invoice 2026.pdf");
  EXPECT_EQ(sent["os"], "Linux");
  // Snippets have not been switched on here, so no file content may leave the computer.
  EXPECT_FALSE(sent.contains("snippet"));
  EXPECT_NE(sent["rule_suggestion"].get<std::string>().find(" — "), std::string::npos);
}

TEST_F(Advice, UnusableDestinationBecomesKeepAndAnotherSourceIsOverruled) {
  linkDirectly();
  auto ids = seedItems({{"a.txt", "document"}});
  // The destination climbs out of its folder with "..", so it cannot be used. The advice becomes
  // "keep" without a destination, its reason and confidence stay, and the source "robot" is
  // replaced by "ai".
  answer(R"({"action":"file","dest":"../../etc","reason":"Move it out.","confidence":0.7,"source":"robot"})");
  auto r = ask(ids[0]);
  ASSERT_EQ(r.status, 200);
  Json ai = bodyOf(r.body)["ai"];
  // Whole objects are compared, so a "dest" left in the reply, even an empty one, would fail.
  EXPECT_EQ(ai, Json::parse(R"({"action":"keep","reason":"Move it out.","confidence":0.7,"source":"ai"})"));
  EXPECT_EQ(agent->store().Get(ids[0])->AI->Action, "keep");
}

TEST_F(Advice, ServiceFailuresReachThePhone) {
  linkDirectly();
  auto ids = seedItems({{"a.txt", "document"}});
  service->fake("/api/v1/ai/suggest", [](const http::Request&, http::Response& r) {
    r.status = 429;
    r.body = R"({"error":"You have used today's AI advice."})";
  });
  auto r = ask(ids[0]);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(bodyOf(r.body)["error"], "You have used today's AI advice.");
  // The status is 200 but the body cannot be read, so there is no text from the service to pass on
  // and a general sentence takes its place.
  answer("not json");
  r = ask(ids[0]);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(bodyOf(r.body)["error"], "AI is unavailable right now.");
  EXPECT_FALSE(agent->store().Get(ids[0])->AI) << "nothing stored on failure";
  ASSERT_TRUE(cfg->Update([](Config& c) { c.DeviceToken = "revoked"; }).ok());
  r = ask(ids[0]);
  EXPECT_EQ(r.status, 502) << "not authorised is not passed through";
  // Unlike the report and pairing, which clear a refused token, asking for advice leaves the link
  // as it is.
  EXPECT_FALSE(cfg->Snapshot().DeviceToken.empty()) << "and does not unlink here";
}

TEST_F(Advice, AllowanceOfTheStandInServiceIsPassedThrough) {
  service.reset();
  cloud::CloudOptions o;
  // With an allowance of one a day, the first question uses it up and the second is refused by the
  // service itself, without a replacement.
  o.aiDaily = 1;
  service = std::make_unique<Service>(o);
  useService(*service);
  linkDirectly();
  auto ids = seedItems({{"a.txt", "document"}});
  EXPECT_EQ(ask(ids[0]).status, 200);
  auto r = ask(ids[0]);
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(bodyOf(r.body)["error"].get<std::string>().empty());
}

TEST_F(Advice, SnippetOnlyWhenAllowedAndOnlyForText) {
  linkDirectly();
  // 1499 ASCII bytes and a two-byte letter: the cut falls inside the letter.
  std::string note = std::string(1499, 'n') + "é and more";
  // The files must be written before seedItems, which would otherwise fill them with "hello".
  fs::create_directories(home / "Documents");
  writeFile(home / "Documents/note.md", note);
  // The picture really exists, so a snippet left out of its request cannot be put down to a file
  // that could not be opened.
  writeFile(home / "Documents/photo.jpg", "\xFF\xD8\xFF");
  auto ids = seedItems({{"note.md", "document"}, {"photo.jpg", "photo"}});
  ASSERT_EQ(ask(ids[0]).status, 200);
  ASSERT_TRUE(cfg->Update([](Config& c) { c.Settings.AISnippets = true; }).ok());
  ASSERT_EQ(ask(ids[0]).status, 200);
  ASSERT_EQ(ask(ids[1]).status, 200);
  auto seen = service->seen("/api/v1/ai/suggest");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(bodyOf(seen[0].body).contains("snippet")) << "not allowed";
  // The limit is 1,500 bytes: 1,499 letters and the first of the two bytes of "é". That half
  // letter is not valid UTF-8, so it goes out as the replacement character.
  EXPECT_EQ(bodyOf(seen[1].body)["snippet"], std::string(1499, 'n') + "\uFFFD");
  EXPECT_FALSE(bodyOf(seen[2].body).contains("snippet")) << "a picture";
}

}  // namespace
}  // namespace quillmoss

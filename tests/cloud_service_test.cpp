// The stand-in cloud service, served on a real socket and called the way the agent calls it.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include "http/server.h"
#include "cloud/advisor.h"
#include "cloud/service.h"
#include "support/test_support.h"
#include "http/client.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using namespace testing;

// Midnight makes the day-boundary tests exact: this value is 20802 * 86400, so adding kDay - 1
// gives the last second of the same UTC day and adding kDay gives the first second of the next.
constexpr int64_t kDayStart = 1797292800;  // 2026-12-15 00:00:00 UTC
constexpr int64_t kDay = 86400;

// A status of 0 means that no HTTP reply arrived, because call() returns a default Reply when the
// transfer itself fails.
struct Reply {
  int status = 0;
  std::string body;
  Json json;  // null when the body is not JSON
};

// Both strings stay empty when the final poll did not carry them. link() checks its steps with
// EXPECT, so a test goes on with an empty token after a failed handshake.
struct Linked {
  std::string token, deviceId;
};

// Each test gets its own service, data directory and port, so accounts and allowances do not leak
// between tests. Requests go through real HTTP, while time comes from the now field, which tests
// move by hand instead of sleeping. Options have to be set in a constructor, since SetUp() builds
// the service from opts.
class CloudServiceTest : public ::testing::Test {
 protected:
  CloudServiceTest() {
    opts.latest = "2.3.4";
    opts.aiDaily = 3;
    // The lambda reads now at each call, so a test that changes now after SetUp() moves the
    // running service's time too.
    opts.clock = [this] { return now.load(); };
  }
  void SetUp() override {
    // Port 0 lets the system choose a free port. Listening has to come first, because the chosen
    // port goes into base, base goes into opts.baseUrl, and the service is built from opts. The
    // handler is set before start(), so no request is served without one.
    ASSERT_TRUE(server.listen(0).ok());
    base = "http://127.0.0.1:" + std::to_string(server.port());
    opts.dataDir = dir / "data";
    opts.baseUrl = base + "/";  // the trailing slash must not double up in links
    service = std::make_unique<cloud::CloudService>(opts);
    ASSERT_TRUE(service->open().ok());
    server.setHandler(service->handler());
    server.start();
  }
  // The server is stopped here while the service is still alive, since its handler came from that
  // service.
  void TearDown() override { server.shutdown(std::chrono::seconds(1)); }

  // Sends one request to the running server. An empty token means no Authorization header at all,
  // not an empty one. A failed transfer records a test failure and returns the default Reply, so
  // callers need no check of their own.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& type = "application/json") {
    HttpCall c;
    c.method = method;
    c.url = base + path;
    c.body = body;
    // The target is a loopback address, which a proxy set up on the test machine could not reach
    // on our behalf.
    c.useProxy = false;
    c.timeout = std::chrono::seconds(20);
    c.maxReply = 4 << 20;
    // A POST with an empty body still names its type, so the empty-body cases differ from the
    // others in their body alone.
    if (!body.empty() || method == "POST") c.headers.push_back({"Content-Type", type});
    if (!token.empty()) c.headers.push_back({"Authorization", "Bearer " + token});
    auto r = httpCall(c, CancelToken());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return {};
    Reply out{r->status, r->body, Json()};
    // HTML pages do not parse as JSON. For those json stays null and tests look at body instead.
    if (auto j = parseJson(r->body); j.ok()) out.json = *j;
    return out;
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    return call("POST", path, encodeJson(body), token);
  }
  // No token is sent, as a computer that is not linked yet has none. The os and version given here
  // come back as "linux 1.0.0" on the overview page, which UnlinkRevokesOnlyThatDevice looks for.
  Reply startLink(const std::string& name = "Ana's laptop") {
    return post("/api/v1/device/start", {{"name", name}, {"os", "linux"}, {"version", "1.0.0"}});
  }
  Reply poll(const std::string& deviceCode) {
    return post("/api/v1/device/poll", {{"device_code", deviceCode}});
  }
  Reply decide(const std::string& email, const std::string& code, const std::string& decision) {
    std::string form = "email=" + email + "&code=" + code + "&decision=" + decision;
    return call("POST", "/link", form, "", "application/x-www-form-urlencoded");
  }
  // Runs the whole handshake: start a request, approve its user code, then poll with its device
  // code. That poll uses up the one delivery of the token, so the returned value has to be kept;
  // polling again would answer "expired".
  Linked link(const std::string& email, const std::string& name = "Ana's laptop") {
    auto s = startLink(name);
    EXPECT_EQ(decide(email, s.json.value("user_code", ""), "approve").status, 200);
    auto p = poll(s.json.value("device_code", ""));
    EXPECT_EQ(p.json.value("status", ""), "approved") << p.body;
    return {p.json.value("device_token", ""), p.json.value("device_id", "")};
  }
  // Passing nullptr for days gives a valid report with no rows, which updates the backlog figures
  // and leaves stored totals alone.
  Json report(Json days, int64_t pending = 0, int64_t bytes = 0, int64_t fresh = 0) {
    return {{"days", std::move(days)},
            {"pending", pending},
            {"pending_bytes", bytes},
            {"new_pending", fresh}};
  }
  // Builds a complete, valid request for advice. Tests then change one field at a time, so a
  // different answer can be traced to that field.
  static Json fileAsk(std::string name, std::string kind, std::string rule) {
    return {{"name", name},
            {"kind", kind},
            {"ext", ".pdf"},
            {"size", 1000},
            {"modified", "2026-12-14"},  // the agent sends its local calendar day
            {"first_seen", "2026-12-14"},
            {"folder", "Downloads"},
            {"root", "Downloads"},
            {"duplicates", 0},
            {"snippet", "text"},
            {"os", "linux"},
            {"rule_suggestion", rule}};
  }

  // Members are destroyed in reverse order, so the server goes before the service whose handler it
  // holds, and the directory goes last, after the service that keeps files in it.
  TempDir dir;
  // Starts at 01:00:00 UTC on the test day, the time the report test expects on the page. It is
  // atomic because the test thread writes it while the service may read it from a server thread.
  std::atomic<int64_t> now{kDayStart + 3600};
  cloud::CloudOptions opts;
  std::unique_ptr<cloud::CloudService> service;
  HttpServer server;
  std::string base;
};

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ---- linking a computer ----

using CloudServiceLink = CloudServiceTest;

// Follows one request through its whole life: pending, approved, collected, spent. The order
// matters, as the first poll after approval changes the state that the last two checks look at.
TEST_F(CloudServiceLink, ApprovedLinkHandsTheTokenOutOnce) {
  auto s = startLink();
  ASSERT_EQ(s.status, 200) << s.body;
  std::string deviceCode = s.json["device_code"], userCode = s.json["user_code"];
  // 43 characters of this URL-safe alphabet are what 32 bytes take in unpadded base64: 256 bits at
  // 6 bits each is 42.67, rounded up.
  EXPECT_TRUE(std::regex_match(deviceCode, std::regex("[A-Za-z0-9_-]{43}"))) << deviceCode;
  // The user code is typed by a person, so its alphabet leaves out I, L, O, 0 and 1, which are
  // easily confused.
  EXPECT_TRUE(std::regex_match(userCode, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}")))
      << userCode;
  // opts.baseUrl ends in a slash and base does not, so equality here shows that the link holds a
  // single slash before "link".
  EXPECT_EQ(s.json["verify_url"], base + "/link?code=" + userCode);
  EXPECT_EQ(s.json["interval"], 5);
  EXPECT_EQ(s.json["expires_in"], 900);

  EXPECT_EQ(poll(deviceCode).json, Json({{"status", "pending"}}));
  auto form = call("GET", "/link?code=" + userCode);
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(has(form.body, "value=\"" + userCode + "\"")) << form.body;

  // The mixed-case address arrives percent-encoded. The page, and later the poll, show it decoded
  // and in lower case.
  auto ok = decide("Ana%40Example.COM", userCode, "approve");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(has(ok.body, "This computer is now linked to ana@example.com.")) << ok.body;

  auto p = poll(deviceCode);
  ASSERT_EQ(p.json.value("status", ""), "approved") << p.body;
  std::string token = p.json["device_token"], id = p.json["device_id"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_TRUE(std::regex_match(id, std::regex("dev_[a-z0-9]{12}"))) << id;
  EXPECT_EQ(p.json["email"], "ana@example.com");
  // The token has to work as soon as it is handed out, so it is used before the request is polled
  // again.
  EXPECT_EQ(post("/api/v1/device/report", report(nullptr), token).status, 200);

  // Once collected, the request answers like an expired one and the token is not repeated.
  // Approving it again is a conflict, 409, although the code itself is still known.
  EXPECT_EQ(poll(deviceCode).json, Json({{"status", "expired"}}));
  EXPECT_EQ(decide("ana%40example.com", userCode, "approve").status, 409);
}

// A denial needs no e-mail address. Unlike an approval it is not used up by polling, so both polls
// give the same answer, and a later approval is refused with 409 instead of overturning it.
TEST_F(CloudServiceLink, DeniedLinkStaysDenied) {
  auto s = startLink();
  auto d = decide("", s.json["user_code"], "deny");
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "denied"}}));
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "denied"}}));
  EXPECT_EQ(decide("ana%40example.com", s.json["user_code"], "approve").status, 409);
}

TEST_F(CloudServiceLink, RequestExpiresByTheClock) {
  auto s = startLink();
  // The edge is exact: with expires_in at 900, a request is pending at 899 seconds and expired at
  // 900.
  now += 899;
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "pending"}}));
  now += 1;
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "expired"}}));
  auto late = decide("ana%40example.com", s.json["user_code"], "approve");
  // 410 tells a late decision apart from one on a settled request, 409, and one on an unknown
  // code, 404.
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "expired"}}));
}

// Approval does not extend the 900 seconds. A token nobody collected by then is no longer handed
// out.
TEST_F(CloudServiceLink, ApprovedButNotCollectedInTimeExpires) {
  auto s = startLink();
  EXPECT_EQ(decide("ana%40example.com", s.json["user_code"], "approve").status, 200);
  now += 900;
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "expired"}}));
}

TEST_F(CloudServiceLink, UnknownCodes) {
  auto p = poll("no-such-code");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.json, Json({{"error", "unknown device code"}}));
  // This code has the shape and alphabet of a real one, so the 404 means that no request carries
  // it, not that it was badly formed.
  EXPECT_EQ(decide("ana%40example.com", "ABCD-EFGH", "approve").status, 404);
}

TEST_F(CloudServiceLink, CodeMatchIgnoresCaseSpacesAndHyphen) {
  // In the form body "+" is a space.
  std::vector<std::function<std::string(std::string)>> typings = {
      [](std::string c) { return c.erase(4, 1); },
      [](std::string c) { return "+" + c.replace(4, 1, "+") + "+"; },
      [](std::string c) { return c; },
  };
  // For a code such as ABCD-EFGH the three rounds send "abcdefgh", "+abcd+efgh+" and "abcd-efgh".
  // Index 4 is the hyphen. Each round starts a new request, because an approved code cannot be
  // approved twice.
  for (const auto& typed : typings) {
    auto s = startLink();
    std::string code = s.json["user_code"];
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string sent = typed(code);
    EXPECT_EQ(decide("ana%40example.com", sent, "approve").status, 200) << sent;
    EXPECT_EQ(poll(s.json["device_code"]).json.value("status", ""), "approved") << sent;
  }
}

// Every form here has a single fault and shares one live code, so the closing poll can show that
// no refused form settled the request.
TEST_F(CloudServiceLink, BadFormsAreRefusedAndChangeNothing) {
  auto s = startLink();
  std::string code = s.json["user_code"];
  struct Case {
    std::string form;
    int status;
  } cases[] = {
      {"code=" + code + "&decision=approve", 400},                        // no e-mail
      {"email=&code=" + code + "&decision=approve", 400},                 // empty e-mail
      {"email=ana%40example.com&code=" + code, 400},                      // no decision
      {"email=ana%40example.com&code=" + code + "&decision=maybe", 400},  // odd decision
      {"email=ana%40example.com&decision=approve", 400},                  // no code
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/link", c.form, "", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status) << c.form;
    // This endpoint is used from a browser, so even its errors have to be HTML pages and not JSON.
    EXPECT_TRUE(has(r.body, "<html")) << c.form;
  }
  EXPECT_EQ(poll(s.json["device_code"]).json, Json({{"status", "pending"}}));
}

// The query decodes to "><script>. Written raw into the value attribute it would end the attribute
// and open a tag. The page has to show it escaped and still offer the e-mail field and both
// buttons.
TEST_F(CloudServiceLink, LinkFormEscapesTheCode) {
  auto r = call("GET", "/link?code=%22%3E%3Cscript%3E");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "<script>"));
  EXPECT_TRUE(has(r.body, "&quot;&gt;&lt;script&gt;"));
  EXPECT_TRUE(has(r.body, "name=\"email\""));
  EXPECT_TRUE(has(r.body, "value=\"approve\""));
  EXPECT_TRUE(has(r.body, "value=\"deny\""));
}

// ---- authorisation ----

using CloudServiceAuth = CloudServiceTest;

struct AuthedCall {
  const char* path;
  Json body;
};

// The bodies are all valid, so a 401 can be put down to the token and a 200 shows that the same
// body is accepted. The list holds one advice request, which keeps a single pass within the
// fixture's allowance of three.
std::vector<AuthedCall> authedCalls() {
  return {
      {"/api/v1/device/report",
       {{"days", nullptr}, {"pending", 1}, {"pending_bytes", 2}, {"new_pending", 0}}},
      {"/api/v1/device/nudge", {{"new", 1}, {"pending", 2}}},
      {"/api/v1/device/pair", Json::object()},
      {"/api/v1/ai/suggest",
       {{"name", "a.pdf"},
        {"kind", "document"},
        {"ext", ".pdf"},
        {"size", 1},
        {"modified", 1},
        {"first_seen", 1},
        {"folder", "Downloads"},
        {"root", "Downloads"},
        {"duplicates", 0},
        {"os", "linux"},
        {"rule_suggestion", "keep"}}},
      {"/api/v1/device/unlink", Json::object()},  // last: it revokes a working token
  };
}

TEST_F(CloudServiceAuth, EveryAuthorisedCallRefusesAStrangeToken) {
  auto dev = link("ana@example.com");
  for (const auto& c : authedCalls()) {
    // Three ways to fail: no header at all, a token that was never issued, and a real token with
    // one character added, which a prefix comparison would let through.
    for (std::string token : {std::string(), std::string("not-a-token"), dev.token + "x"}) {
      auto r = post(c.path, c.body, token);
      EXPECT_EQ(r.status, 401) << c.path << " " << token;
      EXPECT_EQ(r.json, Json({{"error", "device not authorised"}})) << c.path;
    }
    // Here the token is genuine but the scheme is Basic, so the service has to check the scheme as
    // well as the value. The request is built by hand because call() writes Bearer.
    HttpCall basic{.method = "POST",
                   .url = base + c.path,
                   .headers = {{"Authorization", "Basic " + dev.token}},
                   .body = encodeJson(c.body)};
    basic.useProxy = false;
    auto r = httpCall(basic, CancelToken());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401) << c.path;
    // The same body with the right token succeeds, also after four refusals. For the last entry
    // this call unlinks the device, so nothing that needs the token may follow it.
    EXPECT_EQ(post(c.path, c.body, dev.token).status, 200) << c.path;
  }
}

// Both devices belong to one account, so this shows that unlinking works per device and not per
// account.
TEST_F(CloudServiceAuth, UnlinkRevokesOnlyThatDevice) {
  auto first = link("ana@example.com");
  auto second = link("ana@example.com", "Ana's desktop");
  EXPECT_EQ(post("/api/v1/device/unlink", Json::object(), first.token).json, Json({{"ok", true}}));
  for (const auto& c : authedCalls()) {
    auto r = post(c.path, c.body, first.token);
    EXPECT_EQ(r.status, 401) << c.path;
    EXPECT_EQ(r.json, Json({{"error", "device not authorised"}})) << c.path;
  }
  EXPECT_EQ(post("/api/v1/device/report", report(nullptr), second.token).status, 200);
  auto page = call("GET", "/");
  // An unlinked device stays on the overview page with its state changed, so its history can still
  // be seen.
  EXPECT_TRUE(has(page.body, first.deviceId + ", linux 1.0.0, unlinked")) << page.body;
  EXPECT_TRUE(has(page.body, second.deviceId + ", linux 1.0.0, linked")) << page.body;
}

// ---- malformed requests ----

using CloudServiceBadRequest = CloudServiceTest;

// Sends bodies with one fault each: broken JSON, a wrong top-level type, an absent field or a
// field of the wrong type. The token is valid where one is needed, so authorisation cannot be the
// reason for a refusal.
TEST_F(CloudServiceBadRequest, MalformedBodiesAre400) {
  auto dev = link("ana@example.com");
  Json ask = fileAsk("a.pdf", "document", "keep");
  // Takes its argument by value, so erasing a key leaves the shared sample intact for the next
  // case. The helper below works the same way.
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  Json okReport = report(nullptr);
  // A valid row. The cases below spoil one field of it, or put a plain 5 after it to show that a
  // good first row does not get a report accepted.
  Json row = {
      {"day", "2026-12-15"}, {"action", "bin"}, {"kind", "image"}, {"count", 1}, {"bytes", 2}};
  struct Case {
    const char* path;
    std::string body;
    bool authed;
  } cases[] = {
      {"/api/v1/device/start", "not json", false},
      {"/api/v1/device/start", "[]", false},
      {"/api/v1/device/start", R"({"os":"linux","version":"1"})", false},
      {"/api/v1/device/start", R"({"name":7,"os":"linux","version":"1"})", false},
      {"/api/v1/device/poll", "{}", false},
      {"/api/v1/device/poll", R"({"device_code":12})", false},
      {"/api/v1/device/poll", "", false},
      {"/api/v1/device/report", "{\"days\": null,", true},
      {"/api/v1/device/report", encodeJson(without(okReport, "pending")), true},
      {"/api/v1/device/report", encodeJson(without(okReport, "days")), true},
      {"/api/v1/device/report", encodeJson(with(okReport, "pending_bytes", "many")), true},
      {"/api/v1/device/report", encodeJson(with(okReport, "days", "today")), true},
      {"/api/v1/device/report",
       encodeJson(with(okReport, "days", Json::array({without(row, "kind")}))), true},
      {"/api/v1/device/report",
       encodeJson(with(okReport, "days", Json::array({with(row, "count", "1")}))), true},
      {"/api/v1/device/report", encodeJson(with(okReport, "days", Json::array({row, 5}))), true},
      {"/api/v1/device/nudge", R"({"new":1})", true},
      {"/api/v1/device/nudge", R"({"new":"1","pending":2})", true},
      {"/api/v1/device/nudge", R"({"new":1.5,"pending":2})", true},
      {"/api/v1/device/pair", "{oops", true},
      {"/api/v1/ai/suggest", encodeJson(without(ask, "rule_suggestion")), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "size", "big")), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "modified", "yesterday")), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "modified", "2026-13-01")), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "first_seen", 1.5)), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "duplicates", true)), true},
      {"/api/v1/ai/suggest", encodeJson(with(ask, "project", "quillmoss")), true},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body, c.authed ? dev.token : "");
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " -> " << r.body;
    // The body is checked to be an object first, because reading a key from any other kind of JSON
    // value throws. A non-JSON reply then fails the prefix check with a readable message.
    std::string err = r.json.is_object() ? r.json.value("error", "") : "";
    EXPECT_EQ(err.rfind("bad request: ", 0), 0u) << c.path << " " << c.body << " -> " << r.body;
  }
  // None of them counted against the day's AI advice.
  for (int i = 0; i < opts.aiDaily; ++i)
    EXPECT_EQ(post("/api/v1/ai/suggest", ask, dev.token).status, 200);
}

TEST_F(CloudServiceBadRequest, OversizedBodyAndWrongMethod) {
  auto dev = link("ana@example.com");
  std::string big = encodeJson(report(nullptr));
  // The padding goes in front of the last character, the closing brace, so the body stays valid
  // JSON. Its 1,048,576 x's plus the rest take it past 1 MiB, which leaves size as the reason for
  // the 413.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(1 << 20, 'x') + "\"");
  auto r = call("POST", "/api/v1/device/report", big, dev.token);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.json.contains("error")) << r.body;
  // A known path with the wrong method gives 405 and an unknown API path gives 404. Both carry a
  // JSON error, since these paths are called by programs.
  for (auto [method, path, status] :
       {std::tuple("GET", "/api/v1/device/start", 405), std::tuple("POST", "/api/v1/version", 405),
        std::tuple("GET", "/api/v1/nothing", 404)}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_TRUE(r.json.is_object() && r.json.contains("error")) << path << " " << r.body;
  }
}

// ---- reports, nudges, pairing, version ----

using CloudServiceDevice = CloudServiceTest;

// Totals are stored per day, action and kind, and a new report overwrites the rows it names. The
// bin/image row goes from 3 files and 300 bytes to 5 and 500, not to 8 and 800. The file/document
// row is not in the second report and keeps its 1 and 10.
TEST_F(CloudServiceDevice, ReportReplacesTheDaysTotalsAndShowsEscaped) {
  auto dev = link("ana@example.com", "<script>alert(1)</script>");
  Json first = Json::array(
      {{{"day", "2026-12-14"}, {"action", "bin"}, {"kind", "image"}, {"count", 3}, {"bytes", 300}},
       {{"day", "2026-12-14"},
        {"action", "file"},
        {"kind", "document"},
        {"count", 1},
        {"bytes", 10}}});
  Json second = Json::array({{{"day", "2026-12-14"},
                              {"action", "bin"},
                              {"kind", "image"},
                              {"count", 5},
                              {"bytes", 500}}});
  EXPECT_EQ(post("/api/v1/device/report", report(first, 9, 900, 1), dev.token).json,
            Json({{"ok", true}}));
  EXPECT_EQ(post("/api/v1/device/report", report(second, 7, 700, 2), dev.token).status, 200);
  // A report with null days touches no rows, yet it replaces the backlog. The page then shows 6,
  // 600 and 0 from this call, not a sum over the three reports.
  EXPECT_EQ(post("/api/v1/device/report", report(nullptr, 6, 600, 0), dev.token).status, 200);

  auto page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<td>2026-12-14</td><td>bin</td><td>image</td><td>5</td><td>500</td>"))
      << page.body;
  EXPECT_FALSE(has(page.body, "<td>300</td>"));
  EXPECT_TRUE(
      has(page.body, "<td>2026-12-14</td><td>file</td><td>document</td><td>1</td><td>10</td>"));
  EXPECT_TRUE(has(page.body, "Backlog: 6 files, 600 bytes, 0 new.")) << page.body;
  EXPECT_TRUE(has(page.body, "Last report: 2026-12-15 01:00:00 UTC"));
  // The device name is chosen by the computer being linked, so the page has to escape it like any
  // other outside text.
  EXPECT_TRUE(has(page.body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_FALSE(has(page.body, "<script>"));
  EXPECT_TRUE(has(page.body, "ana@example.com"));
}

TEST_F(CloudServiceDevice, AccountsAreKeyedByLowerCaseEmail) {
  auto a = link("Ana%40Example.com", "first");
  auto b = link("ana%40example.COM", "second");
  auto page = call("GET", "/");
  size_t heading = page.body.find("<h2>ana@example.com</h2>");
  ASSERT_NE(heading, std::string::npos) << page.body;
  // Searching on from just after the first heading finds any second account, which is what would
  // appear if letter case were part of the key.
  EXPECT_EQ(page.body.find("<h2>", heading + 1), std::string::npos) << "one account only";
  EXPECT_TRUE(has(page.body, a.deviceId));
  EXPECT_TRUE(has(page.body, b.deviceId));
}

TEST_F(CloudServiceDevice, NudgeIsRecordedWithItsTime) {
  auto dev = link("ana@example.com");
  // The clock moves on an hour after linking, so the 02:00 on the page can come from the nudge and
  // not from the link.
  now = kDayStart + 7200;
  EXPECT_EQ(post("/api/v1/device/nudge", {{"new", 3}, {"pending", 9}}, dev.token).json,
            Json({{"ok", true}}));
  auto page = call("GET", "/");
  EXPECT_TRUE(has(page.body, "2026-12-15 02:00:00 UTC: 3 new, 9 waiting")) << page.body;
}

// Each call makes a new URL, and an empty body does as well as an empty object. Polling for a
// link, in contrast, refuses an empty body.
TEST_F(CloudServiceDevice, PairHandsOutAFreshUrlForTenMinutes) {
  auto dev = link("ana@example.com");
  auto a = post("/api/v1/device/pair", Json::object(), dev.token);
  auto b = call("POST", "/api/v1/device/pair", "", dev.token);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  std::string url = a.json["url"];
  ASSERT_EQ(url.rfind(base + "/r/", 0), 0u) << url;
  // Skipping base.size() + 3 characters drops the base address and "/r/", which leaves the bare
  // token.
  EXPECT_TRUE(std::regex_match(url.substr(base.size() + 3), std::regex("[A-Za-z0-9_-]{43}")));
  // The test clock stands still between calls, so the expiry can be compared exactly.
  EXPECT_EQ(a.json["expires"], now.load() + 600);
  EXPECT_NE(a.json["url"], b.json["url"]);
}

TEST_F(CloudServiceDevice, VersionAndHealth) {
  auto v = call("GET", "/api/v1/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.json, Json({{"latest", "2.3.4"}}));
  EXPECT_EQ(call("GET", "/healthz").json, Json({{"ok", true}}));
  EXPECT_EQ(call("GET", "/nothing-here").status, 404);
}

// A page whose name a DNS trick made resolve to this address must not read the overview of
// every account or drive a link; this computer's names and the base URL's host do answer.
TEST_F(CloudServiceDevice, ForeignHostNamesAreNotAnswered) {
  const std::string port = std::to_string(server.port());
  // The host has to match as a whole: 127.0.0.1.evil.example begins with an accepted address and
  // is still answered with 421.
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST:" + port, 421},
      {"evil.example:" + port, 421}, {"evil.example", 421}, {"127.0.0.1.evil.example", 421},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    // The request is written out by hand so that the Host header can differ from the address
    // connected to. "Connection: close" makes the server end the exchange after its reply.
    auto r = rawExchange("127.0.0.1", server.port(),
                         "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(10));
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 " + std::to_string(status))) << r.bytes.substr(0, 80);
  }
}

// Makes one of each secret, then reads the service's files back as plain text. The hashes have to
// be there and the secrets themselves must not.
TEST_F(CloudServiceDevice, SecretsAreStoredOnlyAsHashes) {
  auto s = startLink();
  std::string deviceCode = s.json["device_code"];
  ASSERT_EQ(decide("ana%40example.com", s.json["user_code"], "approve").status, 200);
  std::string token = poll(deviceCode).json["device_token"];
  auto pair = post("/api/v1/device/pair", Json::object(), token);
  std::string pairToken = pair.json.value("url", "").substr(base.size() + 3);
  // An empty string is found in every text, so an empty token would make the search below fail for
  // the wrong reason. These checks stop the test first.
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(pairToken.empty());

  std::string stored;
  for (const auto& e : std::filesystem::directory_iterator(opts.dataDir))
    stored += readFileText(e.path().string());
  // The hashes are looked for first. Without that, reading the wrong directory would let the
  // absence checks below pass on empty text.
  EXPECT_TRUE(has(stored, cloud::sha256Hex(token))) << "the files that were read hold the data";
  EXPECT_TRUE(has(stored, cloud::sha256Hex(deviceCode)));
  for (const auto& secret : {token, deviceCode, pairToken})
    EXPECT_FALSE(has(stored, secret)) << secret;
}

// Eight threads send five reports each under one token. Day and kind together differ for each of
// them, 2026-12-10 to 2026-12-17 by k0 to k4, so no report may overwrite another and exactly 40
// rows have to remain.
TEST_F(CloudServiceDevice, ConcurrentReportsAllLand) {
  auto dev = link("ana@example.com");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The loop variable i is captured by value, because it goes on changing while the thread runs.
    // The other captures are references, which stay valid since all threads are joined before the
    // function ends.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string day = "2026-12-" + std::to_string(10 + i);
        Json rows = Json::array({{{"day", day},
                                  {"action", "bin"},
                                  {"kind", "k" + std::to_string(j)},
                                  {"count", j},
                                  {"bytes", i}}});
        if (post("/api/v1/device/report", report(rows), dev.token).status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  auto page = call("GET", "/");
  size_t rows = 0;
  // Counts table cells, and each stored row has one with "bin". A lost update shows up as a count
  // below 40 even if every request was answered with 200.
  for (size_t p = page.body.find("<td>bin</td>"); p != std::string::npos;
       p = page.body.find("<td>bin</td>", p + 1))
    ++rows;
  EXPECT_EQ(rows, 40u);
}

// ---- AI advice ----

using CloudServiceAI = CloudServiceTest;

// Calls advise() directly, with the time passed in, so neither server nor fixture is needed. The
// rows pin which rule wins when several could apply: a duplicate is binned although the suggestion
// says keep, and an invoice is filed although the suggestion says bin.
TEST(CloudServiceAdvisor, RulesInOrder) {
  const int64_t now = kDayStart;
  struct Case {
    std::string name, kind, rule;
    int64_t ageDays;
    int64_t duplicates;
    std::string action, dest;
  } cases[] = {
      {"photo.jpg", "image", "keep — a photo", 1, 2, "bin", ""},
      {"setup.exe", "installer", "keep", 1, 0, "bin", ""},
      {"Screenshot 1.png", "screenshot", "keep — recent", 31, 0, "bin", ""},
      {"Screenshot 2.png", "screenshot", "keep — recent", 29, 0, "keep", ""},
      {"Rechnung_2024.pdf", "document", "keep", 1, 0, "file", "Documents/Receipts"},
      {"INVOICE-12.pdf", "document", "bin — old", 1, 0, "file", "Documents/Receipts"},
      {"my receipt.png", "image", "", 1, 0, "file", "Documents/Receipts"},
      {"Steuer 2023.pdf", "document", "keep", 1, 0, "file", "Documents/Taxes"},
      {"backup.zip", "archive", "bin — already unpacked", 1, 0, "bin", ""},
      {"backup.zip", "archive", "keep — no copy unpacked", 1, 0, "keep", ""},
      {"manual.pdf", "document", "file Documents/Manuals — a manual", 1, 0, "file",
       "Documents/Manuals"},
      {"notes.txt", "text", "File Documents/Old Notes/ — notes", 1, 0, "file",
       "Documents/Old Notes"},
      {"evil.txt", "text", "file ../../etc — escape", 1, 0, "keep", ""},
      {"evil.txt", "text", "file /etc — escape", 1, 0, "keep", ""},
      {"old.log", "text", "bin — old log", 1, 0, "bin", ""},
      {"thing.dat", "other", "", 1, 0, "keep", ""},
  };
  for (const auto& c : cases) {
    cloud::AdviceRequest r;
    r.name = c.name, r.kind = c.kind, r.ruleSuggestion = c.rule;
    // Turns an age into a timestamp: 31 days is 2,678,400 seconds before now. The screenshot rows
    // use 31 and 29 days, one on either side of the limit.
    r.modified = now - c.ageDays * kDay;
    r.duplicates = c.duplicates;
    auto a = cloud::advise(r, now);
    EXPECT_EQ(a.action, c.action) << c.name << " / " << c.rule;
    EXPECT_EQ(a.dest, c.dest) << c.name << " / " << c.rule;
    // These hold for every rule: the reason is a non-empty text that ends in a full stop, and the
    // confidence is above 0 and at most 1.
    EXPECT_TRUE(!a.reason.empty() && a.reason.back() == '.') << a.reason;
    EXPECT_TRUE(a.confidence > 0 && a.confidence <= 1) << a.confidence;
  }
}

// Compares the whole object, so an added, dropped or renamed key fails as well as a changed value.
// The one duplicate outweighs the "keep" suggestion.
TEST_F(CloudServiceAI, AnswerHasTheAgentsShape) {
  auto dev = link("ana@example.com");
  Json ask = fileAsk("a-copy.pdf", "document", "keep");
  ask["duplicates"] = 1;
  // The project field is optional, and when present it has to be an object. MalformedBodiesAre400
  // sends a string in its place and is refused.
  ask["project"] = {{"name", "x"}};
  auto r = post("/api/v1/ai/suggest", ask, dev.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, Json({{"action", "bin"},
                          {"dest", ""},
                          {"reason", "Another copy of this file is on your computer."},
                          {"confidence", 0.9},
                          {"source", "cloud"}}));
}

class CloudServiceAIAge : public CloudServiceTest {
 protected:
  // Runs after the base constructor has set 3 and before SetUp() copies the options into the
  // service. The age test sends six requests from one account, which the lower allowance would cut
  // off.
  CloudServiceAIAge() { opts.aiDaily = 100; }
};

// The modified field may be a calendar day, a full timestamp or Unix seconds, and the same age has
// to give the same advice in each form. An empty string is accepted as an unknown age, which does
// not count as old.
TEST_F(CloudServiceAIAge, FileAgeIsReadFromDaysOrUnixSeconds) {
  auto dev = link("ana@example.com");
  struct Case {
    Json modified;
    std::string action;
  } cases[] = {
      {"2026-11-14", "bin"},  // 31 days before the clock's day
      {"2026-11-14T09:30:00Z", "bin"},
      {kDayStart - 31 * kDay, "bin"},
      {"2026-11-16", "keep"},
      {kDayStart - 29 * kDay, "keep"},
      {"", "keep"},  // unknown age
  };
  for (const auto& c : cases) {
    Json ask = fileAsk("Screenshot.png", "screenshot", "keep — recent");
    ask["modified"] = c.modified;
    auto r = post("/api/v1/ai/suggest", ask, dev.token);
    EXPECT_EQ(r.json.value("action", ""), c.action) << c.modified << " " << r.body;
  }
}

// With an allowance of 3, two requests from one computer and one from another use up the shared
// account. Both computers are then refused, while a different account is still served.
TEST_F(CloudServiceAI, DailyAllowanceIsPerAccountAndUtcDay) {
  auto ana = link("ana@example.com");
  auto anaToo = link("ana@example.com", "second");
  auto bob = link("bob@example.com");
  Json ask = fileAsk("tax 2024.pdf", "document", "keep");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/v1/ai/suggest", ask, ana.token).status, 200);
  EXPECT_EQ(post("/api/v1/ai/suggest", ask, anaToo.token).status, 200);
  for (const auto& token : {ana.token, anaToo.token}) {
    auto r = post("/api/v1/ai/suggest", ask, token);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.json,
              Json({{"error", "You have used today's AI advice. It comes back tomorrow."}}));
  }
  EXPECT_EQ(post("/api/v1/ai/suggest", ask, bob.token).status, 200);
  // One second before midnight UTC the account is still refused, and at midnight it is served
  // again. The allowance follows the calendar day, not 24 hours from the first use.
  now = kDayStart + kDay - 1;
  EXPECT_EQ(post("/api/v1/ai/suggest", ask, ana.token).status, 429);
  now = kDayStart + kDay;
  auto r = post("/api/v1/ai/suggest", ask, ana.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json.value("dest", ""), "Documents/Taxes");
}

// ---- the program ----

TEST(CloudServiceProgram, ServesUntilSignalledAndRefusesBadOptions) {
  TempDir dir;
  Child c({QM_CLOUD_BINARY, "--port", "0", "--data", dir / "data", "--latest", "9.9.9"}, {},
          dir.path());
  int port = 0;
  ASSERT_TRUE(waitFor([&] {
    std::smatch m;
    // The match results point into the searched text, so the output needs a named string that
    // lives as long as they are read.
    std::string out = c.out();
    // The pattern ends with a newline, so a line that has been written halfway does not match and
    // the next try reads it whole. Otherwise a port could be read with its last digits cut off.
    if (!std::regex_search(
            out, m,
            std::regex("^quillmoss-cloud on http://127\\.0\\.0\\.1:(\\d+) \\(data (.*)\\)\n")))
      return false;
    port = std::stoi(m[1]);
    return m[2] == dir / "data";
  })) << c.out()
      << c.err();
  EXPECT_EQ(localCall("GET", port, "/healthz").status, 200);
  EXPECT_EQ(localCall("GET", port, "/api/v1/version").body, "{\"latest\":\"9.9.9\"}\n");
  // The relay's handshake reaches the service, which refuses a computer without a token.
  EXPECT_EQ(localCall("GET", port, "/api/v1/relay",
                      {{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}})
                .status,
            401);
  // The request log is a separate stream from the reply, so its line may turn up later than the
  // answer. That is why this waits instead of checking once.
  EXPECT_TRUE(waitFor([&] { return has(c.err(), "GET /healthz 200"); })) << c.err();

  // This computer only, unless asked otherwise: the overview page shows every account.
  const std::string lan = lanIP();
  // A machine without a network address has nothing to connect to from outside loopback, so both
  // this check and the one with --listen are skipped there.
  if (!lan.empty()) {
    int fd = connectTCP(lan, port);
    EXPECT_LT(fd, 0) << "reached on " << lan;
    if (fd >= 0) ::close(fd);
  }
  c.signal(SIGTERM);
  // SIGTERM is the normal way to stop the program, so it has to end with status 0 and not as
  // killed by a signal.
  EXPECT_EQ(c.wait(), 0) << c.err();
  if (!lan.empty()) {
    Child wide({QM_CLOUD_BINARY, "--port", "0", "--listen", "0.0.0.0", "--data", dir / "data2"}, {},
               dir.path());
    int widePort = 0;
    ASSERT_TRUE(waitFor([&] {
      std::smatch m;
      std::string out = wide.out();
      if (!std::regex_search(out, m, std::regex("on http://127\\.0\\.0\\.1:(\\d+) "))) return false;
      widePort = std::stoi(m[1]);
      return true;
    })) << wide.err();
    auto r = rawExchange(lan, widePort, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         std::chrono::seconds(10));
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200")) << r.bytes;
    wide.signal(SIGTERM);
    EXPECT_EQ(wide.wait(), 0) << wide.err();
  }

  // Each row breaks one thing: an unknown option, a port that is no number or is above 65535, a
  // negative allowance, a zero timeout, no data directory, or an option without its value. All
  // have to end with status 2 and the usage text.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus", "1", "--data", "d"},
                                        {"--port", "http", "--data", "d"},
                                        {"--port", "70000", "--data", "d"},
                                        {"--ai-daily", "-1", "--data", "d"},
                                        {"--relay-timeout", "0", "--data", "d"},
                                        {"--port", "0"},
                                        {"--data"}}) {
    // Puts the program's path in front, so args[1] in the messages below is the first option of
    // the row.
    args.insert(args.begin(), QM_CLOUD_BINARY);
    Child bad(args, {}, dir.path());
    EXPECT_EQ(bad.wait(), 2) << args[1];
    EXPECT_TRUE(has(bad.err(), "usage: quillmoss-cloud")) << args[1];
  }
}

}  // namespace
}  // namespace quillmoss

#include <gtest/gtest.h>

#include "http/guards.h"
#include "support/agent_fixture.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using testing::AgentFixture;

constexpr const char* kPhone = "192.168.1.50:40000";
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "frame-ancestors 'none'";

std::string errorOf(const http::Response& r) {
  auto j = parseJson(r.body);
  return j && j->contains("error") ? (*j)["error"].get<std::string>() : "";
}

class Handler : public AgentFixture {
 protected:
  std::string cookie() { return std::string(kLanCookie) + "=" + cfg->Snapshot().LANToken; }
};

TEST_F(Handler, EveryReplyCarriesTheSecurityHeaders) {
  for (auto target : {"/nope", "/", "/m", "/favicon.ico", "/local/ping", "/api/status",
                      "/assets/app.js", "/manifest.webmanifest", "/desk/"}) {
    for (auto remote : {"127.0.0.1:1", kPhone}) {
      auto r = call("GET", target, remote);
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << target;
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << target;
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << target;
      EXPECT_EQ(r.header("Content-Security-Policy"), kCsp) << target;
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << target;
    }
  }
}

struct GuardCase {
  const char* method;
  const char* target;
  const char* remote;
  const char* host;
  bool withCookie;
  bool withHeader;
  int status;
  const char* error;  // "" when the request passes the guard
};

TEST_F(Handler, GuardsCheckAddressHostCookieAndHeaderInOrder) {
  const GuardCase cases[] = {
      {"GET", "/local/ping", "127.0.0.1:1", "127.0.0.1:4848", false, false, 200, ""},
      {"GET", "/local/ping", "127.0.0.1:1", "localhost", false, false, 200, ""},
      {"GET", "/local/ping", "[::1]:1", "[::1]:4848", false, false, 200, ""},
      {"GET", "/local/ping", "127.0.0.1:1", "::1", false, false, 200, ""},
      // A rebinding page: loopback peer, foreign host name.
      {"GET", "/local/ping", "127.0.0.1:1", "evil.example:4848", false, false, 403,
       "only available on this computer"},
      {"GET", "/local/ping", "127.0.0.1:1", "LOCALHOST:4848", false, false, 403,
       "only available on this computer"},
      {"GET", "/local/ping", "127.0.0.1:1", "", false, false, 403, "only available on this computer"},
      {"GET", "/local/ping", kPhone, "127.0.0.1:4848", true, false, 403,
       "only available on this computer"},
      {"POST", "/local/quit", "127.0.0.1:1", "127.0.0.1:4848", false, false, 403,
       "missing request header"},
      {"GET", "/desk/", kPhone, "192.168.1.2:4848", false, false, 403,
       "only available on this computer"},
      {"GET", "/api/hello", kPhone, "192.168.1.2:4848", false, false, 401,
       "not paired — scan the QR code on your computer"},
      {"GET", "/api/hello", kPhone, "192.168.1.2:4848", true, false, 200, ""},
      {"POST", "/api/hello", kPhone, "192.168.1.2:4848", true, false, 403, "missing request header"},
      {"POST", "/api/hello", kPhone, "192.168.1.2:4848", true, true, 405, ""},
      {"GET", "/api/hello", "127.0.0.1:1", "localhost:4848", false, false, 200, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    ASSERT_TRUE(req.setTarget(c.target));
    req.remoteAddr = c.remote;
    if (*c.host) req.headers.set("Host", c.host);
    if (c.withCookie) req.headers.set("Cookie", "other=1; " + cookie());
    if (c.withHeader) req.headers.set("X-Quillmoss", "1");
    http::Response res;
    handler(req, res);
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.remote + " host " + c.host);
    EXPECT_EQ(res.status, c.status);
    if (*c.error) {
      EXPECT_EQ(errorOf(res), c.error);
    }
  }
}

TEST_F(Handler, OldCookieIsRefusedAfterTokenReset) {
  std::string old = cookie();
  ASSERT_TRUE(cfg->Update([](Config& c) { c.LANToken = RandomToken(24); }).ok());
  auto r = call("GET", "/api/hello", kPhone, "192.168.1.2:4848", {{"Cookie", old}});
  EXPECT_EQ(r.status, 401);
  r = call("GET", "/m", kPhone, "192.168.1.2:4848", {{"Cookie", old}});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("Scan the QR code on your computer"), std::string::npos);
}

TEST_F(Handler, PairingLinkSetsTheCookieAndCleansTheAddressBar) {
  std::string token = cfg->Snapshot().LANToken;
  auto r = call("GET", "/m?k=" + token, kPhone, "192.168.1.2:4848");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/m");
  EXPECT_EQ(r.header("Set-Cookie"), "quillmoss_lan=" + token +
                                        "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");

  for (std::string bad : {token.substr(1), token.substr(0, 31) + (token[31] == 'A' ? "B" : "A")}) {
    r = call("GET", "/m?k=" + bad, kPhone, "192.168.1.2:4848");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Set-Cookie"), "");
    EXPECT_EQ(r.body,
              "This pairing link is not valid any more. Scan the QR code on your computer again.");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }

  r = call("GET", "/m", kPhone, "192.168.1.2:4848", {{"Cookie", cookie()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");

  r = call("GET", "/m", kPhone, "192.168.1.2:4848");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(Handler, PageRoutes) {
  auto r = call("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("desk"), std::string::npos);

  r = call("GET", "/", "127.0.0.1:1", "attacker.example");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/m");

  r = call("GET", "/favicon.ico", kPhone);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/shared/logo.svg");

  EXPECT_EQ(call("GET", "/m/").status, 404);
  r = call("GET", "/definitely/not/here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  r = call("POST", "/favicon.ico", "127.0.0.1:1", "127.0.0.1", {{"X-Quillmoss", "1"}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");
}

TEST_F(Handler, ManifestIsExact) {
  auto r = call("GET", "/manifest.webmanifest", kPhone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(r.body,
            R"({"background_color":"#0F0C1F","display":"standalone","icons":[{"sizes":"192x192","src":"/shared/icon-192.png","type":"image/png"},{"sizes":"512x512","src":"/shared/icon-512.png","type":"image/png"}],"name":"Quillmoss","scope":"/m","short_name":"Quillmoss","start_url":"/m","theme_color":"#6C4CF5"})"
            "\n");
}

TEST_F(Handler, StaticFilesComeOnlyFromTheBuiltInTable) {
  auto r = call("GET", "/assets/app.js", kPhone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-cache") << "modules of one page come from one version";
  EXPECT_EQ(call("GET", "/shared/dom.js", kPhone).header("Cache-Control"), "no-cache");
  EXPECT_EQ(call("GET", "/assets/app.css", kPhone).header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  std::string etag = r.header("ETag");
  EXPECT_NE(etag, "");

  r = call("GET", "/shared/logo.svg", kPhone);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");

  r = call("GET", "/assets/app.js", kPhone, "h", {{"If-None-Match", etag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(call("GET", "/assets/app.js", kPhone, "h", {{"Range", "bytes=0-3"}}).status, 206);

  EXPECT_EQ(call("GET", "/desk/", "127.0.0.1:1").status, 200);
  EXPECT_EQ(call("GET", "/shared/", kPhone).status, 404);
  // Traversal attempts are cleaned to their real path first, never resolved on disk.
  r = call("GET", "/assets/../local/ping", kPhone);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/local/ping");
  r = call("GET", "/assets/%2e%2e/%2e%2e/etc/passwd", kPhone);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/etc/passwd");
  EXPECT_EQ(call("GET", "/assets/..%2fconfig.json", kPhone).status, 301);
  EXPECT_EQ(call("GET", "/assets/app.js%00.png", kPhone).status, 404);
  EXPECT_EQ(call("GET", "/shared/..%5cphone%5capp.js", kPhone).status, 404);
}

TEST_F(Handler, PingAnswersWithAppAndVersion) {
  auto r = call("GET", "/local/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"app\":\"quillmoss\",\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(Handler, QuitAnswersFirstThenRaisesQuitOnce) {
  auto r = call("POST", "/local/quit", "127.0.0.1:1", "127.0.0.1:4848", {{"X-Quillmoss", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(agent->Quit.cancelled());
  EXPECT_TRUE(testing::waitFor([&] { return agent->Quit.cancelled(); }));
  agent->requestQuit();  // a second request is harmless
}

TEST(Guards, LoopbackHostNamesWithAPortNumberOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:4848", true},   {"localhost", true},
      {"localhost:80", true},       {"[::1]", true},            {"[::1]:4848", true},
      {"::1", true},                {"127.0.0.1:", false},      {"127.0.0.1:evil.com", false},
      {"localhost:80:81", false},   {"[::1]:", false},          {"[::1]x", false},
      {"127.0.0.1:99999", false},   {"127.0.0.1:123456", false}, {"127.0.0.1.evil", false},
      {"localhost.", false},        {"", false},                {"127.0.0.1 :80", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(isLoopbackHost(in), want) << in;
}

TEST(Guards, LoopbackAddresses) {
  for (auto ip : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackIP(ip)) << ip;
  for (auto ip : {"192.168.1.2", "::2", "relay", "", "128.0.0.1"}) EXPECT_FALSE(isLoopbackIP(ip)) << ip;
}

}  // namespace
}  // namespace quillmoss

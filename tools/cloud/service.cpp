/*
 * Serves the web side of linking computers to accounts and lets phones reach those computers over
 * a relay. The constructor builds the relay hub and the route table, and open() adds the database
 * and the push key, until which requests get a 503. Ordinary requests pass through handler() into
 * the routes, while relay handshakes arrive through upgradeHook() and are matched to a device by
 * token. A link runs start(), then decide() in a browser, then poll(), which hands out the device
 * token; pair() and openPairing() do the same for a phone and its cookie. Database work takes
 * turns under one mutex, and slow waits on a computer or a push service happen after it is
 * released.
 */
#include "cloud/service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>

#include "http/guards.h"
#include "http/upgrade.h"
#include "http/mux.h"
#include "http/web_serve.h"
#include "cloud/advisor.h"
#include "cloud/body.h"
#include "cloud/pages.h"
#include "cloud/phone_app.h"
#include "cloud/relay.h"
#include "cloud/webpush.h"
#include "util/encoding.h"
#include "util/json.h"
#include "http/json_reply.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/sqlite.h"
#include "util/text.h"

namespace quillmoss::cloud {
namespace {

// Run as a script at each open(), so every statement has to be harmless on a database that already
// has its tables. IF NOT EXISTS leaves an existing table as it is: a column added here does not
// appear in older databases by itself. Device tokens, device codes, pairing tokens and phone
// sessions are stored as hashes, and token_hash may be NULL because unlinking clears it; UNIQUE in
// SQLite still allows many NULLs.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS link_requests (
  code_hash TEXT PRIMARY KEY,
  user_code TEXT NOT NULL,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  version TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  account_id INTEGER REFERENCES accounts(id)
);
CREATE INDEX IF NOT EXISTS link_requests_by_user_code ON link_requests(user_code);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  token_hash TEXT UNIQUE,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  version TEXT NOT NULL,
  linked INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL,
  unlinked INTEGER,
  last_report INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0,
  pending_bytes INTEGER NOT NULL DEFAULT 0,
  new_pending INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reports (
  device_id TEXT NOT NULL REFERENCES devices(id),
  day TEXT NOT NULL,
  action TEXT NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY (device_id, day, action, kind)
);
CREATE TABLE IF NOT EXISTS nudges (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id),
  at INTEGER NOT NULL,
  new_count INTEGER NOT NULL,
  pending INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pairings (
  token_hash TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id),
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS phones (
  session_hash TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id),
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS push_subscriptions (
  endpoint TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  p256dh TEXT NOT NULL,
  auth TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id),
  endpoint TEXT NOT NULL,
  at INTEGER NOT NULL,
  status INTEGER NOT NULL,
  error TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_usage (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  day INTEGER NOT NULL,
  used INTEGER NOT NULL,
  PRIMARY KEY (account_id, day)
);
)sql";

// Read aloud and typed by hand: no 0/O, 1/I/L.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// Used for the part of a device id after "dev_". These ids are names rather than secrets; what
// proves a device is its token.
constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// Ten minutes, added to the time of the pair() call to give the moment from which openPairing()
// turns the link away.
constexpr int64_t kPairSeconds = 600;
// One wording for both a missing token and a token that matches no linked device, so the answer
// does not tell the two apart.
constexpr const char* kNotAuthorised = "device not authorised";
constexpr const char* kNotPaired = "not paired — scan the QR code on your computer";
constexpr const char* kOffline = "Your computer is offline.";
// The Max-Age of the cookie, 365 days. The phones table has no expiry of its own: a session also
// stops counting as soon as its device is no longer linked.
constexpr int64_t kPhoneCookieSeconds = 365 * 86400;
// Request headers the phone's calls may carry down the relay; cookies and the like belong to
// the service and never reach the computer.
constexpr std::string_view kRelayedHeaders[] = {"Content-Type",  "Accept",           "Range",
                                                "If-Range",      "If-None-Match",    "If-Modified-Since",
                                                "X-Quillmoss"};
// The only response headers the agent sends back.
constexpr std::string_view kReturnedHeaders[] = {"Content-Type", "Cache-Control",
                                                 "Content-Disposition"};
// The media types of the phone API's answers: JSON, the card pictures and plain text.
constexpr std::string_view kPhoneApiTypes[] = {"application/json", "image/jpeg", "image/png",
                                               "image/gif", "image/webp", "text/plain"};

// Compares the bare media type, without parameters or letter case: "Image/PNG ; x=1" is cut at the
// semicolon, loses its trailing space and matches image/png. A value without a semicolon is taken
// whole, because substr accepts npos as its length. An empty value matches nothing and gives
// false.
bool isPhoneApiContentType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  for (std::string_view t : kPhoneApiTypes)
    if (equalsIgnoreCase(type, t)) return true;
  return false;
}

constexpr const char* kAllowanceUsed = "You have used today's AI advice. It comes back tomorrow.";

// Uniform over the alphabet: bytes past the last whole multiple are drawn again.
std::string randomText(std::string_view alphabet, size_t n) {
  // Without this bound the first letters of the alphabet would come up more often. For the 31
  // letters of a user code, 256 % 31 is 8, so the limit is 248 and bytes 248 to 255 are dropped;
  // for the 36 of an id the limit is 252.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  // Dropped bytes can leave a round short, so fresh bytes are drawn until n characters are there;
  // the size check inside stops a later round from adding too many.
  while (out.size() < n) {
    for (unsigned char b : secureRandomBytes(n)) {
      if (b < limit && out.size() < n) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

// 32 random bytes: 43 URL-safe characters.
std::string secretToken() {
  return base64UrlNoPad(secureRandomBytes(32));
}

// What a person typed as the code, in the stored form: upper case, no spaces or hyphens.
std::string normaliseUserCode(std::string_view typed) {
  // Undoes the hyphen that start() puts in for display, so "abcd-2345" becomes "ABCD2345" and
  // matches the stored code. Characters outside the code alphabet are kept; such a code simply
  // finds no row later.
  std::string out;
  for (char c : typed) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

void badRequest(http::Response& res, std::string_view what) {
  jsonErr(res, 400, "bad request: " + std::string(what));
}

void serverError(http::Response& res, const Error& e) {
  jsonErr(res, 500, "database: " + e.message);
}

// Used for the pages a person sees in a browser, errors included. They show account data and the
// state of a link, so no cache may keep them.
void htmlOut(http::Response& res, int status, const std::string& body) {
  res.text(status, body, "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  // Nothing from elsewhere may load, and the form may only post here.
  res.set(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  // Holds the browser to the declared type instead of letting it guess one from the content.
  res.set("X-Content-Type-Options", "nosniff");
}

// A JSON object body; the empty body counts as {} where the call needs nothing from it.
Result<Json> jsonBody(const http::Request& req, bool emptyIsObject) {
  // An empty or all-blank body passes here only for calls such as unlink and pair; elsewhere it
  // goes on to the parser like any other text.
  if (emptyIsObject && trimSpace(req.body).empty()) return Json::object();
  auto j = parseJson(req.body);
  if (!j) return j.error();
  // Lists, numbers and null are valid JSON too. Refusing them here lets callers look up members
  // without checking the type first.
  if (!j->is_object()) return Error(std::string("body is ") + j->type_name() + ", not an object");
  return j;
}

// One write statement, its statement returned to the cache before the caller goes on.
template <class... A>
Result<int64_t> run(sql::Conn& c, std::string_view q, const A&... args) {
  // The arguments are bound to the question marks in the order given. The statement is local, so
  // it ends with this call, and a failed prepare is returned before anything is bound.
  auto st = c.prepare(q);
  if (!st) return st.error();
  st->bindAll(args...);
  return st->exec();
}

// What authorise() learned about a device. The values are copied out of the row, so they stay
// valid after the statement and its connection are given back.
struct Caller {
  std::string deviceId;
  int64_t accountId = 0;
};

// What phoneFor() learned from a cookie. It is passed on by value or reference after the lock is
// released, so it describes the pairing as it was at the moment of the lookup.
struct Phone {
  std::string deviceId, deviceName;
  int64_t accountId = 0;
};

// The header is trimmed before the scheme is compared, so "Bearer " with nothing after it shrinks
// to six characters and gives an empty token. Seven is the length of "bearer " with its space. Any
// other scheme also gives the empty string, which callers treat as no token.
std::string bearerToken(const http::Request& req) {
  std::string h(trimSpace(req.header("Authorization")));
  if (h.size() > 7 && equalsIgnoreCase(std::string_view(h).substr(0, 7), "bearer "))
    return std::string(trimSpace(std::string_view(h).substr(7)));
  return "";
}

// The reminder's words, the same as the computer's own notification.
std::string reminderText(int64_t fresh) {
  // Just the count of one has its own wording; zero takes the plural form below.
  if (fresh == 1) return "1 new file is waiting — a few seconds to sort it.";
  return std::to_string(fresh) + " new files are waiting — 30 seconds to sort them.";
}

// Carries one push through three steps of nudge(): the subscription is read under the lock, the
// outcome is filled in without it, and recordPushes() takes the lock again to store both.
struct PushTarget {
  PushSubscription sub;
  PushOutcome outcome;
};

}  // namespace

// Gives 64 lower-case hex characters, the same for the same input, which is what lets a presented
// token be found by comparing hashes. Changing the form of this output would orphan every stored
// token, code and session hash.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Holds everything the handlers share. Methods that touch the pool take mu themselves or say that
// the caller must hold it. The mutex is not recursive, so a method that locks it cannot be called
// from one that already does.
struct CloudService::Impl {
  // Set once in the constructor, where the trailing slashes of baseUrl are removed; the links
  // built from it rely on that.
  CloudOptions opt;
  // Host and optional port taken from baseUrl, compared with the Host header of each request in
  // handler().
  std::string baseAuthority;
  std::unique_ptr<sql::Pool> pool;
  // One connection, one writer: requests take turns at the database.
  std::mutex mu;
  // Filled by routes() in the constructor and then only read by requests.
  Mux mux;
  // Made in the constructor, before the database is open. It does its own locking, so it can be
  // called with or without mu; waiting for an answer is done without.
  std::unique_ptr<RelayHub> relay;
  std::optional<Vapid> vapid;  // set by open()

  // Unix seconds. A clock given in the options takes the place of the system's, and expiry, daily
  // allowances and stored times all follow it.
  int64_t now() const { return opt.clock ? opt.clock() : static_cast<int64_t>(std::time(nullptr)); }

  // Fails with 401 already written when the bearer token names no linked device.
  // Caller must hold mu.
  std::optional<Caller> authorise(const http::Request& req, http::Response& res) {
    // An empty result means that the response has been written, so a caller just returns. A
    // failing database gives 500 and not 401, because an agent takes a 401 as the end of its link.
    std::string token = bearerToken(req);
    if (token.empty()) {
      jsonErr(res, 401, kNotAuthorised);
      return std::nullopt;
    }
    auto lease = pool->acquire();
    if (!lease) {
      serverError(res, lease.error());
      return std::nullopt;
    }
    auto st =
        (*lease)->prepare("SELECT id, account_id FROM devices WHERE token_hash = ? AND linked = 1");
    if (!st) {
      serverError(res, st.error());
      return std::nullopt;
    }
    // Parameters are numbered from 1, columns from 0. The query compares hashes, and linked = 1
    // keeps out devices that were unlinked.
    st->bind(1, sha256Hex(token));
    auto row = st->step();
    if (!row) {
      serverError(res, row.error());
      return std::nullopt;
    }
    // step() has two layers: an error means the query failed, while a false value means it ran and
    // found no row.
    if (!*row) {
      jsonErr(res, 401, kNotAuthorised);
      return std::nullopt;
    }
    // Returning also ends the statement and the lease, so the pool's single connection is free
    // again when the caller acquires its own.
    return Caller{st->text(0), st->int64(1)};
  }

  // Handlers capture this, so the routes are valid as long as the Impl they belong to. The short
  // lambdas fit each method to the shape the mux calls; the third argument carries path values and
  // is needed just for the pairing token.
  void routes() {
    mux.handle("GET /healthz", [](auto&, auto& res, auto&) { jsonOut(res, Json{{"ok", true}}); });
    mux.handle("GET /api/v1/version", [this](auto&, auto& res, auto&) {
      jsonOut(res, Json{{"latest", opt.latest}});
    });
    mux.handle("POST /api/v1/device/start", [this](auto& q, auto& s, auto&) { start(q, s); });
    mux.handle("POST /api/v1/device/poll", [this](auto& q, auto& s, auto&) { poll(q, s); });
    mux.handle("POST /api/v1/device/unlink", [this](auto& q, auto& s, auto&) { unlink(q, s); });
    mux.handle("POST /api/v1/device/report", [this](auto& q, auto& s, auto&) { report(q, s); });
    mux.handle("POST /api/v1/device/nudge", [this](auto& q, auto& s, auto&) { nudge(q, s); });
    mux.handle("POST /api/v1/device/pair", [this](auto& q, auto& s, auto&) { pair(q, s); });
    mux.handle("POST /api/v1/ai/suggest", [this](auto& q, auto& s, auto&) { suggest(q, s); });
    // The code in the query comes from the verify_url that start() hands out, and saves the person
    // typing it. Without one the form opens empty.
    mux.handle("GET /link", [](auto& q, auto& s, auto&) {
      htmlOut(s, 200, linkFormPage(q.queryParam("code").value_or("")));
    });
    mux.handle("POST /link", [this](auto& q, auto& s, auto&) { decide(q, s); });
    mux.handle("GET /{$}", [this](auto& q, auto& s, auto&) { overview(q, s); });
    mux.handle("GET /r/{token}", [this](auto&, auto& s, auto& p) {
      setSecurityHeaders(s);
      openPairing(std::string(p.get("token")), s);
    });
    mux.handle("GET /app", [](auto& q, auto& s, auto&) {
      setSecurityHeaders(s);
      // The app's relative "api/" must resolve below the app's path.
      s.redirect(301, q.query.empty() ? std::string(kAppPath) : std::string(kAppPath) + "?" + q.query);
    });
    // Registered without a method because phone calls may be POST as well as GET; app() and
    // appApi() refuse the methods that do not fit.
    mux.handle("/app/", [this](auto& q, auto& s, auto&) {
      setSecurityHeaders(s);
      app(q, s);
    });
    // The unpaired page names the style sheet at the root, as on the agent.
    mux.handle("GET /assets/", [](auto& q, auto& s, auto&) {
      setSecurityHeaders(s);
      serveBuiltIn(q, s, "/assets/", "phone", "public, max-age=3600");
    });
    mux.handle("GET /shared/", [](auto& q, auto& s, auto&) {
      setSecurityHeaders(s);
      serveBuiltIn(q, s, "/shared/", "shared", "public, max-age=86400");
    });
  }

  // ---- the relay's computers ----

  // Runs on a worker: the token is checked against the database before the handshake is
  // answered, so that a refused agent sees 401 and forgets its link.
  void acceptRelay(std::unique_ptr<HttpUpgrade> up) {
    std::string token = bearerToken(up->request);
    // Stays empty for a missing token as well as for one that matches no linked device, and both
    // end in the 401 below.
    std::optional<std::string> device;
    {
      std::lock_guard lk(mu);
      // Handshakes come in through upgradeHook() and so bypass the check in handler(); this one
      // covers a connection made before open() has finished.
      if (!pool) return RelayHub::refuse(std::move(up), 503, "service not open");
      if (!token.empty()) {
        auto lease = pool->acquire();
        if (!lease) return RelayHub::refuse(std::move(up), 500, "database");
        auto st = (*lease)->prepare("SELECT id FROM devices WHERE token_hash = ? AND linked = 1");
        if (!st) return RelayHub::refuse(std::move(up), 500, "database");
        st->bind(1, sha256Hex(token));
        auto row = st->step();
        if (!row) return RelayHub::refuse(std::move(up), 500, "database");
        if (*row) device = st->text(0);
      }
    }
    if (!device) return RelayHub::refuse(std::move(up), 401, kNotAuthorised);
    // The inner scope has closed by now, so the handshake is finished without holding the database
    // lock.
    relay->attach(std::move(up), *device);
  }

  // ---- the phone app in relay mode ----

  // A pairing link works once: the first phone that opens it in time gets the cookie.
  void openPairing(const std::string& token, http::Response& res) {
    // Lookup, removal of the pairing and creation of the session form one transaction under the
    // lock. Two phones opening the same link take turns, and the second finds no pairing left.
    std::lock_guard lk(mu);
    auto tx = sql::Tx::begin(*pool);
    if (!tx) return htmlOut(res, 500, messagePage("Something went wrong", tx.error().message));
    auto fail = [&](const Error& e) {
      htmlOut(res, 500, messagePage("Something went wrong", e.message));
    };
    std::string hash = sha256Hex(token), deviceId;
    {
      // An unknown token, an expired one and an unlinked computer all give no row and the same
      // page. The comparison is strict: a pairing that expires at 1600 works at 1599 and fails at
      // 1600.
      auto st = tx->prepare(
          "SELECT p.device_id FROM pairings p JOIN devices d ON d.id = p.device_id "
          "WHERE p.token_hash = ? AND p.expires > ? AND d.linked = 1");
      if (!st) return fail(st.error());
      st->bindAll(hash, now());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return servePairFailed(res);
      deviceId = st->text(0);
    }
    // The plain session goes into the cookie and its hash into the database, so the stored row
    // alone is not enough to act as the phone.
    std::string session = secretToken();
    if (auto r = run(tx->conn(), "DELETE FROM pairings WHERE token_hash = ?", hash); !r)
      return fail(r.error());
    if (auto r = run(tx->conn(),
                     "INSERT INTO phones (session_hash, device_id, created) VALUES (?, ?, ?)",
                     sha256Hex(session), deviceId, now());
        !r)
      return fail(r.error());
    // The cookie is set after the commit, so a phone does not end up with a session that was never
    // stored.
    if (auto r = tx->commit(); !r) return fail(r.error());
    std::string cookie = std::string(kPhoneCookie) + "=" + session + "; Path=/; Max-Age=" +
                         std::to_string(kPhoneCookieSeconds) + "; HttpOnly; SameSite=Lax";
    // Added only when the public address is https: a browser generally refuses to keep a Secure
    // cookie set over plain http, and the phone would stay unpaired.
    if (opt.baseUrl.starts_with("https:")) cookie += "; Secure";
    res.set("Set-Cookie", cookie);
    res.set("Cache-Control", "no-store");
    res.redirect(302, kAppPath);
  }

  // The phone behind the request's cookie, while its computer is still linked.
  // Caller must hold mu.
  Result<std::optional<Phone>> phoneFor(const http::Request& req) {
    // The result has two layers. An error is a database failure and becomes a 500; an empty
    // optional means no cookie, an unknown session or an unlinked computer, which the callers show
    // as not paired.
    std::string session = cookieValue(req, kPhoneCookie);
    if (session.empty()) return std::optional<Phone>();
    auto lease = pool->acquire();
    if (!lease) return lease.error();
    auto st = (*lease)->prepare(
        "SELECT d.id, d.name, d.account_id FROM phones p JOIN devices d ON d.id = p.device_id "
        "WHERE p.session_hash = ? AND d.linked = 1");
    if (!st) return st.error();
    st->bind(1, sha256Hex(session));
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return std::optional<Phone>();
    return std::optional<Phone>(Phone{st->text(0), st->text(1), st->int64(2)});
  }

  void app(const http::Request& req, http::Response& res) {
    // One spelling per path: dot segments and doubled slashes would otherwise travel down
    // the relay for the computer to resolve.
    std::string clean = cleanPath(req.path);
    // The second comparison forgives one trailing slash, which the app's own path has. A path with
    // dot segments or a doubled slash matches neither form and gets 404.
    if (clean != req.path && clean + "/" != req.path) return http::notFound(res);
    // The part below the app's path, so "/app/api/hello" gives "api/hello" and the app page itself
    // gives an empty string. It points into req.path and is valid while the request is.
    std::string_view rest = std::string_view(req.path).substr(kAppPath.size());
    bool read = req.method == "GET" || req.method == "HEAD";
    // Has to come before the check for reading methods, since API calls may be POST.
    if (rest.starts_with("api/")) return appApi(req, res, rest);
    if (!read) return http::methodNotAllowed(res, "GET, HEAD");
    if (rest == "manifest.webmanifest") return serveManifest(res, kAppPath);
    if (rest == "sw.js") return serveServiceWorker(req, res);
    if (rest.starts_with("assets/")) {
      std::string prefix = std::string(kAppPath) + "assets/";
      return serveBuiltIn(req, res, prefix, "phone", "public, max-age=3600");
    }
    if (!rest.empty()) return http::notFound(res);
    // The lock covers the cookie lookup alone. The page is served to unpaired phones too, with the
    // flag telling serveAppPage() which case it is.
    std::optional<Phone> phone;
    {
      std::lock_guard lk(mu);
      auto p = phoneFor(req);
      if (!p) return serverError(res, p.error());
      phone = *p;
    }
    serveAppPage(res, phone.has_value());
  }

  // Checks in a fixed order: the phone's cookie, then the request header that a page of
  // another site cannot send, then the service's own calls, then the relay.
  void appApi(const http::Request& req, http::Response& res, std::string_view rest) {
    // The phone is copied out and the lock dropped before anything else happens. Holding it
    // further would stop every other request while forward() waits for a computer.
    std::optional<Phone> phone;
    {
      std::lock_guard lk(mu);
      auto p = phoneFor(req);
      if (!p) return serverError(res, p.error());
      phone = *p;
    }
    if (!phone) return jsonErr(res, 401, kNotPaired);
    // As on the computer itself: pictures load by plain GET, changes need the header.
    if (req.method != "GET" && req.method != "HEAD" && req.header("X-Quillmoss") != "1")
      return jsonErr(res, 403, "missing request header");
    // Set early so that the service's own answers and errors below carry it; forward() removes it
    // again for an answer that came from the computer.
    res.set("Cache-Control", "no-store");
    // Answered here without going down the relay, so the app can start while the computer is
    // offline; the version is then an empty string.
    if (rest == "api/hello") {
      if (req.method != "GET") return jsonErr(res, 405, "method not allowed");
      return jsonOut(res, Json{{"mode", "cloud"},
                               {"device", phone->deviceName},
                               {"version", relay->version(phone->deviceId)},
                               {"push_key", base64UrlNoPad(vapid->publicKey())}});
    }
    if (rest == "api/push/subscribe" || rest == "api/push/unsubscribe") {
      if (req.method != "POST") return jsonErr(res, 405, "method not allowed");
      if (rest == "api/push/subscribe") return subscribe(req, res, *phone);
      return unsubscribe(req, res, *phone);
    }
    // HEAD gets past the header check above and stops here: only GET and POST travel down the
    // relay.
    if (req.method != "GET" && req.method != "POST") return jsonErr(res, 405, "method not allowed");
    forward(req, res, *phone);
  }

  // Called without mu, since it blocks until the computer answers, the time runs out or the phone
  // gives up. Headers are filtered by name in both directions, and the answer is checked before
  // its body is handed over.
  void forward(const http::Request& req, http::Response& res, const Phone& phone) {
    // The raw target keeps the query exactly as the phone encoded it; a target spelled
    // differently from its decoded path (escaped slashes, dot segments) is not passed on.
    std::string prefix = std::string(kAppPath) + "api/";
    // The routing used the decoded path, this looks at the raw one. "/app/%61pi/x" may decode to
    // an API path but does not start with the prefix, so it ends in 404.
    if (!req.target.starts_with(prefix)) return jsonErr(res, 404, "not found");
    // Removes the app's path but keeps its last slash: "/app/api/cards?n=2" becomes
    // "/api/cards?n=2", the form of path the computer knows.
    std::string target = req.target.substr(kAppPath.size() - 1);
    std::map<std::string, std::string> headers;
    // Copies by list, so a header not named there stays behind, the session cookie among them.
    // Absent and empty headers are both left out.
    for (auto name : kRelayedHeaders) {
      std::string v = req.header(name);
      if (!v.empty()) headers.emplace(std::string(name), std::move(v));
    }
    auto r = relay->forward(phone.deviceId, req.method, target, headers, req.body, req.cancel);
    if (!r) {
      // The offline answer has its own form: the extra "offline" flag lets the app tell a sleeping
      // computer from other failures without reading the message.
      if (r.error().status == 503) {
        res.status = 503;
        res.set("Content-Type", "application/json");
        res.body = encodeJson(Json{{"offline", true}, {"error", kOffline}}) + "\n";
        return;
      }
      if (r.error().status == 504)
        return jsonErr(res, 504, "Your computer did not answer in time.");
      return jsonErr(res, 502, r.error().message);
    }
    // A status that is not a final answer would leave the phone waiting for one.
    if (r->status < 200 || r->status > 599) return jsonErr(res, 502, "bad answer from your computer");
    res.status = r->status;
    // Clears the no-store set by appApi(), so that the computer's own caching header takes its
    // place if it sent one.
    res.headers.erase("Cache-Control");
    for (auto name : kReturnedHeaders) {
      // The map compares keys exactly, so a header counts only when it is spelled as in
      // kReturnedHeaders; "content-type" would not be found. A missing or empty header is skipped.
      auto it = r->headers.find(std::string(name));
      if (it == r->headers.end() || it->second.empty()) continue;
      // A control character (a line break above all) would let the computer write headers
      // of its own choosing into the service's answer.
      if (std::any_of(it->second.begin(), it->second.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return jsonErr(res, 502, "bad answer from your computer");
      // The phone API never names a download: only the two plain forms pass.
      if (name == "Content-Disposition" && !equalsIgnoreCase(it->second, "inline") &&
          !equalsIgnoreCase(it->second, "attachment"))
        continue;
      res.set(name, it->second);
    }
    // The answer is the computer's, served on the service's own address where phones keep
    // their session: a page or a script from it would run as the service's own. Only the
    // kinds of content the phone API answers with pass; anything else arrives as inert text.
    if (!isPhoneApiContentType(res.header("Content-Type"))) {
      // Also reached when the computer sent no content type at all, since an empty value is not on
      // the list.
      res.set("Content-Type", "text/plain; charset=utf-8");
      // Should a browser still open the answer as a document, the sandbox gives it an origin of
      // its own and runs no scripts in it.
      res.set("Content-Security-Policy", "sandbox");
      res.set("X-Content-Type-Options", "nosniff");
    }
    res.body = std::move(r->body);
  }

  // Everything is checked before the lock is taken, so a bad body costs no turn at the database.
  // The same endpoint sent twice updates its row and does not add a second.
  void subscribe(const http::Request& req, http::Response& res, const Phone& phone) {
    auto body = jsonBody(req, false);
    if (!body) return badRequest(res, body.error().message);
    std::string endpoint, p256dh, auth;
    JsonFields f(*body, "subscription");
    f.get("endpoint", endpoint);
    // The two keys sit in a nested object, as browsers write a subscription, so they get a reader
    // of their own. Both readers are asked for their result before any value is used.
    const Json* keys = f.member("keys");
    if (!keys || !keys->is_object()) return badRequest(res, "missing \"keys\"");
    JsonFields kf(*keys, "keys");
    kf.get("p256dh", p256dh).get("auth", auth);
    if (auto r = f.result(); !r) return badRequest(res, r.error().message);
    if (auto r = kf.result(); !r) return badRequest(res, r.error().message);
    if (endpointOrigin(endpoint).empty()) return badRequest(res, "endpoint is not an http(s) URL");
    // The decoded forms serve only for the checks; the text as sent is what gets stored. An
    // uncompressed P-256 point is 65 bytes: the marker 0x04 and two coordinates of 32 bytes.
    auto point = base64Decode(p256dh);
    auto secret = base64Decode(auth);
    if (!point || point->size() != 65 || (*point)[0] != '\x04')
      return badRequest(res, "keys.p256dh is not a P-256 public key");
    if (!secret || secret->size() != 16) return badRequest(res, "keys.auth is not 16 bytes");
    std::lock_guard lk(mu);
    auto lease = pool->acquire();
    if (!lease) return serverError(res, lease.error());
    // A browser keeps its endpoint across pairings; the newest phone pairing owns it.
    if (auto r = run(**lease,
                     "INSERT INTO push_subscriptions (endpoint, account_id, device_id, p256dh, "
                     "auth, created) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (endpoint) DO UPDATE "
                     "SET account_id = excluded.account_id, device_id = excluded.device_id, "
                     "p256dh = excluded.p256dh, auth = excluded.auth, created = excluded.created",
                     endpoint, phone.accountId, phone.deviceId, p256dh, auth, now());
        !r)
      return serverError(res, r.error());
    jsonOut(res, Json{{"ok", true}});
  }

  void unsubscribe(const http::Request& req, http::Response& res, const Phone& phone) {
    auto body = jsonBody(req, false);
    if (!body) return badRequest(res, body.error().message);
    if (auto r = requireKeys(*body, {"endpoint"}); !r) return badRequest(res, r.error().message);
    std::string endpoint;
    JsonFields f(*body, "unsubscribe");
    f.get("endpoint", endpoint);
    if (auto r = f.result(); !r) return badRequest(res, r.error().message);
    std::lock_guard lk(mu);
    auto lease = pool->acquire();
    if (!lease) return serverError(res, lease.error());
    // The account in the condition keeps a phone from removing a subscription of someone else's.
    // An endpoint that matches nothing is not an error: the answer is ok, and repeating the call
    // does no harm.
    if (auto r = run(**lease, "DELETE FROM push_subscriptions WHERE endpoint = ? AND account_id = ?",
                     endpoint, phone.accountId);
        !r)
      return serverError(res, r.error());
    jsonOut(res, Json{{"ok", true}});
  }

  // First step of a link, open to a computer that has no token yet. It creates two codes: a long
  // one the computer keeps for polling, and a short one a person types on the link page.
  void start(const http::Request& req, http::Response& res) {
    auto body = jsonBody(req, false);
    if (!body) return badRequest(res, body.error().message);
    std::string name, os, version;
    if (auto r = requireKeys(*body, {"name", "os", "version"}); !r)
      return badRequest(res, r.error().message);
    JsonFields f(*body, "device start");
    f.get("name", name).get("os", os).get("version", version);
    if (auto r = f.result(); !r) return badRequest(res, r.error().message);

    // The plain code leaves in the reply and only its hash is stored, so a repeat of the reply
    // cannot be built from the database later.
    std::string deviceCode = secretToken();
    std::lock_guard lk(mu);
    int64_t t = now();
    auto lease = pool->acquire();
    if (!lease) return serverError(res, lease.error());
    // A code still open elsewhere would let one approval reach two computers.
    std::string userCode;
    // Ends at the first free code or after 20 tries. The lock is held from this check to the
    // insert below, so no other request can take the same code in between.
    for (int attempt = 0; attempt < 20 && userCode.empty(); ++attempt) {
      std::string c = randomText(kUserCodeAlphabet, 8);
      // Only requests that are pending and in time block a code. Older rows may hold the same one,
      // which is why decide() looks at the newest.
      auto st = (*lease)->prepare(
          "SELECT 1 FROM link_requests WHERE user_code = ? AND status = 'pending' AND expires > ?");
      if (!st) return serverError(res, st.error());
      st->bindAll(c, t);
      auto row = st->step();
      if (!row) return serverError(res, row.error());
      if (!*row) userCode = c;
    }
    if (userCode.empty()) return jsonErr(res, 503, "no free link code, try again");
    auto ins = (*lease)->prepare(
        "INSERT INTO link_requests (code_hash, user_code, name, os, version, created, expires) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return serverError(res, ins.error());
    // With t = 1000 and expiresIn = 900 the request ends at 1900; both poll() and decide() treat
    // 1900 itself as too late.
    ins->bindAll(sha256Hex(deviceCode), userCode, name, os, version, t, t + opt.expiresIn);
    if (auto r = ins->exec(); !r) return serverError(res, r.error());
    // Grouped to be easier to read out: "ABCD2345" is shown as "ABCD-2345". The stored code has no
    // hyphen.
    std::string shown = userCode.substr(0, 4) + "-" + userCode.substr(4);
    jsonOut(res, Json{{"device_code", deviceCode},
                      {"user_code", shown},
                      {"verify_url", opt.baseUrl + "/link?code=" + shown},
                      {"interval", opt.interval},
                      {"expires_in", opt.expiresIn}});
  }

  // Reports how a link request stands, and turns an approved one into a device. That happens once:
  // the first poll after approval gets the token, later ones hear "expired".
  void poll(const http::Request& req, http::Response& res) {
    auto body = jsonBody(req, false);
    if (!body) return badRequest(res, body.error().message);
    if (auto r = requireKeys(*body, {"device_code"}); !r) return badRequest(res, r.error().message);
    std::string code;
    JsonFields f(*body, "device poll");
    f.get("device_code", code);
    if (auto r = f.result(); !r) return badRequest(res, r.error().message);

    std::lock_guard lk(mu);
    int64_t t = now();
    std::string hash = sha256Hex(code);
    // Reading the status, adding the device and marking the request consumed belong together.
    // Split up, two polls at the same moment could each create a device, or a failure in between
    // could leave the request open for another.
    auto tx = sql::Tx::begin(*pool);
    if (!tx) return serverError(res, tx.error());
    std::string status, name, os, version;
    int64_t expires = 0, accountId = 0;
    {
      auto st = tx->prepare(
          "SELECT status, expires, account_id, name, os, version FROM link_requests "
          "WHERE code_hash = ?");
      if (!st) return serverError(res, st.error());
      st->bind(1, hash);
      auto row = st->step();
      if (!row) return serverError(res, row.error());
      if (!*row) return jsonErr(res, 404, "unknown device code");
      status = st->text(0);
      expires = st->int64(1);
      // NULL until decide() approves, so the value has meaning only past the pending check below.
      accountId = st->int64(2);
      name = st->text(3), os = st->text(4), version = st->text(5);
    }
    // Tested before the time, so a computer hears of a refusal even when it asks after the
    // deadline. The time check that follows also covers an approval that was not collected by
    // then.
    if (status == "denied") return jsonOut(res, Json{{"status", "denied"}});
    // A token handed out once is never handed out again, and an open request ends on time.
    if (status == "consumed" || t >= expires) return jsonOut(res, Json{{"status", "expired"}});
    // Of the statuses written in this code, only 'approved' gets past here.
    if (status == "pending") return jsonOut(res, Json{{"status", "pending"}});

    // The id names the device in tables and replies, while the token proves it and is stored as a
    // hash.
    std::string deviceId = "dev_" + randomText(kIdAlphabet, 12);
    std::string token = secretToken();
    if (auto r = run(tx->conn(),
                     "INSERT INTO devices (id, account_id, token_hash, name, os, version, created) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     deviceId, accountId, sha256Hex(token), name, os, version, t);
        !r)
      return serverError(res, r.error());
    if (auto r = run(tx->conn(), "UPDATE link_requests SET status = 'consumed' WHERE code_hash = ?",
                     hash);
        !r)
      return serverError(res, r.error());
    // Only for showing on the computer; if no account row is found it stays empty and the link
    // still goes through.
    std::string email;
    {
      auto em = tx->prepare("SELECT email FROM accounts WHERE id = ?");
      if (!em) return serverError(res, em.error());
      em->bind(1, accountId);
      auto erow = em->step();
      if (!erow) return serverError(res, erow.error());
      if (*erow) email = em->text(0);
    }
    // The token is sent after the commit, so a computer does not receive one that the database
    // does not know. If the commit fails, no token is given out.
    if (auto r = tx->commit(); !r) return serverError(res, r.error());
    jsonOut(res, Json{{"status", "approved"},
                      {"device_id", deviceId},
                      {"device_token", token},
                      {"email", email}});
  }

  // Runs `fn` for an authorised caller with the lock held; `emptyIsObject` for calls whose
  // body carries nothing.
  template <class Fn>
  void authed(const http::Request& req, http::Response& res, bool emptyIsObject, Fn fn) {
    // Held until fn returns. So fn must not lock mu itself, directly or through recordPushes(),
    // and slow work belongs after this call, as in nudge().
    std::lock_guard lk(mu);
    // Authorisation first, so that an unlinked device learns it must link again even when
    // its body is also wrong.
    auto caller = authorise(req, res);
    if (!caller) return;
    auto body = jsonBody(req, emptyIsObject);
    if (!body) return badRequest(res, body.error().message);
    fn(*caller, *body);
  }

  // Keeps the device row and its reports, so the overview still lists the computer as unlinked.
  // Its phones stop working at once, because phoneFor() asks for linked = 1.
  void unlink(const http::Request& req, http::Response& res) {
    authed(req, res, true, [&](const Caller& c, const Json&) {
      auto lease = pool->acquire();
      if (!lease) return serverError(res, lease.error());
      // The hash goes too: nothing that could match the old token is kept.
      if (auto r =
              run(**lease,
                  "UPDATE devices SET linked = 0, token_hash = NULL, unlinked = ? WHERE id = ?",
                  now(), c.deviceId);
          !r)
        return serverError(res, r.error());
      // Phones reach the computer through this connection; it must not outlive the link.
      relay->drop(c.deviceId);
      jsonOut(res, Json{{"ok", true}});
    });
  }

  void report(const http::Request& req, http::Response& res) {
    // The whole body is read and checked before the transaction begins, so a fault in the last day
    // of a list leaves nothing stored from the earlier ones.
    authed(req, res, false, [&](const Caller& c, const Json& body) {
      if (auto r = requireKeys(body, {"pending", "pending_bytes", "new_pending"}); !r)
        return badRequest(res, r.error().message);
      JsonFields f(body, "report");
      const Json* days = f.member("days");
      // Looked up on its own because null is allowed and means the same as an empty list: no day
      // rows, just the three counters.
      if (!days) return badRequest(res, "missing \"days\"");
      if (!days->is_null() && !days->is_array())
        return badRequest(res, "\"days\" must be a list or null");
      int64_t pending = 0, pendingBytes = 0, newPending = 0;
      f.get("pending", pending).get("pending_bytes", pendingBytes).get("new_pending", newPending);
      if (auto r = f.result(); !r) return badRequest(res, r.error().message);
      std::vector<ReportRow> rows;
      if (days->is_array()) {
        for (const Json& d : *days) {
          if (auto r = requireKeys(d, {"day", "action", "kind", "count", "bytes"}); !r)
            return badRequest(res, "days: " + r.error().message);
          ReportRow row;
          JsonFields df(d, "report day");
          df.get("day", row.day).get("action", row.action).get("kind", row.kind);
          df.get("count", row.count).get("bytes", row.bytes);
          if (auto r = df.result(); !r) return badRequest(res, r.error().message);
          rows.push_back(std::move(row));
        }
      }
      // One time for all the rows and for last_report, so that everything from one report carries
      // the same stamp.
      int64_t t = now();
      auto tx = sql::Tx::begin(*pool);
      if (!tx) return serverError(res, tx.error());
      for (const auto& row : rows) {
        // Each row is the day's running total, so a later report replaces an earlier one.
        if (auto r =
                run(tx->conn(),
                    "INSERT INTO reports (device_id, day, action, kind, count, bytes, updated) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (device_id, day, action, kind) "
                    "DO UPDATE SET count = excluded.count, bytes = excluded.bytes, "
                    "updated = excluded.updated",
                    c.deviceId, row.day, row.action, row.kind, row.count, row.bytes, t);
            !r)
          return serverError(res, r.error());
      }
      // These counters describe the present state and are overwritten, not added up; 5 pending
      // followed by a report of 3 leaves 3.
      if (auto r = run(tx->conn(),
                       "UPDATE devices SET pending = ?, pending_bytes = ?, new_pending = ?, "
                       "last_report = ? WHERE id = ?",
                       pending, pendingBytes, newPending, t, c.deviceId);
          !r)
        return serverError(res, r.error());
      if (auto r = tx->commit(); !r) return serverError(res, r.error());
      jsonOut(res, Json{{"ok", true}});
    });
  }

  void nudge(const http::Request& req, http::Response& res) {
    // Declared outside the lambda because they are needed after authed() has returned and released
    // the lock.
    std::vector<PushTarget> targets;
    std::string deviceId;
    int64_t fresh = 0, pending = 0;
    authed(req, res, false, [&](const Caller& c, const Json& body) {
      if (auto r = requireKeys(body, {"new", "pending"}); !r)
        return badRequest(res, r.error().message);
      JsonFields f(body, "nudge");
      f.get("new", fresh).get("pending", pending);
      if (auto r = f.result(); !r) return badRequest(res, r.error().message);
      auto lease = pool->acquire();
      if (!lease) return serverError(res, lease.error());
      if (auto r = run(**lease,
                       "INSERT INTO nudges (device_id, at, new_count, pending) VALUES (?, ?, ?, ?)",
                       c.deviceId, now(), fresh, pending);
          !r)
        return serverError(res, r.error());
      // Selected by account and not by device, so a reminder from one computer reaches the phones
      // subscribed through another computer of the same account.
      auto st = (*lease)->prepare(
          "SELECT endpoint, p256dh, auth FROM push_subscriptions WHERE account_id = ? "
          "ORDER BY created, endpoint");
      if (!st) return serverError(res, st.error());
      st->bind(1, c.accountId);
      for (;;) {
        auto row = st->step();
        if (!row) return serverError(res, row.error());
        if (!*row) break;
        targets.push_back(PushTarget{{st->text(0), st->text(1), st->text(2)}, {}});
      }
      deviceId = c.deviceId;
      jsonOut(res, Json{{"ok", true}});
    });
    // authed() returns nothing, so the status is how a failure inside it shows. Without this
    // check, a request that was refused could still go on to the pushes.
    if (res.status != 200 || targets.empty()) return;
    // Push services are slow and far away: the database is not held while they answer, and
    // no failure of theirs changes the reply, which already says the nudge is stored.
    std::string payload = encodeJson(
        Json{{"title", "Quillmoss"}, {"body", reminderText(fresh)}, {"url", "./?deck=new"}});
    // Sent one after another, and the handler returns only when the last has ended. Each outcome
    // is kept in its target, and the request's cancel token is passed along to each send.
    for (auto& t : targets)
      t.outcome = sendPush(*vapid, t.sub, payload, now(), opt.pushContact, req.cancel);
    recordPushes(deviceId, targets);
  }

  // The reply is settled before this runs, so failures are logged and not reported to the device.
  // Outcomes and removals share one transaction: an error on the way skips the commit for all of
  // them.
  void recordPushes(const std::string& deviceId, const std::vector<PushTarget>& targets) {
    std::lock_guard lk(mu);
    auto tx = sql::Tx::begin(*pool);
    if (!tx) return logf("cloud: pushes: {}", tx.error().message);
    for (const auto& t : targets) {
      if (auto r = run(tx->conn(),
                       "INSERT INTO pushes (device_id, endpoint, at, status, error) "
                       "VALUES (?, ?, ?, ?, ?)",
                       deviceId, t.sub.endpoint, now(), int64_t{t.outcome.status}, t.outcome.error);
          !r)
        return logf("cloud: pushes: {}", r.error().message);
      // 404 and 410 are the push service saying the subscription is gone for good.
      if (t.outcome.status == 404 || t.outcome.status == 410) {
        // The endpoint is the table's key, so this removes one subscription at most. The row in
        // pushes keeps its own copy of the endpoint and remains as a record.
        if (auto r = run(tx->conn(), "DELETE FROM push_subscriptions WHERE endpoint = ?",
                         t.sub.endpoint);
            !r)
          return logf("cloud: pushes: {}", r.error().message);
      }
    }
    if (auto r = tx->commit(); !r) logf("cloud: pushes: {}", r.error().message);
  }

  // Each call makes a new link and leaves earlier ones valid until they are used or run out. The
  // plain token appears only in the returned URL.
  void pair(const http::Request& req, http::Response& res) {
    authed(req, res, true, [&](const Caller& c, const Json&) {
      std::string token = secretToken();
      int64_t expires = now() + kPairSeconds;
      auto lease = pool->acquire();
      if (!lease) return serverError(res, lease.error());
      if (auto r =
              run(**lease, "INSERT INTO pairings (token_hash, device_id, expires) VALUES (?, ?, ?)",
                  sha256Hex(token), c.deviceId, expires);
          !r)
        return serverError(res, r.error());
      jsonOut(res, Json{{"url", opt.baseUrl + "/r/" + token}, {"expires", expires}});
    });
  }

  void suggest(const http::Request& req, http::Response& res) {
    authed(req, res, false, [&](const Caller& c, const Json& body) {
      auto ask = parseAdviceRequest(body);
      if (!ask) return badRequest(res, ask.error().message);
      int64_t t = now();
      // Whole days since 1970 in UTC, rounded down: 172799 gives day 1 and 172800 day 2. Plain
      // division rounds towards zero, which would put -1 in day 0; the second form gives -86400 /
      // 86400 = -1.
      int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
      auto tx = sql::Tx::begin(*pool);
      if (!tx) return serverError(res, tx.error());
      // Stays zero when the account has no row for the day, so a new day begins with a full
      // allowance without any clean-up.
      int64_t used = 0;
      {
        auto st = tx->prepare("SELECT used FROM ai_usage WHERE account_id = ? AND day = ?");
        if (!st) return serverError(res, st.error());
        st->bindAll(c.accountId, day);
        auto row = st->step();
        if (!row) return serverError(res, row.error());
        if (*row) used = st->int64(0);
      }
      // With a limit of 3, counts 0, 1 and 2 go through and 3 is refused. The count belongs to the
      // account, so its computers share it.
      if (used >= opt.aiDaily) return jsonErr(res, 429, kAllowanceUsed);
      if (auto r = run(tx->conn(),
                       "INSERT INTO ai_usage (account_id, day, used) VALUES (?, ?, 1) "
                       "ON CONFLICT (account_id, day) DO UPDATE SET used = used + 1",
                       c.accountId, day);
          !r)
        return serverError(res, r.error());
      // The use is counted before the advice is worked out: no answer goes out uncounted, and a
      // malformed request has already been refused without costing anything.
      if (auto r = tx->commit(); !r) return serverError(res, r.error());
      Advice a = advise(*ask, t);
      jsonOut(res, Json{{"action", a.action},
                        {"dest", a.dest},
                        {"reason", a.reason},
                        {"confidence", a.confidence},
                        {"source", "cloud"}});
    });
  }

  // Takes the form of the link page. Unknown fields are ignored and a repeated field keeps its
  // last value. Approval only marks the request; the device and its token are made when the
  // computer next calls poll().
  void decide(const http::Request& req, http::Response& res) {
    std::string email, code, decision;
    for (auto& [k, v] : http::parseQuery(req.body)) {
      if (k == "email")
        email = lowerAscii(trimSpace(v));
      else if (k == "code")
        code = normaliseUserCode(v);
      else if (k == "decision")
        decision = v;
    }
    if (decision != "approve" && decision != "deny")
      return htmlOut(res, 400, messagePage("Not linked", "Choose Approve or Deny."));
    if (code.empty())
      return htmlOut(res, 400, messagePage("Not linked", "Enter the code shown on the computer."));
    // A refusal needs no account, so the address is checked only when approving. The test asks for
    // no more than an "@" somewhere in it.
    bool approve = decision == "approve";
    if (approve && (email.empty() || email.find('@') == std::string::npos))
      return htmlOut(res, 400, messagePage("Not linked", "Enter your e-mail address."));

    std::lock_guard lk(mu);
    int64_t t = now();
    auto tx = sql::Tx::begin(*pool);
    if (!tx) return htmlOut(res, 500, messagePage("Something went wrong", tx.error().message));
    auto fail = [&](const Error& e) {
      htmlOut(res, 500, messagePage("Something went wrong", e.message));
    };
    std::string hash, status;
    int64_t expires = 0;
    {
      // A short code can come round again once its earlier request is closed or expired. The
      // highest rowid is the latest insert, which is the computer now waiting.
      auto st = tx->prepare(
          "SELECT code_hash, status, expires FROM link_requests WHERE user_code = ? "
          "ORDER BY rowid DESC LIMIT 1");
      if (!st) return fail(st.error());
      st->bind(1, code);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row)
        return htmlOut(res, 404,
                       messagePage("Unknown code",
                                   "No computer is waiting with this "
                                   "code. Check the code and try again."));
      hash = st->text(0), status = st->text(1);
      expires = st->int64(2);
    }
    // Checked before the time, so a code that was decided and has since expired is still reported
    // as used.
    if (status != "pending")
      return htmlOut(res, 409, messagePage("Already decided", "This code has already been used."));
    if (t >= expires)
      return htmlOut(res, 410,
                     messagePage("Code expired",
                                 "This code has expired. Start linking "
                                 "again on the computer for a new one."));
    if (!approve) {
      // Goes by code_hash, the key of the table. The short code could also match older rows and
      // change their status.
      if (auto r = run(tx->conn(), "UPDATE link_requests SET status = 'denied' WHERE code_hash = ?",
                       hash);
          !r)
        return fail(r.error());
      if (auto r = tx->commit(); !r) return fail(r.error());
      return htmlOut(res, 200, messagePage("Not linked", "The computer was not linked."));
    }
    // Accounts are made by approving: the e-mail address is the whole sign-up.
    if (auto r = run(
            tx->conn(),
            "INSERT INTO accounts (email, created) VALUES (?, ?) ON CONFLICT (email) DO NOTHING",
            email, t);
        !r)
      return fail(r.error());
    // The account is looked up by address and not by the id of the last insert, because DO NOTHING
    // inserts no row for an address already known.
    if (auto r = run(tx->conn(),
                     "UPDATE link_requests SET status = 'approved', "
                     "account_id = (SELECT id FROM accounts WHERE email = ?) WHERE code_hash = ?",
                     email, hash);
        !r)
      return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    htmlOut(res, 200, messagePage("Linked", "This computer is now linked to " + email + "."));
  }

  // Reads the accounts, then their devices, then the details of each device, all over one lease.
  // The caller must hold mu. The first error ends it, so a partly filled list is not returned.
  Result<std::vector<AccountView>> loadOverview() {
    auto lease = pool->acquire();
    if (!lease) return lease.error();
    std::vector<AccountView> out;
    // Runs parallel to out: ids[i] is the account of out[i]. The view has no field for the id, so
    // the two must be filled together and not be sorted afterwards.
    std::vector<int64_t> ids;
    {
      auto st = (*lease)->prepare("SELECT id, email, created FROM accounts ORDER BY email");
      if (!st) return st.error();
      for (;;) {
        auto row = st->step();
        if (!row) return row.error();
        if (!*row) break;
        ids.push_back(st->int64(0));
        out.push_back(AccountView{st->text(1), st->int64(2), {}});
      }
    }
    for (size_t i = 0; i < out.size(); ++i) {
      auto st = (*lease)->prepare(
          "SELECT id, name, os, version, linked, last_report, pending, pending_bytes, new_pending "
          "FROM devices WHERE account_id = ? ORDER BY created, id");
      if (!st) return st.error();
      st->bind(1, ids[i]);
      for (;;) {
        auto row = st->step();
        if (!row) return row.error();
        if (!*row) break;
        DeviceView d;
        d.id = st->text(0), d.name = st->text(1), d.os = st->text(2), d.version = st->text(3);
        d.linked = st->int64(4) != 0;
        d.lastReport = st->int64(5);
        d.pending = st->int64(6), d.pendingBytes = st->int64(7), d.newPending = st->int64(8);
        out[i].devices.push_back(std::move(d));
      }
    }
    for (auto& a : out) {
      for (auto& d : a.devices) {
        auto rs = (*lease)->prepare(
            "SELECT day, action, kind, count, bytes FROM reports WHERE device_id = ? "
            "ORDER BY day DESC, action, kind");
        if (!rs) return rs.error();
        rs->bind(1, d.id);
        for (;;) {
          auto row = rs->step();
          if (!row) return row.error();
          if (!*row) break;
          d.reports.push_back(
              ReportRow{rs->text(0), rs->text(1), rs->text(2), rs->int64(3), rs->int64(4)});
        }
        auto ns = (*lease)->prepare(
            "SELECT at, new_count, pending FROM nudges WHERE device_id = ? ORDER BY id DESC LIMIT "
            "10");
        if (!ns) return ns.error();
        ns->bind(1, d.id);
        for (;;) {
          auto row = ns->step();
          if (!row) return row.error();
          if (!*row) break;
          d.nudges.push_back(NudgeRow{ns->int64(0), ns->int64(1), ns->int64(2)});
        }
        // The one value here that comes from the live relay and not from the database; it can
        // change right after it is read.
        d.relayed = relay->connected(d.id);
        // ?1 names the same parameter in both subqueries, so one bind serves the two.
        auto cs = (*lease)->prepare(
            "SELECT (SELECT COUNT(*) FROM phones WHERE device_id = ?1), "
            "(SELECT COUNT(*) FROM push_subscriptions WHERE device_id = ?1)");
        if (!cs) return cs.error();
        cs->bind(1, d.id);
        // Only an error is checked: a SELECT of two counts without a FROM gives exactly one row,
        // even when both counts are zero.
        if (auto row = cs->step(); !row) return row.error();
        d.phones = cs->int64(0), d.subscriptions = cs->int64(1);
        auto ps = (*lease)->prepare(
            "SELECT at, status, endpoint, error FROM pushes WHERE device_id = ? ORDER BY id DESC "
            "LIMIT 10");
        if (!ps) return ps.error();
        ps->bind(1, d.id);
        for (;;) {
          auto row = ps->step();
          if (!row) return row.error();
          if (!*row) break;
          // Passes on just the origin, enough to show which push service answered; the full
          // endpoint stays off the page.
          d.pushes.push_back(PushRow{ps->int64(0), ps->int64(1),
                                     endpointOrigin(ps->text(2)), ps->text(3)});
        }
      }
    }
    return out;
  }

  void overview(const http::Request&, http::Response& res) {
    std::lock_guard lk(mu);
    auto v = loadOverview();
    if (!v) return htmlOut(res, 500, messagePage("Something went wrong", v.error().message));
    htmlOut(res, 200, overviewPage(*v));
  }
};

// The options are moved in first because the relay timeout, the base URL and the host name are all
// read from there. Nothing here touches the disk, so failures are left to open().
CloudService::CloudService(CloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->relay = std::make_unique<RelayHub>(impl_->opt.relayTimeout);
  // Paths are appended as "/link" or "/r/", so a slash left at the end would be doubled. Several
  // are removed, and an empty URL is left alone.
  while (!impl_->opt.baseUrl.empty() && impl_->opt.baseUrl.back() == '/')
    impl_->opt.baseUrl.pop_back();
  // "host[:port]" of the base URL: the name phones are sent to.
  std::string_view authority = impl_->opt.baseUrl;
  if (size_t scheme = authority.find("://"); scheme != std::string_view::npos)
    authority.remove_prefix(scheme + 3);
  // Cuts off any path: "host:8443/base" gives "host:8443". Without a slash, find gives npos and
  // the whole text is kept.
  impl_->baseAuthority = std::string(authority.substr(0, authority.find('/')));
  impl_->routes();
}

// Defined here, where Impl is a complete type, as the destructor of a unique_ptr to it requires.
CloudService::~CloudService() = default;

// Builds everything in local variables and puts it in place at the end, so a failure leaves the
// service unopened and still answering 503. The folder is created for its owner alone, since it
// holds the database and the private push key.
Result<> CloudService::open() {
  if (impl_->opt.dataDir.empty()) return Error("cloud: no data folder");
  if (auto r = makeDirs(impl_->opt.dataDir, 0700); !r) return r.error().wrap("cloud: ");
  auto pool = sql::Pool::open(joinPath(impl_->opt.dataDir, "cloud.db"), 1);
  if (!pool) return pool.error().wrap("cloud: open database: ");
  {
    // Scoped so that the connection is back in the pool before the pool is moved into place.
    auto lease = (*pool)->acquire();
    if (!lease) return lease.error().wrap("cloud: ");
    if (auto r = (*lease)->execScript(kSchema); !r) return r.error().wrap("cloud: schema: ");
  }
  // Kept in a file because a browser ties its subscription to this key; a new key at each start
  // would make the existing subscriptions useless.
  auto vapid = Vapid::loadOrCreate(joinPath(impl_->opt.dataDir, "vapid.pem"));
  if (!vapid) return vapid.error().wrap("cloud: push key: ");
  std::lock_guard lk(impl_->mu);
  // Set before the pool, since a pool is the sign that the service is open and the handlers use
  // the key without testing for it.
  impl_->vapid = std::move(*vapid);
  impl_->pool = std::move(*pool);
  return {};
}

// Both functions go to the server: the first picks out the relay's path, the second takes
// ownership of the connection. The second holds a plain pointer, so the service must outlive the
// hook.
UpgradeHook CloudService::upgradeHook() {
  Impl* impl = impl_.get();
  return UpgradeHook{
      [](const http::Request& req) { return req.path == "/api/v1/relay"; },
      [impl](std::unique_ptr<HttpUpgrade> up) { impl->acceptRelay(std::move(up)); }};
}

// Ends the relay connections of all computers; the database and the other routes are untouched.
void CloudService::closeRelays() {
  impl_->relay->closeAll();
}

// The returned function holds a plain pointer to the Impl, so the service must live longer than
// the server using it. The host, the size of the body and the open database are checked before any
// route runs.
http::Handler CloudService::handler() {
  Impl* impl = impl_.get();
  return [impl](const http::Request& req, http::Response& res) {
    // A page whose name was made to resolve to this address (DNS rebinding) must not read
    // the overview or drive a link: only this computer's names and the base URL's count.
    if (const std::string host = req.header("Host");
        !host.empty() && !isLoopbackHost(host) && !equalsIgnoreCase(host, impl->baseAuthority))
      return jsonErr(res, 421, "unknown host");
    if (req.body.size() > kMaxCloudBody) return jsonErr(res, 413, "request body too large");
    if (!impl->pool) return jsonErr(res, 503, "service not open");
    impl->mux.serve(req, res);
    // The agent reads every API failure as {"error": …}; the route table answers in text.
    bool routeMiss = res.status == 404 || res.status == 405;
    if (routeMiss && req.path.starts_with("/api/") &&
        res.header("Content-Type").find("json") == std::string::npos) {
      // Replaces only answers that are not JSON yet, so a 404 written by a route, such as "unknown
      // device code", keeps its own message. Pages and the phone app's paths do not start with
      // "/api/" and are left as they are.
      jsonErr(res, res.status, res.status == 404 ? "not found" : "method not allowed");
    }
  };
}

}  // namespace quillmoss::cloud

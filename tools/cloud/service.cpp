#include "cloud/service.h"

#include <openssl/evp.h>

#include <cctype>
#include <ctime>
#include <mutex>
#include <optional>

#include "agent/mux.h"
#include "cloud/advisor.h"
#include "cloud/body.h"
#include "cloud/pages.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/json_reply.h"
#include "util/paths.h"
#include "util/sqlite.h"

namespace quillmoss::cloud {
namespace {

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
CREATE TABLE IF NOT EXISTS ai_usage (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  day INTEGER NOT NULL,
  used INTEGER NOT NULL,
  PRIMARY KEY (account_id, day)
);
)sql";

// Read aloud and typed by hand: no 0/O, 1/I/L.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int64_t kPairSeconds = 600;
constexpr const char* kNotAuthorised = "device not authorised";
constexpr const char* kAllowanceUsed = "You have used today's AI advice. It comes back tomorrow.";

// Uniform over the alphabet: bytes past the last whole multiple are drawn again.
std::string randomText(std::string_view alphabet, size_t n) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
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
  std::string out;
  for (char c : typed) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void badRequest(http::Response& res, std::string_view what) {
  jsonErr(res, 400, "bad request: " + std::string(what));
}

void serverError(http::Response& res, const Error& e) {
  jsonErr(res, 500, "database: " + e.message);
}

void htmlOut(http::Response& res, int status, const std::string& body) {
  res.text(status, body, "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  // Nothing from elsewhere may load, and the form may only post here.
  res.set(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
}

// A JSON object body; the empty body counts as {} where the call needs nothing from it.
Result<Json> jsonBody(const http::Request& req, bool emptyIsObject) {
  if (emptyIsObject && trimmed(req.body).empty()) return Json::object();
  auto j = parseJson(req.body);
  if (!j) return j.error();
  if (!j->is_object()) return Error(std::string("body is ") + j->type_name() + ", not an object");
  return j;
}

// One write statement, its statement returned to the cache before the caller goes on.
template <class... A>
Result<int64_t> run(sql::Conn& c, std::string_view q, const A&... args) {
  auto st = c.prepare(q);
  if (!st) return st.error();
  st->bindAll(args...);
  return st->exec();
}

struct Caller {
  std::string deviceId;
  int64_t accountId = 0;
};

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

struct CloudService::Impl {
  CloudOptions opt;
  std::unique_ptr<sql::Pool> pool;
  // One connection, one writer: requests take turns at the database.
  std::mutex mu;
  Mux mux;

  int64_t now() const { return opt.clock ? opt.clock() : static_cast<int64_t>(std::time(nullptr)); }

  // Fails with 401 already written when the bearer token names no linked device.
  // Caller must hold mu.
  std::optional<Caller> authorise(const http::Request& req, http::Response& res) {
    std::string h = trimmed(req.header("Authorization"));
    std::string token;
    if (h.size() > 7 && equalsIgnoreCase(std::string_view(h).substr(0, 7), "bearer "))
      token = trimmed(std::string_view(h).substr(7));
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
    st->bind(1, sha256Hex(token));
    auto row = st->step();
    if (!row) {
      serverError(res, row.error());
      return std::nullopt;
    }
    if (!*row) {
      jsonErr(res, 401, kNotAuthorised);
      return std::nullopt;
    }
    return Caller{st->text(0), st->int64(1)};
  }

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
    mux.handle("GET /link", [](auto& q, auto& s, auto&) {
      htmlOut(s, 200, linkFormPage(q.queryParam("code").value_or("")));
    });
    mux.handle("POST /link", [this](auto& q, auto& s, auto&) { decide(q, s); });
    mux.handle("GET /{$}", [this](auto& q, auto& s, auto&) { overview(q, s); });
  }

  void start(const http::Request& req, http::Response& res) {
    auto body = jsonBody(req, false);
    if (!body) return badRequest(res, body.error().message);
    std::string name, os, version;
    if (auto r = requireKeys(*body, {"name", "os", "version"}); !r)
      return badRequest(res, r.error().message);
    JsonFields f(*body, "device start");
    f.get("name", name).get("os", os).get("version", version);
    if (auto r = f.result(); !r) return badRequest(res, r.error().message);

    std::string deviceCode = secretToken();
    std::lock_guard lk(mu);
    int64_t t = now();
    auto lease = pool->acquire();
    if (!lease) return serverError(res, lease.error());
    // A code still open elsewhere would let one approval reach two computers.
    std::string userCode;
    for (int attempt = 0; attempt < 20 && userCode.empty(); ++attempt) {
      std::string c = randomText(kUserCodeAlphabet, 8);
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
    ins->bindAll(sha256Hex(deviceCode), userCode, name, os, version, t, t + opt.expiresIn);
    if (auto r = ins->exec(); !r) return serverError(res, r.error());
    std::string shown = userCode.substr(0, 4) + "-" + userCode.substr(4);
    jsonOut(res, Json{{"device_code", deviceCode},
                      {"user_code", shown},
                      {"verify_url", opt.baseUrl + "/link?code=" + shown},
                      {"interval", opt.interval},
                      {"expires_in", opt.expiresIn}});
  }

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
      accountId = st->int64(2);
      name = st->text(3), os = st->text(4), version = st->text(5);
    }
    if (status == "denied") return jsonOut(res, Json{{"status", "denied"}});
    // A token handed out once is never handed out again, and an open request ends on time.
    if (status == "consumed" || t >= expires) return jsonOut(res, Json{{"status", "expired"}});
    if (status == "pending") return jsonOut(res, Json{{"status", "pending"}});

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
    std::string email;
    {
      auto em = tx->prepare("SELECT email FROM accounts WHERE id = ?");
      if (!em) return serverError(res, em.error());
      em->bind(1, accountId);
      auto erow = em->step();
      if (!erow) return serverError(res, erow.error());
      if (*erow) email = em->text(0);
    }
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
    std::lock_guard lk(mu);
    // Authorisation first, so that an unlinked device learns it must link again even when
    // its body is also wrong.
    auto caller = authorise(req, res);
    if (!caller) return;
    auto body = jsonBody(req, emptyIsObject);
    if (!body) return badRequest(res, body.error().message);
    fn(*caller, *body);
  }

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
      jsonOut(res, Json{{"ok", true}});
    });
  }

  void report(const http::Request& req, http::Response& res) {
    authed(req, res, false, [&](const Caller& c, const Json& body) {
      if (auto r = requireKeys(body, {"pending", "pending_bytes", "new_pending"}); !r)
        return badRequest(res, r.error().message);
      JsonFields f(body, "report");
      const Json* days = f.member("days");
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
    authed(req, res, false, [&](const Caller& c, const Json& body) {
      if (auto r = requireKeys(body, {"new", "pending"}); !r)
        return badRequest(res, r.error().message);
      int64_t fresh = 0, pending = 0;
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
      jsonOut(res, Json{{"ok", true}});
    });
  }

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
      int64_t day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
      auto tx = sql::Tx::begin(*pool);
      if (!tx) return serverError(res, tx.error());
      int64_t used = 0;
      {
        auto st = tx->prepare("SELECT used FROM ai_usage WHERE account_id = ? AND day = ?");
        if (!st) return serverError(res, st.error());
        st->bindAll(c.accountId, day);
        auto row = st->step();
        if (!row) return serverError(res, row.error());
        if (*row) used = st->int64(0);
      }
      if (used >= opt.aiDaily) return jsonErr(res, 429, kAllowanceUsed);
      if (auto r = run(tx->conn(),
                       "INSERT INTO ai_usage (account_id, day, used) VALUES (?, ?, 1) "
                       "ON CONFLICT (account_id, day) DO UPDATE SET used = used + 1",
                       c.accountId, day);
          !r)
        return serverError(res, r.error());
      if (auto r = tx->commit(); !r) return serverError(res, r.error());
      Advice a = advise(*ask, t);
      jsonOut(res, Json{{"action", a.action},
                        {"dest", a.dest},
                        {"reason", a.reason},
                        {"confidence", a.confidence},
                        {"source", "cloud"}});
    });
  }

  void decide(const http::Request& req, http::Response& res) {
    std::string email, code, decision;
    for (auto& [k, v] : http::parseQuery(req.body)) {
      if (k == "email")
        email = lowerAscii(trimmed(v));
      else if (k == "code")
        code = normaliseUserCode(v);
      else if (k == "decision")
        decision = v;
    }
    if (decision != "approve" && decision != "deny")
      return htmlOut(res, 400, messagePage("Not linked", "Choose Approve or Deny."));
    if (code.empty())
      return htmlOut(res, 400, messagePage("Not linked", "Enter the code shown on the computer."));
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
    if (status != "pending")
      return htmlOut(res, 409, messagePage("Already decided", "This code has already been used."));
    if (t >= expires)
      return htmlOut(res, 410,
                     messagePage("Code expired",
                                 "This code has expired. Start linking "
                                 "again on the computer for a new one."));
    if (!approve) {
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
    if (auto r = run(tx->conn(),
                     "UPDATE link_requests SET status = 'approved', "
                     "account_id = (SELECT id FROM accounts WHERE email = ?) WHERE code_hash = ?",
                     email, hash);
        !r)
      return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    htmlOut(res, 200, messagePage("Linked", "This computer is now linked to " + email + "."));
  }

  Result<std::vector<AccountView>> loadOverview() {
    auto lease = pool->acquire();
    if (!lease) return lease.error();
    std::vector<AccountView> out;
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

CloudService::CloudService(CloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  while (!impl_->opt.baseUrl.empty() && impl_->opt.baseUrl.back() == '/')
    impl_->opt.baseUrl.pop_back();
  impl_->routes();
}

CloudService::~CloudService() = default;

Result<> CloudService::open() {
  if (impl_->opt.dataDir.empty()) return Error("cloud: no data folder");
  if (auto r = makeDirs(impl_->opt.dataDir, 0700); !r) return r.error().wrap("cloud: ");
  auto pool = sql::Pool::open(joinPath(impl_->opt.dataDir, "cloud.db"), 1);
  if (!pool) return pool.error().wrap("cloud: open database: ");
  {
    auto lease = (*pool)->acquire();
    if (!lease) return lease.error().wrap("cloud: ");
    if (auto r = (*lease)->execScript(kSchema); !r) return r.error().wrap("cloud: schema: ");
  }
  std::lock_guard lk(impl_->mu);
  impl_->pool = std::move(*pool);
  return {};
}

http::Handler CloudService::handler() {
  Impl* impl = impl_.get();
  return [impl](const http::Request& req, http::Response& res) {
    if (req.body.size() > kMaxCloudBody) return jsonErr(res, 413, "request body too large");
    if (!impl->pool) return jsonErr(res, 503, "service not open");
    impl->mux.serve(req, res);
    // The agent reads every API failure as {"error": …}; the route table answers in text.
    bool routeMiss = res.status == 404 || res.status == 405;
    if (routeMiss && req.path.starts_with("/api/") &&
        res.header("Content-Type").find("json") == std::string::npos) {
      jsonErr(res, res.status, res.status == 404 ? "not found" : "method not allowed");
    }
  };
}

}  // namespace quillmoss::cloud

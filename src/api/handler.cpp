// The top-level HTTP handler: security headers on every reply, the route table, the
// guards, the pairing link and cookie, the web-app manifest and the built-in files.

#include <memory>

#include "api/handler.h"
#include "http/guards.h"
#include "api/local_api.h"
#include "http/mux.h"
#include "http/web_serve.h"
#include "http/json_reply.h"
#include "util/paths.h"
#include "http/serve_content.h"

namespace quillmoss {
namespace {

// Files of one built-in folder; the name is looked up in the embedded table only, so no
// path can reach anything else.
void serveStatic(const http::Request& req, http::Response& res, std::string_view prefix,
                 std::string_view folder, std::string_view cacheControl) {
  std::string_view name = std::string_view(req.path).substr(prefix.size());
  std::string key = std::string(folder) + "/" + std::string(name);
  if (name.empty() || name.back() == '/') key += "index.html";
  serveBuiltInFile(req, res, key, cacheControl);
}

constexpr std::string_view kNotPaired = "not paired — scan the QR code on your computer";

// The guards of this computer's routes and of the phone API; each answers and returns true
// when the request may not go on.
bool refusedUnlessLocal(const http::Request& req, http::Response& res) {
  if (!isLocal(req)) {
    jsonErr(res, 403, "only available on this computer");
    return true;
  }
  if (!csrfOK(req)) {
    jsonErr(res, 403, "missing request header");
    return true;
  }
  return false;
}

bool refusedUnlessPaired(Config& cfg, const http::Request& req, http::Response& res) {
  if (!isLocal(req) && !lanAuthed(req, cfg.Snapshot().LANToken)) {
    jsonErr(res, 401, kNotPaired);
    return true;
  }
  if (!csrfOK(req)) {
    jsonErr(res, 403, "missing request header");
    return true;
  }
  return false;
}

void localOnly(const http::Request& req, http::Response& res, const std::function<void()>& next) {
  if (!refusedUnlessLocal(req, res)) next();
}

void lanOrLocal(Config& cfg, const http::Request& req, http::Response& res,
                const std::function<void()>& next) {
  if (!refusedUnlessPaired(cfg, req, res)) next();
}

bool hasBody(const http::Request& req) {
  const std::string length = req.header("Content-Length");
  return (!length.empty() && length != "0") || !req.header("Transfer-Encoding").empty();
}

void servePhone(Config& cfg, const http::Request& req, http::Response& res) {
  std::string token = cfg.Snapshot().LANToken;
  if (auto k = req.queryParam("k"); k && !k->empty()) {
    if (!constantTimeEquals(*k, token)) {
      return res.text(401,
                      "This pairing link is not valid any more. Scan the QR code on your "
                      "computer again.");
    }
    res.set("Set-Cookie", std::string(kLanCookie) + "=" + token +
                              "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
    return res.redirect(302, "/m");
  }
  if (isLocal(req) || lanAuthed(req, token)) return serveBuiltInPage(res, "phone/index.html");
  serveBuiltInPage(res, "phone/unpaired.html");
  res.status = 401;
}

// Non-canonical paths ("/a/../b", "//x") are redirected to their clean form, so that every
// route sees one spelling of each path.
bool redirectUnclean(const http::Request& req, http::Response& res) {
  std::string clean = cleanPath(req.path);
  if (req.path.size() > 1 && req.path.back() == '/' && clean != "/") clean.push_back('/');
  if (clean == req.path) return false;
  // Encoded again: left as decoded, "%0d%0a" would end the header line and start one of
  // the client's choosing, and "%5c" or "%09" would let a browser read "/\host" or
  // "/<tab>/host" as a link to another host.
  std::string location = http::percentEncode(clean, "-._~!$&'()*+,;=:@/");
  if (!req.query.empty()) location += "?" + req.query;
  res.redirect(301, location);
  return true;
}

}  // namespace

Screen accessScreen(Config& cfg) {
  // The same guards as the routes', applied as soon as the header is in: a peer that is
  // neither this computer nor a paired phone is answered before it can send a body, and no
  // page takes one from it either.
  return [&cfg](const http::Request& head, http::Response& res) {
    const std::string path = cleanPath(head.path);
    bool refused = false;
    if (path.starts_with("/local/") || path.starts_with("/desk/")) {
      refused = refusedUnlessLocal(head, res);
    } else if (path.starts_with("/api/")) {
      refused = refusedUnlessPaired(cfg, head, res);
    } else if (hasBody(head) && !isLocal(head) && !lanAuthed(head, cfg.Snapshot().LANToken)) {
      jsonErr(res, 401, kNotPaired);
      refused = true;
    }
    if (refused) setSecurityHeaders(res);
    return refused;
  };
}

http::Handler topHandler(LocalContext& c, http::Handler phoneAPI) {
  auto mux = std::make_shared<Mux>();
  auto local = std::make_shared<Mux>(localMux(c));
  Config& cfg = c.cfg;
  using P = const RouteParams&;

  mux->handle("GET /assets/", [](const http::Request& q, http::Response& r, P) {
    serveStatic(q, r, "/assets/", "phone", "public, max-age=3600");
  });
  mux->handle("GET /shared/", [](const http::Request& q, http::Response& r, P) {
    serveStatic(q, r, "/shared/", "shared", "public, max-age=86400");
  });
  mux->handle("GET /desk/", [](const http::Request& q, http::Response& r, P) {
    localOnly(q, r, [&] { serveStatic(q, r, "/desk/", "desktop", ""); });
  });
  mux->handle("GET /{$}", [](const http::Request& q, http::Response& r, P) {
    if (isLocal(q)) return serveBuiltInPage(r, "desktop/index.html");
    r.redirect(302, "/m");
  });
  mux->handle("GET /m", [&cfg](const http::Request& q, http::Response& r, P) { servePhone(cfg, q, r); });
  mux->handle("GET /manifest.webmanifest",
              [](const http::Request&, http::Response& r, P) { serveManifest(r, "/m"); });
  mux->handle("GET /favicon.ico", [](const http::Request&, http::Response& r, P) {
    r.redirect(301, "/shared/logo.svg");
  });
  mux->handle("/api/", [&cfg, phoneAPI](const http::Request& q, http::Response& r, P) {
    lanOrLocal(cfg, q, r, [&] { phoneAPI(q, r); });
  });
  mux->handle("/local/", [local](const http::Request& q, http::Response& r, P) {
    localOnly(q, r, [&] { local->serve(q, r); });
  });

  return [mux](const http::Request& req, http::Response& res) {
    setSecurityHeaders(res);
    if (redirectUnclean(req, res)) return;
    mux->serve(req, res);
  };
}

}  // namespace quillmoss

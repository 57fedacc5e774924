#include "cloud/phone_app.h"

#include "agent/web_files.h"
#include "util/json.h"
#include "util/serve_content.h"

namespace quillmoss::cloud {

void setAppSecurityHeaders(http::Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
          "frame-ancestors 'none'");
}

void serveAppPage(http::Response& res, bool paired) {
  const WebFile* f = findWebFile(paired ? "phone/index.html" : "phone/unpaired.html");
  if (!f) return http::notFound(res);
  res.status = paired ? 200 : 401;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.body.assign(f->data);
}

void serveBuiltIn(const http::Request& req, http::Response& res, std::string_view prefix,
                  std::string_view folder, std::string_view cacheControl) {
  std::string_view name = std::string_view(req.path).substr(prefix.size());
  if (name.empty() || name.back() == '/') return http::notFound(res);
  const WebFile* f = findWebFile(std::string(folder) + "/" + std::string(name));
  if (!f) return http::notFound(res);
  if (!cacheControl.empty()) res.set("Cache-Control", cacheControl);
  http::serveContent(req, res, http::Content{.name = f->path, .etag = std::string(f->etag)},
                     f->data);
}

void serveServiceWorker(const http::Request& req, http::Response& res) {
  const WebFile* f = findWebFile("phone/sw.js");
  if (!f) return http::notFound(res);
  // Browsers check a worker for updates on their own; it must never be served stale.
  res.set("Cache-Control", "no-cache");
  http::serveContent(req, res, http::Content{.name = f->path, .etag = std::string(f->etag)},
                     f->data);
}

void serveAppManifest(http::Response& res) {
  Json icon192 = {{"sizes", "192x192"}, {"src", "/shared/icon-192.png"}, {"type", "image/png"}};
  Json icon512 = {{"sizes", "512x512"}, {"src", "/shared/icon-512.png"}, {"type", "image/png"}};
  Json m = Json::object();
  m["background_color"] = "#0F0C1F";
  m["display"] = "standalone";
  m["icons"] = Json::array({icon192, icon512});
  m["name"] = "Quillmoss";
  m["scope"] = std::string(kAppPath);
  m["short_name"] = "Quillmoss";
  m["start_url"] = std::string(kAppPath);
  m["theme_color"] = "#6C4CF5";
  res.status = 200;
  res.set("Content-Type", "application/manifest+json");
  res.body = encodeJson(m) + "\n";
}

void servePairFailed(http::Response& res) {
  res.text(401,
           "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Pairing link not valid — Quillmoss</title>\n"
           "<link rel=\"stylesheet\" href=\"/shared/fonts.css\">\n"
           "<link rel=\"stylesheet\" href=\"/assets/app.css?v=1\"></head>\n"
           "<body class=\"unpaired\"><main class=\"pair\">\n"
           "<img class=\"pair-logo\" src=\"/shared/logo.svg\" alt=\"\" width=\"96\" "
           "height=\"96\">\n"
           "<h1>This pairing link is not valid</h1>\n"
           "<p>It has expired or was already used by another phone. Open Quillmoss on your "
           "computer and scan the new code it shows.</p>\n</main></body></html>\n",
           "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
}

}  // namespace quillmoss::cloud

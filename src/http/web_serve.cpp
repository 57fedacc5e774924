#include "http/web_serve.h"

#include "util/json.h"
#include "http/serve_content.h"

namespace quillmoss {

void setSecurityHeaders(http::Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
          "frame-ancestors 'none'");
}

void serveBuiltInPage(http::Response& res, std::string_view path, int status) {
  const WebFile* f = findWebFile(path);
  if (!f) return http::notFound(res);
  res.status = status;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.body.assign(f->data);
}

void serveBuiltInFile(const http::Request& req, http::Response& res, std::string_view path,
                      std::string_view cacheControl) {
  const WebFile* f = findWebFile(path);
  if (!f) return http::notFound(res);
  // A page's modules import each other by name: kept apart in a cache, an old module could
  // meet a new one after an update. Scripts are therefore checked at every load, which their
  // validator keeps down to a 304.
  if (path.ends_with(".js")) cacheControl = "no-cache";
  if (!cacheControl.empty()) res.set("Cache-Control", cacheControl);
  http::serveContent(req, res, http::Content{.name = f->path, .etag = std::string(f->etag)},
                     f->data);
}

void serveManifest(http::Response& res, std::string_view scope) {
  Json icon192 = {{"sizes", "192x192"}, {"src", "/shared/icon-192.png"}, {"type", "image/png"}};
  Json icon512 = {{"sizes", "512x512"}, {"src", "/shared/icon-512.png"}, {"type", "image/png"}};
  Json m = Json::object();
  m["background_color"] = "#0F0C1F";
  m["display"] = "standalone";
  m["icons"] = Json::array({icon192, icon512});
  m["name"] = "Quillmoss";
  m["scope"] = std::string(scope);
  m["short_name"] = "Quillmoss";
  m["start_url"] = std::string(scope);
  m["theme_color"] = "#6C4CF5";
  res.status = 200;
  res.set("Content-Type", "application/manifest+json");
  res.body = encodeJson(m) + "\n";
}

}  // namespace quillmoss

/*
 * Answers a phone's page and file requests by passing built-in file names to the shared serving
 * functions; the failed-pairing page alone is written out as text here. The caller decides whether
 * the phone is paired and, except for the service worker, which cache rule a file gets. No state
 * is kept between calls.
 */
#include "cloud/phone_app.h"

#include "http/web_serve.h"
#include "util/json.h"
#include "http/serve_content.h"

namespace quillmoss::cloud {

void serveAppPage(http::Response& res, bool paired) {
  serveBuiltInPage(res, paired ? "phone/index.html" : "phone/unpaired.html", paired ? 200 : 401);
}

void serveBuiltIn(const http::Request& req, http::Response& res, std::string_view prefix,
                  std::string_view folder, std::string_view cacheControl) {
  // The path must start with prefix, and substr throws when the path is shorter. "/assets/app.css"
  // with prefix "/assets/" and folder "phone" becomes "phone/app.css".
  std::string_view name = std::string_view(req.path).substr(prefix.size());
  // The empty check comes first because back() needs a character.
  if (name.empty() || name.back() == '/') return http::notFound(res);
  serveBuiltInFile(req, res, std::string(folder) + "/" + std::string(name), cacheControl);
}

void serveServiceWorker(const http::Request& req, http::Response& res) {
  // Browsers check a worker for updates on their own; it must never be served stale.
  serveBuiltInFile(req, res, "phone/sw.js", "no-cache");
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
  // Keeps browsers from storing this answer and showing it again for a later visit.
  res.set("Cache-Control", "no-store");
}

}  // namespace quillmoss::cloud

/*
 * Answers from the table of built-in files, either as an uncached HTML page with a chosen status
 * or through serveContent, which also gets the request and an etag.
 */
#include "agent/web_serve.h"

#include "util/serve_content.h"

namespace quillmoss {

void serveBuiltInPage(http::Response& res, std::string_view path, int status) {
  const WebFile* f = findWebFile(path);
  if (!f) return http::notFound(res);
  // Set after the lookup, so a missing page keeps notFound's reply.
  res.status = status;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.body.assign(f->data);
}

void serveBuiltInFile(const http::Request& req, http::Response& res, std::string_view path,
                      std::string_view cacheControl) {
  const WebFile* f = findWebFile(path);
  if (!f) return http::notFound(res);
  // Empty leaves the header out, as for /desk/ files.
  if (!cacheControl.empty()) res.set("Cache-Control", cacheControl);
  http::serveContent(req, res, http::Content{.name = f->path, .etag = std::string(f->etag)},
                     f->data);
}

}  // namespace quillmoss

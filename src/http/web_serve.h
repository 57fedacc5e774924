#pragma once
// Replies made of the built-in front-end files; shared by the agent and the stand-in cloud
// service, which serves the same phone app.

#include <string_view>

#include "http/web_files.h"
#include "http/message.h"

namespace quillmoss {

// The headers every reply of a server of the front ends carries: no sniffing, no referrer,
// no framing, and scripts and styles from the server itself only.
void setSecurityHeaders(http::Response& res);
// An HTML page, never cached.
void serveBuiltInPage(http::Response& res, std::string_view path, int status = 200);
// One file with its validator, conditional requests and ranges; 404 when there is none.
// Scripts are always "no-cache", whatever `cacheControl` says.
void serveBuiltInFile(const http::Request& req, http::Response& res, std::string_view path,
                      std::string_view cacheControl);

// The phone app's web manifest; `scope` is where the app lives (its start address too),
// which differs between the computer and the relay service.
void serveManifest(http::Response& res, std::string_view scope);

}  // namespace quillmoss

#pragma once
// Serving one known content (an embedded front-end file, a thumbnail on disk) onto a Response,
// with conditional requests (validators checked in the order HTTP gives them: If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, then If-Range) and byte ranges
// (one range as 206, several as multipart/byteranges, none satisfiable as 416), so browsers
// revalidate cached files cheaply and can seek within large images.
// Stateless: every function here is safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "util/result.h"

namespace quillmoss::http {

struct Content {
  // Every member has a default so callers name only what they know ({.name = …, .etag = …}).
  std::string_view name = {};         // only its extension matters, for the content type
  std::string_view contentType = {};  // when non-empty, used instead of the type by extension
  int64_t modTime = 0;                // Unix seconds; 0 = unknown, so no Last-Modified
  std::string etag = {};              // a quoted validator ("\"v1\"", "W/\"v1\""), or empty
};

// The content type for a file name by its extension, ignoring case;
// "application/octet-stream" when the extension is unknown.
std::string_view contentTypeFor(std::string_view name);

// Replies with `data`, or a part of it, or 304/412/416, by the request's conditional and Range
// headers. A Content-Type already on the response wins over the one `meta` gives; an ETag
// already on the response is used when `meta.etag` is empty.
void serveContent(const Request& req, Response& res, const Content& meta, std::string_view data);

// Like serveContent for a regular file on disk, with its modification time as Last-Modified;
// only the bytes the reply needs are read. An empty `contentType` means by the path's extension.
// When the file is missing, is not a regular file or cannot be read the response is a plain 404
// and the error says why: Errc::not_found when nothing servable is at the path, Errc::generic
// when the file is there but could not be opened or read.
Result<> serveFile(const Request& req, Response& res, const std::string& path,
                   std::string_view contentType);

}  // namespace quillmoss::http

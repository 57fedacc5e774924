#pragma once
// The JSON reply and request-body conventions shared by every API.

#include "http/message.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

inline constexpr size_t kMaxJsonBody = 65536;

// 200, application/json, no-store; body is the value and a line break.
void jsonOut(http::Response& r, const Json& value);
// The same headers, `status`, and {"error": message}.
void jsonErr(http::Response& r, int status, std::string_view message);
// Decodes one JSON value from the first 65,536 bytes of the body; trailing data is ignored,
// a body cut by the limit fails.
Result<Json> readJSON(const http::Request& req);

}  // namespace quillmoss

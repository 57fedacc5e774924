#include "http/json_reply.h"

namespace quillmoss {

void jsonOut(http::Response& r, const Json& value) {
  r.status = 200;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = encodeJson(value);
  r.body.push_back('\n');
}

void jsonErr(http::Response& r, int status, std::string_view message) {
  Json j = Json::object();
  j["error"] = std::string(message);
  jsonOut(r, j);
  r.status = status;
}

Result<Json> readJSON(const http::Request& req) {
  std::string_view body = req.body;
  if (body.size() > kMaxJsonBody) body = body.substr(0, kMaxJsonBody);
  return parseJsonPrefix(body);
}

}  // namespace quillmoss

#include "proto/frame.h"

#include "util/json.h"

namespace quillmoss::proto {
namespace {

constexpr size_t kLengthBytes = 4;

Error malformed() { return Error("malformed frame"); }

}  // namespace

std::string encodeHeader(const Header& h) {
  Json j = Json::object();
  j["t"] = h.Type;
  if (h.ID != 0) j["id"] = h.ID;
  if (!h.Method.empty()) j["m"] = h.Method;
  if (!h.Path.empty()) j["p"] = h.Path;
  if (!h.Headers.empty()) {
    Json hs = Json::object();
    for (const auto& [k, v] : h.Headers) hs[k] = v;
    j["h"] = std::move(hs);
  }
  if (h.Status != 0) j["s"] = h.Status;
  if (!h.Version.empty()) j["v"] = h.Version;
  return encodeJson(j);
}

Result<std::string> Encode(std::string_view body, const Header& h) {
  const std::string head = encodeHeader(h);
  if (head.size() > UINT32_MAX) return Error("frame header too large");
  const auto n = static_cast<uint32_t>(head.size());
  std::string out;
  out.reserve(kLengthBytes + head.size() + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += head;
  out += body;
  return out;
}

Result<Frame> Decode(std::string_view frame) {
  if (frame.size() < kLengthBytes) return malformed();
  uint32_t n = 0;
  for (size_t i = 0; i < kLengthBytes; ++i) n = (n << 8) | static_cast<unsigned char>(frame[i]);
  if (n == 0 || frame.size() - kLengthBytes < n) return malformed();
  auto j = parseJson(frame.substr(kLengthBytes, n));
  if (!j || !j->is_object()) return malformed();

  Frame f;
  Header& h = f.header;
  int64_t status = 0;
  JsonFields fields(*j, "frame");
  fields.get("t", h.Type).get("id", h.ID).get("m", h.Method).get("p", h.Path).get("s", status)
      .get("v", h.Version);
  if (!fields.result() || status < INT32_MIN || status > INT32_MAX) return malformed();
  h.Status = static_cast<int>(status);
  if (const Json* hs = fields.member("h"); hs && !hs->is_null()) {
    if (!hs->is_object()) return malformed();
    for (const auto& [k, v] : hs->items()) {
      if (v.is_null()) {
        h.Headers[k];
        continue;
      }
      if (!v.is_string()) return malformed();
      h.Headers[k] = v.get<std::string>();
    }
  }
  f.body = std::string(frame.substr(kLengthBytes + n));
  return f;
}

}  // namespace quillmoss::proto

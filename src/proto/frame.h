#pragma once
// The relay's frame: one binary WebSocket message carries a 4-byte big-endian length N, a
// JSON header of N bytes and the raw body. The same format travels both ways.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmoss::proto {

struct Header {
  std::string Type;                           // "t": "hello", "req" or "res"
  uint64_t ID = 0;                            // "id": request number chosen by the service
  std::string Method;                         // "m"
  std::string Path;                           // "p": "/api/…" with its query
  std::map<std::string, std::string> Headers; // "h": one value per name
  int Status = 0;                             // "s"
  std::string Version;                        // "v": the agent's version, in the hello
};

struct Frame {
  Header header;
  std::string body;
};

// The header's JSON: keys in the order above, each only when it is not empty or zero.
std::string encodeHeader(const Header& h);
Result<std::string> Encode(std::string_view body, const Header& h);
// "malformed frame" unless the length, the JSON object and its known keys' types are right.
Result<Frame> Decode(std::string_view frame);

}  // namespace quillmoss::proto

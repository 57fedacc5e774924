#pragma once
// Blocking HTTP requests on libcurl: an overall time-out, cancellation through a token, a
// cap on the reply size, and proxies from the environment unless told otherwise.
// Thread-safe: each call uses its own handle.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace quillmoss {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{40000};
  size_t maxReply = 1 << 20;  // a longer reply is cut to this many bytes
  bool useProxy = true;       // false for loopback calls, which must never leave the host
  // When set, the request is sent only if this says yes to the connected socket (a loopback
  // server of this user, say); otherwise the call fails without sending anything.
  std::function<bool(int socket)> acceptPeer = nullptr;
};

struct HttpReply {
  int status = 0;
  std::string body;
  bool truncated = false;
};

Result<HttpReply> httpCall(const HttpCall& call, const CancelToken& cancel);

}  // namespace quillmoss

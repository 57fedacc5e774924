#pragma once
// In-memory HTTP request and response: what the socket server and the relay both hand to
// the routers, so that no handler depends on where a request came from.

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/encoding.h"

namespace quillmoss::http {

using Fields = boost::beast::http::fields;

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // as received: path and query, still encoded
  std::string path;    // percent-decoded path of the target
  std::string query;   // raw query after "?", empty when none
  Fields headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer, or "relay:0"
  bool otherUser = false;  // a loopback peer that belongs to another account of this computer
  CancelToken cancel;      // ends with the request or the server

  // Splits `target` into path and query; false when the target is not an origin-form path.
  bool setTarget(std::string target);
  std::string header(std::string_view name) const;
  // First value of a query parameter, and whether it was present at all.
  std::optional<std::string> queryParam(std::string_view name) const;
  // The IP part of remoteAddr.
  std::string remoteIP() const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;

  void set(std::string_view name, std::string_view value) {
    headers.set(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
  }
  std::string header(std::string_view name) const;
  void text(int status, std::string_view body, std::string_view contentType = "text/plain; charset=utf-8");
  void redirect(int status, std::string_view location);
};

using Handler = std::function<void(const Request&, Response&)>;

std::string percentDecode(std::string_view s, bool plusIsSpace, bool* ok = nullptr);
using ::quillmoss::percentEncode;
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
std::string_view reasonPhrase(int status);

// Plain-text error replies in the common server style ("404 page not found").
void notFound(Response& r);
void methodNotAllowed(Response& r, std::string_view allow);

}  // namespace quillmoss::http

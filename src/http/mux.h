#pragma once
// A route table: "METHOD /exact/path", "METHOD /items/{id}" (one path element),
// "/prefix/" (any path below) and "METHOD /{$}" (the root alone). A path that matches no
// route gets 404 "404 page not found"; a known path with another method gets 405 with an
// Allow header. GET routes also answer HEAD.
// Thread-safety: build once, then serve from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace quillmoss {

// Values of the {name} elements of the matched route.
struct RouteParams {
  std::vector<std::pair<std::string, std::string>> values;
  std::string_view get(std::string_view name) const;
};

class Mux {
 public:
  using Fn = std::function<void(const http::Request&, http::Response&, const RouteParams&)>;

  void handle(std::string_view pattern, Fn fn);
  void serve(const http::Request& req, http::Response& res) const;
  http::Handler handler() const;

 private:
  struct Route {
    std::string method;                 // "" = any
    std::vector<std::string> segments;  // "{x}" for a wildcard element
    bool prefix = false;                // pattern ends in "/"
    Fn fn;
  };
  // Specificity: exact (2) over wildcard (1) over prefix (0); longer prefix wins.
  static int match(const Route& r, std::string_view path, RouteParams* params);
  std::vector<Route> routes_;
};

}  // namespace quillmoss

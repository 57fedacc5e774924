#include "http/mux.h"

#include <algorithm>
#include <set>

namespace quillmoss {
namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t s = path.find('/');
    out.push_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path.remove_prefix(s + 1);
  }
  return out;
}

bool methodMatches(const std::string& routeMethod, std::string_view m) {
  return routeMethod.empty() || routeMethod == m || (routeMethod == "GET" && m == "HEAD");
}

}  // namespace

std::string_view RouteParams::get(std::string_view name) const {
  for (auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

void Mux::handle(std::string_view pattern, Fn fn) {
  Route r;
  size_t sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path.ends_with("/{$}")) {
    path.remove_suffix(3);  // "/{$}" → the exact path "/"
  } else if (!path.empty() && path.back() == '/') {
    r.prefix = true;
  }
  for (auto s : splitPath(path)) r.segments.emplace_back(s);
  if (r.prefix) r.segments.pop_back();  // the empty element after the final "/"
  r.fn = std::move(fn);
  routes_.push_back(std::move(r));
}

int Mux::match(const Route& r, std::string_view path, RouteParams* params) {
  auto segs = splitPath(path);
  if (r.prefix) {
    // "/api/" matches "/api/" and everything below it, not "/api".
    if (segs.size() < r.segments.size() + 1) return -1;
    for (size_t i = 0; i < r.segments.size(); ++i)
      if (segs[i] != r.segments[i]) return -1;
    return static_cast<int>(r.segments.size());
  }
  if (segs.size() != r.segments.size()) return -1;
  bool wild = false;
  RouteParams p;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = r.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (segs[i].empty()) return -1;
      p.values.emplace_back(want.substr(1, want.size() - 2), std::string(segs[i]));
      wild = true;
    } else if (segs[i] != want) {
      return -1;
    }
  }
  if (params) *params = std::move(p);
  return wild ? 1000 : 2000;
}

void Mux::serve(const http::Request& req, http::Response& res) const {
  const Route* best = nullptr;
  int bestScore = -1;
  RouteParams bestParams;
  std::set<std::string> allowed;
  bool anyPath = false;
  for (const auto& r : routes_) {
    RouteParams p;
    int score = match(r, req.path, &p);
    if (score < 0) continue;
    anyPath = true;
    if (!methodMatches(r.method, req.method)) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (score > bestScore) {
      best = &r;
      bestScore = score;
      bestParams = std::move(p);
    }
  }
  if (best) return best->fn(req, res, bestParams);
  if (anyPath) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    return http::methodNotAllowed(res, allow);
  }
  // "/api" → "/api/" when only the folder route exists, as browsers expect.
  for (const auto& r : routes_) {
    if (r.prefix && match(r, std::string(req.path) + "/", nullptr) == static_cast<int>(r.segments.size()) &&
        splitPath(req.path).size() == r.segments.size()) {
      std::string loc = req.path + "/";
      if (!req.query.empty()) loc += "?" + req.query;
      return res.redirect(301, loc);
    }
  }
  http::notFound(res);
}

http::Handler Mux::handler() const {
  return [this](const http::Request& req, http::Response& res) { serve(req, res); };
}

}  // namespace quillmoss

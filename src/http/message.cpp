#include "http/message.h"

#include <boost/beast/http/status.hpp>

namespace quillmoss::http {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string percentDecode(std::string_view s, bool plusIsSpace, bool* ok) {
  std::string out;
  out.reserve(s.size());
  bool good = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      good = false;
      out.push_back(c);
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (ok) *ok = good;
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    bool okK = true, okV = true;
    std::string dk = percentDecode(k, true, &okK), dv = percentDecode(v, true, &okV);
    if (!okK || !okV) continue;  // a malformed escape drops the pair
    out.emplace_back(std::move(dk), std::move(dv));
  }
  return out;
}

bool Request::setTarget(std::string t) {
  target = std::move(t);
  if (target.empty() || target[0] != '/') return false;
  size_t q = target.find('?');
  std::string_view rawPath = std::string_view(target).substr(0, q);
  query = q == std::string::npos ? std::string() : target.substr(q + 1);
  bool ok = true;
  path = percentDecode(rawPath, false, &ok);
  return ok;
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  return it == headers.end() ? std::string() : std::string(sv(it->value()));
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  for (auto& [k, v] : parseQuery(query)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::remoteIP() const {
  // "[::1]:5000", "127.0.0.1:5000"
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    return std::string(close == std::string_view::npos ? a.substr(1) : a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

std::string Response::header(std::string_view name) const {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  return it == headers.end() ? std::string() : std::string(sv(it->value()));
}

void Response::text(int st, std::string_view b, std::string_view contentType) {
  status = st;
  set("Content-Type", contentType);
  body.assign(b);
}

void Response::redirect(int st, std::string_view location) {
  status = st;
  set("Location", location);
  body.clear();
}

std::string_view reasonPhrase(int status) {
  return sv(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

void notFound(Response& r) { r.text(404, "404 page not found\n"); }

void methodNotAllowed(Response& r, std::string_view allow) {
  r.set("Allow", allow);
  r.text(405, "Method Not Allowed\n");
}

}  // namespace quillmoss::http

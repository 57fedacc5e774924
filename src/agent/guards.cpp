/*
 * Decides from a request's peer address, Host line, cookies and headers whether it comes from this
 * computer, carries the LAN token, or may change state. isLocal joins two tests: a loopback peer
 * address, and a Host that names this computer once hostWithoutPort has removed the port.
 * lanAuthed finds its cookie through cookieValue and compares it with constantTimeEquals. No
 * function keeps state between calls.
 */
#include "agent/guards.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

namespace quillmoss {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first;
  // its time does not show where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isLoopbackIP(std::string_view ipText) {
  std::string ip(ipText);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string hostWithoutPort(std::string_view host) {
  // Mirrors a host:port split: "[::1]:80" → "::1"; anything that is not host:port is whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':')
      return std::string(host);
    std::string_view inner = host.substr(1, close - 1);
    if (inner.find_first_of("[]") != std::string_view::npos) return std::string(host);
    return std::string(inner);
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos)
    return std::string(host);
  std::string_view h = host.substr(0, colon);
  if (h.find_first_of("[]") != std::string_view::npos) return std::string(host);
  return std::string(h);
}

bool isLocal(const http::Request& req) {
  if (!isLoopbackIP(req.remoteIP())) return false;
  // A second Host line may name another host; which one counts must not depend on order.
  if (req.headers.count("Host") != 1) return false;
  std::string h = hostWithoutPort(req.header("Host"));
  // "[::1]:4848" arrives here as "::1", but "[::1]" without a port keeps its brackets, hence both
  // spellings.
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

std::string cookieValue(const http::Request& req, std::string_view name) {
  for (const auto& f : req.headers) {
    if (!boost::beast::iequals(f.name_string(), "Cookie")) continue;
    std::string_view line(f.value().data(), f.value().size());
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

bool lanAuthed(const http::Request& req, std::string_view lanToken) {
  std::string v = cookieValue(req, kLanCookie);
  // A missing cookie reads as "", which without the first test would match an empty token.
  return !v.empty() && constantTimeEquals(v, lanToken);
}

bool csrfOK(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  // A form on another site cannot add a custom header, so its POST stops here.
  return req.header("X-Quillmoss") == "1";
}

}  // namespace quillmoss

/*
 * Judges a request by its peer address, Host, cookies, method and headers, keeping no state
 * between calls. isLocal combines the address and Host tests, while lanAuthed feeds the cookie
 * parser's result into the constant-time comparison. csrfOK stands apart from both and looks only
 * at the method and one header.
 */
#include "http/guards.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

namespace quillmoss {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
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

bool isLoopbackHost(std::string_view host) {
  // The names a browser on this computer uses for it, alone or with a port number. Anything
  // else after the name ("127.0.0.1:evil.com", a bare colon) is not a Host a browser sends.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == name) return true;
    if (!host.starts_with(name) || host.size() == name.size() || host[name.size()] != ':')
      continue;
    std::string_view port = host.substr(name.size() + 1);
    // At most five digits keeps stoi within range; "localhost:65536" gets through here and fails
    // the limit below.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    return std::stoi(std::string(port)) <= 65535;
  }
  return host == "::1";
}

bool isLocal(const http::Request& req) {
  if (!isLoopbackIP(req.remoteIP()) || req.otherUser) return false;
  // A second Host line may name another host; which one counts must not depend on order.
  if (req.headers.count("Host") != 1) return false;
  return isLoopbackHost(req.header("Host"));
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
      // Only the first '=' splits the pair, so a value may itself contain '='.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // The length test keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

bool lanAuthed(const http::Request& req, std::string_view lanToken) {
  std::string v = cookieValue(req, kLanCookie);
  // A missing cookie reads as empty, so it is rejected before the comparison and cannot match an
  // empty token.
  return !v.empty() && constantTimeEquals(v, lanToken);
}

bool csrfOK(const http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  return req.header("X-Quillmoss") == "1";
}

}  // namespace quillmoss

#include "util/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmoss {

#ifdef __linux__
namespace {

// An address as the kernel's connection tables print it: each 32-bit word of the address
// in memory order, as a hexadecimal number, then the port.
std::string tableAddr(const unsigned char* bytes, size_t len, uint16_t port) {
  std::string out;
  char word[9];
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  char p[6];
  std::snprintf(p, sizeof p, "%04X", port);
  return out + ":" + p;
}

// Finds the socket whose own end is `theirs` and far end `ours`; its owner's uid, or -1
// when the table has no such line, or -2 when the table cannot be read.
long long ownerIn(const char* table, const std::string& theirs, const std::string& ours) {
  std::ifstream in(table);
  if (!in) return -2;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == theirs && remote == ours) return uid;
  }
  return -1;
}

}  // namespace

PeerUser loopbackPeerUser(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ol = sizeof ours, tl = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ol) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &tl) != 0)
    return PeerUser::other;  // the peer has already left
  if (ours.ss_family != theirs.ss_family) return PeerUser::unknown;

  long long uid = -2;
  if (ours.ss_family == AF_INET) {
    auto& o = reinterpret_cast<sockaddr_in&>(ours);
    auto& t = reinterpret_cast<sockaddr_in&>(theirs);
    uid = ownerIn("/proc/net/tcp",
                  tableAddr(reinterpret_cast<unsigned char*>(&t.sin_addr), 4, ntohs(t.sin_port)),
                  tableAddr(reinterpret_cast<unsigned char*>(&o.sin_addr), 4, ntohs(o.sin_port)));
  } else if (ours.ss_family == AF_INET6) {
    auto& o = reinterpret_cast<sockaddr_in6&>(ours);
    auto& t = reinterpret_cast<sockaddr_in6&>(theirs);
    std::string th = tableAddr(t.sin6_addr.s6_addr, 16, ntohs(t.sin6_port));
    std::string ou = tableAddr(o.sin6_addr.s6_addr, 16, ntohs(o.sin6_port));
    uid = ownerIn("/proc/net/tcp6", th, ou);
    // An IPv4 client of a dual-stack socket is listed in the IPv4 table.
    if (uid == -1 && IN6_IS_ADDR_V4MAPPED(&t.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&o.sin6_addr))
      uid = ownerIn("/proc/net/tcp", tableAddr(t.sin6_addr.s6_addr + 12, 4, ntohs(t.sin6_port)),
                    tableAddr(o.sin6_addr.s6_addr + 12, 4, ntohs(o.sin6_port)));
  } else {
    return PeerUser::unknown;
  }
  if (uid == -2) return PeerUser::unknown;
  return uid == static_cast<long long>(::geteuid()) ? PeerUser::same : PeerUser::other;
}

#else

// Other systems keep no connection table that an unprivileged program can read cheaply.
PeerUser loopbackPeerUser(int) { return PeerUser::unknown; }

#endif

}  // namespace quillmoss

#include "util/peer_user.h"

#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "util/fd.h"
#endif

namespace quillmoss {

#ifdef __linux__
namespace {

// Connection states of the kernel's TCP (include/net/tcp_states.h) that no header here
// names: a connection still being set up, and one closed on this side and waiting out
// its last packets.
constexpr uint8_t kSynRecv = 3;
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kNewSynRecv = 12;
// The timer kind that only the kernel's record of a closed connection shows.
constexpr uint8_t kTimeWaitTimer = 3;

// One end of a connection: its address bytes (4 or 16) and its port in network order.
struct End {
  const void* addr;
  size_t len;
  uint16_t port;
};

End endOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
    return {&v4.sin_addr, 4, v4.sin_port};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
  return {&v6.sin6_addr, 16, v6.sin6_port};
}

// The owner of the socket whose own end is `theirs` and far end `ours`, by the kernel's
// socket-diagnostics query for that one socket: a single lookup, however many sockets the
// computer holds. -1: no such socket; -2: the query is not available here.
long long ownerByDiag(const sockaddr_storage& theirs, const sockaddr_storage& ours) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0)
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? -1 : -2;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(ours.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const End t = endOf(theirs), o = endOf(ours);
  msg.req.id.idiag_sport = t.port;
  msg.req.id.idiag_dport = o.port;
  std::memcpy(msg.req.id.idiag_src, t.addr, t.len);
  std::memcpy(msg.req.id.idiag_dst, o.addr, o.len);
  timeval limit{1, 0};  // the kernel answers at once; this only bounds the unforeseen
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A connection whose last handshake packet the kernel has not yet taken in is reported
  // without its owner (as uid 0); it is whole within moments.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof msg))
      return errno == EPERM || errno == EACCES ? -2 : -1;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do n = ::recv(nl.get(), buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<size_t>(n))) return -1;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // A kernel without the query for this family, or a sandbox that refuses it.
      return err == EOPNOTSUPP || err == EPERM || err == EACCES || err == EINVAL ? -2 : -1;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return -1;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A peer that has closed is a record without an owner, reported as uid 0: a request it
    // left in our queue is nobody's, and above all not root's.
    if (found->idiag_state == kTimeWait || found->idiag_timer == kTimeWaitTimer) return -1;
    if (found->idiag_state != kSynRecv && found->idiag_state != kNewSynRecv) return found->idiag_uid;
    ::usleep(1000);
  }
  return -1;
}

// An address as the kernel's connection tables print it: each 32-bit word of the address
// in memory order, as a hexadecimal number, then the port.
std::string tableAddr(const End& e) {
  std::string out;
  char word[9];
  for (size_t i = 0; i < e.len; i += 4) {
    uint32_t w;
    std::memcpy(&w, static_cast<const char*>(e.addr) + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  char p[6];
  std::snprintf(p, sizeof p, "%04X", ntohs(e.port));
  return out + ":" + p;
}

// The same answer from the text tables, where the query above is refused.
long long ownerByTable(const sockaddr_storage& theirs, const sockaddr_storage& ours) {
  const End t = endOf(theirs), o = endOf(ours);
  const char* table = t.len == 4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  const std::string want = tableAddr(t), far = tableAddr(o);
  std::ifstream in(table);
  if (!in) return -1;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != want || remote != far) continue;
    // As above: a closed connection's record has no owner (its timer kind is 3).
    if (state == "06" || timer.starts_with("03:")) return -1;
    return uid;
  }
  return -1;
}

}  // namespace

PeerUser loopbackPeerUser(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ol = sizeof ours, tl = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ol) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &tl) != 0 ||
      ours.ss_family != theirs.ss_family ||
      (ours.ss_family != AF_INET && ours.ss_family != AF_INET6))
    return PeerUser::other;
  long long uid = ownerByDiag(theirs, ours);
  if (uid == -2) uid = ownerByTable(theirs, ours);
  return uid == static_cast<long long>(::geteuid()) ? PeerUser::same : PeerUser::other;
}

#else

// Other systems keep no table of sockets and their owners that a program may read.
PeerUser loopbackPeerUser(int) { return PeerUser::unknown; }

#endif

}  // namespace quillmoss

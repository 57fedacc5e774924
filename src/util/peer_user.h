#pragma once
// Which local user holds the other end of a TCP connection. Loopback is shared by every
// account on the computer, so "from 127.0.0.1" alone does not mean "from this user".

namespace quillmoss {

enum class PeerUser {
  same,     // a socket of this process's user
  other,    // another user's, or a peer the system no longer lists (it has gone)
  unknown,  // the system does not say (no connection table to read)
};

// `fd`: a connected TCP socket whose peer is on this computer.
PeerUser loopbackPeerUser(int fd);

}  // namespace quillmoss

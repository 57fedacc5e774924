#pragma once
// Which local user holds the other end of a TCP connection. Loopback is shared by every
// account on the computer, so "from 127.0.0.1" alone does not mean "from this user".

namespace quillmoss {

enum class PeerUser {
  same,     // a socket of this process's user
  other,    // another user's, or one whose owner could not be found out (it has gone, or
            // the system would not say): never taken for ours
  unknown,  // a system that keeps no table of sockets and owners for us to ask
};

// `fd`: a connected TCP socket whose other end is on this computer. Works from either end:
// a server learns who connected, a client learns who is listening.
PeerUser loopbackPeerUser(int fd);

}  // namespace quillmoss

#pragma once
// The identity of the process on the other end of a connected Unix-domain
// socket, as the kernel recorded it when that process connected (Linux:
// SO_PEERCRED). Nothing the peer sends can change it, so it can be checked
// before a byte of the request is read.
//
// Limits: the credentials are those of the process that called connect();
// a descriptor passed on to another process keeps them.
#include <sys/types.h>

#include <functional>
#include <optional>

namespace virelant::platform::socket_peer {

struct PeerCredentials {
  pid_t pid = 0;  // 0 when the peer is outside our PID namespace
  uid_t uid = 0;  // effective user at connect time
  gid_t gid = 0;
};

// None when the descriptor is not a connected local socket.
std::optional<PeerCredentials> peer_credentials(int fd);

// How a server learns its peers: the kernel's answer, or a fixed one in tests.
using PeerCredentialReader = std::function<std::optional<PeerCredentials>(int fd)>;
PeerCredentialReader system_peer_reader();
// Every peer reads as `credentials` (none: the kernel cannot tell).
PeerCredentialReader fixed_peer_reader(std::optional<PeerCredentials> credentials);

}  // namespace virelant::platform::socket_peer

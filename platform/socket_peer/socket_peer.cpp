#include "platform/socket_peer/socket_peer.hpp"

#include <sys/socket.h>

namespace virelant::platform::socket_peer {

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

PeerCredentialReader system_peer_reader() {
  return [](int fd) { return peer_credentials(fd); };
}

PeerCredentialReader fixed_peer_reader(std::optional<PeerCredentials> credentials) {
  return [credentials](int) { return credentials; };
}

}  // namespace virelant::platform::socket_peer

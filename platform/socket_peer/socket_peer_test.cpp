#include "platform/socket_peer/socket_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace virelant::platform::socket_peer {
namespace {

TEST(SocketPeer, KernelCredentialsOfAConnectedPairAndNoneForOtherDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto peer = system_peer_reader()(pair[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(peer_credentials(pipe_ends[0]));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  EXPECT_EQ(fixed_peer_reader(PeerCredentials{7, 1234, 99})(-1)->uid, 1234u);
  EXPECT_FALSE(fixed_peer_reader(std::nullopt)(-1));
}

}  // namespace
}  // namespace virelant::platform::socket_peer

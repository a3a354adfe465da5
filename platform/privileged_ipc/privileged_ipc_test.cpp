/*
 * Checks a small line protocol over real Unix sockets, and the ownership checks that decide which
 * service and which files are accepted. The reading side runs over a socketpair inside one
 * process. The calling side connects by path to a socket bound in a temporary folder, answered by
 * a thread or a forked child. The tests need root, because they change owners and drop to another
 * user.
 */
#include "platform/privileged_ipc/privileged_ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/files.hpp"

namespace virelant::platform::privileged_ipc {
namespace {

using namespace std::chrono_literals;

// Only binds: the caller has to call listen() itself, which lets a test choose the process whose
// credentials the socket carries. The zeroed address supplies the null after the copied path.
int listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Serves one connection: reads a line, answers `reply` (nothing when empty).
std::thread serve_once(int listener, std::string reply) {
  // accept() blocks until a client connects, so a test must make a call that reaches the socket
  // before it joins this thread.
  return std::thread([listener, reply] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buffer[64] = {};
    (void)!::recv(conn, buffer, sizeof buffer, 0);
    if (!reply.empty())
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    else
      std::this_thread::sleep_for(300ms);  // holds the connection unanswered
    ::close(conn);
  });
}

TEST(PrivilegedIpc, RequestAndReplyLines) {
  EXPECT_EQ(parse_request_line("status"), ServiceCall::Status);
  EXPECT_EQ(parse_request_line("restart"), ServiceCall::Restart);
  for (const char* bad : {"", "STATUS", "status ", "reboot", "restart\r"}) {
    EXPECT_FALSE(parse_request_line(bad)) << bad;
  }
  EXPECT_EQ(parse_reply_line("0"), 0);
  EXPECT_EQ(parse_reply_line("-7"), -7);
  EXPECT_EQ(parse_reply_line("4294967297"), 4294967297LL);
  // The last string exceeds the largest signed 64-bit value, about 9.22e18: overflow is refused,
  // not clamped.
  for (const char* bad : {"", " 1", "1 ", "+1", "x", "99999999999999999999"}) {
    EXPECT_FALSE(parse_reply_line(bad)) << bad;
  }
}

TEST(PrivilegedIpc, ServiceReadsOneRequestAndWritesOneReply) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::send(pair[0], "restart\n", 8, 0), 8);
  EXPECT_EQ(read_request(pair[1], 200ms), ServiceCall::Restart);
  ASSERT_TRUE(write_reply(pair[1], 6));
  char buffer[8] = {};
  EXPECT_EQ(::recv(pair[0], buffer, sizeof buffer, 0), 2);
  EXPECT_STREQ(buffer, "6\n");
  // Silence, a line with trailing bytes and an unknown word are refused.
  EXPECT_FALSE(read_request(pair[1], 50ms));
  // Six letters, the newline and the stray x make 8 bytes. The word itself is valid, so only the
  // extra byte can cause the refusal.
  ASSERT_EQ(::send(pair[0], "status\nx", 8, 0), 8);
  EXPECT_FALSE(read_request(pair[1], 50ms));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PrivilegedIpc, CallsAServiceOnlyInARootOnlyFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "tests run as root";
  testkit::TempDir dir("virelant-ipc");
  const auto socket_path = dir / "helper.sock";
  const int listener = listen_at(socket_path);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto server = serve_once(listener, "0\n");
  EXPECT_EQ(call_service(socket_path, ServiceCall::Status), 0);
  server.join();

  // A folder others may write: anyone could have bound the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_FALSE(call_service(socket_path, ServiceCall::Status, 200ms));
  // The folder has to pass again, or it alone would be reason enough to refuse the calls below.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);

  // No socket, or a service that never answers: nothing within the limit.
  EXPECT_FALSE(call_service(dir / "absent.sock", ServiceCall::Status, 200ms));
  server = serve_once(listener, "");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call_service(socket_path, ServiceCall::Restart, 100ms));
  // The server holds the connection for 300 ms, so a return before 250 ms shows that the 100 ms
  // limit ended the call, not the close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  server.join();
  ::close(listener);
}

TEST(PrivilegedIpc, RefusesAServiceThatIsNotRoot) {
  testkit::TempDir dir("virelant-ipc");
  const auto socket_path = dir / "helper.sock";
  const int listener = listen_at(socket_path);
  ASSERT_GE(listener, 0);
  // The parent binds as root, so only the listener's credentials differ from the accepted case.
  // The child gives up its group before its user, since without root it could no longer change the
  // group.
  const pid_t child = ::fork();
  if (child == 0) {
    // The credentials of a listening socket are taken at listen().
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    if (::listen(listener, 4) != 0) ::_exit(3);
    const int conn = ::accept(listener, nullptr, nullptr);
    char buffer[64] = {};
    (void)!::recv(conn, buffer, sizeof buffer, 0);
    (void)!::send(conn, "0\n", 2, MSG_NOSIGNAL);
    ::_exit(0);
  }
  ::close(listener);
  // The bound socket is in place; wait for the child's listen by retrying.
  std::optional<std::int64_t> reply;
  // A reply ends the loop early and fails the test. The expected outcome uses all 20 tries, about
  // 2.2 s if each takes its full limit and pause.
  for (int i = 0; i < 20 && !reply; ++i) {
    reply = call_service(socket_path, ServiceCall::Status, 100ms);
    if (!reply) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(reply);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(PrivilegedIpc, PeerCredentialsAndExecutable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto peer = peer_credentials(pair[0]);
  ASSERT_TRUE(peer);
  // Both ends of a socketpair carry the credentials of the process that made them, so the peer is
  // this process.
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(process_executable_path(peer->pid), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(process_executable_path(0));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PrivilegedIpc, RootOwnedFileAndFolder) {
  testkit::TempDir dir("virelant-ipc");
  ASSERT_TRUE(testkit::write_file(dir / "helper", "x"));
  ::chmod((dir / "helper").c_str(), 0755);
  EXPECT_TRUE(root_owned_file(dir / "helper"));
  EXPECT_TRUE(root_only_folder(dir.path()));
  EXPECT_FALSE(root_owned_file(dir.path()));
  EXPECT_FALSE(root_only_folder(dir / "helper"));
  ::chmod((dir / "helper").c_str(), 0775);
  // Group write alone is enough to refuse: the owner is still root.
  EXPECT_FALSE(root_owned_file(dir / "helper"));
  ::chmod((dir / "helper").c_str(), 0755);
  ::chown((dir / "helper").c_str(), 65534, 0);
  EXPECT_FALSE(root_owned_file(dir / "helper"));
  std::filesystem::create_symlink(dir / "helper", dir / "link");
  ::chown((dir / "helper").c_str(), 0, 0);
  // The target is back to root and 0755, so the link itself is the only reason left to refuse.
  EXPECT_FALSE(root_owned_file(dir / "link"));
}

}  // namespace
}  // namespace virelant::platform::privileged_ipc

/*
 * Checks the helper at three levels: the start and caller rules as plain calls, the replies under
 * a chosen effective uid, and serve_connection over a real Unix socket. The fixture names this
 * test executable as the expected agent, so a child forked from the test passes as the agent, and
 * its restart command only appends text to a file. In the socket test the child drops to the
 * console user's uid, sends one request and hands the reply back as its exit code. Changing uid
 * and creating root-owned files require the tests to run as root.
 */
#include "apps/reboot-helper/reboot_service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/privileged_ipc/fake_console_owner.hpp"
#include "tests/support/files.hpp"

namespace virelant::reboot_helper {
namespace {

using namespace std::chrono_literals;
namespace ipc = platform::privileged_ipc;

// Must be neither 0, which check_caller refuses as an owner, nor 1000, which the tests use as a
// different user.
constexpr uid_t kConsoleUser = 65534;

std::filesystem::path own_executable() { return std::filesystem::canonical("/proc/self/exe"); }

// The sink captures this object, so it must outlive every settings copy holding that sink. Lines
// are stored as strings because the sink is given only a view.
struct Logged {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

class RebootService : public ::testing::Test {
 protected:
  // The result keeps a pointer to `console`, which must outlive it. In the command, the argument
  // after the script becomes $0 and the rest $*, so a restart appends "/sbin/shutdown -r now" to
  // the calls file and nothing shuts down.
  ServiceSettings settings(const ipc::ConsoleOwner& console, uid_t euid = 0) {
    return {
        own_executable(),
        {"/bin/sh", "-c", "echo \"$0 $*\" >> " + (dir_ / "calls").string(), "/sbin/shutdown", "-r", "now"},
        &console,
        [euid] { return euid; },
        log_.sink()};
  }
  testkit::TempDir dir_{"virelant-reboot-service"};
  Logged log_;
};

TEST(RebootServiceStart, OnlyRootStartedByTheServiceManager) {
  EXPECT_TRUE(launched_by_service_manager(0, 1));
  EXPECT_FALSE(launched_by_service_manager(0, 2));
  EXPECT_FALSE(launched_by_service_manager(1000, 1));
}

// The helper file is never created, because only its parent directory matters. Mode 0755 passes;
// 0775 adds group write and is refused.
TEST_F(RebootService, SiblingAgentMustBeARootOwnedFileNobodyElseMayChange) {
  const auto helper = dir_ / "virelant-reboot-helper";
  EXPECT_FALSE(sibling_agent(helper));
  ASSERT_TRUE(testkit::write_file(dir_ / "virelant-server", "agent"));
  ::chmod((dir_ / "virelant-server").c_str(), 0755);
  EXPECT_EQ(sibling_agent(helper), std::filesystem::canonical(dir_ / "virelant-server"));
  ::chmod((dir_ / "virelant-server").c_str(), 0775);
  EXPECT_FALSE(sibling_agent(helper));
}

TEST_F(RebootService, CallerChecksInOrder) {
  const ipc::FakeConsoleOwner console(kConsoleUser);
  const auto s = settings(console);
  // Our own pid leads to this test executable, which is the expected agent path.
  const ipc::PeerCredentials agent{::getpid(), kConsoleUser, kConsoleUser};
  EXPECT_EQ(check_caller(agent, s), CallerVerdict::Accepted);

  const ipc::FakeConsoleOwner nobody(std::nullopt);
  const ipc::FakeConsoleOwner root(0u);
  EXPECT_EQ(check_caller(agent, settings(nobody)), CallerVerdict::NonConsole);
  // The peer's uid equals the owner's here; the refusal comes from the owner being 0.
  EXPECT_EQ(check_caller({::getpid(), 0, 0}, settings(root)), CallerVerdict::NonConsole);
  EXPECT_EQ(check_caller({::getpid(), 1000, 1000}, s), CallerVerdict::NonConsole);
  // Outside our PID namespace the caller has no process path.
  EXPECT_EQ(check_caller({0, kConsoleUser, kConsoleUser}, s), CallerVerdict::NoProcessPath);

  auto elsewhere = s;
  elsewhere.expected_agent_path = dir_ / "virelant-server";
  EXPECT_EQ(check_caller(agent, elsewhere), CallerVerdict::OutsideBundle);
  // The expected path reached through a link is the same file.
  std::filesystem::create_symlink(own_executable(), dir_ / "link");
  auto linked = s;
  linked.expected_agent_path = std::filesystem::canonical(dir_ / "link");
  EXPECT_EQ(check_caller(agent, linked), CallerVerdict::Accepted);
}

TEST_F(RebootService, RepliesByEffectiveUser) {
  const ipc::FakeConsoleOwner console(kConsoleUser);
  EXPECT_EQ(status_reply(settings(console)), kReplyReady);
  EXPECT_EQ(status_reply(settings(console, 1000)), kReplyNotRoot);
  EXPECT_EQ(restart_reply(settings(console, 1000)), kReplyNotRoot);
  auto missing = settings(console);
  missing.restart_command = {(dir_ / "no-such-shutdown").string(), "-r", "now"};
  // The 2 in the log line below is ENOENT. The kReplyNotRoot answers above log nothing, so this is
  // the only line expected.
  EXPECT_EQ(restart_reply(missing), kReplyRestartFailed);
  EXPECT_EQ(log_.lines, std::vector<std::string>{"Virelant reboot helper: restart request failed (2)"});
}

// A caller in a child process running as the console user: sends `request`
// and exits with the reply, or 99 when none came.
pid_t spawn_caller(const std::filesystem::path& socket_path, std::string request) {
  // The child leaves only through _exit, so it neither returns into the test runner nor runs its
  // exit handlers.
  const pid_t child = ::fork();
  if (child != 0) return child;
  // The gid has to change first: once the uid is no longer 0, the process may not switch groups.
  if (::setresgid(kConsoleUser, kConsoleUser, kConsoleUser) != 0 ||
      ::setresuid(kConsoleUser, kConsoleUser, kConsoleUser) != 0) {
    ::_exit(98);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(97);
  request.push_back('\n');
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // the helper may have hung up
  // Reading at most 15 bytes keeps the zeroed buffer null-terminated for atoi. A read of 0 bytes
  // means the helper closed the connection without replying.
  char reply[16] = {};
  if (::read(fd, reply, sizeof reply - 1) <= 0) ::_exit(99);
  ::_exit(std::atoi(reply));
}

// Also reaps the child. A child ended by a signal gives -1, which matches no expected code.
int exit_code(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The directory and the socket file are opened to other users so that the child, no longer root,
// can reach the socket and connect.
TEST_F(RebootService, ServesTheConsoleUsersAgentAndRefusesOthers) {
  ::chmod(dir_.path().c_str(), 0755);
  const auto socket_path = dir_ / "helper.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::chmod(socket_path.c_str(), 0666);
  // Listening starts before any child is forked, so a child's connect can wait in the backlog
  // until serve_one accepts it.
  ASSERT_EQ(::listen(listener, 4), 0);

  const ipc::FakeConsoleOwner console(kConsoleUser);
  const auto s = settings(console);
  auto serve_one = [&](const ServiceSettings& with) {
    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    serve_connection(fd, with);
  };

  pid_t caller = spawn_caller(socket_path, "status");
  serve_one(s);
  EXPECT_EQ(exit_code(caller), 0);

  caller = spawn_caller(socket_path, "restart");
  serve_one(s);
  // 1 is kReplyRestartStarted; the status call above returned 0, kReplyReady.
  EXPECT_EQ(exit_code(caller), 1);
  std::optional<std::string> calls;
  // The helper does not wait for the command, so the file is polled for about 2 s (200 times 10
  // ms). An empty file is read again because the shell creates it before echo writes.
  for (int i = 0; i < 200 && (!calls || calls->empty()); ++i) {
    std::this_thread::sleep_for(10ms);
    if (auto read = testkit::read_file(dir_ / "calls")) calls = *read;
  }
  EXPECT_EQ(calls, "/sbin/shutdown -r now\n");

  // Another console user: refused with its line, no reply.
  const ipc::FakeConsoleOwner someone_else(1000u);
  caller = spawn_caller(socket_path, "status");
  serve_one(settings(someone_else));
  EXPECT_EQ(exit_code(caller), 99);
  // Another program: refused with its line, no reply.
  auto elsewhere = s;
  elsewhere.expected_agent_path = dir_ / "virelant-server";
  caller = spawn_caller(socket_path, "restart");
  serve_one(elsewhere);
  EXPECT_EQ(exit_code(caller), 99);
  // Just the two refusals are logged, in the order they were served; accepted calls add no line.
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{"Virelant reboot helper: rejected non-console caller",
                                      "Virelant reboot helper: rejected caller outside the app bundle"}));
  // Still one line: the second restart request was refused before it was read.
  EXPECT_EQ(testkit::read_file(dir_ / "calls"), "/sbin/shutdown -r now\n");
  ::close(listener);
}

}  // namespace
}  // namespace virelant::reboot_helper

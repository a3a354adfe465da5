// The agent as a real child process: what it inherits, its three pipes,
// and its end when the desktop lets go of it.
#include "apps/desktop/supervision/agent_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

namespace fs = std::filesystem;

// Collects everything up to end of file, which comes once the last write end of the pipe is
// closed. An interrupted read is retried; another error ends the loop with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

fs::path script(const testkit::TempDir& dir, const std::string& body) {
  const fs::path path = dir / "agent";
  EXPECT_TRUE(testkit::write_file(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SpawnAgent, StartsCleanInItsFolderWithExactlyItsEnvironment) {
  testkit::TempDir dir("virelant-agent-spawn");
  // The script prints its folder, environment and signal mask, then blocks in read until its input
  // closes, and only then writes the ignored signals to stderr.
  const fs::path program = script(dir,
                                  "pwd\n"
                                  "env | sort\n"
                                  "grep -E '^SigBlk' /proc/self/status\n"
                                  "read line; echo \"input ended: $?\"\n"
                                  "grep -E '^SigIgn' /proc/self/status >&2\n");
  fs::create_directory(dir / "work");
  // The desktop ignores SIGPIPE and its threads block SIGTERM; the agent
  // must not inherit either.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // The spawn has to sit between changing and restoring the signal state, since a child would
  // inherit both from here. The state is restored before the first assertion, so a failed spawn
  // does not leave the test process altered.
  auto spawned = spawn_agent({program, dir / "work", {"PATH=/usr/bin:/bin", "VIRELANT_ACCESS_MODE=local"}});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_GT(spawned->child->pid(), 0u);
  // A wait of zero only polls: the call succeeds, and the empty optional means the child has not
  // exited.
  EXPECT_EQ(testing::run(spawned->child->wait_for(std::chrono::milliseconds(0)))->has_value(), false)
      << "it waits for its input, which the desktop holds";
  EXPECT_TRUE(spawned->child->close_stdin());
  EXPECT_FALSE(spawned->child->close_stdin()) << "only once";
  const std::string out = read_all(spawned->stdout_fd.get());
  // PWD is not in the list passed to the spawn; the shell adds it. The 1 is the status of read at
  // end of input.
  EXPECT_EQ(out, (dir / "work").string() + "\nPATH=/usr/bin:/bin\nPWD=" + (dir / "work").string() +
                     "\nVIRELANT_ACCESS_MODE=local\nSigBlk:\t0000000000000000\ninput ended: 1\n");
  const std::string ignored = read_all(spawned->stderr_fd.get());
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
  // The digits start after the 8 characters of "SigIgn:\t" and are hexadecimal, with signal n at
  // bit n - 1. SIGPIPE is 13 on Linux, so bit 12 (0x1000) must be clear.
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_EQ(testing::run(spawned->child->wait()).value(), (ChildExit{0, 0}));
}

TEST(SpawnAgent, DroppingTheHandleKillsAndReapsTheChild) {
  testkit::TempDir dir("virelant-agent-spawn");
  // With exec, sleep takes over the shell's pid, so the pid checked below is that of the
  // long-running program itself.
  const fs::path program = script(dir, "exec sleep 100\n");
  auto spawned = spawn_agent({program, dir.path(), {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(spawned) << spawned.error();
  const auto pid = static_cast<pid_t>(spawned->child->pid());
  EXPECT_EQ(::kill(pid, 0), 0);
  spawned->child.reset();
  // Signal 0 only probes for the pid. A killed but unreaped child would still be found, so ESRCH
  // proves the reaping too.
  EXPECT_EQ(::kill(pid, 0), -1) << "gone and reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnAgent, FailuresAreTheSystemsText) {
  testkit::TempDir dir("virelant-agent-spawn");
  EXPECT_EQ(spawn_agent({dir / "missing", dir.path(), {}}).error(), "No such file or directory");
  const fs::path program = script(dir, "exit 0\n");
  // The program exists this time, so the same text can only come from the missing working folder.
  EXPECT_EQ(spawn_agent({program, dir / "no-folder", {}}).error(), "No such file or directory");
}

}  // namespace
}  // namespace virelant::supervision

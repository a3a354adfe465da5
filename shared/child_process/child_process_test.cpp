// The child-process handle: what the broker's kind of child gets.
#include "shared/child_process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/files.hpp"
#include "tests/support/process_status.hpp"

namespace virelant::child_process {
namespace {

namespace fs = std::filesystem;

// Dropping the handle of a broker-style child leaves it running.
TEST(AgentStop, ADroppedHandleDoesNotKillTheChild) {
  // The program is a script that execs sleep, so the pid stays the same and sleep itself is what
  // the handle refers to.
  testkit::TempDir tmp("virelant-broker-drop");
  const fs::path program = tmp / "agent";
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\nexec sleep 30\n"));
  ::chmod(program.c_str(), 0755);
  // The child gets exactly this environment, so PATH must be given for the shell to find sleep.
  AgentSpawn spawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}};
  spawn.kill_on_drop = false;
  auto spawned = spawn_agent(spawn);
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = static_cast<pid_t>(spawned->child->pid());
  // This also closes the child's input, but sleep does not read it, so end of file does not end
  // the child.
  spawned->child.reset();
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  // The dropped handle did not reap the child, so the test can and must do it here.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ChildProcessSpawn, StandardErrorToTheNullDevice) {
  testkit::TempDir tmp("virelant-child-null");
  const fs::path program = tmp / "agent";
  // The child reports where its own descriptor 2 leads: /dev/null in one round, a pipe in the
  // other.
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\nreadlink /proc/self/fd/2\n"));
  ::chmod(program.c_str(), 0755);
  for (const bool to_null : {true, false}) {
    AgentSpawn spawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}};
    spawn.stderr_to_null = to_null;
    auto spawned = spawn_agent(spawn);
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ(spawned->stderr_fd.valid(), !to_null);
    char buffer[64] = {};
    const ssize_t n = ::read(spawned->stdout_fd.get(), buffer, sizeof buffer - 1);
    // A failed read returns -1, which would turn into a huge length if it were cast unchecked.
    const std::string target(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(target == "/dev/null\n", to_null) << target;
  }
}

// Launched from a pool thread, which runs lowered, the child still runs at
// the priority of the program that launches it.
TEST(ChildProcessSpawn, FromAPoolThreadAtTheProgramsPriority) {
  testkit::TempDir tmp("virelant-child-priority");
  const fs::path program = tmp / "agent";
  // exec keeps the shell's pid and makes cat the process that /proc/self names, so the line
  // describes the spawned child.
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\nexec cat /proc/self/stat\n"));
  ::chmod(program.c_str(), 0755);
  auto spawned = testkit::on_pool_thread([&] {
    return spawn_agent(AgentSpawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}});
  });
  ASSERT_TRUE(spawned) << spawned.error();
  std::string stat;
  char buffer[512];
  // The loop ends at end of file, which comes when the child exits, because spawn_agent has closed
  // the parent's copy of the write end.
  for (ssize_t n; (n = ::read(spawned->stdout_fd.get(), buffer, sizeof buffer)) > 0;) stat.append(buffer, n);
  EXPECT_EQ(testkit::scheduling_in_stat(stat), testkit::program_scheduling()) << stat;
}

// The child's mask is what the launch asks for, whatever the parent blocks.
TEST(ChildProcessSpawn, OnlyTheSignalsAskedForStartBlocked) {
  testkit::TempDir tmp("virelant-child-mask");
  const fs::path program = tmp / "agent";
  // Not a shell, which clears its mask as it starts.
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/cat /proc/self/status\n"));
  ::chmod(program.c_str(), 0755);
  std::uint64_t agent_mask = 0;
  // Signal s is bit s - 1 in the kernel's masks: SIGINT, 2, is 0x2 and SIGTERM, 15, is 0x4000.
  for (const int s : agent_signals()) agent_mask |= 1ull << (s - 1);
  // Spells the set out, so that a change to the agent's held signals has to be made here as well.
  EXPECT_EQ(agent_mask, (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGUSR1 - 1)) |
                            (1ull << (SIGUSR2 - 1)));
  sigset_t parent, previous;
  sigemptyset(&parent);
  // SIGHUP is in neither expected mask, so it would show up if the child inherited the parent's.
  // SIGTERM is blocked in the parent too, yet must be clear when nothing is asked for.
  sigaddset(&parent, SIGHUP);
  sigaddset(&parent, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &parent, &previous);
  const struct {
    const char* what;
    std::vector<int> blocked;
    std::uint64_t mask;
  } cases[] = {{"nothing asked", {}, 0}, {"the agent's", agent_signals(), agent_mask}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentSpawn spawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}};
    spawn.blocked_signals = c.blocked;
    auto spawned = spawn_agent(spawn);
    ASSERT_TRUE(spawned) << spawned.error();
    std::string out;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(spawned->stdout_fd.get(), buffer, sizeof buffer)) > 0;)
      out.append(buffer, n);
    // cat also prints the script itself after the status text, so the field is searched for by
    // name. The pattern is 9 characters long, and 16 hex digits follow it.
    const auto at = out.find("\nSigBlk:\t");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::stoull(out.substr(at + 9, 16), nullptr, 16), c.mask) << out.substr(at, 26);
  }
  // Puts the thread's own mask back for the tests that run after this one.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// What runs is the opened file: its name replaced after the open, by an
// ELF program or by a script, changes nothing.
TEST(ChildProcessSpawn, FromADescriptorTheOpenedFileRuns) {
  testkit::TempDir tmp("virelant-child-fd");
  const fs::path program = tmp / "agent";
  const fs::path swapped = tmp / "swapped";
  ASSERT_TRUE(testkit::write_file(swapped, "#!/bin/sh\necho swapped\n"));
  ::chmod(swapped.c_str(), 0755);
  // echo without arguments prints only a line end, so its expected prefix is empty and the check
  // for "swapped" decides that case. The script prints its $0 too, and just the text before it is
  // compared.
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> environment;
    std::string output;
  } cases[] = {
      {"an ELF program",
       [&] { fs::copy_file("/bin/echo", program, fs::copy_options::overwrite_existing); },
       {"POSIXLY_CORRECT=1"},
       ""},
      {"a script",
       [&] {
         ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\necho opened \"$0\"\n"));
         ::chmod(program.c_str(), 0755);
       },
       {"PATH=/usr/bin:/bin"},
       "opened "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Opened before the swap, so the descriptor refers to the file that make() put there.
    base::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    fs::copy_file(swapped, tmp / "next", fs::copy_options::overwrite_existing);
    // Renaming gives the name to another file and leaves the opened one intact; copying straight
    // over the name would overwrite the very file the descriptor holds.
    fs::rename(tmp / "next", program);
    AgentSpawn spawn{program, tmp.path(), c.environment};
    // fd keeps ownership and stays open past the spawn, as program_fd requires.
    spawn.program_fd = fd.get();
    auto spawned = spawn_agent(spawn);
    ASSERT_TRUE(spawned) << spawned.error();
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(spawned->stdout_fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
    EXPECT_TRUE(out.starts_with(c.output)) << out;
    // The replacement is executable, so running the name again would succeed and print this word.
    EXPECT_EQ(out.find("swapped"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace virelant::child_process

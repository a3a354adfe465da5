// The child-process handle: what the broker's kind of child gets.
#include "shared/child_process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.hpp"

namespace virelant::child_process {
namespace {

namespace fs = std::filesystem;

// Dropping the handle of a broker-style child leaves it running.
TEST(AgentStop, ADroppedHandleDoesNotKillTheChild) {
  testkit::TempDir tmp("virelant-broker-drop");
  const fs::path program = tmp / "agent";
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\nexec sleep 30\n"));
  ::chmod(program.c_str(), 0755);
  AgentSpawn spawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}};
  spawn.kill_on_drop = false;
  auto spawned = spawn_agent(spawn);
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = static_cast<pid_t>(spawned->child->pid());
  spawned->child.reset();
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ChildProcessSpawn, StandardErrorToTheNullDevice) {
  testkit::TempDir tmp("virelant-child-null");
  const fs::path program = tmp / "agent";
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
    const std::string target(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(target == "/dev/null\n", to_null) << target;
  }
}

}  // namespace
}  // namespace virelant::child_process

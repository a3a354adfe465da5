// The helper program itself: how it refuses to start, and how it refuses a
// caller that is not the console user's agent. Started inside a new PID
// namespace so that its parent is process 1, as under the service manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apps/reboot-helper/reboot_service.hpp"
#include "platform/privileged_ipc/privileged_ipc.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

namespace virelant::reboot_helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path bin_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

// argv that runs `program` as the child of process 1 of a new PID namespace.
std::vector<std::string> as_child_of_init(std::vector<std::string> program) {
  std::vector<std::string> argv = {"unshare", "--fork",          "--pid", "--kill-child", "--", "/bin/sh",
                                   "-c",      "\"$@\"; exit $?", "sh"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// New PID namespaces need privileges a container may not grant.
bool pid_namespaces_available() {
  auto probe = testkit::run_command({"unshare", "--fork", "--pid", "--", "true"});
  return probe && probe->ok();
}

TEST(RebootHelperProgram, RefusesToRunUnlessRootUnderProcessOne) {
  const auto helper = (bin_dir() / "virelant-reboot-helper").string();
  // Started from a shell-like parent.
  auto direct = testkit::run_command({helper});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, testkit::ExitStatus::exited(kExitNotServing));
  EXPECT_EQ(direct->err, std::string(kLaunchRefused) + "\n");
  if (!pid_namespaces_available()) GTEST_SKIP() << "no PID namespaces here";

  // Child of process 1, but not root.
  auto unprivileged = testkit::run_command(
      as_child_of_init({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper}));
  ASSERT_TRUE(unprivileged) << unprivileged.error();
  EXPECT_EQ(unprivileged->status, testkit::ExitStatus::exited(kExitNotServing));
  EXPECT_EQ(unprivileged->err, std::string(kLaunchRefused) + "\n");

  // Root under process 1, but no agent beside it.
  testkit::TempDir alone("virelant-helper-alone");
  fs::copy_file(helper, alone / "virelant-reboot-helper");
  auto lonely = testkit::run_command(as_child_of_init({(alone / "virelant-reboot-helper").string()}));
  ASSERT_TRUE(lonely) << lonely.error();
  EXPECT_EQ(lonely->status, testkit::ExitStatus::exited(kExitNotServing));
  EXPECT_EQ(lonely->err, std::string(kAgentValidationFailed) + "\n");
}

TEST(RebootHelperProgram, RefusesACallerThatIsNotTheConsoleUsersAgent) {
  if (!pid_namespaces_available()) GTEST_SKIP() << "no PID namespaces here";
  testkit::ChildOptions options;
  options.args = as_child_of_init({(bin_dir() / "virelant-reboot-helper").string()});
  options.program = options.args.front();
  options.args.erase(options.args.begin());
  auto helper = testkit::ChildProcess::start(options);
  ASSERT_TRUE(helper) << helper.error();

  const auto socket_path = platform::privileged_ipc::default_socket_path();
  // This test process is root and no console user is logged in here: refused
  // without a reply, which the agent's client reads as "unavailable".
  std::optional<std::int64_t> reply;
  std::optional<std::string> line;
  for (int i = 0; i < 100 && !line; ++i) {
    reply = platform::privileged_ipc::call_service(socket_path, platform::privileged_ipc::ServiceCall::Status,
                                                   500ms);
    line = helper->wait_for_stderr_line("rejected", 50ms);
  }
  EXPECT_FALSE(reply);
  EXPECT_EQ(line, "Virelant reboot helper: rejected non-console caller");
  EXPECT_TRUE(helper->running());
  helper->kill();
}

}  // namespace
}  // namespace virelant::reboot_helper

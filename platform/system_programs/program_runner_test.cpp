/*
 * Runs run_program and start_detached against real utilities such as sh, head, tr and env, which
 * must be on PATH. The cases cover captured bytes and status, the child's environment and
 * scheduling, and the ways a run can end badly: a missing program, a signal, the time limit. A
 * detached program has no output pipe to its starter, so its test reads the result from a file the
 * program writes.
 */
#include "platform/system_programs/program_runner.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system_programs/detached_start.hpp"
#include "shared/base/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::platform::system_programs {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, CapturesStandardOutputAndStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string expected_output;
    int expected_status;
  };
  const Case cases[] = {
      {"echo", {"hello", "world"}, "hello world\n", 0},
      // Arguments reach the program untouched: no shell expands them.
      {"printf", {"%s|%s", "$(id) *", "a b"}, "$(id) *|a b", 0},
      {"false", {}, "", 1},
      // Standard error is discarded, only standard output is kept.
      {"sh", {"-c", "echo err >&2; echo out; exit 3"}, "out\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto result = run_program(c.program, c.arguments);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_bytes, c.expected_output);
    EXPECT_EQ(result->exit_status, c.expected_status);
    EXPECT_EQ(result->exited_ok(), c.expected_status == 0);
  }
}

// A helper sees HOME, the system path and the C locale, nothing else of
// ours; a program of the session gets our whole environment.
TEST(RunProgram, HelpersRunWithTheCleanEnvironment) {
  testkit::ScopedEnv preload("LD_PRELOAD", "");
  testkit::ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  testkit::ScopedEnv home("HOME", "/home/someone");
  const auto helper = run_program("env", {});
  ASSERT_TRUE(helper && helper->exited_ok());
  // Comparing the whole output also fixes the order of the entries, and shows LC_ALL=C although
  // the test has set de_DE.UTF-8.
  EXPECT_EQ(helper->stdout_bytes,
            "HOME=/home/someone\nPATH=" + std::string(base::kSystemPath) + "\nLC_ALL=C\n");
  RunOptions session;
  session.inherit_environment = true;
  const auto inherited = run_program("env", {}, session);
  ASSERT_TRUE(inherited && inherited->exited_ok());
  EXPECT_NE(inherited->stdout_bytes.find("LD_PRELOAD="), std::string::npos) << inherited->stdout_bytes;
  EXPECT_NE(inherited->stdout_bytes.find("LC_ALL=de_DE.UTF-8"), std::string::npos);
}

// The pool's threads run lowered; a program one of them starts does not.
TEST(RunProgram, AProgramStartedOnThePoolRunsAtTheProgramsPriority) {
  // /proc/self is the process that opens it, so cat reports its own scheduling.
  const auto [pool_thread, ran] = testkit::on_pool_thread([] {
    return std::pair{testkit::thread_scheduling(), run_program("cat", {"/proc/self/stat"})};
  });
  // Without this difference the comparison below would pass even if the child simply inherited the
  // pool thread's scheduling.
  ASSERT_NE(pool_thread, testkit::program_scheduling());
  ASSERT_TRUE(ran);
  EXPECT_EQ(testkit::scheduling_in_stat(ran->stdout_bytes), testkit::program_scheduling())
      << ran->stdout_bytes;
}

TEST(StartDetached, AProgramStartedOnThePoolRunsAtTheProgramsPriority) {
  testkit::TempDir tmp("virelant-detached-priority");
  const auto reported = tmp / "stat";
  const auto started = testkit::on_pool_thread([&reported] {
    // The second "sh" becomes $0 and the path becomes $1. Output goes to a .part file that mv then
    // renames, so the loop below cannot see a half-written file. $$ is the detached shell itself,
    // not the cat it starts.
    return start_detached(
        "sh", {"-c", R"(cat /proc/$$/stat > "$1.part" && mv "$1.part" "$1")", "sh", reported.string()});
  });
  ASSERT_TRUE(started) << started.error().message();
  // start_detached may return before the script has written anything, hence up to 1000 waits of 10
  // ms, about 10 s.
  for (int i = 0; i < 1000 && !std::filesystem::exists(reported); ++i) std::this_thread::sleep_for(10ms);
  std::string stat;
  std::getline(std::ifstream(reported), stat);
  EXPECT_EQ(testkit::scheduling_in_stat(stat), testkit::program_scheduling()) << stat;
}

TEST(RunProgram, MissingProgramCannotStart) {
  // Cleared so that the ENOENT checked below cannot be left over from an earlier call.
  errno = 0;
  const auto result = run_program("virelant-no-such-program", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RunError::CannotStart);
  EXPECT_EQ(errno, ENOENT);
}

TEST(RunProgram, KeepsStandardErrorApartWhenAsked) {
  // More than a pipe holds on each stream: both must be drained as they come.
  const auto result = run_program(
      "sh",
      {"-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; exit 1"},
      {.stderr_apart = true});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_status, 1);
  EXPECT_EQ(result->stdout_bytes, std::string(200000, 'o'));
  EXPECT_EQ(result->stderr_bytes, std::string(200000, 'e'));
}

TEST(RunProgram, ReportsTheEndingSignal) {
  const auto result = run_program("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(result.has_value());
  // 15 is SIGTERM, which the shell sends to itself through $$.
  EXPECT_EQ(result->signal, 15);
  EXPECT_FALSE(result->exited_ok());
}

TEST(RunProgram, KillsAProgramThatOutlivesTheLimit) {
  // One keeps its output open, the other closes it and keeps running.
  for (const char* script : {"sleep 30", "exec >&-; sleep 30"}) {
    SCOPED_TRACE(script);
    // The first script runs out of time in the poll loop. The second closes its output with "exec
    // >&-", so reading ends at once and the limit strikes in reap_before.
    const auto result = run_program("sh", {"-c", script}, {.time_limit = 300ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RunError::TimedOut);
  }
}

TEST(RunProgram, KeepsOutputWithinTheCap) {
  // The 99000 bytes past the cap are still read, so head can finish and exit with 0.
  const auto result = run_program("sh", {"-c", "head -c 100000 /dev/zero"}, {.max_output_bytes = 1000});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(result->exited_ok());
}

}  // namespace
}  // namespace virelant::platform::system_programs

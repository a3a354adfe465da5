// The process table as /proc shows it: real processes of a test bundle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "platform/code_signature/code_signature.hpp"
#include "shared/discovery/agent_discovery.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signed_bundle.hpp"

namespace virelant::discovery {
namespace {

namespace fs = std::filesystem;
using platform::code_signature::CodeVerifier;

// Stages a signed bundle in a temporary folder and runs its program for real. The members build on
// one another in declaration order: the bundle needs the folder, and the verifier and the agent
// path need the bundle.
class ProcessTable : public ::testing::Test {
 protected:
  testkit::TempDir dir_ = testkit::temp_dir("process-identity");
  testkit::SignedBundle bundle_{dir_.path()};
  CodeVerifier verifier_{bundle_.public_key()};
  fs::path agent_ = bundle_.program("virelant-server");

  void SetUp() override {
    // The agent is a copy of sleep, which stays alive without doing anything. It must be in place
    // before sign is called.
    bundle_.stage("/bin/sleep", "virelant-server", "com.virelant.server");
    bundle_.sign();
  }

  // The argument makes sleep run for 60 seconds, long enough for the checks.
  testkit::ChildProcess start(const fs::path& program) {
    auto child =
        testkit::ChildProcess::start({.program = program.string(), .args = {"60"}, .fresh_home = false});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  // Throws when the table can't be read, so a test that expects an empty list can't pass because
  // of an error.
  std::vector<ProcessIdentity> listed(const fs::path& path) {
    auto list = processes(path, verifier_);
    if (!list) throw std::runtime_error(list.error());
    return *list;
  }
};

TEST_F(ProcessTable, ListsTheSignedAgentWithItsStartTime) {
  // Taken before the start, as the lower limit for the child's start time.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto child = start(agent_);
  const auto list = listed(agent_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_TRUE(list[0].verified);
  EXPECT_EQ(list[0].verification_failure, std::nullopt);
  // Boot time has whole seconds only: allow one either side.
  EXPECT_GE(list[0].start_sec + 1, before);
  EXPECT_LE(list[0].start_sec, static_cast<std::uint64_t>(std::time(nullptr)) + 1);
  EXPECT_LT(list[0].start_usec, 1'000'000u);
  const auto generation = process_generation(child.pid());
  ASSERT_TRUE(generation);
  // process_generation and the scan compute the start time on separate calls; they must agree,
  // since a generation is meant to identify the listed process.
  EXPECT_EQ(*generation, (ProcessGeneration{list[0].start_sec, list[0].start_usec, list[0].pid}));
  // Compares the whole text, which fixes the key order and shows that no failure key appears for a
  // verified process.
  EXPECT_EQ(processes_json(list), R"([{"pid":)" + std::to_string(child.pid()) + R"(,"start_sec":)" +
                                      std::to_string(list[0].start_sec) + R"(,"start_usec":)" +
                                      std::to_string(list[0].start_usec) + R"(,"verified":true}])");

  // The same process through a link to the executable; a link to the link.
  fs::create_symlink(agent_, dir_ / "link");
  // The scan resolves the path it is given, so the link leads to the same entry.
  EXPECT_EQ(listed(dir_ / "link"), list);
  child.kill();
  EXPECT_TRUE(listed(agent_).empty());
}

TEST_F(ProcessTable, StartedThroughALinkIsStillTheAgent) {
  // Here the link is on the other side: the process is started through it, but the kernel records
  // the file it resolves to.
  fs::create_symlink(agent_, dir_ / "link");
  auto child = start(dir_ / "link");
  const auto list = listed(agent_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_TRUE(list[0].verified);
}

// Processes are selected by resolved path, not by file name or contents, so an identical copy does
// not count as the agent.
TEST_F(ProcessTable, ACopyElsewhereIsNotListed) {
  fs::copy_file(agent_, dir_ / "virelant-server");
  auto copy = start(dir_ / "virelant-server");
  EXPECT_TRUE(listed(agent_).empty());
  // Listed under its own path, where no manifest vouches for it.
  const auto own = listed(dir_ / "virelant-server");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].verification_failure, ListenerFailure::DiskSignatureUnverified);
}

TEST_F(ProcessTable, AnExecutableChangedAfterSigningIsUnverified) {
  { std::ofstream(agent_, std::ios::binary | std::ios::app) << "x"; }
  // Started after the change, because Linux can refuse writing to a program while it runs.
  auto child = start(agent_);
  const auto list = listed(agent_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].verified);
  EXPECT_EQ(list[0].verification_failure, ListenerFailure::DiskSignatureUnverified);
  // Checks that the failure key directly follows "verified" and uses the JSON spelling.
  EXPECT_EQ(
      processes_json(list).find(R"("verified":false,"verification_failure":"disk_signature_unverified")") !=
          std::string::npos,
      true);
}

TEST_F(ProcessTable, AnExecutableReplacedWhileRunningIsUnverified) {
  auto child = start(agent_);
  // Same bytes, new file: the manifest still vouches for the path.
  fs::copy_file(agent_, dir_ / "replacement");
  // The rename puts a new file at the path while the process keeps the old one, whose link now
  // ends in " (deleted)". The process is still listed because that suffix is stripped; the disk
  // check passes and the running check fails.
  fs::rename(dir_ / "replacement", agent_);
  const auto list = listed(agent_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].verification_failure, ListenerFailure::RunningSignatureUnverified);
}

TEST_F(ProcessTable, ABundleOfAnotherKeyIsUnverified) {
  auto child = start(agent_);
  // A second bundle beside the first supplies a different public key; the program that runs still
  // belongs to the first.
  testkit::SignedBundle other(dir_.path(), "Other.app");
  CodeVerifier other_verifier(other.public_key());
  // Called directly, because listed() uses the fixture's own verifier.
  const auto list = processes(agent_, other_verifier);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].verification_failure, ListenerFailure::DiskSignatureUnverified);
}

TEST_F(ProcessTable, AnotherUsersProcessIsAnOwnerMismatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // The other user must be able to reach the program.
  for (fs::path p = agent_.parent_path(); p != dir_.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0755));
  auto child = testkit::ChildProcess::start(
      {.program = "setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups", agent_.string(), "60"},
       .fresh_home = false});
  ASSERT_TRUE(child) << child.error();
  std::vector<ProcessIdentity> list;
  // setpriv execs the agent: wait for the new executable.
  for (int i = 0; i < 100 && list.empty(); ++i) {
    list = listed(agent_);
    // Until the exec, the pid's link names setpriv and the list is empty. The loop waits at most
    // 100 times 20 ms, about two seconds.
    if (list.empty()) ::usleep(20'000);
  }
  ASSERT_EQ(list.size(), 1u);
  // exec keeps the pid, so the agent has the one setpriv was started with.
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(list[0].verification_failure, ListenerFailure::ProcessOwnerMismatch);
  // A lookup by pid applies the same owner rule, but gives none where the list gives a reason.
  EXPECT_EQ(process_generation(child->pid()), std::nullopt);
}

TEST(Processes, RefusesBadPathsAndHasNoneForAMissingOne) {
  // The explicit length of 8 keeps the NUL and the "b" after it; without it the string would end
  // at "/tmp/a".
  EXPECT_EQ(processes(std::string("/tmp/a\0b", 8)).error(), "Invalid Agent path");
  EXPECT_EQ(processes("").error(), "Agent process identity is unavailable");
  const auto missing = processes("/nonexistent/Virelant.app/Contents/MacOS/virelant-server");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());
}

TEST(ProcessGeneration, NoneWithoutAProcessOfOurs) {
  // The usual upper limit on 64-bit Linux. It stays in place if the file below can't be opened.
  std::int64_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  // The first three values fail the range check; 2147483648 is one above INT32_MAX. The last is in
  // range but above what the kernel hands out, so it has no folder in /proc.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483648}, pid_max + 1})
    EXPECT_EQ(process_generation(pid), std::nullopt) << pid;
  const auto own = process_generation(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(own->start_sec, 0u);
  // Pid 1 is root's: ours only when we are root.
  EXPECT_EQ(process_generation(1).has_value(), ::geteuid() == 0 && ::getuid() == 0);
}

}  // namespace
}  // namespace virelant::discovery

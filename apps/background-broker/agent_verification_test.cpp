// The broker's own agent check: the installation's layout and the
// hardened-policy stand-in on real processes.
#include "apps/background-broker/agent_verification.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/child_process/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/signed_bundle.hpp"

namespace virelant::background_broker::verification {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::code_signature;

TEST(HardenedPolicy, LoaderVariablesAndAWritableFileFail) {
  testkit::TempDir tmp("virelant-hardened");
  const fs::path program = tmp / "agent";
  // The shell waits on its input without starting anything else.
  ASSERT_TRUE(testkit::write_file(program, "#!/bin/sh\necho ready\nread line\n"));
  const struct {
    std::vector<std::string> environment;
    fs::perms mode;
    bool passes;
  } cases[] = {
      {{"PATH=/usr/bin:/bin"}, fs::perms(0755), true},
      {{"PATH=/usr/bin:/bin", "LD_PRELOAD=/nothing.so"}, fs::perms(0755), false},
      {{"LD_LIBRARY_PATH=/tmp", "PATH=/usr/bin:/bin"}, fs::perms(0755), false},
      {{"PATH=/usr/bin:/bin", "LD_AUDIT=/a.so"}, fs::perms(0755), false},
      {{"PATH=/usr/bin:/bin", "XLD_PRELOAD=/x"}, fs::perms(0755), true},
      {{"PATH=/usr/bin:/bin"}, fs::perms(0775), false},
      {{"PATH=/usr/bin:/bin"}, fs::perms(0757), false},
  };
  for (const auto& c : cases) {
    fs::permissions(program, c.mode);
    // ld.so ignores a preload it cannot find.
    auto spawned = child_process::spawn_agent({program, tmp.path(), c.environment});
    ASSERT_TRUE(spawned) << spawned.error();
    // Once it speaks, its exec is complete and its environment readable.
    char ready[6] = {};
    ASSERT_EQ(::read(spawned->stdout_fd.get(), ready, sizeof ready), 6);
    cs::SignedProgram agent;
    agent.path = program;
    const auto pid = static_cast<std::int64_t>(spawned->child->pid());
    EXPECT_EQ(hardened_policy(pid, agent), c.passes) << c.environment.back();
  }
  cs::SignedProgram agent;
  agent.path = program;
  EXPECT_FALSE(hardened_policy(999'999'999, agent)) << "no such process";
}

TEST(SelfCheck, AProgramOutsideTheBundleLayoutFails) {
  testkit::TempDir tmp("virelant-self-check");
  testkit::SignedBundle bundle(tmp.path(), "Virelant.app");
  for (const auto& [name, id] : {std::pair{"virelant-desktop", kDesktopIdentifier},
                                 std::pair{"virelant-background-broker", kBrokerIdentifier},
                                 std::pair{"virelant-server", kAgentIdentifier}}) {
    bundle.stage("/bin/sleep", name, std::string(id));
  }
  bundle.sign();
  cs::CodeVerifier verifier(bundle.public_key());
  // A copy beside the bundle, a folder that is not an application, the
  // agent itself as the checking program: none is an installation.
  fs::create_directories(tmp / "Other/Contents/MacOS");
  fs::copy_file(bundle.program("virelant-background-broker"),
                tmp / "Other/Contents/MacOS/virelant-background-broker");
  fs::copy_file(bundle.program("virelant-background-broker"), tmp / "virelant-background-broker");
  for (const fs::path& own :
       {tmp / "virelant-background-broker", tmp / "Other/Contents/MacOS/virelant-background-broker",
        bundle.program("virelant-server"), tmp / "missing"}) {
    EXPECT_FALSE(self_check(own, ::getpid(), verifier)) << own;
  }
  // The layout is right, but these programs are not hardened.
  EXPECT_FALSE(self_check(bundle.program("virelant-background-broker"), ::getpid(), verifier));
  EXPECT_FALSE(agent_pid_valid(0, bundle.program("virelant-background-broker"), ::getpid(), verifier));
}

}  // namespace
}  // namespace virelant::background_broker::verification

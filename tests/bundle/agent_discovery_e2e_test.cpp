// Discovery of the bundle's agent as the desktop does it: as an ordinary
// user, in a network namespace of the test's own (port 19826 is fixed).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/test_user.hpp"
#include "tests/support/user_reachable.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant {
namespace {

namespace fs = std::filesystem;
using namespace testkit;
using nlohmann::json;

// Runs a separate probe program as an ordinary user inside a private network namespace and
// compares its JSON answers with the expected ones. `SetUp` creates the user, the namespace and
// the display, then stages the bundle and the probe where that user can reach them; from then on
// `app_` and `probe_` name the staged files. A test starts an agent or another listener, waits for
// its ready line and then asks the probe. An answer of null means nothing was found or nothing
// stands in the way, while `error` or `failure` carries a refusal.
constexpr std::string_view kAgentUrl = "http://127.0.0.1:19826";

// Only the part in brackets varies: `unverified("ExpectedProcessMissing")` gives "could not be
// verified [ExpectedProcessMissing]. Wait for startup...".
std::string unverified(std::string_view reason) {
  return "An Agent process or listener already exists but could not be verified [" + std::string(reason) +
         "]. Wait for startup, or stop it in the app that launched it, then Retry. No duplicate Agent was "
         "launched.";
}

// gtest builds a new fixture for each test, so each gets its own user and namespace and the fixed
// port is free again. Members are destroyed in reverse order, the namespace before the user.
class DiscoveryAsUser : public ::testing::Test {
 protected:
  fs::path app_ = bundle_dir().value_or("");
  // Built beside this test program.
  fs::path probe_ = fs::canonical("/proc/self/exe").parent_path() / "virelant-discovery-probe";
  std::optional<TestUser> user_;
  std::optional<NetNamespace> ns_;
  std::string display_;

  // Worked out on each call, so it follows `app_` when `SetUp` moves that to the staged copy.
  fs::path agent() const { return app_ / "Contents/MacOS/virelant-server"; }

  void SetUp() override {
    std::string why;
    user_ = TestUser::create(&why);
    if (!user_) GTEST_SKIP() << why;
    ns_ = NetNamespace::create("vldsc", "", &why);
    if (!ns_) GTEST_SKIP() << why;
    auto xvfb = Xvfb::shared();
    if (!xvfb) GTEST_SKIP() << xvfb.error();
    display_ = (*xvfb)->display();
    // A missing bundle fails the test, whereas a missing user, namespace or display only skips it.
    ASSERT_FALSE(app_.empty()) << "VIRELANT_BUNDLE_DIR is not set";
    // A clone in a private home has the bundle and the probe staged.
    const fs::path build = app_.parent_path();
    // Kept relative to the build folder so that it can be joined to the staged root: `/b/tests/p`
    // under `/b` becomes `tests/p`.
    const fs::path probe = probe_.lexically_relative(build);
    const auto reachable = reachable_by(*user_, build, {app_.filename(), probe});
    ASSERT_TRUE(reachable) << reachable.error();
    app_ = *reachable / app_.filename();
    probe_ = *reachable / probe;
    // Run as the test user, so it also covers the folders on the way to both files. A permission
    // problem shows here once and not as a puzzling probe failure later.
    const auto reach = user_->run({"test", "-x", agent().string(), "-a", "-x", probe_.string()});
    ASSERT_TRUE(reach && reach->ok()) << "the test user cannot run " << agent() << " and " << probe_;
  }

  // The probe's answer, run as the user inside the namespace.
  json probe(std::vector<std::string> args) {
    args.insert(args.begin(), probe_.string());
    const auto ran = user_->run(args, {}, ns_->name(), 30s);
    if (!ran || !ran->ok()) {
      // The object returned after a failure equals none of the expected answers, and callers can
      // still use `value` on it.
      ADD_FAILURE() << "probe failed: " << (ran ? ran->err : ran.error());
      return json::object({{"probe", "failed"}});
    }
    return json::parse(ran->out);
  }

  ChildProcess start_as_user(const std::vector<std::string>& argv, std::string_view ready_line) {
    // The namespace has to be the one the probe runs in, or the probe would not see the listener's
    // port.
    return user_->start_ready(argv,
                              {{"VIRELANT_ACCESS_MODE", "local"}, {"DISPLAY", display_}, {"NO_COLOR", "1"}},
                              ns_->name(), ready_line);
  }

  ChildProcess start_agent(const fs::path& program) { return start_as_user({program.string()}, ":19826"); }

  // A copy of the whole bundle in the user's home, made by the user.
  fs::path copy_bundle(const std::string& name) {
    // Because the user makes the copy, later steps can change or replace its files as that user.
    const fs::path copy = user_->copy_into_home(app_, name);
    return copy / "Contents/MacOS/virelant-server";
  }
};

TEST_F(DiscoveryAsUser, FindsNothingWhenNothingRuns) {
  EXPECT_EQ(probe({"discover", agent().string()}), json(nullptr));
  EXPECT_EQ(probe({"require-vacant", agent().string()}), json(nullptr));
  EXPECT_EQ(probe({"processes", agent().string()}), json::array());
}

TEST_F(DiscoveryAsUser, FindsAndVerifiesAHandStartedBundledAgent) {
  auto agent_process = start_agent(agent());
  const auto pid = agent_process.pid();

  // The start time tells this process from a later one with the same pid. It is asked for first
  // because the answers below are checked against it.
  const json generation = probe({"generation", std::to_string(pid)});
  ASSERT_TRUE(generation.is_object()) << generation;
  const json expected_processes = json::array({json{{"pid", pid},
                                                    {"start_sec", generation["start_sec"]},
                                                    {"start_usec", generation["start_usec"]},
                                                    {"verified", true}}});
  EXPECT_EQ(probe({"processes", agent().string()}), expected_processes);

  const json found = probe({"discover", agent().string()});
  EXPECT_EQ(found.value("url", ""), kAgentUrl) << found;
  EXPECT_EQ(found.value("pid", 0), pid) << found;
  EXPECT_EQ(found.value("start_sec", 0u), generation["start_sec"]) << found;

  // A slash at the end is accepted, and the URL comes back without it. `localhost` in the next
  // check is refused, although it names the same machine.
  EXPECT_EQ(probe({"discover-at", agent().string(), std::string(kAgentUrl) + "/", std::to_string(pid)})
                .value("url", ""),
            kAgentUrl);
  EXPECT_EQ(probe({"discover-at", agent().string(), "http://localhost:19826", std::to_string(pid)}),
            json({{"failure", "TargetInvalid"}}));
  // Even a verified agent counts as an obstacle here, since the question is whether a new one may
  // be started.
  EXPECT_EQ(
      probe({"require-vacant", agent().string()}),
      json({{"error",
             "An Agent process or listener already exists. Refresh status before starting another Agent."}}));
  // Pid 0, root's pid 1 and a pid that does not exist have no generation.
  for (const char* none : {"0", "1", "4194305"})
    EXPECT_EQ(probe({"generation", none}), json(nullptr)) << none;
}

TEST_F(DiscoveryAsUser, RefusesListenersThatAreNotTheBundlesAgent) {
  // The same bytes as the bundle's agent, but outside any bundle, so only the place differs.
  const fs::path loose_copy = user_->home() / "virelant-server";
  ASSERT_TRUE(user_->run({"cp", agent().string(), loose_copy.string()})->ok());
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string ready_line;
  };
  const Case cases[] = {
      {"a Python listener",
       {"python3", "-c",
        "import socket, time\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 19826)); s.listen(); print('listening', flush=True)\n"
        "time.sleep(120)"},
       "listening"},
      {"a copy of the agent elsewhere", {loose_copy.string()}, ":19826"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = start_as_user(c.argv, c.ready_line);
    EXPECT_EQ(probe({"discover", agent().string()}), json({{"error", unverified("ExpectedProcessMissing")}}));
    // The port is fixed, so this listener has to go before the next case can bind it.
    listener.kill();
  }
}

TEST_F(DiscoveryAsUser, VerifiesACopiedBundleButNotAModifiedAgent) {
  const fs::path copied = copy_bundle("Copy.app");
  {
    // The block ends this agent before the file is changed: that frees the port, and Linux refuses
    // to write to a program file that is being run.
    auto running = start_agent(copied);
    EXPECT_EQ(probe({"discover", copied.string()}).value("url", ""), kAgentUrl);
  }
  // The shell takes the path as `$0`, so it needs no quoting inside the script. One extra byte at
  // the end leaves the program able to start but changes the file's content.
  ASSERT_TRUE(user_->run({"sh", "-c", "printf x >> \"$0\"", copied.string()})->ok());
  auto modified = start_agent(copied);
  EXPECT_EQ(probe({"discover", copied.string()}), json({{"error", unverified("DiskSignatureUnverified")}}));
  const json listed = probe({"processes", copied.string()});
  // The modified agent is still listed, with the reason beside it, and not left out.
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["verification_failure"], "disk_signature_unverified");
}

TEST_F(DiscoveryAsUser, RefusesAnAgentWhoseFileWasReplacedWhileItRan) {
  const fs::path copied = copy_bundle("Replaced.app");
  auto running = start_agent(copied);
  // The same bytes in a new file: the file verifies, the running process does not.
  ASSERT_TRUE(
      user_->run({"sh", "-c", "cp \"$0\" \"$0.new\" && mv \"$0.new\" \"$0\"", copied.string()})->ok());
  // `mv` puts a new file under the old path while the process keeps running from the old one. The
  // reason therefore names the running process, not the file on disk as in the test above.
  EXPECT_EQ(probe({"discover", copied.string()}),
            json({{"error", unverified("RunningSignatureUnverified")}}));
}

TEST_F(DiscoveryAsUser, TheLaunchLockExcludesASecondHolderAndRefusesAnUnsafeFile) {
  const fs::path folder = user_->home() / "Library/Application Support/Virelant";
  auto holder = ChildProcess::start(user_->options({probe_.string(), "lock", folder.string()}));
  ASSERT_TRUE(holder) << holder.error();
  // The `null` line says that the holder has the lock. Without waiting for it, the second attempt
  // could get there first.
  ASSERT_EQ(holder->next_stdout_line(30s), "null");
  EXPECT_EQ(probe({"lock", folder.string()}),
            json({{"error", "Another Desktop operation is starting the Agent. Refresh status and retry."}}));
  // The holder keeps the lock until its input closes, then exits, which frees the lock for the
  // next attempt.
  holder->close_stdin();
  ASSERT_EQ(holder->wait_exit(10s), ExitStatus::exited(0));
  EXPECT_EQ(probe({"lock", folder.string()}), json(nullptr));
  ASSERT_TRUE(user_->run({"chmod", "0644", (folder / "desktop-agent-launch.lock").string()})->ok());
  // The same file was accepted just before the `chmod`, and nobody holds it now, so the refusal
  // comes from its mode alone.
  EXPECT_EQ(probe({"lock", folder.string()}), json({{"error", "Unsafe Agent launch lock"}}));
}

}  // namespace
}  // namespace virelant

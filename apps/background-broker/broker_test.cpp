// The broker's start checks, launch cycle, agent stop and loop, over fakes
// (and real children where the stop is about a real process).
#include "apps/background-broker/broker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/base/settings.hpp"
#include "tests/support/files.hpp"

namespace virelant::background_broker {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using discovery::ProcessIdentity;
using namespace std::chrono_literals;

// Drives one coroutine to its end on a private io_context and returns its value. io.run() returns
// once no work is left, so a detached task that stays pending would hang the test here.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io(1);
  std::optional<T> out;
  // The lambda captures nothing, so the suspended coroutine does not depend on the lambda object.
  // The target is passed by reference and outlives io.run().
  auto store = [](asio::awaitable<T> t, std::optional<T>& into) -> asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
    // Rethrown out of io.run(), so an exception surfaces in the test and the empty optional is
    // never read.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// A child that does what it is told and remembers what was done to it.
struct ChildLog {
  bool stdin_closed = false;
  int kills = 0;
  // When true, closing the input ends the child at once; when false, only kill() does.
  bool ends_on_eof = true;
  bool ended = false;
};

// Answers from the log at once, with no real waiting. The log is shared because the child moves
// into the Agent and can be gone by the time the test looks at what was done to it.
class FakeChild final : public child_process::AgentChild {
 public:
  FakeChild(std::uint32_t pid, std::shared_ptr<ChildLog> log) : pid_(pid), log_(std::move(log)) {}
  std::uint32_t pid() const override { return pid_; }
  std::expected<std::optional<child_process::ChildExit>, std::string> try_wait() override { return exit(); }
  bool close_stdin() override {
    log_->stdin_closed = true;
    if (log_->ends_on_eof) log_->ended = true;
    return true;
  }
  bool terminate() override { return true; }
  std::expected<void, std::string> kill() override {
    ++log_->kills;
    log_->ended = true;
    return {};
  }
  asio::awaitable<std::expected<std::optional<child_process::ChildExit>, std::string>> wait_for(
      std::chrono::milliseconds) override {
    // The time limit is ignored and the present state returned, so an empty exit plays the part of
    // a grace time that ran out.
    co_return exit();
  }
  asio::awaitable<std::expected<child_process::ChildExit, std::string>> wait() override {
    // Reports an exit without looking at the log, which fits the broker: it calls the unlimited
    // wait only after a successful kill.
    co_return child_process::ChildExit{0, 0};
  }

 private:
  std::optional<child_process::ChildExit> exit() const {
    if (!log_->ended) return std::nullopt;
    return child_process::ChildExit{0, 0};
  }
  std::uint32_t pid_;
  std::shared_ptr<ChildLog> log_;
};

// A bundle folder with the web index, and services that all succeed.
class Cycle : public testing::Test {
 public:
  // Runs before each test and once more for each row of the failure table, so it has to be
  // repeatable. It writes the index again, rebuilds the services and refills listed_, but leaves
  // the flags, spawns_ and log_ to the caller.
  void SetUp() override {
    fs::create_directories(tmp_ / "Virelant.app/Contents/MacOS");
    fs::create_directories(tmp_ / "Virelant.app/Contents/Resources/web");
    ASSERT_TRUE(testkit::write_file(tmp_ / "Virelant.app/Contents/Resources/web/index.html", "<p>"));
    exe_ = tmp_ / "Virelant.app/Contents/MacOS/virelant-server";
    // The fakes capture this and read the flags when they are called, so a test can flip a flag
    // after SetUp and still change the outcome.
    s_.binary = [this](std::string_view name) -> std::expected<fs::path, std::string> {
      if (!bundle_ok_) return std::unexpected(std::string(vault::agent::kBundleUnavailable));
      return exe_.parent_path() / name;
    };
    s_.home = [this]() -> std::expected<fs::path, std::string> {
      if (!home_ok_) return std::unexpected(std::string(vault::kUserIdentityUnavailable));
      return tmp_ / "home";
    };
    s_.config_dir = [this] { return tmp_ / "home/Library/Application Support/Virelant"; };
    s_.load_config = [this] { return settings::DesktopConfig{mode_, std::nullopt, false}; };
    s_.vault_lock = [](std::string_view) -> std::expected<vault::HeldLock, std::string> {
      return vault::HeldLock();
    };
    s_.launch_lock = [this](const fs::path&) -> std::expected<discovery::LaunchLock, std::string> {
      if (!launch_free_)
        return std::unexpected(std::string("Another Desktop operation is starting the Agent."));
      return discovery::LaunchLock(base::UniqueFd());
    };
    s_.require_vacant = [this](fs::path) -> asio::awaitable<std::expected<void, std::string>> {
      if (!vacant_) co_return std::unexpected(std::string("An Agent process or listener already exists."));
      co_return std::expected<void, std::string>{};
    };
    s_.processes = [this](const fs::path&) -> std::expected<std::vector<ProcessIdentity>, std::string> {
      return listed_;
    };
    s_.pid_valid = [this](std::int32_t) { return signed_ok_; };
    s_.open_agent =
        [this](const fs::path& exe) -> std::expected<platform::code_signature::VerifiedFile, std::string> {
      opened_.push_back(exe);
      if (!disk_ok_) return std::unexpected(std::string("DiskSignatureUnverified"));
      platform::code_signature::VerifiedFile file;
      // A real descriptor gives start a valid number to pass on. opened_fd_ keeps just the number,
      // for comparison after the file itself has been closed.
      file.fd = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      opened_fd_ = file.fd.get();
      return file;
    };
    s_.own_location_trusted = [this] { return own_trusted_; };
    s_.discover =
        [this](fs::path) -> asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> {
      ++discover_passes_;
      if (!ready_) co_return std::optional<discovery::Agent>();
      // Names the child itself as the listener, so the readiness wait ends on its first pass.
      co_return discovery::Agent{"http://10.1.2.3:19826", child_identity_};
    };
    s_.spawn = [this](const child_process::AgentSpawn& spawn)
        -> std::expected<child_process::SpawnedAgent, std::string> {
      // Recorded before the flag is read, so a refused spawn counts as an attempt too; the "spawn
      // fails" row expects one.
      spawns_.push_back(spawn);
      if (!spawn_ok_) return std::unexpected(std::string("No such file or directory"));
      child_process::SpawnedAgent out;
      out.child = std::make_unique<FakeChild>(child_identity_.pid, log_);
      if (with_stdout_) {
        // With the write end closed, read_output meets the end of input at once. Left open, it
        // would keep that reader pending and run_to_end would never return.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        out.stdout_fd = base::UniqueFd(fds[0]);
        ::close(fds[1]);
      }
      return out;
    };
    s_.own_environment = [] { return std::vector<std::string>{"DISPLAY=:5", "LANG=C"}; };
    s_.working_dir = [this] { return tmp_.path(); };
    // A limit of 0 still allows one discovery pass, so a child that is never ready fails without a
    // delay.
    s_.readiness_limit = 0ms;
    s_.readiness_pause = 1ms;
    s_.stop_grace = 0ms;
    // The first entry is an unverified process with another pid, which start must pass over. The
    // child comes last, where the table rows remove it or clear its verified mark.
    listed_ = {ProcessIdentity{7, 1, 2, false, std::nullopt}, child_identity_};
  }

  testkit::TempDir tmp_{"virelant-broker-cycle"};
  fs::path exe_;
  Services s_;
  bool bundle_ok_ = true, home_ok_ = true, launch_free_ = true, vacant_ = true, spawn_ok_ = true,
       signed_ok_ = true, ready_ = true, with_stdout_ = true, disk_ok_ = true, own_trusted_ = true;
  std::vector<fs::path> opened_;
  int opened_fd_ = -1;
  std::optional<std::string> mode_ = "lan";
  // One identity serves as the spawned pid, the listed process and the discovered listener, so by
  // default all three agree.
  ProcessIdentity child_identity_{4242, 100, 5, true, std::nullopt};
  std::vector<ProcessIdentity> listed_;
  std::vector<child_process::AgentSpawn> spawns_;
  std::shared_ptr<ChildLog> log_ = std::make_shared<ChildLog>();
  int discover_passes_ = 0;
};

TEST_F(Cycle, EachStepFailsWithItsCodeAndARejectedChildIsKilled) {
  // Each row breaks one thing in a cycle that would otherwise succeed. spawned tells whether start
  // got as far as the spawn call. kills is 1 for a child rejected by a check and 0 for one that is
  // never ready, because that one goes through stop and ends when its input closes.
  const struct {
    const char* what;
    std::function<void(Cycle&)> change;
    std::string code;
    bool spawned;
    int kills;
  } cases[] = {
      {"no bundle", [](Cycle& c) { c.bundle_ok_ = false; }, "bundle_unavailable", false, 0},
      {"launch lock held", [](Cycle& c) { c.launch_free_ = false; }, "agent_launch_busy", false, 0},
      {"not vacant", [](Cycle& c) { c.vacant_ = false; }, "agent_ownership_conflict", false, 0},
      {"no web index",
       [](Cycle& c) { fs::remove(c.tmp_ / "Virelant.app/Contents/Resources/web/index.html"); },
       "web_assets_unavailable", false, 0},
      {"no home", [](Cycle& c) { c.home_ok_ = false; }, "user_identity_unavailable", false, 0},
      {"no mode", [](Cycle& c) { c.mode_.reset(); }, "access_mode_required", false, 0},
      {"local mode", [](Cycle& c) { c.mode_ = "local"; }, "access_mode_required", false, 0},
      // A changed agent is refused before it is ever started.
      {"agent changed on disk", [](Cycle& c) { c.disk_ok_ = false; }, "agent_identity_unavailable", false, 0},
      {"spawn fails", [](Cycle& c) { c.spawn_ok_ = false; }, "agent_launch_failed", true, 0},
      {"child unlisted", [](Cycle& c) { c.listed_.pop_back(); }, "agent_identity_unavailable", true, 1},
      {"child unverified", [](Cycle& c) { c.listed_.back().verified = false; }, "agent_identity_unavailable",
       true, 1},
      {"signature", [](Cycle& c) { c.signed_ok_ = false; }, "agent_signing_identity_invalid", true, 1},
      {"no stdout", [](Cycle& c) { c.with_stdout_ = false; }, "agent_pipe_unavailable", true, 1},
      {"never ready", [](Cycle& c) { c.ready_ = false; }, "agent_not_ready", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp and the resets below undo the previous row. Otherwise a removed index or a cleared
    // flag would make later rows fail too early, with the wrong code.
    SetUp();
    spawns_.clear();
    log_ = std::make_shared<ChildLog>();
    bundle_ok_ = home_ok_ = launch_free_ = vacant_ = spawn_ok_ = signed_ok_ = ready_ = with_stdout_ =
        disk_ok_ = true;
    mode_ = "lan";
    c.change(*this);
    const auto started = run_to_end(Agent::start(s_));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.code);
    EXPECT_EQ(spawns_.size(), c.spawned ? 1u : 0u);
    EXPECT_EQ(log_->kills, c.kills);
  }
  // Not ready: the agent was asked to stop through its input instead.
  EXPECT_TRUE(log_->stdin_closed);
}

TEST_F(Cycle, ASuccessfulCycleSpawnsWithTheCleanEnvironmentAndWaitsForThisChild) {
  // Another verified agent listens first: only the child itself ends the wait.
  ProcessIdentity other{99, 100, 5, true, std::nullopt};
  // Passes 1 and 2 report the other agent and pass 3 the child, so a final count of 3 shows that
  // neither earlier answer was accepted.
  int pass = 0;
  s_.discover =
      [&](fs::path) -> asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> {
    ++pass;
    co_return discovery::Agent{"http://10.1.2.3:19826", pass < 3 ? other : child_identity_};
  };
  // The fixture's limit of 0 would give up after the first pass, before the child appears in the
  // third.
  s_.readiness_limit = 10s;
  auto started = run_to_end(Agent::start(s_));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(pass, 3);
  EXPECT_EQ(started->identity(), child_identity_);
  ASSERT_EQ(spawns_.size(), 1u);
  const auto& spawn = spawns_[0];
  EXPECT_EQ(spawn.program, exe_);
  EXPECT_EQ(opened_, std::vector<fs::path>{exe_});
  EXPECT_EQ(spawn.program_fd, opened_fd_) << "the checked descriptor runs";
  // Guards the comparison above, which two values of -1 would also satisfy.
  EXPECT_GE(opened_fd_, 0);
  EXPECT_EQ(spawn.working_dir, tmp_.path());
  EXPECT_TRUE(spawn.stderr_to_null);
  EXPECT_FALSE(spawn.kill_on_drop);
  EXPECT_EQ(spawn.blocked_signals, child_process::agent_signals())
      << "a stop right after waits for its handler";
  // The expected value comes from agent_environment itself, so this checks the arguments start
  // hands over, among them "lan" turned into "same-network". The contents are spelled out in the
  // next test.
  EXPECT_EQ(spawn.environment,
            agent_environment(tmp_ / "home", "same-network", tmp_ / "Virelant.app/Contents/Resources/web",
                              {"DISPLAY=:5", "LANG=C"}));
  EXPECT_EQ(log_->kills, 0);
  EXPECT_FALSE(log_->stdin_closed);
}

TEST(BrokerAgentEnvironment, TheTenVariablesInOrderThenTheSessionsOwn) {
  // Written out in full, so a changed name, value or position fails the comparison.
  const std::vector<std::string> ten{
      "HOME=/home/u",
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin",
      "VIRELANT_ACCESS_MODE=tailscale",
      "VIRELANT_STATIC_DIR=/b/Contents/Resources/web",
      "VIRELANT_BACKGROUND_AGENT_LAUNCH=1",
      "VIRELANT_BROKER_PIPE=1",
      "VIRELANT_DIRECT_ACCESS_ENABLED=1",
      "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED=1",
      "VIRELANT_PROBE_ENABLED=1",
      "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED=1",
  };
  // The rows cover an empty environment, variables that must not get through, the session
  // variables in reverse order, and an empty DISPLAY beside the longer name DISPLAYX, neither of
  // which may count as a display.
  const struct {
    std::vector<std::string> own;
    std::vector<std::string> extra;
  } cases[] = {
      {{}, {}},
      {{"LD_PRELOAD=/x.so", "VIRELANT_ALLOW_LAN=1", "VIRELANT_FOREGROUND_PARENT_PIPE=1", "PATH=/evil"}, {}},
      {{"XDG_RUNTIME_DIR=/run/user/5", "XAUTHORITY=/a", "DISPLAY=:9"},
       {"DISPLAY=:9", "XAUTHORITY=/a", "XDG_RUNTIME_DIR=/run/user/5"}},
      {{"DISPLAY=", "DISPLAYX=:1", "XDG_RUNTIME_DIR=/r"}, {"XDG_RUNTIME_DIR=/r"}},
  };
  for (const auto& c : cases) {
    auto expected = ten;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(agent_environment("/home/u", "tailscale", "/b/Contents/Resources/web", c.own), expected);
  }
}

// The settings list says which variables the broker sets for its agent.
TEST(BrokerAgentEnvironment, SetsWhatTheSettingsListSaysTheBrokerSets) {
  // Compares names only. As sets, the two sides differ when either has a name the other lacks,
  // while order plays no part.
  std::set<std::string> set;
  for (const auto& entry : agent_environment("/home/u", "tailscale", "/w", {})) {
    // The prefix leaves out HOME and PATH, which the broker also sets.
    if (entry.starts_with("VIRELANT_")) set.insert(entry.substr(0, entry.find('=')));
  }
  std::set<std::string> declared;
  for (const auto& d : base::all_settings()) {
    // set_for_agent_by is a bit mask, so a setting counts when the broker's bit is among those
    // set, whatever other bits it has.
    if ((d.info->set_for_agent_by & base::program::kBroker) != 0) declared.emplace(d.info->name);
  }
  EXPECT_EQ(set, declared);
}

TEST(BrokerAccessMode, OnlyTheTwoNetworkModes) {
  const struct {
    std::optional<std::string> saved;
    std::optional<std::string> mode;
  } cases[] = {
      {"tailscale", "tailscale"}, {"same-network", "same-network"},
      {"lan", "same-network"},    {"local", std::nullopt},
      {"LAN", std::nullopt},      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(broker_access_mode(c.saved), c.mode) << c.saved.value_or("(none)");
}

// After the trust case is restored, the changes pile up on purpose. Each new failure, first the
// folder, then the home, then the lock, sits earlier in start_checks than the one before, so its
// code must win although the older faults remain.
TEST_F(Cycle, StartChecksRefuseABusyInstanceAnotherHomeAndAnUnknownUser) {
  EXPECT_TRUE(start_checks(s_));
  // A broker that another user could replace touches nothing, not even its lock.
  own_trusted_ = false;
  bool locked = false;
  const auto lock = s_.vault_lock;
  // Notes the call but still grants the lock, so the refusal can only come from the location test.
  s_.vault_lock = [&](std::string_view name) {
    locked = true;
    return lock(name);
  };
  EXPECT_EQ(start_checks(s_).error(), "bundle_unavailable");
  EXPECT_FALSE(locked);
  own_trusted_ = true;
  s_.vault_lock = lock;
  // Component by component: a trailing separator is the same folder.
  s_.config_dir = [this] { return tmp_ / "home//Library/Application Support/Virelant/"; };
  EXPECT_TRUE(start_checks(s_));
  s_.config_dir = [this] { return tmp_ / "other/Library/Application Support/Virelant"; };
  EXPECT_EQ(start_checks(s_).error(), "wrong_user_home");
  home_ok_ = false;
  EXPECT_EQ(start_checks(s_).error(), "user_identity_unavailable");
  s_.vault_lock = [](std::string_view name) -> std::expected<vault::HeldLock, std::string> {
    // Also pins down which lock is asked for at the start.
    EXPECT_EQ(name, "instance.lock");
    return std::unexpected(std::string(vault::kBrokerBusy));
  };
  EXPECT_EQ(start_checks(s_).error(), "broker_busy");
}

// The loop, counted in ticks: each tick tries journal.lock once.
TEST_F(Cycle, TheLoopWaitsForJournalLockRetriesAfterTheDelayAndReplacesAnEndedAgent) {
  // Short ticks let a row reach its 40 lock calls quickly, while the 1h delays in the table can
  // never run out within it.
  s_.tick = 1ms;
  s_.journal_pause = 1ms;
  const struct {
    const char* what;
    bool journal_busy;
    bool launch_ok;
    bool agent_ends;
    std::chrono::milliseconds retry;
    // The last row needs a range. A tick that launches asks for journal.lock twice, for the probe
    // and for the launch, so 40 calls leave room for about 20 launches.
    int spawns_at_least, spawns_at_most;
  } cases[] = {
      // The desktop holds journal.lock: nothing is launched.
      {"journal busy", true, true, false, 0ms, 0, 0},
      // A failed cycle waits out the fixed delay.
      {"failure then delay", false, false, false, 1h, 1, 1},
      // A held agent that keeps running is not replaced.
      {"held agent", false, true, false, 1h, 1, 1},
      // One that ends is stopped and replaced at once.
      {"agent ends", false, true, true, 1h, 2, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spawns_.clear();
    log_ = std::make_shared<ChildLog>();
    // A log that starts as ended makes the first try_wait after the launch report an exit. start
    // does not look at it, so the launch itself still succeeds.
    log_->ended = c.agent_ends;
    s_.retry_delay = c.retry;
    // Failing the signature check makes start kill the child and return an error, which sets the
    // retry delay.
    signed_ok_ = c.launch_ok;
    asio::io_context io(1);
    int ticks = 0;
    s_.vault_lock = [&](std::string_view name) -> std::expected<vault::HeldLock, std::string> {
      // Counts requests for the lock and stops the context at the fortieth. The loop has no normal
      // end, so without this io.run() would not return.
      if (name == "journal.lock" && ++ticks >= 40) io.stop();
      if (name == "journal.lock" && c.journal_busy) return std::unexpected(std::string(vault::kBrokerBusy));
      return vault::HeldLock();
    };
    // Stays false while the loop is merely cut off by io.stop(). A fatal code or an exception
    // would end run and set it.
    bool returned = false;
    asio::co_spawn(io, run(s_), [&](std::exception_ptr, Code) { returned = true; });
    io.run();
    EXPECT_FALSE(returned);
    EXPECT_GE(static_cast<int>(spawns_.size()), c.spawns_at_least);
    EXPECT_LE(static_cast<int>(spawns_.size()), c.spawns_at_most);
  }
}

TEST_F(Cycle, AnyOtherJournalLockFailureIsFatalWhenALaunchIsDue) {
  s_.tick = 1ms;
  // A failure in the probe would only skip the tick, so the first call has to succeed for the loop
  // to reach the attempt whose failure is fatal.
  int journal_tries = 0;
  s_.vault_lock = [&](std::string_view name) -> std::expected<vault::HeldLock, std::string> {
    if (name == "instance.lock") return vault::HeldLock();
    // The tick's probe passes; the cycle's own attempt fails.
    if (++journal_tries == 1) return vault::HeldLock();
    return std::unexpected(std::string(vault::kUnsafeLocalStorage));
  };
  EXPECT_EQ(run_to_end(run(s_)), "unsafe_local_storage");

  // In the second half the lock stays busy instead, which is retried until the attempts are used
  // up and only then becomes fatal.
  journal_tries = 0;
  s_.journal_attempts = 3;
  s_.journal_pause = 1ms;
  s_.vault_lock = [&](std::string_view name) -> std::expected<vault::HeldLock, std::string> {
    if (name == "instance.lock" || ++journal_tries == 1) return vault::HeldLock();
    return std::unexpected(std::string(vault::kBrokerBusy));
  };
  EXPECT_EQ(run_to_end(run(s_)), "broker_busy");
  // One probe plus the three attempts set above makes 4.
  EXPECT_EQ(journal_tries, 4);
  EXPECT_TRUE(spawns_.empty());
}

// Real agent stand-ins: one that ends on end of input, one that ignores it
// and is killed after the grace time.
TEST(BrokerAgentStop, EndOfInputFirstThenTheKillAfterTheGrace) {
  testkit::TempDir tmp("virelant-broker-stop");
  // The first script writes agent.ended only after cat has met the end of input, so that file
  // proves it finished by itself. The second never reads its input and has to be killed.
  const struct {
    const char* body;
    bool ends_itself;
  } cases[] = {
      {"echo ready\ncat > /dev/null\n: > \"$0.ended\"\n", true},
      {"echo ready\nwhile :; do sleep 1; done\n", false},
  };
  for (const auto& c : cases) {
    const fs::path program = tmp / "agent";
    fs::remove(program);
    // A file left by the first row would make the second look as if its script had ended by
    // itself.
    fs::remove(tmp / "agent.ended");
    ASSERT_TRUE(testkit::write_file(program, std::string("#!/bin/sh\n") + c.body));
    ::chmod(program.c_str(), 0755);
    child_process::AgentSpawn spawn{program, tmp.path(), {"PATH=/usr/bin:/bin"}};
    // Leaves ending the child to the stop under test, not to the loss of its handle.
    spawn.kill_on_drop = false;
    auto spawned = child_process::spawn_agent(spawn);
    ASSERT_TRUE(spawned) << spawned.error();
    char buffer[6] = {};
    // "ready" and its newline are 6 bytes. Waiting for them makes sure that the script is running
    // before its input is closed.
    ASSERT_EQ(::read(spawned->stdout_fd.get(), buffer, sizeof buffer), 6) << "it runs";

    // Read now, because the child moves into the Agent below and the pid is needed after it is
    // gone.
    const pid_t pid = static_cast<pid_t>(spawned->child->pid());
    Services s;
    // stop reads nothing else from the services, so their functions may stay empty. The first
    // script must end within these 300 ms, and the second is killed after them.
    s.stop_grace = 300ms;
    // An empty identity will do, since stop does not use it.
    EXPECT_TRUE(run_to_end(Agent::stop(Agent(std::move(spawned->child), {}), s)));
    // Reaped by the stop: the pid is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(fs::exists(tmp / "agent.ended"), c.ends_itself);
  }
}

}  // namespace
}  // namespace virelant::background_broker

// The launch, its output relays and readiness check, the start commands,
// the status command and the access-mode, viewer and settings commands,
// against a scripted world.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>

#include "apps/desktop/supervision/agent_process.hpp"
#include "apps/desktop/supervision/launch.hpp"
#include "apps/desktop/supervision/persistence.hpp"
#include "apps/desktop/supervision/quiesce.hpp"
#include "apps/desktop/supervision/readiness.hpp"
#include "apps/desktop/supervision/settings_commands.hpp"
#include "apps/desktop/supervision/start.hpp"
#include "apps/desktop/supervision/status.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/base/settings.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using discovery::Agent;
using discovery::ProcessGeneration;

// One pid runs through the whole scripted world. The fake child, its process generation and the
// discovered agent all carry it, so by default they describe the same process, and a test makes
// them disagree by changing a single one of them.
constexpr std::uint32_t kPid = 4242;
// Start time in seconds and microseconds, then the pid. The start time is what tells a process
// from a later one that was given the same pid.
const ProcessGeneration kStart{100, 5, kPid};
// The discovered agent repeats kStart's 100 and 5, so it counts as the launched process. Tests
// that need a restarted agent copy it and move start_usec or start_sec by one, keeping pid and
// URL.
const Agent kAgent{"http://10.1.2.3:19826", ProcessIdentity{kPid, 100, 5, true, {}}};

// Matches a whole line exactly, anywhere in the log. Tests that care about order or about stray
// lines compare messages() directly instead.
bool logged(const ServerProcessState& s, std::string_view line) {
  const auto all = messages(s);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Returns the read end first and the write end second, each owned by its UniqueFd. A reader sees
// end of file only once the write end has been closed, so whoever takes the second one decides
// when the stream ends.
std::pair<base::UniqueFd, base::UniqueFd> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// The inherited list sets both allow variables and puts entries to be dropped before, between and
// after HOME and PATH. What must survive is just those two, in their order, followed by the
// desktop's own values. For example, VIRELANT_STATIC_DIR=/elsewhere goes and the bundle's web
// directory comes in its place, while VIRELANT_BROKER_PIPE goes with nothing to replace it.
TEST(AgentEnvironment, TheDesktopsAccessVariablesNeverReachTheAgent) {
  const std::vector<std::string> desktop{
      "HOME=/home/u",
      "VIRELANT_ALLOW_TAILSCALE=1",
      "VIRELANT_ALLOW_LAN=1",
      "VIRELANT_BROKER_PIPE=1",
      "VIRELANT_ACCESS_MODE=lan",
      "VIRELANT_STATIC_DIR=/elsewhere",
      "PATH=/bin",
      "VIRELANT_FOREGROUND_PARENT_PIPE=0",
      "VIRELANT_PROBE_ENABLED=0",
  };
  // These end the list for each profile. The inherited VIRELANT_PROBE_ENABLED=0 must give way to
  // the 1 here rather than stand beside it, because a duplicate name would leave the winner to the
  // reader of the environment.
  const std::vector<std::string> tail{"VIRELANT_DIRECT_ACCESS_ENABLED=1",
                                      "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED=1", "VIRELANT_PROBE_ENABLED=1",
                                      "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED=1"};
  const struct {
    AgentStartProfile profile;
    std::string mode;
    std::optional<std::string> allow;
  } cases[] = {
      {AgentStartProfile::access_mode("tailscale"), "tailscale", "VIRELANT_ALLOW_TAILSCALE=1"},
      {AgentStartProfile::access_mode("same-network"), "same-network", "VIRELANT_ALLOW_LAN=1"},
      {AgentStartProfile::direct_access_loopback(), "local", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> expected{"HOME=/home/u", "PATH=/bin", "VIRELANT_ACCESS_MODE=" + c.mode,
                                      "VIRELANT_STATIC_DIR=/b/Contents/Resources/web",
                                      "VIRELANT_FOREGROUND_PARENT_PIPE=1"};
    // The allow variable sits between the common entries and the tail, and the vectors are
    // compared in order. The loopback profile expects none, although the desktop's own environment
    // sets both.
    if (c.allow) expected.push_back(*c.allow);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(agent_environment(desktop, c.profile, "/b/Contents/Resources/web"), expected);
  }
  // Building a profile from an unknown mode succeeds; the refusal comes from agent_environment.
  // "lan" is refused as a mode even though same-network is what yields VIRELANT_ALLOW_LAN.
  EXPECT_EQ(agent_environment(desktop, AgentStartProfile::access_mode("lan"), "/w").error(),
            "Unknown access mode \"lan\". Allowed: tailscale, same-network");
}

// The settings list says which variables the desktop sets for its agent.
TEST(AgentEnvironment, SetsWhatTheSettingsListSaysTheDesktopSets) {
  // Holds the union over the three profiles, since no single one sets everything: each access mode
  // brings its own allow variable and the loopback profile brings neither.
  std::set<std::string> set;
  for (const auto& profile :
       {AgentStartProfile::access_mode("tailscale"), AgentStartProfile::access_mode("same-network"),
        AgentStartProfile::direct_access_loopback()}) {
    // The inherited environment is empty, so whatever comes back was set by agent_environment
    // itself.
    const auto env = agent_environment({}, profile, "/w");
    ASSERT_TRUE(env.has_value()) << env.error();
    for (const auto& entry : *env) set.insert(entry.substr(0, entry.find('=')));
  }
  std::set<std::string> declared;
  for (const auto& d : base::all_settings()) {
    // set_for_agent_by is a set of bits, so a setting may name other programs besides the desktop.
    // The equality below works both ways: it fails for a variable that is set but not listed and
    // for one that is listed but not set.
    if ((d.info->set_for_agent_by & base::program::kDesktop) != 0) declared.emplace(d.info->name);
  }
  EXPECT_EQ(set, declared);
}

// A record that owns the running child of launch generation 1.
struct Owned {
  // Declared before the state, which is built from world.services(), so the world is destroyed
  // after it.
  FakeWorld world;
  std::unique_ptr<ServerProcessState> s;
  // Shared with the fake child. It outlives the child, which lets a test ask what was done to the
  // child after the state has let go of it.
  std::shared_ptr<FakeChild::Record> record = std::make_shared<FakeChild::Record>();
  // Carries generation 1, the same number the constructor stores in lifecycle_generation. Moving
  // either one makes this launch stale.
  ManagedAgentLaunch launch{kStart, kServer, 1, kPid};

  Owned() {
    // The world's answer to which process has this pid now. It agrees with the launch's kStart
    // until a test replaces it to imitate a reused pid.
    world.generations[kPid] = kStart;
    s = std::make_unique<ServerProcessState>(world.services());
    s->lifecycle_generation = 1;
    s->state.set("running");
    s->pid.set(kPid);
    s->target_url.set(kAgent.url);
    s->child.value = std::make_unique<FakeChild>(FakeChild::Script{kPid}, record);
    s->launch.value = launch;
  }
};

// Each row gives the stored verification, the new result, the verification afterwards, the
// returned flag and the log line, if any. The flag speaks of the result and not of the stored
// state: in "verified stays" a failure arrives, the record remains verified, and the answer is
// still false. A line is logged just when the stored value changes, so repeating the same failure
// adds nothing.
TEST(PublishListenerResult, AVerifiedAgentIsNeverDemoted) {
  using V = ListenerVerification;
  const auto failed = [](ListenerFailure f) { return ListenerResult(std::unexpected(f)); };
  // Same pid and URL, but started one microsecond later than the launch. Its successful result
  // belongs to another process and must leave the record unchecked.
  Agent restarted = kAgent;
  restarted.identity.start_usec = 6;
  const struct {
    const char* what;
    V stored;
    ListenerResult result;
    V after;
    bool accepted;
    std::optional<std::string> line;
  } cases[] = {
      {"first verified", V::unchecked(), kAgent, V::verified(), true,
       "[desktop] Agent listener verification: status=verified"},
      {"first failure", V::unchecked(), failed(ListenerFailure::HttpPidMismatch),
       V::failed(ListenerFailure::HttpPidMismatch), false,
       "[desktop] Agent listener verification: status=identity_unverified reason=HttpPidMismatch"},
      {"verified stays", V::verified(), failed(ListenerFailure::SocketNotReady), V::verified(), false, {}},
      {"verified again", V::verified(), kAgent, V::verified(), true, {}},
      {"same failure",
       V::failed(ListenerFailure::SocketNotReady),
       failed(ListenerFailure::SocketNotReady),
       V::failed(ListenerFailure::SocketNotReady),
       false,
       {}},
      {"other failure", V::failed(ListenerFailure::SocketNotReady), failed(ListenerFailure::HttpUnreachable),
       V::failed(ListenerFailure::HttpUnreachable), false,
       "[desktop] Agent listener verification: status=unreachable reason=HttpUnreachable"},
      {"failure then verified", V::failed(ListenerFailure::SocketNotReady), kAgent, V::verified(), true,
       "[desktop] Agent listener verification: status=verified"},
      {"lifecycle changed",
       V::unchecked(),
       failed(ListenerFailure::LifecycleChanged),
       V::unchecked(),
       false,
       {}},
      {"another start time", V::unchecked(), restarted, V::unchecked(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    o.s->listener_verification.set(c.stored);
    // The log is counted before the call so that the test notices an unwanted line as well as a
    // lacking one.
    const auto before = messages(*o.s).size();
    EXPECT_EQ(run(publish_listener_result(*o.s, o.launch, c.result)), c.accepted);
    EXPECT_EQ(o.s->listener_verification.get(), c.after);
    const auto all = messages(*o.s);
    ASSERT_EQ(all.size(), before + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(all.back(), *c.line);
    }
  }
}

// The result handed in is kAgent, which a fresh record accepts, as the table above shows. Each
// change alone must therefore be what turns it away, with neither the verification nor the log
// touched.
TEST(PublishListenerResult, LateOrReusedResultsLeaveNoTrace) {
  const struct {
    const char* what;
    std::function<void(Owned&)> change;
  } cases[] = {
      {"generation moved on", [](Owned& o) { o.s->lifecycle_generation = 2; }},
      {"quitting", [](Owned& o) { o.s->quitting = true; }},
      {"sign-out", [](Owned& o) { o.s->logout_in_progress = true; }},
      {"child exited",
       [](Owned& o) {
         // The child has ended but still sits in the state, so its presence there is not enough to
         // accept the result.
         static_cast<FakeChild&>(*o.s->child.value).finish({0, 0});
       }},
      {"pid reused since the check",
       [](Owned& o) {
         // The pid now belongs to a process started at 200, while the launch recorded 100.
         // Comparing pids alone would take one for the other.
         o.world.generations[kPid] = {200, 1, kPid};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    c.change(o);
    const auto before = messages(*o.s);
    EXPECT_FALSE(run(publish_listener_result(*o.s, o.launch, kAgent)));
    EXPECT_EQ(o.s->listener_verification.get(), ListenerVerification::unchecked());
    EXPECT_EQ(messages(*o.s), before);
  }
}

// HttpUnreachable means the agent may still be coming up, so the check sleeps and asks again.
// HttpPidMismatch means something else answered, and waiting would not change that.
TEST(VerifyUrlReachability, RetriesOnlyWhileTheAgentIsNotThereYet) {
  Owned o;
  int attempts = 0;
  // Attempts 1 and 2 fail and attempt 3 succeeds, which gives two sleeps of 250 ms between them
  // and none after the success. The world records the sleeps in `slept`.
  o.world.discover_at_answer = [&attempts]() -> ListenerResult {
    ++attempts;
    if (attempts < 3) return std::unexpected(ListenerFailure::HttpUnreachable);
    return kAgent;
  };
  run(verify_url_reachability(*o.s, o.launch, proof()));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(o.world.slept, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250))));
  EXPECT_EQ(o.s->listener_verification.get(), ListenerVerification::verified());

  Owned mismatch;
  // Uses the same counter as the first half, which is why it is set back to 0 before the second
  // run.
  mismatch.world.discover_at_answer = [&attempts]() -> ListenerResult {
    ++attempts;
    return std::unexpected(ListenerFailure::HttpPidMismatch);
  };
  attempts = 0;
  run(verify_url_reachability(*mismatch.s, mismatch.launch, proof()));
  EXPECT_EQ(attempts, 1) << "a final failure is published at once";
  EXPECT_EQ(mismatch.s->listener_verification.get(),
            ListenerVerification::failed(ListenerFailure::HttpPidMismatch));
}

// The relay has to keep draining a stream it no longer logs. If it stopped reading, the pipe would
// fill and the agent would block in write; if it closed its end, the agent's writes would fail.
TEST(RelayAgentOutput, ALineThatIsNotUtf8EndsTheStreamsLogButNotItsReading) {
  FakeWorld world;
  ServerProcessState s(world.services());
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  // Much larger than a pipe's default buffer, so the writer cannot finish unless the relay goes on
  // reading after the bad line.
  const std::string megabyte(1024 * 1024, 'x');
  // "second" ends in CR LF and is logged without the CR. The line with the bytes FF FE is not
  // UTF-8 and ends the logging, so "after it" must not appear although it is plain text.
  const std::string before = "first line\nsecond\r\n\xFF\xFE not text\nafter it\n";
  // A plain integer is enough because the thread alone writes it and the test reads it after
  // join().
  std::size_t written = 0;
  // The write ends move into the thread and close when it finishes. That end of file is what
  // releases the last line of the error stream, which has no line feed. Were they kept in the test
  // body, the relays would go on waiting and join() would not be reached.
  std::thread agent([&, out = std::move(out_write), err = std::move(err_write)]() mutable {
    written += static_cast<std::size_t>(::write(out.get(), before.data(), before.size()));
    // A write to a pipe may take part of the data, so the loop goes on from the offset reached and
    // gives up on the first failure, which then shows as a short total.
    for (std::size_t off = 0; off < megabyte.size();) {
      const ssize_t n = ::write(out.get(), megabyte.data() + off, megabyte.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
    }
    // Written after the whole megabyte. By then the relay must have read the opening lines of the
    // other stream, which settles the order of the four expected log lines.
    const std::string line = "still here\nno line feed";
    (void)!::write(err.get(), line.data(), line.size());
  });
  // Both relays have to run at once: the agent writes its error text after its output, so the
  // error relay is started detached and the output relay is awaited beside it.
  auto relays = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, relay_agent_output(s, std::move(err_read), "[err] ", 0, kPid),
                          boost::asio::detached);
    co_await relay_agent_output(s, std::move(out_read), "", 0, kPid);
  };
  run(relays());
  agent.join();
  EXPECT_EQ(written, before.size() + megabyte.size()) << "no write of the agent failed";
  auto all = messages(s);
  // Takes out the desktop's own lines, leaving the agent's relayed text to be compared exactly.
  std::erase_if(all, [](const std::string& m) { return m.starts_with("[desktop]"); });
  EXPECT_EQ(all,
            (std::vector<std::string>{"first line", "second", "[err] still here", "[err] no line feed"}));
}

// A world in which the bundle, its web page and the spawn exist; the
// spawned child writes `output` and `errors` and keeps running.
struct Launchable {
  FakeWorld world;
  // Handed to each child that the spawn below creates, so a test can see whether the child was
  // killed even after the state has dropped it.
  std::shared_ptr<FakeChild::Record> record = std::make_shared<FakeChild::Record>();
  // Read when the spawn runs and not when the world is built, so a test may still replace it after
  // construction.
  std::string output = "Listening on http://10.1.2.3:19826\n";
  std::string errors;

  Launchable() {
    world.server_binary = world.home / "Virelant.app/Contents/MacOS/virelant-server";
    EXPECT_TRUE(testkit::write_file(world.server_binary, "agent"));
    world.web_dir = world.home / "Virelant.app/Contents/Resources/web";
    // The page must exist, since a launch without index.html is refused.
    EXPECT_TRUE(testkit::write_file(world.web_dir / "index.html", "<html>"));
    world.generations[kPid] = kStart;
    // Captures `this`, so the object has to stay where it was built. Both texts are short enough
    // to fit in the pipe before anyone reads. The write ends close when the lambda returns, so the
    // relays see the text and then end of file while the fake child still counts as running.
    world.spawn = [this](const AgentSpawn&) -> std::expected<SpawnedAgent, std::string> {
      auto [out_read, out_write] = make_pipe();
      auto [err_read, err_write] = make_pipe();
      (void)!::write(out_write.get(), output.data(), output.size());
      (void)!::write(err_write.get(), errors.data(), errors.size());
      SpawnedAgent spawned;
      spawned.child = std::make_unique<FakeChild>(FakeChild::Script{kPid}, record);
      spawned.stdout_fd = std::move(out_read);
      spawned.stderr_fd = std::move(err_read);
      return spawned;
    };
    // The listener verifies on the first attempt unless a test installs another answer.
    world.discover_at_answer = [] { return ListenerResult(kAgent); };
  }
};

// A launchable world and a record whose start, generation 7, is due to launch.
struct Starting : Launchable {
  // Built from the base's world, which is complete before this member is initialised and destroyed
  // after it.
  ServerProcessState s{world.services()};
  Starting() {
    // This is how start_server leaves the record before the launch proper: state "starting" and a
    // generation of its own. The tests pass the same 7 to start_server_inner, which goes on just
    // while the two agree.
    s.state.set("starting");
    s.lifecycle_generation = 7;
  }
};

// Follows one launch from the checked file through the spawn request to the record and the
// listener check. The spawn request is examined as the world received it, the record as a command
// would report it.
TEST(StartServerInner, LaunchesRecordsAndVerifiesTheChild) {
  Starting l;
  auto& s = l.s;
  ASSERT_TRUE(run(start_server_inner(AgentStartProfile::access_mode("same-network"), s, 7, proof())));
  ASSERT_EQ(l.world.spawned.size(), 1u);
  const AgentSpawn& spawn = l.world.spawned[0];
  // The request carries the canonical path, so a symbolic link in the bundle's path does not
  // survive into what is run or recorded.
  EXPECT_EQ(spawn.program, std::filesystem::canonical(l.world.server_binary));
  // The file checked is the one that runs.
  EXPECT_EQ(l.world.agents_opened, std::vector<std::filesystem::path>{spawn.program});
  EXPECT_GE(spawn.program_fd, 0);
  // The spawn gets the very descriptor that was opened for the check. A file put at the same path
  // afterwards would not be the one that runs.
  EXPECT_EQ(spawn.program_fd, l.world.agent_fd);
  EXPECT_EQ(spawn.working_dir, l.world.server_binary.parent_path());
  EXPECT_EQ(spawn.blocked_signals, child_process::agent_signals())
      << "a stop right after waits for its handler";
  EXPECT_EQ(
      spawn.environment,
      agent_environment(l.world.environment, AgentStartProfile::access_mode("same-network"), l.world.web_dir)
          .value());
  const ServerStatusPayload p = s.to_payload();
  EXPECT_EQ(p.state, "running");
  EXPECT_EQ(p.pid, kPid);
  // The message still speaks of checking readiness although the listener is verified two lines
  // down: publishing the verification changes its own field and leaves the message alone.
  EXPECT_EQ(p.message, "Agent started (PID: 4242); checking readiness\u2026");
  EXPECT_EQ(p.target_url, kAgent.url);
  EXPECT_EQ(p.url_verified, "verified");
  EXPECT_TRUE(logged(s, "[desktop] Starting Agent (mode: same-network)"));
  EXPECT_TRUE(logged(s, "[desktop] Server started (PID: 4242)"));
  EXPECT_TRUE(logged(s, "[desktop] Agent listener verification: status=verified"));
  EXPECT_EQ(s.launch.value, (ManagedAgentLaunch{kStart, spawn.program, 7, kPid}));
  // Takes the lock again to show that it is free. The result is a temporary, so it is given up at
  // the end of the statement.
  EXPECT_TRUE(l.world.services().launch_lock(l.world.config_dir())) << "the launch lock is released";
}

// There are two ways of not launching. A refusal returns an error, while a start overtaken by a
// stop, a newer generation or a sign-out returns success and leaves one log line, since nothing
// went wrong. Either way there is no spawn and no child.
TEST(StartServerInner, RefusalsAndCancellationsStartNothing) {
  const struct {
    const char* what;
    std::function<void(Launchable&, ServerProcessState&)> change;
    std::optional<std::string> error;  // none: a cancellation
    std::string line;
  } cases[] = {
      {"quitting", [](Launchable&, ServerProcessState& s) { s.quitting = true; }, "Virelant is quitting.",
       ""},
      {"no web page",
       [](Launchable& l, ServerProcessState&) { std::filesystem::remove(l.world.web_dir / "index.html"); },
       "Remote web assets are missing at ", ""},
      {"launch lock held", [](Launchable& l, ServerProcessState&) { l.world.launch_lock_error = "busy"; },
       "busy", ""},
      {"an agent exists", [](Launchable& l, ServerProcessState&) { l.world.vacancy_error = "occupied"; },
       "occupied", ""},
      {"an agent file that is not the signed one",
       [](Launchable& l, ServerProcessState&) {
         // The world refuses the file itself, so this ends before a process exists, although the
         // text is the one used for a listener that fails verification.
         l.world.agent_file_refused = ListenerFailure::DiskSignatureUnverified;
       },
       "The managed Agent listener could not be verified [DiskSignatureUnverified].", ""},
      {"stopped before the launch", [](Launchable&, ServerProcessState& s) { s.state.set("stopped"); },
       std::nullopt, "[desktop] Start cancelled before Agent launch"},
      {"generation moved on", [](Launchable&, ServerProcessState& s) { s.lifecycle_generation = 8; },
       std::nullopt, "[desktop] Start cancelled before Agent launch"},
      {"sign-out", [](Launchable&, ServerProcessState& s) { s.logout_in_progress = true; }, std::nullopt,
       "[desktop] Start cancelled before Agent launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Starting l;
    auto& s = l.s;
    c.change(l, s);
    const auto result = run(start_server_inner(AgentStartProfile::access_mode("tailscale"), s, 7, proof()));
    if (c.error) {
      ASSERT_FALSE(result);
      // Compared as a prefix because the message about web assets ends in the path of this run's
      // temporary directory.
      EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
    } else {
      EXPECT_TRUE(result);
      EXPECT_EQ(messages(s).back(), c.line);
    }
    EXPECT_TRUE(l.world.spawned.empty());
    EXPECT_FALSE(s.child.value);
  }
}

// The stop lands in the gap between the last check before the launch and the moment the child is
// recorded. The launch has to check its generation again after the spawn, or it would register a
// child nobody asked for any more.
TEST(StartServerInner, AStopDuringTheSpawnKillsAndReapsTheChild) {
  Starting l;
  auto& s = l.s;
  // Copied before the member is overwritten, since the replacement calls the original to get a
  // real fake child.
  auto spawn = l.world.spawn;
  l.world.spawn = [&](const AgentSpawn& request) {
    s.lifecycle_generation = 8;
    return spawn(request);
  };
  EXPECT_TRUE(run(start_server_inner(AgentStartProfile::access_mode("tailscale"), s, 7, proof())));
  EXPECT_TRUE(l.record->killed);
  EXPECT_FALSE(s.child.value);
  // The record now belongs to generation 8, so the abandoned launch of generation 7 leaves its
  // state as it found it.
  EXPECT_EQ(s.state.get(), "starting");
  EXPECT_EQ(messages(s).back(), "[desktop] Start cancelled during Agent launch");
}

// The Access page reads the Background Startup status on a timer, and the
// read holds journal.lock while it lists processes. This desktop's own start
// or sign-out arriving then must wait for it, not find the lock busy.
TEST(JournalLock, TheDesktopsOwnStatusReadFailsNeitherItsStartNorItsSignOut) {
  using Done = std::expected<void, std::string>;
  const struct {
    const char* what;
    std::function<boost::asio::awaitable<Done>(ServerProcessState&)> second;
  } cases[] = {
      {"start",
       [](ServerProcessState& s) {
         return start_server_inner(AgentStartProfile::access_mode("tailscale"), s, 7, proof());
       }},
      {"sign-out", [](ServerProcessState& s) { return quiesce_for_account_logout(s, proof()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Starting l;
    auto& s = l.s;
    // The test drives its own io_context because the hook below blocks the thread it runs on; the
    // second command can make progress only if another thread serves the same context.
    boost::asio::io_context io;
    std::future<Done> second;
    // exchange() returns the former value, so just the first process listing starts the second
    // command. Later listings, including those of that command, pass straight through. It is
    // atomic because the two commands run on different threads.
    std::atomic<bool> held{false};
    // Each command on a strand of its own, as the dispatcher runs them.
    // The status read's first list: start the other command and keep the
    // lock until it has ended, or long enough for it to have met the lock.
    l.world.before_process_list = [&](const std::filesystem::path&) {
      if (held.exchange(true)) return;
      second = boost::asio::co_spawn(boost::asio::make_strand(io), c.second(s), boost::asio::use_future);
      // The wait has to be bounded. The second command may be waiting for the lock this very
      // thread holds, so waiting for its end without a limit would be a deadlock.
      second.wait_for(std::chrono::milliseconds(300));
    };
    auto status = boost::asio::co_spawn(boost::asio::make_strand(io), get_persistence_status(s),
                                        boost::asio::use_future);
    async::test_support::run_io(io, 2);
    // Asserted before `second` is used, since without a process listing that future was never
    // filled.
    ASSERT_TRUE(held.load());
    EXPECT_EQ(async::test_support::take(status)["broker_status"], "not_enrolled");
    const Done done = async::test_support::take(second);
    EXPECT_TRUE(done) << done.error();
  }
}

// Valid and Unavailable both let the start continue, which in this world means it reaches the next
// obstacle, the unset access mode. The other results end the command with their own word.
TEST(StartCommands, ReactToTheAccountCheck) {
  const struct {
    RevalidationStatus status;
    std::string error;
  } cases[] = {
      {RevalidationStatus::Valid, "Choose an access mode before starting Virelant."},
      {RevalidationStatus::Unavailable, "Choose an access mode before starting Virelant."},
      {RevalidationStatus::RegistrationRequired, "target_registration_required"},
      {RevalidationStatus::TargetConflict, "target_conflict"},
      {RevalidationStatus::TargetLimitReached, "target_limit_reached"},
      {RevalidationStatus::TargetOverLimit, "target_over_limit"},
      {RevalidationStatus::SignedOut, "account_revoked"},
      {RevalidationStatus::LocalShutdownError, "local_shutdown"},
      {RevalidationStatus::Busy, "account_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(revalidation_word(c.status));
    FakeWorld world;
    ServerProcessState s(world.services());
    EXPECT_EQ(run(start_server(s, c.status, outside())).error(), c.error);
    // The Direct Access start needs no access mode, so for these two results it would go on to a
    // launch, which is not the subject here.
    if (c.error.starts_with("Choose")) continue;
    EXPECT_EQ(run(ensure_agent_for_direct_access(s, c.status, outside())).error(), c.error);
    // The account's refusal comes before any look for an existing agent.
    EXPECT_EQ(world.discoveries, 0);
  }
  // Quitting and sign-out refuse both commands even with an account result that would let them
  // through, and they leave the state at "stopped".
  for (const bool quitting : {false, true}) {
    FakeWorld world;
    ServerProcessState s(world.services());
    (quitting ? s.quitting : s.logout_in_progress) = true;
    const std::string text = quitting ? "Virelant is quitting." : "Account logout is in progress.";
    EXPECT_EQ(run(start_server(s, RevalidationStatus::Valid, outside())).error(), text);
    EXPECT_EQ(run(ensure_agent_for_direct_access(s, RevalidationStatus::Unavailable, outside())).error(),
              text);
    EXPECT_EQ(s.state.get(), "stopped");
  }
}

// The command answers before the launch has run, so its payload says "starting" and a failure
// cannot be part of it. The failure appears afterwards in the state, the message and the log.
TEST(StartServer, AnswersStartingAndReportsTheLaunchsErrorLater) {
  Launchable l;
  ASSERT_TRUE((settings::DesktopConfig{"tailscale", std::nullopt, false}).save_to(l.world.config_dir()));
  // Makes the launch fail after the command has given its answer.
  std::filesystem::remove(l.world.web_dir / "index.html");
  ServerProcessState s(l.world.services());
  const auto p = run(start_server(s, RevalidationStatus::Valid, outside()));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->state, "starting");
  EXPECT_EQ(p->message, "Starting Virelant server (tailscale)\u2026");
  EXPECT_EQ(s.lifecycle_generation.load(), 1u);
  const std::string text = "Remote web assets are missing at " + l.world.web_dir.string();
  EXPECT_EQ(s.state.get(), "error");
  EXPECT_EQ(s.message.get(), "Error: " + text);
  EXPECT_TRUE(logged(s, "[desktop] Starting server with access mode: tailscale"));
  EXPECT_TRUE(logged(s, "[desktop] Failed to start server: " + text));
  // With the state forced to "running", the command answers with the record as it is. The
  // discovery count staying at 1 shows that it did not even look for an agent again.
  s.state.set("running");
  EXPECT_EQ(run(start_server(s, RevalidationStatus::Valid, outside()))->state, "running")
      << "no second launch";
  EXPECT_EQ(l.world.discoveries, 1);
}

// No access mode is saved in this world, yet start_server succeeds: an existing agent is looked
// for before the mode is required. Attaching fills pid, URL and verification from the discovery
// and spawns nothing.
TEST(StartCommands, AttachToAVerifiedAgentTheyDidNotStart) {
  for (const bool direct_access : {false, true}) {
    FakeWorld world;
    world.discover_answer = kAgent;
    ServerProcessState s(world.services());
    const auto p = run(direct_access ? ensure_agent_for_direct_access(s, RevalidationStatus::Valid, outside())
                                     : start_server(s, RevalidationStatus::Valid, outside()));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->state, "running");
    EXPECT_EQ(p->message, "Verified existing Agent");
    EXPECT_EQ(p->pid, kPid);
    EXPECT_EQ(p->target_url, kAgent.url);
    EXPECT_EQ(p->url_verified, "verified");
    EXPECT_TRUE(world.spawned.empty());
    // A process that is there but cannot be verified is an error, not a reason to launch a second
    // one.
    world.discover_answer = std::unexpected(std::string("could not be verified"));
    s.state.set("stopped");
    EXPECT_EQ(run(start_server(s, RevalidationStatus::Valid, outside())).error(), "could not be verified");
  }
}

// Unlike start_server, this command waits for the verification, so its own payload already says
// "running" and "verified" with the URL.
TEST(EnsureAgentForDirectAccess, LaunchesTheLoopbackProfileAndWaitsForVerification) {
  Launchable l;
  l.output = "Listening on http://localhost:19826\n";
  l.world.discover_at_answer = [] {
    Agent local = kAgent;
    local.url = "http://127.0.0.1:19826";
    return ListenerResult(local);
  };
  ServerProcessState s(l.world.services());
  const auto p = run(ensure_agent_for_direct_access(s, RevalidationStatus::Unavailable, outside()));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->state, "running");
  EXPECT_EQ(p->url_verified, "verified");
  EXPECT_EQ(p->target_url, "http://127.0.0.1:19826");
  ASSERT_EQ(l.world.spawned.size(), 1u);
  const auto& env = l.world.spawned[0].environment;
  EXPECT_NE(std::find(env.begin(), env.end(), "VIRELANT_ACCESS_MODE=local"), env.end());
  EXPECT_TRUE(logged(s, "[desktop] Starting Agent with Direct Access loopback profile"));
  EXPECT_TRUE(logged(s, "[desktop] Starting Agent (mode: direct-access-loopback)"));

  // Verified already: the payload at once, nothing logged.
  const auto before = messages(s);
  EXPECT_EQ(run(ensure_agent_for_direct_access(s, RevalidationStatus::Valid, outside()))->state, "running");
  EXPECT_EQ(messages(s), before);
  EXPECT_EQ(l.world.spawned.size(), 1u);
}

// Because this command waits for the launch, the failure comes back as its own error. The record
// keeps the same text with "Error: " in front.
TEST(EnsureAgentForDirectAccess, ALaunchFailureIsTheCommandsErrorAndTheStatesError) {
  FakeWorld world;
  world.web_dir_error = "Bundled remote web assets not found at /x";
  ServerProcessState s(world.services());
  EXPECT_EQ(run(ensure_agent_for_direct_access(s, RevalidationStatus::Valid, outside())).error(),
            "Bundled remote web assets not found at /x");
  EXPECT_EQ(s.state.get(), "error");
  EXPECT_EQ(s.message.get(), "Error: Bundled remote web assets not found at /x");
}

// Each row puts the record of generation 1 into a state that can no longer become ready and names
// the one reason the wait must report.
TEST(WaitForAgentReadiness, EndsWithTheReasonItSees) {
  const struct {
    const char* what;
    std::function<void(Owned&)> change;
    std::string error;
  } cases[] = {
      {"quitting", [](Owned& o) { o.s->quitting = true; }, "Virelant is quitting."},
      {"generation moved on", [](Owned& o) { o.s->lifecycle_generation = 2; },
       "Agent startup was cancelled."},
      {"exited with 76",
       [](Owned& o) {
         // Exit code 76 gets an explanation of its own, wrapped in the text that says the agent
         // ended before Direct Access was ready.
         static_cast<FakeChild&>(*o.s->child.value).finish({76, 0});
       },
       "The Virelant Agent exited before Direct Access became ready. Agent exited before becoming ready "
       "(PID: "
       "4242): No Same Network address is available. Connect this Mac to a trusted local network, then start "
       "the "
       "server again."},
      {"final failure",
       [](Owned& o) {
         o.world.discover_at_answer = [] {
           return ListenerResult(std::unexpected(ListenerFailure::HttpPidMismatch));
         };
       },
       "The managed Agent listener could not be verified [HttpPidMismatch]."},
      {"stopped while not ready",
       [](Owned& o) {
         o.world.discover_at_answer = [] {
           return ListenerResult(std::unexpected(ListenerFailure::SocketNotReady));
         };
         // SocketNotReady is not final, so the wait goes to sleep, and the generation moves during
         // that sleep. The wait has to look at the generation again after waking, or it would go
         // on polling for a launch that was given up.
         o.world.on_sleep = [&o](int) { o.s->lifecycle_generation = 2; };
       },
       "Agent startup was cancelled."},
      {"launch error",
       [](Owned& o) {
         // A launch that failed leaves no child, just the state and its message. The wait hands
         // that message on as it stands, including "Error: ".
         o.s->child.value.reset();
         o.s->state.set("error");
         o.s->message.set("Error: busy");
       },
       "Error: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    c.change(o);
    EXPECT_EQ(run(wait_for_agent_readiness(*o.s, 1, outside())).error(), c.error);
  }
}

// Whatever check refuses the agent the desktop started, the agent goes: the
// launch's own readiness check, the Direct Access wait, or a Direct Access
// start that finds it refused.
TEST(RefusedAgent, IsStoppedAndTheRecordSaysWhy) {
  const std::string text = "The managed Agent listener could not be verified [HttpPidMismatch].";
  const struct {
    const char* what;
    std::function<std::optional<std::string>(Owned&)> refuse;  // the command's error, if any
  } cases[] = {
      {"readiness check of the launch",
       [](Owned& o) -> std::optional<std::string> {
         // This check has no error to return, so the row yields none and the record alone is
         // examined.
         run(verify_url_reachability(*o.s, o.launch, proof()));
         return std::nullopt;
       }},
      {"Direct Access wait",
       [](Owned& o) -> std::optional<std::string> {
         return run(wait_for_agent_readiness(*o.s, 1, outside())).error();
       }},
      {"Direct Access wait after the launch's check stopped it",
       [](Owned& o) -> std::optional<std::string> {
         // The first check has already stopped the child and stored "Error: " plus the text. The
         // wait that follows must still answer with the plain text, the same as if it had met the
         // refusal itself.
         run(verify_url_reachability(*o.s, o.launch, proof()));
         return run(wait_for_agent_readiness(*o.s, 1, outside())).error();
       }},
      {"Direct Access start",
       [](Owned& o) -> std::optional<std::string> {
         return run(ensure_agent_for_direct_access(*o.s, RevalidationStatus::Valid, outside())).error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Owned o;
    o.world.discover_at_answer = [] {
      return ListenerResult(std::unexpected(ListenerFailure::HttpPidMismatch));
    };
    const auto error = c.refuse(o);
    if (error) {
      EXPECT_EQ(*error, text);
    }
    // Read through the shared record, as the state no longer holds the child.
    EXPECT_TRUE(o.record->stdin_closed) << "asked to end as every stop of an owned agent does";
    EXPECT_FALSE(o.s->child.value);
    const ServerStatusPayload p = o.s->to_payload();
    EXPECT_EQ(p.state, "error");
    EXPECT_EQ(p.message, "Error: " + text);
    // Pid and URL go because no process is left behind them, while the failure stays so that the
    // status can still explain the stop.
    EXPECT_EQ(p.pid, std::nullopt);
    EXPECT_EQ(p.target_url, std::nullopt);
    EXPECT_EQ(p.listener_failure, ListenerFailure::HttpPidMismatch);
    EXPECT_TRUE(logged(*o.s, "[desktop] Owned Agent stopped"));
  }

  // A verified agent is never demoted, and a launch that lost the record
  // stops nothing.
  for (const bool verified : {true, false}) {
    Owned o;
    if (verified) {
      o.s->listener_verification.set(ListenerVerification::verified());
    } else {
      o.s->lifecycle_generation = 2;
    }
    run(stop_refused_agent(*o.s, 1, ListenerFailure::HttpPidMismatch, proof()));
    EXPECT_FALSE(o.record->stdin_closed);
    EXPECT_TRUE(o.s->child.value);
    EXPECT_EQ(o.s->state.get(), "running");
  }
}

// One record is led through successive discovery answers, so each step starts from what the last
// one left behind. The order matters: the last "nothing found" is tested on an error, the earlier
// one on a running agent.
TEST(GetServerStatus, FollowsAnAgentItDidNotStart) {
  FakeWorld world;
  ServerProcessState s(world.services());
  world.discover_answer = kAgent;
  auto p = run(get_server_status(s));
  EXPECT_EQ(p.state, "running");
  EXPECT_EQ(p.message, "Verified existing Agent");
  EXPECT_EQ(p.pid, kPid);

  s.pairing_code.set("123456");
  EXPECT_EQ(run(get_server_status(s)).pairing_code, "123456") << "the same process keeps its code";
  Agent restarted = kAgent;
  // Same pid and URL with a start time one second later. The pairing code belongs to the process
  // that was there when it was set, so it must not carry over.
  restarted.identity.start_sec = 101;
  world.discover_answer = restarted;
  EXPECT_EQ(run(get_server_status(s)).pairing_code, std::nullopt) << "a restarted agent drops it";

  world.discover_answer = std::nullopt;
  p = run(get_server_status(s));
  EXPECT_EQ(p.state, "stopped");
  EXPECT_EQ(p.message, "Background Agent stopped");
  EXPECT_EQ(p.pid, std::nullopt);
  EXPECT_EQ(p.target_url, std::nullopt);
  EXPECT_EQ(p.url_verified, "unknown");

  world.discover_answer = std::unexpected(std::string("An Agent process or listener already exists"));
  p = run(get_server_status(s));
  EXPECT_EQ(p.state, "error");
  EXPECT_EQ(p.message, "An Agent process or listener already exists");
  world.discover_answer = std::nullopt;
  EXPECT_EQ(run(get_server_status(s)).state, "error") << "nothing found leaves an error as it is";

  // From here on the count must stand still. The sign-out flag is cleared again before the child
  // is installed, so each condition is shown to suffice by itself.
  const int discoveries = world.discoveries;
  s.logout_in_progress = true;
  run(get_server_status(s));
  s.logout_in_progress = false;
  s.child.value = std::make_unique<FakeChild>(FakeChild::Script{kPid}, std::make_shared<FakeChild::Record>());
  run(get_server_status(s));
  EXPECT_EQ(world.discoveries, discoveries) << "no discovery during a sign-out or with an owned child";
}

// The status read gives up control while it discovers, and a launch may register its child
// meanwhile. Whatever the discovery then reports is out of date, so the record of the launch must
// win over all three kinds of answer.
TEST(GetServerStatus, ALaunchRegisteredDuringDiscoveryIsNotTakenForAForeignAgent) {
  const struct {
    const char* what;
    std::expected<std::optional<Agent>, std::string> found;
  } cases[] = {
      {"nothing found", std::nullopt},
      {"its process found unverified", std::unexpected(std::string("could not be verified"))},
      {"its listener found", kAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    ServerProcessState s(world.services());
    world.discover_answer = c.found;
    // Runs in the middle of the discovery and does what a launch does to the record: child, state,
    // pid and message.
    world.during_discovery = [&s] {
      s.child.value =
          std::make_unique<FakeChild>(FakeChild::Script{kPid}, std::make_shared<FakeChild::Record>());
      s.state.set("running");
      s.pid.set(kPid);
      s.message.set("Agent started");
    };
    const auto p = run(get_server_status(s));
    EXPECT_EQ(p.state, "running");
    EXPECT_EQ(p.pid, kPid);
    EXPECT_EQ(p.message, "Agent started");
  }
}

// Mode names are matched exactly, so "Tailscale" with a capital is unknown. The state "error"
// permits a change just as "stopped" does, because no server is running in either.
TEST(SetAccessMode, OnlyTheTwoModesAndOnlyWhileStopped) {
  const struct {
    std::string state;
    std::string mode;
    std::optional<std::string> error;
  } cases[] = {
      {"stopped", "Tailscale", "Unknown access mode \"Tailscale\". Allowed: tailscale, same-network"},
      {"stopped", "lan", "Unknown access mode \"lan\". Allowed: tailscale, same-network"},
      {"starting", "tailscale", "Cannot change access mode while server is starting. Stop the server first."},
      {"running", "tailscale", "Cannot change access mode while server is running. Stop the server first."},
      {"error", "same-network", std::nullopt},
      {"stopped", "tailscale", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.mode);
    FakeWorld world;
    // The other two settings hold values of their own, so the comparison further down shows that a
    // new mode is written without resetting them.
    ASSERT_TRUE((settings::DesktopConfig{std::nullopt, "pulse", true}).save_to(world.config_dir()));
    ServerProcessState s(world.services());
    s.state.set(c.state);
    const auto p = run(set_access_mode(s, c.mode, outside()));
    if (c.error) {
      EXPECT_EQ(p.error(), *c.error);
      // A refused change leaves the mode in memory unset as well.
      EXPECT_EQ(s.access_mode.get(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->access_mode, c.mode);
    EXPECT_EQ(settings::DesktopConfig::load_from(world.config_dir()),
              (settings::DesktopConfig{c.mode, "pulse", true}));
    EXPECT_EQ(messages(s).back(), "[desktop] Access mode selected: " +
                                      std::string(c.mode == "tailscale" ? "Tailscale" : "Same Network"));
  }
}

TEST(OpenViewer, RunsTheOpenerWithTheUrlAlone) {
  FakeWorld world;
  ServerProcessState s(world.services());
  s.target_url.set(kAgent.url);
  // The URL is set here, so the refusal must come from the state. The next step turns this round,
  // with a running server and no URL.
  s.state.set("starting");
  EXPECT_EQ(run(open_viewer(s)).error(), "Server is not running.");
  s.state.set("running");
  s.target_url.set(std::nullopt);
  EXPECT_EQ(run(open_viewer(s)).error(), "No target URL available yet. The server may still be starting.");
  EXPECT_TRUE(world.programs_run.empty());

  s.target_url.set(kAgent.url);
  EXPECT_TRUE(run(open_viewer(s)));
  // The program gets the URL as its single argument, with no shell command line in which its
  // characters could take on another meaning.
  EXPECT_EQ(world.programs_run, (std::vector<std::vector<std::string>>{{"xdg-open", kAgent.url}}));
  // The opener starts but ends with status 4. Its output becomes part of the error, with the byte
  // FF, which is not UTF-8, replaced by U+FFFD and the line feed kept.
  world.program = [](const std::string&, const std::vector<std::string>&) {
    return ProgramRun{4, "no browser \xFF\n"};
  };
  EXPECT_EQ(run(open_viewer(s)).error(), "Failed to open browser: no browser \uFFFD\n");
  // Here the opener cannot be started at all, which the world reports as an error instead of a
  // run. The command puts the same words in front of both kinds of failure.
  world.program = [](const std::string&,
                     const std::vector<std::string>&) -> std::expected<ProgramRun, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  EXPECT_EQ(run(open_viewer(s)).error(), "Failed to open browser: No such file or directory");
}

// A body whose commit point the quit has closed answers "Virelant is
// quitting." and leaves the settings file, the access mode in memory and
// the agent as they were; each body reaches its point on this path.
TEST(CommitPoint, ABodyThatMeetsTheQuitThereChangesNothing) {
  using Body = std::function<std::optional<std::string>(ServerProcessState&, CommitPoint)>;
  const auto error = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  const struct {
    const char* what;
    Body body;
  } cases[] = {
      {"set_config",
       [&](ServerProcessState& s, CommitPoint c) {
         return error(run(set_config(s, nlohmann::json::parse(R"({"access_mode":"same-network"})"), c)));
       }},
      {"set_access_mode", [&](ServerProcessState& s,
                              CommitPoint c) { return error(run(set_access_mode(s, "same-network", c))); }},
      {"start_server",
       [&](ServerProcessState& s, CommitPoint c) {
         return error(run(start_server(s, RevalidationStatus::Valid, c)));
       }},
      {"ensure_agent_for_direct_access",
       [&](ServerProcessState& s, CommitPoint c) {
         return error(run(ensure_agent_for_direct_access(s, RevalidationStatus::Valid, c)));
       }},
      {"set_persistence off",
       [&](ServerProcessState& s, CommitPoint c) {
         // Passed because the signature asks for it. If the command did call it, its "x" would
         // differ from the expected answer about quitting.
         const PreAgentRevalidate unused =
             [](ServerProcessState&,
                const CommitPoint&) -> boost::asio::awaitable<std::expected<Revalidation, std::string>> {
           co_return std::unexpected("x");
         };
         return error(run(set_persistence(s, false, false, unused, c)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launchable l;
    const settings::DesktopConfig saved{"tailscale", std::nullopt, true};
    ASSERT_TRUE(saved.save_to(l.world.config_dir()));
    // Turning persistence off needs something to undo; without a registered item the check at the
    // end would prove nothing.
    l.world.items->set(platform::login_items::Item::Broker, {1});
    ServerProcessState s(l.world.services());
    int asked = 0;
    // Answers false, meaning the quit came first, and counts the questions. A count of exactly 1
    // shows that the body got as far as its point and did not ask again after the refusal.
    const auto closed = CommitPoint::decided_by([&asked] {
      ++asked;
      return false;
    });
    EXPECT_EQ(c.body(s, closed), "Virelant is quitting.");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(settings::DesktopConfig::load_from(l.world.config_dir()), saved);
    EXPECT_EQ(s.access_mode.get(), "tailscale");
    EXPECT_EQ(s.state.get(), "stopped");
    EXPECT_EQ(s.lifecycle_generation.load(), 0u) << "no start";
    EXPECT_EQ(l.world.items->get(platform::login_items::Item::Broker).status, 1u) << "still registered";
  }
}

// A start that finds the agent there already changes nothing: it answers
// done without asking its point (the dispatcher drops that answer when the
// quit answered first).
TEST(CommitPoint, AStartThatChangesNothingAsksNoPoint) {
  FakeWorld world;
  ServerProcessState s(world.services());
  int asked = 0;
  // Would refuse if asked, so a start that did consult it would fail the assertion below as well
  // as the count.
  const auto closed = CommitPoint::decided_by([&asked] {
    ++asked;
    return false;
  });
  for (const std::string word : {"running", "starting"}) {
    s.state.set(word);
    const auto p = run(start_server(s, RevalidationStatus::Valid, closed));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->state, word);
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(s.lifecycle_generation.load(), 0u) << "no start";
}

TEST(SetConfig, SavesAGoodRecordAsItStandsAndRefusesABadOne) {
  FakeWorld world;
  ASSERT_TRUE((settings::DesktopConfig{"tailscale", std::nullopt, false}).save_to(world.config_dir()));
  ServerProcessState s(world.services());
  // The first two have a value of the wrong type, a number and a null. The third has two proper
  // booleans but gives auto_start and background_persistence_enabled together, and that is refused
  // too.
  for (const char* bad : {R"({"access_mode":1})", R"({"background_persistence_enabled":null})",
                          R"({"auto_start":true,"background_persistence_enabled":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(run(set_config(s, nlohmann::json::parse(bad), outside())));
    EXPECT_EQ(settings::DesktopConfig::load_from(world.config_dir()).access_mode, "tailscale");
  }
  EXPECT_TRUE(run(set_config(s, nlohmann::json::parse(R"({"access_mode":"same-network","auto_start":true})"),
                             outside())));
  EXPECT_EQ(settings::DesktopConfig::load_from(world.config_dir()),
            (settings::DesktopConfig{"same-network", std::nullopt, true}));
  // set_config writes the file alone. The running record keeps "tailscale", unlike after
  // set_access_mode, which changes both.
  EXPECT_EQ(s.to_payload().access_mode, "tailscale") << "the mode in memory stays";
}

// Settings writes racing each other: set_config saves a value of its own
// each time while set_access_mode and Turn Off write beside it. Every write answered done stays in the file
// until a later write changes that same key, and the file is always one whole record.
TEST(SettingsWriter, AWriteAnsweredDoneIsNeverUndoneByAnotherCommand) {
  FakeWorld world;
  ServerProcessState s(world.services());
  const PreAgentRevalidate unused = [](ServerProcessState&, const CommitPoint&)
      -> boost::asio::awaitable<std::expected<Revalidation, std::string>> { co_return std::unexpected("x"); };
  // Keeps the two competing loops going until the last checked write is done. It is atomic because
  // the loops run on other strands and may be on other threads.
  std::atomic<bool> writing{true};
  std::vector<std::string> lost;
  const auto config_writes = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 60; ++i) {
      // Each round saves a value not used before, "n0" to "n59". If another command writes back a
      // copy of the file it read earlier, an older value shows up and names the round that was
      // lost.
      const std::string own = "n" + std::to_string(i);
      nlohmann::json cfg = nlohmann::json::object();
      // The same mode that the competing command sets, so the final content does not depend on
      // which of them wrote last.
      cfg["access_mode"] = "same-network";
      cfg["audio_backend"] = own;
      const auto done = co_await set_config(s, std::move(cfg), outside());
      // An EXPECT and not an ASSERT, because ASSERT uses a plain return, which a coroutine does
      // not allow.
      EXPECT_TRUE(done) << done.error();
      const auto file = settings::DesktopConfig::load_from(world.config_dir());
      if (file.audio_backend != own) lost.push_back(own + " became " + file.audio_backend.value_or("null"));
    }
    writing = false;
  };
  // The number is a parameter and so is copied into the coroutine's frame. The captures live in
  // this lambda object, which therefore has to outlast the detached coroutines.
  const auto others = [&](int which) -> boost::asio::awaitable<void> {
    while (writing) {
      if (which == 0) (void)co_await set_access_mode(s, "same-network", outside());
      if (which == 1) (void)co_await set_persistence(s, false, false, unused, outside());
    }
  };
  boost::asio::io_context io;
  for (int which = 0; which < 2; ++which)
    boost::asio::co_spawn(boost::asio::make_strand(io), others(which), boost::asio::detached);
  auto future = boost::asio::co_spawn(boost::asio::make_strand(io), config_writes(), boost::asio::use_future);
  // Three strands share the context and so can really overlap. The time limit keeps a command that
  // hangs from holding up the test run for good.
  async::test_support::run_io(io, 4, std::chrono::seconds(60));
  // Passes on an exception from the writing coroutine, and must come before `lost` is read.
  future.get();
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  // The last round leaves "n59". The competing commands may write once more after it, and must
  // carry that value along.
  EXPECT_EQ(settings::DesktopConfig::load_from(world.config_dir()),
            (settings::DesktopConfig{"same-network", "n59", false}));
}

}  // namespace
}  // namespace virelant::supervision

/*
 * Runs the desktop's supervision record against fake services and a scripted child process, and
 * checks what the control panel and the log would show after each change. A FakeWorld is made
 * before the record built from its services. Tests reach a starting point by writing the record's
 * fields directly, call one operation, then read back the fields, the payload or the log.
 * Awaitable operations go through run(), which gives their result before the next line. Slot
 * values are written without taking their mutexes because the writes fall between such calls.
 */
#include "apps/desktop/supervision/server_process_state.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/base/settings.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::Item;

// A record supervising an owned launch of `pid` in state `state_word`.
void as_launched(ServerProcessState& s, std::uint32_t pid, const char* state_word = "starting") {
  // Sets only the state word and the pid. The generation, the child slot and the launch record
  // stay as they were, so a test whose operation looks at those has to fill them in itself.
  s.state.set(state_word);
  s.pid.set(pid);
}

TEST(ServerProcessState, FreshRecordWithoutAccessMode) {
  FakeWorld world;
  ServerProcessState s(world.services());
  const auto json = s.to_payload().to_json();
  // The ordered JSON type keeps the keys as they were inserted, so this comparison fixes their
  // order as well as their names. The default nlohmann type would sort them and hide a change of
  // order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"state", "pid", "message", "logs", "access_mode", "target_url",
                                      "pairing_code", "url_verified", "listener_failure", "persistent"}));
  EXPECT_EQ(json["state"], "stopped");
  // An absent optional is written as null under its key rather than left out, so a reader can
  // count on all ten keys.
  EXPECT_TRUE(json["pid"].is_null());
  EXPECT_EQ(json["message"], "Choose an access mode before starting");
  EXPECT_EQ(messages(s),
            (std::vector<std::string>{"[desktop] Virelant Desktop Shell started",
                                      "[desktop] Server not started \u2014 choose an access mode first"}));
  // The bound tells milliseconds from seconds: a present-day time in seconds since 1970 is about
  // 1'700'000'000, a thousand times too small to pass.
  EXPECT_GT(json["logs"][0]["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(json["url_verified"], "unknown");
  EXPECT_TRUE(json["listener_failure"].is_null());
  EXPECT_EQ(json["persistent"], false);
}

// The desktop's unusable settings are reported in its own log while the
// record lives; afterwards they go where they went before.
TEST(ServerProcessState, SettingsWarningsReachItsLog) {
  // Every variable reads as "abc", so each numeric setting read through this lookup is unusable
  // and falls back to its default: 10 for the frame rate, 85 for the JPEG quality.
  const base::EnvLookup env = [](const char*) -> std::optional<std::string> { return "abc"; };
  std::vector<std::string> before;
  // Installed before the record exists, so this is the sink the record finds and must put back. It
  // captures `before` by reference, which is why the last line of the test has to take it out
  // again before that vector goes away.
  auto previous = base::set_setting_warning_sink([&](std::string_view m) { before.emplace_back(m); });
  base::forget_setting_warnings();
  {
    FakeWorld world;
    ServerProcessState s(world.services());
    EXPECT_EQ(base::read(base::setting::target_fps, env), 10u);
    const auto logged = messages(s);
    // Two startup lines, since no access mode is saved, and then the warning. A wrong count ends
    // the test here, before back() could be called on an empty log.
    ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
    EXPECT_TRUE(logged.back().starts_with("[desktop] VIRELANT_TARGET_FPS=")) << logged.back();
    EXPECT_NE(logged.back().find("is not a whole number; using 10 per second"), std::string::npos);
    // Test builds also hand them on, to standard error.
    EXPECT_EQ(before.size(), 1u);
  }
  // The record is gone by now. A second setting is read, and the count going from 1 to 2 shows
  // that its warning reached the earlier sink.
  EXPECT_EQ(base::read(base::setting::jpeg_quality, env), 85u);
  EXPECT_EQ(before.size(), 2u) << "the sink before the record is back";
  base::set_setting_warning_sink(std::move(previous));
}

// The ring holds visible text only: the desktop's own lines are escaped as
// the logs escape them, and lines that already are (the agent's) stay as
// they came, backslashes included.
TEST(ServerProcessState, TheRingStoresLinesAsTheLogWritesThem) {
  using namespace std::string_literals;
  // The second case needs the s suffix because its text holds a null byte, where a plain literal
  // turned into a string would end. There \xc3 is a lead byte with no valid continuation and is
  // written as a raw byte, while U+200B is well-formed but invisible and is written as a code
  // point. The dash and the box-drawing characters are visible and stay.
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"[desktop] Failed to start server: a\nb\x1b[31m\xff\u202e!",
       R"([desktop] Failed to start server: a\nb\u{1b}[31m\xff\u{202e}!)"},
      {"[desktop] Error checking server process: \t\r\0\xc3(\u200b"s,
       R"([desktop] Error checking server process: \t\r\0\xc3(\u{200b})"},
      {R"([err] Unknown message type "a\u{1b}b" in C:\dir \xff)",
       R"([err] Unknown message type "a\u{1b}b" in C:\dir \xff)"},
      {"  \u2501\u2501 Virelant \u2014 http://127.0.0.1:19826",
       "  \u2501\u2501 Virelant \u2014 http://127.0.0.1:19826"},
  };
  FakeWorld world;
  ServerProcessState s(world.services());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    s.add_log(c.given);
    EXPECT_EQ(messages(s).back(), c.stored);
    // Storing the escaped form again must change nothing, so a backslash is never escaped itself.
    // The price is that a backslash and n typed in the original text look the same in the ring as
    // an escaped newline.
    s.add_log(c.stored);
    EXPECT_EQ(messages(s).back(), c.stored) << "escaped twice";
  }
  // An agent line is read as it came and stored escaped.
  as_launched(s, 9);
  // The generation and pid match the record, so the line may publish. The code is found although a
  // terminal colour sequence stands in front of the link.
  s.add_agent_log("\x1b[1m  http://127.0.0.1:19826/?pair=482913", s.lifecycle_generation.load(), 9);
  EXPECT_EQ(s.pairing_code.get(), "482913");
  const auto logged = messages(s);
  // The notice about the pairing code is logged after the line that gave it, which leaves the
  // agent's line second from the end.
  EXPECT_EQ(logged[logged.size() - 2], R"(\u{1b}[1m  http://127.0.0.1:19826/?pair=482913)");
}

TEST(ServerProcessState, SavedAccessModeAndEnabledOlderItem) {
  FakeWorld world;
  // Saved before the record is built, because the constructor is what loads the settings. The
  // extra parentheses keep the commas inside the braces from splitting the macro's argument.
  ASSERT_TRUE((settings::DesktopConfig{"same-network", std::nullopt, false}).save_to(world.config_dir()));
  world.items->set(Item::LegacyAgent, {1});
  ServerProcessState s(world.services());
  const auto p = s.to_payload();
  EXPECT_EQ(p.message, "Remote Access is stopped");
  EXPECT_EQ(p.access_mode, "same-network");
  EXPECT_EQ(messages(s), std::vector<std::string>{"[desktop] Virelant Desktop Shell started"});
  EXPECT_TRUE(p.persistent);
  // The login item's status is taken in at construction, so each value needs a new record. Of the
  // statuses tried, only 1 makes the record persistent.
  for (const std::uint32_t other : {2u, 7u}) {
    world.items->set(Item::LegacyAgent, {other});
    EXPECT_FALSE(ServerProcessState(world.services()).to_payload().persistent) << other;
  }
}

TEST(ServerProcessState, UrlVerifiedFromTheVerification) {
  FakeWorld world;
  ServerProcessState s(world.services());
  // A failed check is shown as one of two words depending on its reason: a socket that is not
  // ready is "unreachable", while a pid mismatch in the HTTP answer is "identity_unverified". The
  // exact reason travels separately in listener_failure.
  const struct {
    ListenerVerification v;
    std::string url_verified;
    std::optional<std::string> failure;
  } cases[] = {
      {ListenerVerification::verified(), "verified", std::nullopt},
      {ListenerVerification::failed(ListenerFailure::SocketNotReady), "unreachable", "socket_not_ready"},
      {ListenerVerification::failed(ListenerFailure::HttpPidMismatch), "identity_unverified",
       "http_pid_mismatch"},
  };
  for (const auto& c : cases) {
    s.listener_verification.set(c.v);
    const auto json = s.to_payload().to_json();
    EXPECT_EQ(json["url_verified"], c.url_verified);
    // A default-built JSON value is null, which is what a verification without a failure must
    // give.
    EXPECT_EQ(json["listener_failure"],
              c.failure ? nlohmann::ordered_json(*c.failure) : nlohmann::ordered_json());
  }
}

TEST(ServerProcessState, PublishingGuards) {
  FakeWorld world;
  ServerProcessState s(world.services());
  // This stays the current generation until the advance near the end, so the refusals before that
  // come from the pid or the state word.
  const std::uint64_t g = s.lifecycle_generation.load();
  EXPECT_FALSE(s.lifecycle_can_publish_connection_state(g, 9)) << "no pid";
  for (const char* word : {"starting", "running"}) {
    as_launched(s, 9, word);
    EXPECT_TRUE(s.lifecycle_can_publish_connection_state(g, 9)) << word;
  }
  EXPECT_FALSE(s.lifecycle_can_publish_connection_state(g, 10));
  for (const char* word : {"stopping", "error", "stopped"}) {
    s.state.set(word);
    EXPECT_FALSE(s.lifecycle_can_publish_connection_state(g, 9)) << word;
  }
  // State and pid are both right again, so the last refusal can come only from the generation
  // having moved on.
  s.state.set("running");
  s.advance_generation();
  EXPECT_FALSE(s.lifecycle_can_publish_connection_state(g, 9));
}

TEST(ServerProcessState, VerifierOwnsTheLifecycleOnlyWhileEverythingStillMatches) {
  FakeWorld world;
  ServerProcessState s(world.services());
  // The child is a local passed by pointer, as a caller holding the child slot would pass it. The
  // record's own slot stays empty throughout.
  auto record = std::make_shared<FakeChild::Record>();
  FakeChild child({.pid = 9}, record);
  // Generation 0 is that of a new record, and pid 9 matches both the child and the record, so one
  // change at a time is enough to break the match.
  const ManagedAgentLaunch launch{discovery::ProcessGeneration{5, 6, 9}, "/b/virelant-server", 0, 9};
  auto owns = [&] { return run(s.verifier_still_owns_lifecycle(&child, launch)); };

  as_launched(s, 9, "running");
  EXPECT_FALSE(owns()) << "no launch recorded";
  s.launch.value = launch;
  EXPECT_TRUE(owns());
  // Stricter than lifecycle_can_publish_connection_state, which accepts "starting" too: here the
  // agent must already be "running".
  s.state.set("starting");
  EXPECT_FALSE(owns());
  s.state.set("running");
  EXPECT_FALSE(run(s.verifier_still_owns_lifecycle(nullptr, launch)));
  // Each flag is cleared again after its check, so the next refusal has a single cause.
  s.quitting = true;
  EXPECT_FALSE(owns());
  s.quitting = false;
  s.logout_in_progress = true;
  EXPECT_FALSE(owns());
  s.logout_in_progress = false;
  // Kept for last because an exit cannot be undone. Even exit code 0 ends the ownership, though
  // the state word still says "running".
  child.finish({0, 0});
  EXPECT_FALSE(owns()) << "the child was reaped";
}

TEST(ServerProcessState, DiagnosticListenerOwnerOfTheLaunchOrTheAttachedAgent) {
  using Owner = std::expected<ListenerOwner, ListenerFailure>;
  const discovery::ProcessGeneration start{5, 6, 9};
  const ManagedAgentLaunch launch{start, "/b/virelant-server", 0, 9};
  struct Case {
    const char* what;
    bool owned_child;
    std::optional<ManagedAgentLaunch> launch;
    std::optional<ProcessIdentity> attached;
    std::optional<std::uint32_t> asked_pid;
    bool binary_missing;
    Owner expected;
  };
  // A launch whose start time could not be read. It is refused rather than matched by pid alone,
  // since the system can give the same pid to a later process.
  ManagedAgentLaunch unstarted = launch;
  unstarted.start.reset();
  ManagedAgentLaunch older = launch;
  older.lifecycle_generation = 7;
  const Case cases[] = {
      {"the launch", true, launch, std::nullopt, 9u, false, ListenerOwner{"/b/virelant-server", start}},
      {"launch without start time", true, unstarted, std::nullopt, 9u, false,
       std::unexpected(ListenerFailure::ProcessGenerationUnavailable)},
      {"no launch record", true, std::nullopt, std::nullopt, 9u, false,
       std::unexpected(ListenerFailure::ProcessGenerationUnavailable)},
      {"another generation", true, older, std::nullopt, 9u, false,
       std::unexpected(ListenerFailure::LifecycleChanged)},
      {"another pid", true, launch, std::nullopt, 10u, false,
       std::unexpected(ListenerFailure::LifecycleChanged)},
      {"attached", false, std::nullopt, running(9), 9u, false,
       ListenerOwner{kServer, {running(9).start_sec, running(9).start_usec, 9}}},
      {"attached, bundle's agent unknown", false, std::nullopt, running(9), 9u, true,
       std::unexpected(ListenerFailure::ExpectedBinaryUnavailable)},
      {"attached another pid", false, std::nullopt, running(9), 10u, false,
       std::unexpected(ListenerFailure::ExpectedProcessMissing)},
      {"nothing tracked", false, std::nullopt, std::nullopt, std::nullopt, false,
       std::unexpected(ListenerFailure::ExpectedProcessMissing)},
  };
  // The child slot decides which record is consulted. With an owned child and no launch record the
  // answer is ProcessGenerationUnavailable; with neither a child nor an attached agent it is
  // ExpectedProcessMissing.
  for (const auto& c : cases) {
    FakeWorld world;
    // This matters for an attached agent, whose executable is checked against the bundle's. A
    // launched agent's path comes from its own launch record.
    if (c.binary_missing) world.server_binary_error = "bundle_unavailable";
    ServerProcessState s(world.services());
    as_launched(s, 9, "running");
    if (c.owned_child) {
      s.child.value =
          std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, std::make_shared<FakeChild::Record>());
    }
    s.launch.value = c.launch;
    s.external_agent.set(c.attached);
    // The 0 is the record's current generation, so the launch marked 7 counts as belonging to
    // another lifecycle.
    EXPECT_EQ(run(s.diagnostic_listener_owner(c.asked_pid, 0)), c.expected) << c.what;
  }
}

TEST(ServerProcessState, BannerLinesGiveCodeAndUrl) {
  FakeWorld world;
  ServerProcessState s(world.services());
  const std::uint64_t g = s.lifecycle_generation.load();
  as_launched(s, 9);
  // The heading alone gives no code; the digits on the next line do. The plain URL then gives the
  // listener address, and the last line repeats a code already known, so it adds no notice.
  for (const char* line : {"  Pairing code:", "    482913", "  http://127.0.0.1:19826",
                           "  http://127.0.0.1:19826/?pair=482913"}) {
    s.add_agent_log(line, g, 9);
  }
  EXPECT_EQ(s.pairing_code.get(), "482913");
  EXPECT_EQ(s.target_url.get(), "http://127.0.0.1:19826");
  EXPECT_EQ(messages(s),
            (std::vector<std::string>{"[desktop] Virelant Desktop Shell started",
                                      "[desktop] Server not started \u2014 choose an access mode first",
                                      "  Pairing code:", "    482913",
                                      "[desktop] Pairing code is now available", "  http://127.0.0.1:19826",
                                      "[desktop] Agent listener discovered: http://127.0.0.1:19826",
                                      "  http://127.0.0.1:19826/?pair=482913"}));

  // Only a regeneration notice replaces a stored code; the first URL stays.
  s.add_agent_log("http://127.0.0.1:19826/?pair=111111", g, 9);
  // A second address is logged but not adopted, so the panel's URL does not jump when the agent
  // lists several.
  s.add_agent_log("http://10.0.0.2:19826", g, 9);
  EXPECT_EQ(s.pairing_code.get(), "482913");
  EXPECT_EQ(s.target_url.get(), "http://127.0.0.1:19826");
  // The code is picked out behind a date, a level and a bracketed signal name. It replaces 482913,
  // and the notice is logged again.
  s.add_agent_log("2026-12-17 INFO Pairing code regenerated (SIGUSR1): 222333", g, 9);
  EXPECT_EQ(s.pairing_code.get(), "222333");
  EXPECT_EQ(messages(s).back(), "[desktop] Pairing code is now available");
}

TEST(ServerProcessState, InviteLinkCodeAndLocalhost) {
  FakeWorld world;
  ServerProcessState s(world.services());
  as_launched(s, 9);
  s.add_agent_log("  http://localhost:19826", 0, 9);
  s.add_agent_log("  http://localhost:19826/?pair=654321", 0, 9);
  EXPECT_EQ(s.target_url.get(), "http://127.0.0.1:19826");
  EXPECT_EQ(s.pairing_code.get(), "654321");
}

TEST(ServerProcessState, StaleOrForeignLinesAreOnlyLogged) {
  FakeWorld world;
  ServerProcessState s(world.services());
  const struct {
    const char* state_word;
    std::uint32_t pid;
    bool stale;
  } cases[] = {{"starting", 9, true}, {"stopping", 9, false}, {"error", 9, false}, {"running", 10, false}};
  for (const auto& c : cases) {
    as_launched(s, 9, c.state_word);
    // Read before the advance, so in the first case the lines carry 0 while the record is at 1.
    // Later cases read 1 and stay current, which leaves the state word or the pid as the only
    // reason to refuse them.
    const std::uint64_t g = s.lifecycle_generation.load();
    if (c.stale) s.advance_generation();
    const std::size_t before = s.to_payload().logs.size();
    s.add_agent_log("Pairing code regenerated: 123456", g, c.pid);
    s.add_agent_log("http://127.0.0.1:19826", g, c.pid);
    EXPECT_EQ(s.pairing_code.get(), std::nullopt) << c.state_word;
    EXPECT_EQ(s.target_url.get(), std::nullopt) << c.state_word;
    // Both lines are still kept for the user; a published code or URL would have added a notice
    // and made the count larger.
    EXPECT_EQ(s.to_payload().logs.size(), before + 2) << "appended without notices";
  }
}

TEST(ServerProcessState, StopWhileAPayloadIsBuiltForgetsTheVerification) {
  FakeWorld world;
  ServerProcessState s(world.services());
  // Starts from a failure that would read "identity_unverified", so the "unknown" below can come
  // only from the clearing.
  s.listener_verification.set(ListenerVerification::failed(ListenerFailure::HttpPidMismatch));
  run(s.clear_connection_state());
  EXPECT_EQ(s.to_payload().url_verified, "unknown");
}

// One way for the child to end and the words expected for it. The exit holds a code and then a
// signal; a killed child has no code, which the log line shows as None.
struct ReapCase {
  const char* what;
  bool verified;
  ChildExit exit;
  std::vector<std::string> lines_after_start;
  std::string message;
  std::string exit_line;
};

TEST(ServerProcessState, ReapExplainsAnExitedChild) {
  // The sentence is chosen in steps. A verified agent "stopped unexpectedly", whatever it printed.
  // Before that, code 76 has a fixed explanation that takes the place of the agent's own error
  // line. Other codes quote the last "[err] " line without its prefix, so "bad things" wins over
  // "first" and "out" is passed over. With no such line the sentence ends at the pid.
  const ReapCase cases[] = {
      {"76 before ready",
       false,
       {76, 0},
       {"[err] Agent startup blocked: no address"},
       "Agent exited before becoming ready (PID: 9): No Same Network address is available. Connect this Mac "
       "to a "
       "trusted local network, then start the server again.",
       "[desktop] Server exited (PID: 9, code: Some(76))"},
      {"error line, code 1",
       false,
       {1, 0},
       {"[err] first", "[err] bad things", "out"},
       "Agent exited before becoming ready (PID: 9): bad things",
       "[desktop] Server exited (PID: 9, code: Some(1))"},
      {"nothing said",
       false,
       {1, 0},
       {"out"},
       "Agent exited before becoming ready (PID: 9)",
       "[desktop] Server exited (PID: 9, code: Some(1))"},
      {"verified, killed",
       true,
       {std::nullopt, 9},
       {"[err] whatever"},
       "Agent stopped unexpectedly (PID: 9)",
       "[desktop] Server exited (PID: 9, code: None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    ServerProcessState s(world.services());
    // Bait for the "nothing said" case: the search for an error line must stop at the start line
    // logged next, or this older error would be blamed for the new exit.
    s.add_log("[err] from an earlier run");
    s.add_log(server_started_line(9));
    for (const auto& l : c.lines_after_start) s.add_log(l);
    // The state is "running" in every case, so whether the agent counts as having been ready
    // depends on the verification and not on this word.
    as_launched(s, 9, "running");
    s.target_url.set("http://127.0.0.1:19826");
    if (c.verified) s.listener_verification.set(ListenerVerification::verified());
    s.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9, .exited = c.exit},
                                                std::make_shared<FakeChild::Record>());
    // The wording depends on the verification, which the same call resets, so the sentence has to
    // be settled before the connection state is cleared.
    EXPECT_EQ(run(s.reap_if_exited()), c.message);
    EXPECT_EQ(s.state.get(), "stopped");
    EXPECT_EQ(s.message.get(), c.message);
    EXPECT_EQ(s.pid.get(), std::nullopt);
    EXPECT_EQ(s.target_url.get(), std::nullopt);
    EXPECT_EQ(s.listener_verification.get(), ListenerVerification::unchecked());
    EXPECT_EQ(s.child.value, nullptr);
    EXPECT_EQ(messages(s).back(), c.exit_line);
  }
}

TEST(ServerProcessState, ReapLeavesARunningOrUnqueryableChild) {
  FakeWorld world;
  ServerProcessState s(world.services());
  // With an empty child slot there is nothing to reap, and the call gives no sentence.
  EXPECT_EQ(run(s.reap_if_exited()), std::nullopt);
  as_launched(s, 9, "running");
  s.child.value =
      std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, std::make_shared<FakeChild::Record>());
  EXPECT_EQ(run(s.reap_if_exited()), std::nullopt);
  s.child.value =
      std::make_unique<FakeChild>(FakeChild::Script{.pid = 9, .try_wait_error = "No child processes"},
                                  std::make_shared<FakeChild::Record>());
  // A failed query does not prove an exit. The child stays owned and the state stays "running",
  // because letting go here could lose hold of a live process; only the log mentions the error.
  EXPECT_EQ(run(s.reap_if_exited()), std::nullopt);
  EXPECT_NE(s.child.value, nullptr);
  EXPECT_EQ(s.state.get(), "running");
  EXPECT_EQ(messages(s).back(), "[desktop] Error checking server process: No child processes");
}

TEST(ServerProcessState, StopForeground) {
  FakeWorld world;
  {
    SCOPED_TRACE("an attached agent is left alone");
    ServerProcessState s(world.services());
    // A pid and "running" with an empty child slot is how an attached agent looks to this call. It
    // succeeds without touching anything, and the unchanged generation keeps checks already under
    // way valid.
    as_launched(s, 77, "running");
    const std::uint64_t g = s.lifecycle_generation.load();
    EXPECT_TRUE(run(s.stop_foreground(proof())));
    EXPECT_EQ(s.state.get(), "running");
    EXPECT_EQ(s.lifecycle_generation.load(), g);
  }
  {
    SCOPED_TRACE("a start under way without a child yet");
    ServerProcessState s(world.services());
    // Only the state word differs from the block above: "starting" without a child means this
    // desktop's own start has not spawned yet, so there is something to cancel.
    as_launched(s, 77, "starting");
    const std::uint64_t g = s.lifecycle_generation.load();
    EXPECT_TRUE(run(s.stop_foreground(proof())));
    EXPECT_EQ(s.state.get(), "stopped");
    EXPECT_EQ(s.message.get(), "Server stopped");
    // Moving the generation on makes the cancelled start stale, so its late results can no longer
    // be published.
    EXPECT_EQ(s.lifecycle_generation.load(), g + 1);
    EXPECT_EQ(messages(s).back(), "[desktop] Foreground Remote Access stopped");
  }
  {
    SCOPED_TRACE("an owned child is stopped");
    ServerProcessState s(world.services());
    as_launched(s, 9, "running");
    auto record = std::make_shared<FakeChild::Record>();
    s.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, record);
    EXPECT_TRUE(run(s.stop_foreground(proof())));
    // Closing standard input is the gentle way to ask the agent to end. This child exits on it, so
    // no kill follows.
    EXPECT_TRUE(record->stdin_closed);
    EXPECT_FALSE(record->killed);
    EXPECT_EQ(s.child.value, nullptr);
    EXPECT_EQ(s.state.get(), "stopped");
  }
  {
    SCOPED_TRACE("a child that cannot be stopped stays owned");
    ServerProcessState s(world.services());
    as_launched(s, 9, "running");
    // Ignoring the closed input forces the stop on to the kill, which then fails.
    s.child.value = std::make_unique<FakeChild>(
        FakeChild::Script{.pid = 9, .exits_on_stdin_close = false, .kill_error = "Operation not permitted"},
        std::make_shared<FakeChild::Record>());
    EXPECT_EQ(run(s.stop_foreground(proof())).error(), "Could not stop owned Agent: Operation not permitted");
    // The child must stay in its slot after a failed stop, so that a later stop or the record's
    // destructor still has a process to act on.
    EXPECT_NE(s.child.value, nullptr);
    EXPECT_EQ(s.state.get(), "running");
  }
}

TEST(ServerProcessState, DroppingTheRecordKillsTheOwnedChild) {
  FakeWorld world;
  auto record = std::make_shared<FakeChild::Record>();
  {
    ServerProcessState s(world.services());
    // The test keeps its own share of the child's record, so the flag can still be read after the
    // supervision record and the child are destroyed.
    s.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, record);
  }
  EXPECT_TRUE(record->killed);
}

}  // namespace
}  // namespace virelant::supervision

/*
 * Checks the menu model by applying statuses by hand, and the status computation by preparing a
 * fake world and process state and running the coroutine to its result. The table has one row for
 * each situation of the agent record, and a final test covers the two cases that must publish
 * nothing: a held lifecycle lock and a generation that moves during discovery.
 */
#include "apps/desktop/shell/tray_model.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_shell {
namespace {

using discovery::ListenerFailure;
using supervision::ListenerVerification;
using supervision::ServerProcessState;
using supervision::testing::FakeChild;
using supervision::testing::FakeWorld;
using supervision::testing::run;

TEST(TrayModel, StartsCheckingAndChangesOnlyWhenTheStatusDoes) {
  TrayModel model;
  const std::vector<MenuItem> start{
      {"virelant-open", "Open Virelant", true},
      {"virelant-remote-status", "Remote Access Status: Checking…", false},
      {"virelant-stop-remote-access", "Stop Remote Access", false},
      {"virelant-quit", "Quit Virelant", true},
      {"virelant-app-menu-quit", "Quit Virelant", true},
  };
  EXPECT_EQ(model.snapshot(), start);

  std::vector<std::pair<MenuItem, MenuItem>> drawn;
  // Both items are copied at each notification, so drawn is a history of what a drawn menu would
  // have been told.
  model.set_on_change([&](const MenuItem& line, const MenuItem& stop) { drawn.emplace_back(line, stop); });
  // The first status counts as a change even when it repeats nothing visible.
  EXPECT_TRUE(model.apply({"Stopped", false}));
  EXPECT_FALSE(model.apply({"Stopped", false}));
  EXPECT_TRUE(model.apply({"Running", false}));
  // The word is the same as before; the Stop flag alone makes this a change.
  EXPECT_TRUE(model.apply({"Running", true}));
  // Four statuses were applied and one was a repeat, which leaves three notifications.
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn.back().first.label, "Remote Access Status: Running");
  EXPECT_TRUE(drawn.back().second.enabled);
  const auto now = model.snapshot();
  EXPECT_EQ(now[1].label, "Remote Access Status: Running");
  EXPECT_FALSE(now[1].enabled) << "the status line is never enabled";
  EXPECT_TRUE(now[2].enabled);
}

TEST(TrayStatus, FollowsTheAgentRecord) {
  struct Case {
    const char* what;
    // Changes a fresh world and state before the computation; a row that prepares nothing tests
    // the defaults.
    std::function<void(FakeWorld&, ServerProcessState&)> prepare;
    std::optional<TrayStatus> expected;
  };
  // Pid 9 is used throughout, matching the child in owned and the answer running(9). The state
  // text is already "running", so a row that expects Starting here can get it only from the probe.
  const auto launched = [](ServerProcessState& s) {
    supervision::ManagedAgentLaunch launch{discovery::ProcessGeneration{1, 2, 9}, "/x/virelant-server",
                                           s.lifecycle_generation.load(), 9};
    s.launch.value = launch;
    s.target_url.set("http://127.0.0.1:19826");
    s.pid.set(9);
    s.state.set("running");  // the launch published its pid
  };
  // Sets the child alone. Ownership decides the Stop flag, so it is kept apart from the launch
  // record.
  const auto owned = [](ServerProcessState& s) {
    s.child.value =
        std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, std::make_shared<FakeChild::Record>());
  };
  const Case cases[] = {
      {"nothing runs", [](FakeWorld&, ServerProcessState&) {}, TrayStatus{"Stopped", false}},
      {"quitting", [](FakeWorld&, ServerProcessState& s) { s.quitting = true; },
       TrayStatus{"Quitting…", false}},
      {"signing out", [](FakeWorld&, ServerProcessState& s) { s.logout_in_progress = true; },
       TrayStatus{"Unavailable", false}},
      {"an agent started elsewhere",
       [](FakeWorld& w, ServerProcessState&) {
         // The agent is found by discovery with no child or launch recorded, so it shows as
         // Running but cannot be stopped from here.
         w.discover_answer = discovery::Agent{"http://127.0.0.1:19826", supervision::testing::running(5)};
       },
       TrayStatus{"Running", false}},
      {"discovery fails",
       [](FakeWorld& w, ServerProcessState&) { w.discover_answer = std::unexpected("no"); },
       TrayStatus{"Unavailable", false}},
      {"a start without a child yet", [](FakeWorld&, ServerProcessState& s) { s.state.set("starting"); },
       TrayStatus{"Starting", true}},
      {"an owned child without a launch", [&](FakeWorld&, ServerProcessState& s) { owned(s); },
       TrayStatus{"Unavailable", true}},
      {"an owned agent not listening yet",
       [&](FakeWorld&, ServerProcessState& s) {
         // No answer is set for the listener, so this row rests on the fake's default counting as
         // not ready yet.
         owned(s);
         launched(s);
       },
       TrayStatus{"Starting", true}},
      {"an owned agent whose listener failed before",
       [&](FakeWorld&, ServerProcessState& s) {
         owned(s);
         launched(s);
         // The same setup as the row before plus an earlier failed verification, which alone turns
         // Starting into Unavailable.
         s.listener_verification.set(ListenerVerification::failed(ListenerFailure::SocketNotReady));
       },
       TrayStatus{"Unavailable", true}},
      {"an owned agent that answers",
       [&](FakeWorld& w, ServerProcessState& s) {
         owned(s);
         launched(s);
         w.discover_at_answer = [] {
           return discovery::Agent{"http://127.0.0.1:19826", supervision::testing::running(9)};
         };
       },
       TrayStatus{"Running", true}},
      {"an owned agent of another identity",
       [&](FakeWorld& w, ServerProcessState& s) {
         owned(s);
         launched(s);
         // A pid mismatch is not a "not ready yet" failure, so the word is Unavailable at once,
         // without an earlier failure. The child is still owned and Stop stays enabled.
         w.discover_at_answer = [] { return std::unexpected(ListenerFailure::HttpPidMismatch); };
       },
       TrayStatus{"Unavailable", true}},
  };
  for (const auto& c : cases) {
    // The world is declared before the state built on its services, so it is also destroyed after
    // it.
    FakeWorld world;
    ServerProcessState state(world.services());
    c.prepare(world, state);
    EXPECT_EQ(run(compute_tray_status(state)), c.expected) << c.what;
  }
}

TEST(TrayStatus, KeepsTheLineWhileTheLifecycleIsBusy) {
  FakeWorld world;
  ServerProcessState state(world.services());
  // Stands in for a start under way: the computation only tries the lock, so it returns at once
  // instead of waiting.
  auto start = state.lifecycle_lock.try_lock();
  EXPECT_EQ(run(compute_tray_status(state)), std::nullopt);
  start.release();
  // A lifecycle change during the computation publishes nothing.
  world.during_discovery = [&] { state.advance_generation(); };
  // With no launch recorded the computation goes through discovery, where the hook advances the
  // generation. The lock is free this time, so only the comparison at the end can drop the status.
  EXPECT_EQ(run(compute_tray_status(state)), std::nullopt);
}

}  // namespace
}  // namespace virelant::desktop_shell

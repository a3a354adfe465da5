/*
 * Drives the stop code at three levels: ending one owned child, the stop sequence over a whole
 * ServerProcessState, and the command around it. A test scripts a FakeWorld or FakeChild, runs the
 * coroutine to its end, then compares the result with the state, the log and what the fakes
 * recorded. The state's services read the world when they are called, so a test can change it
 * between two stops. Waits and sleeps return at once, so limits and counts are checked as numbers
 * and no time is spent.
 */
#include "apps/desktop/supervision/stop.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::FakeItem;
using platform::login_items::Item;
using std::chrono::milliseconds;

// Each row pairs a script with the exact steps it should cause, so a step too many fails as surely
// as one too few. In the row that ignores SIGTERM, no pipe is held, SIGTERM is recorded, one wait
// of 3,000 ms finds no exit, and the kill ends it. When SIGTERM cannot be sent, the kill follows
// with no wait between.
TEST(StopOwnedChild, ClosesStdinThenSignals) {
  const struct {
    const char* what;
    FakeChild::Script script;
    bool ok;
    bool stdin_closed;
    bool terminated;
    bool killed;
    std::vector<milliseconds> waits;
  } cases[] = {
      {"already over", {.exited = ChildExit{0, 0}}, true, false, false, false, {}},
      {"ends with its input", {}, true, true, false, false, {milliseconds(10'000)}},
      {"ignores its input", {.exits_on_stdin_close = false}, true, true, false, true, {milliseconds(10'000)}},
      {"pipe gone, SIGTERM", {.holds_stdin = false}, true, false, true, false, {milliseconds(3'000)}},
      {"pipe gone, ignores SIGTERM",
       {.holds_stdin = false, .exits_on_sigterm = false},
       true,
       false,
       true,
       true,
       {milliseconds(3'000)}},
      {"pipe gone, no signal",
       {.holds_stdin = false, .terminate_works = false},
       true,
       false,
       false,
       true,
       {}},
      {"no pid", {.pid = 0, .holds_stdin = false}, true, false, false, true, {}},
      {"query fails", {.try_wait_error = "ECHILD"}, false, false, false, false, {}},
      {"kill fails",
       {.exits_on_stdin_close = false, .kill_error = "EPERM"},
       false,
       true,
       false,
       false,
       {milliseconds(10'000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = std::make_shared<FakeChild::Record>();
    FakeChild child(c.script, record);
    EXPECT_EQ(run(stop_owned_child(child, proof())).has_value(), c.ok);
    // The record holds effects, not attempts: a pipe that was already gone, a SIGTERM that could
    // not be sent and a refused kill all leave their flags false.
    EXPECT_EQ(record->stdin_closed, c.stdin_closed);
    EXPECT_EQ(record->terminated, c.terminated);
    EXPECT_EQ(record->killed, c.killed);
    EXPECT_EQ(record->waits, c.waits);
  }
}

class Stop : public ::testing::Test {
 protected:
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : s_->to_payload().logs) out.push_back(e.message);
    return out;
  }
  // Builds a new state over the same world, for a test that must change the world before the state
  // is constructed.
  void recreate() { s_ = std::make_unique<ServerProcessState>(world_.services()); }
  auto stop_internal() { return run(stop_server_internal(*s_, proof())); }

  // Declared before the state so that it is built first and destroyed last: the state's services
  // point into it.
  FakeWorld world_;
  std::unique_ptr<ServerProcessState> s_ = std::make_unique<ServerProcessState>(world_.services());
};

TEST_F(Stop, NothingToStopClearsTheConnectionStateOnly) {
  s_->target_url.set("http://127.0.0.1:19826");
  s_->pairing_code.set("123456");
  const std::uint64_t g = s_->lifecycle_generation.load();
  const auto payload = stop_internal();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->state, "stopped");
  EXPECT_EQ(payload->message, "Choose an access mode before starting");
  EXPECT_EQ(payload->target_url, std::nullopt);
  EXPECT_EQ(payload->pairing_code, std::nullopt);
  EXPECT_EQ(s_->lifecycle_generation.load(), g);
  EXPECT_EQ(payload->logs.size(), 2u);
}

TEST_F(Stop, AnOwnedChildIsStopped) {
  s_->state.set("running");
  s_->pid.set(9);
  s_->launch.value = ManagedAgentLaunch{std::nullopt, kServer, 0, 9};
  // The stop destroys the child, so the test keeps its own share of the record to read afterwards.
  auto record = std::make_shared<FakeChild::Record>();
  s_->child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, record);
  const auto payload = stop_internal();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->state, "stopped");
  EXPECT_EQ(payload->message, "Server stopped");
  EXPECT_EQ(payload->pid, std::nullopt);
  EXPECT_EQ(s_->launch.value, std::nullopt);
  EXPECT_EQ(s_->child.value, nullptr);
  EXPECT_TRUE(record->stdin_closed);
  EXPECT_FALSE(record->killed) << "it ended on its input";
  const auto logs = messages();
  EXPECT_EQ(std::vector<std::string>(logs.end() - 2, logs.end()),
            (std::vector<std::string>{"[desktop] Stopping server\u2026", "[desktop] Owned Agent stopped"}));
}

TEST_F(Stop, AChildThatCannotBeStoppedStaysOwned) {
  s_->state.set("running");
  s_->child.value = std::make_unique<FakeChild>(
      FakeChild::Script{.exits_on_stdin_close = false, .kill_error = "Operation not permitted"},
      std::make_shared<FakeChild::Record>());
  // The system's text follows a fixed prefix. The child may still be running after a refused kill,
  // so the state goes on owning it and stays at stopping.
  EXPECT_EQ(stop_internal().error(), "Could not stop owned Agent: Operation not permitted");
  EXPECT_EQ(s_->state.get(), "stopping");
  EXPECT_EQ(s_->message.get(), "Stopping server\u2026");
  EXPECT_NE(s_->child.value, nullptr);
}

TEST_F(Stop, AnExternalAgentIsNeverSignalledAndEndsInError) {
  world_.items->set(Item::LegacyAgent, {1});
  // The fixture's state was built before the item was set; a new one picks it up as persistent.
  recreate();
  ASSERT_TRUE(s_->to_payload().persistent);
  world_.processes[kServer] = {running(9)};
  s_->state.set("running");
  s_->target_url.set("http://127.0.0.1:19826");
  EXPECT_EQ(stop_internal().error(), kExternalAgentText);
  EXPECT_EQ(s_->state.get(), "error");
  EXPECT_EQ(s_->message.get(), kExternalAgentText);
  EXPECT_EQ(s_->target_url.get(), std::nullopt);
  // The process stays listed throughout, so the wait uses up its full 30 sleeps before the stop
  // gives up.
  EXPECT_EQ(world_.sleeps, 30);
  EXPECT_EQ(world_.items->get(Item::LegacyAgent).status, 0u) << "the older item is removed";
  EXPECT_FALSE(s_->persistent.get());
}

TEST_F(Stop, AnExternalAgentThatEndsInTimeIsStopped) {
  world_.processes[kServer] = {running(9)};
  // The process leaves the list during the fifth sleep and the next look finds none, so the wait
  // ends at 5 sleeps instead of 30.
  world_.on_sleep = [this](int n) {
    if (n == 5) world_.processes[kServer].clear();
  };
  const auto payload = stop_internal();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->state, "stopped");
  EXPECT_EQ(payload->message, "Server stopped");
  EXPECT_EQ(world_.sleeps, 5);
}

TEST_F(Stop, ListingAndBundleFailures) {
  world_.server_binary_error = "Bundled Agent not found at a or b";
  EXPECT_EQ(stop_internal().error(), "Bundled Agent not found at a or b");
  EXPECT_EQ(s_->state.get(), "stopped") << "unchanged before the stop began";
  // Left in place, this error would come back from the next stop before it reached the process
  // list.
  world_.server_binary_error.reset();
  world_.unlistable.insert(kServer);
  EXPECT_EQ(stop_internal().error(), "Agent process identity is unavailable");
  world_.unlistable.clear();
  world_.items->set(Item::LegacyAgent, FakeItem{2, 1, std::nullopt, ""});
  s_->state.set("running");
  EXPECT_EQ(stop_internal().error(), "ServiceManagement operation failed without an error description");
  EXPECT_EQ(s_->state.get(), "stopping");
}

TEST_F(Stop, CommandRefusesWhileQuitting) {
  s_->quitting = true;
  EXPECT_EQ(run(stop_server(*s_, outside())).error(), "Virelant is quitting.");
}

TEST_F(Stop, CommandTurnsBackgroundStartupOffFirst) {
  // Saved once, before the loop: the first round sees the last field go from true to false, the
  // second that it stays false. The other two fields, one with non-ASCII text, must come through
  // unchanged.
  ASSERT_TRUE((settings::DesktopConfig{"tailscale", "caf\xC3\xA9", true}).save_to(world_.config_dir()));
  for (const std::uint32_t status : {1u, 2u}) {
    world_.items->set(Item::Broker, {status});
    const auto payload = run(stop_server(*s_, outside()));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ((*payload)["state"], "stopped");
    EXPECT_EQ(world_.items->get(Item::Broker).status, 0u);
    EXPECT_EQ(settings::DesktopConfig::load_from(world_.config_dir()),
              (settings::DesktopConfig{"tailscale", "caf\xC3\xA9", false}));
  }
}

TEST_F(Stop, CommandFailsWithTheTurnOffReason) {
  const struct {
    const char* what;
    std::function<void(FakeWorld&)> setup;
    std::string error;
  } cases[] = {
      {"journal held",
       [](FakeWorld& w) {
         w.items->set(Item::Broker, {1});
         w.lock_errors["journal.lock"] = "broker_busy";
       },
       "broker_busy"},
      {"root", [](FakeWorld& w) { w.lock_errors["journal.lock"] = "user_identity_unavailable"; },
       "user_identity_unavailable"},
      {"unsafe", [](FakeWorld& w) { w.lock_errors["journal.lock"] = "unsafe_local_storage"; },
       "unsafe_local_storage"},
      {"unregister refused",
       [](FakeWorld& w) {
         // No lock error is set in this row, so the failure is the item's own refusal to
         // unregister.
         w.items->set(Item::Broker, FakeItem{1, 1, std::nullopt, "no"});
       },
       "macos_unregistration_failed"},
  };
  for (const auto& c : cases) {
    // A world per row keeps one row's lock errors and items out of the next. Two rows fail on the
    // journal lock without having set a Broker item.
    FakeWorld world;
    c.setup(world);
    ServerProcessState s(world.services());
    EXPECT_EQ(run(stop_server(s, outside())).error(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(world.config_dir() / "config.json")) << c.what << ": nothing saved";
    if (c.error == "broker_busy") {
      EXPECT_EQ(world.items->get(Item::Broker).status, 1u) << "the item is kept";
    }
  }
}

}  // namespace
}  // namespace virelant::supervision

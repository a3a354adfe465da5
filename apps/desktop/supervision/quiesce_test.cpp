/*
 * These tests run the whole quiesce coroutine against a FakeWorld, whose login items, locks,
 * processes and binary lookup can each be made to fail. The fixture covers the successful paths,
 * and a table covers the failing ones. A FakeChild::Record shared with the fake agent shows
 * afterwards whether the stop was reached.
 */
#include "apps/desktop/supervision/quiesce.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/stop.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::FakeItem;
using platform::login_items::Item;

class Quiesce : public ::testing::Test {
 protected:
  // Flattens the outcome to one string, so that success compares equal to "" and a failure shows
  // its text in the test output.
  std::string quiesce() {
    const auto r = run(quiesce_for_account_logout(*s_, proof()));
    return r ? "" : r.error();
  }
  FakeWorld world_;
  // Declared after world_, so it is destroyed first; its services were made from that world.
  std::unique_ptr<ServerProcessState> s_ = std::make_unique<ServerProcessState>(world_.services());
};

TEST_F(Quiesce, WithNothingRunningItSucceedsAndClosesTheGate) {
  EXPECT_EQ(quiesce(), "");
  EXPECT_TRUE(s_->logout_in_progress.load());
  EXPECT_EQ(s_->state.get(), "stopped");
}

TEST_F(Quiesce, StopsTheOwnedAgent) {
  // The record is shared because a successful stop destroys the FakeChild, and stdin_closed is
  // read after that.
  auto record = std::make_shared<FakeChild::Record>();
  s_->child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 77}, record);
  s_->state.set("running");
  s_->pid.set(77);
  EXPECT_EQ(quiesce(), "");
  EXPECT_TRUE(record->stdin_closed);
  EXPECT_EQ(s_->state.get(), "stopped");
  EXPECT_EQ(s_->pid.get(), std::nullopt);
}

TEST_F(Quiesce, TurnsBackgroundStartupOffButKeepsThePreference) {
  ASSERT_TRUE((settings::DesktopConfig{"tailscale", std::nullopt, true}.save_to(world_.config_dir())));
  // Status 1 stands for a registered item here; the run must bring it to 0 while the preference
  // saved on disk stays true.
  world_.items->set(Item::Broker, {1});
  EXPECT_EQ(quiesce(), "");
  EXPECT_EQ(world_.items->get(Item::Broker).status, 0u);
  EXPECT_TRUE(settings::DesktopConfig::load_from(world_.config_dir()).background_persistence_enabled);
}

TEST_F(Quiesce, Failures) {
  const struct {
    const char* what;
    std::function<void(FakeWorld&)> setup;
    std::string error;
    // Shows how far the run got: false for errors met before the owned child is stopped, true for
    // those met in the process checks after it.
    bool agent_stopped;
    // False leaves the child slot empty, so the stop itself meets the agent started by hand and
    // reports kExternalAgentText instead of the later "still running" text.
    bool owned = true;
  } cases[] = {
      {"journal held", [](FakeWorld& w) { w.lock_errors["journal.lock"] = "broker_busy"; }, "broker_busy",
       false},
      {"Turn Off fails",
       [](FakeWorld& w) {
         w.items->set(Item::Broker, FakeItem{1, 1, std::nullopt, "no"});
       },
       "macos_unregistration_failed", false},
      {"older item unreadable", [](FakeWorld& w) { w.items->set(Item::LegacyAgent, {4}); },
       "Background Agent status is unavailable.", false},
      {"older item refuses removal",
       [](FakeWorld& w) {
         w.items->set(Item::LegacyAgent, FakeItem{1, 1, std::nullopt, "denied"});
       },
       "denied", false},
      {"an agent started by hand besides the owned one",
       [](FakeWorld& w) { w.processes[kServer] = {running(9)}; }, "Local Agent is still running.", true},
      {"only an agent started by hand", [](FakeWorld& w) { w.processes[kServer] = {running(9)}; },
       std::string(kExternalAgentText), false, false},
      {"the bundle cannot be read", [](FakeWorld& w) { w.server_binary_error = "bundle_unavailable"; },
       "bundle_unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld world;
    c.setup(world);
    ServerProcessState s(world.services());
    // Made even when no child is owned, so the last check can read stdin_closed in every case.
    auto record = std::make_shared<FakeChild::Record>();
    if (c.owned) {
      s.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 77}, record);
      s.state.set("running");
    }
    const auto r = run(quiesce_for_account_logout(s, proof()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(s.logout_in_progress.load()) << "the gate stays closed";
    EXPECT_EQ(record->stdin_closed, c.agent_stopped);
  }
}

}  // namespace
}  // namespace virelant::supervision

/*
 * Runs Turn On and Turn Off against a fake world whose login items, process lists, locks and
 * bundle lookup are set up by each test. No real time passes between polls that a test relies on:
 * the on_sleep hook gets the number of the current sleep and empties process lists at chosen
 * counts, as if the processes had ended. The failure tables build a new world for each case, and
 * the expected sleep and call counts show how far the code got.
 */
#include "apps/desktop/supervision/background_startup.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::FakeItem;
using platform::login_items::Item;

// An agent is listed but neither item is registered, so it must not delay success. Zero sleeps
// shows that the first pass decided.
TEST(TurnOff, NothingRegisteredSucceedsInOnePassEvenWithAForegroundAgent) {
  FakeWorld world;
  world.processes[kServer] = {running(9)};
  EXPECT_TRUE(run(disable_detailed(world.services(), proof())));
  EXPECT_EQ(world.sleeps, 0);
  EXPECT_EQ(world.items->unregister_calls(Item::Broker), 0) << "not registered: the service is not asked";
}

// The broker goes at sleep 3 and its agent at sleep 6, so the seventh pass is the first to find
// both lists empty. The registered broker item is what makes the agent count.
TEST(TurnOff, WaitsUntilBrokerAndItsAgentAreGone) {
  FakeWorld world;
  world.items->set(Item::Broker, {1});
  world.processes[kBroker] = {running(5)};
  world.processes[kServer] = {running(9)};
  world.on_sleep = [&world](int n) {
    if (n == 3) world.processes[kBroker].clear();
    if (n == 6) world.processes[kServer].clear();
  };
  EXPECT_TRUE(run(disable_detailed(world.services(), proof())));
  EXPECT_EQ(world.sleeps, 6);
  EXPECT_EQ(world.slept.front(), std::chrono::milliseconds(100));
  EXPECT_EQ(world.items->get(Item::Broker).status, 0u);
}

TEST(TurnOff, Failures) {
  // The cases follow the order of the steps in disable_detailed, each getting further than the
  // ones before it or failing differently at the same step. The flag tells whether the service
  // should have been asked to unregister the broker.
  const struct {
    const char* what;
    std::function<void(FakeWorld&)> setup;
    TurnOffFailure failure;
    bool unregister_asked;
  } cases[] = {
      {"journal held",
       [](FakeWorld& w) { w.lock_errors["journal.lock"] = "broker_busy"; },
       {"journal_lock", "broker_busy"},
       false},
      {"root",
       [](FakeWorld& w) { w.lock_errors["journal.lock"] = "user_identity_unavailable"; },
       {"journal_lock", "user_identity_unavailable"},
       false},
      {"service refuses",
       [](FakeWorld& w) {
         // The broker starts as registered and its unregister call fails, which makes this the one
         // case where the service is asked.
         w.items->set(Item::Broker, FakeItem{1, 1, std::nullopt, "no"});
       },
       {"service_unregister", "macos_unregistration_failed"},
       true},
      {"older item refuses",
       [](FakeWorld& w) {
         // The broker item is absent here, so its steps pass and the refusal comes from the legacy
         // item.
         w.items->set(Item::LegacyAgent, FakeItem{2, 1, std::nullopt, ""});
       },
       {"legacy_service_unregister", "legacy_registration_cleanup_failed"},
       false},
      {"no bundle",
       [](FakeWorld& w) { w.bundle_error = "bundle_unavailable"; },
       {"confirm_cleanup", "bundle_unavailable"},
       false},
      {"brokers unlistable",
       [](FakeWorld& w) { w.unlistable.insert(kBroker); },
       {"broker_process_check", "broker_identity_unavailable"},
       false},
      {"agents unlistable",
       [](FakeWorld& w) { w.unlistable.insert(kServer); },
       {"agent_process_check", "agent_identity_unavailable"},
       false},
      {"broker never ends",
       [](FakeWorld& w) { w.processes[kBroker] = {running(5)}; },
       {"confirm_cleanup", "background_process_cleanup_unconfirmed"},
       false},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    c.setup(world);
    EXPECT_EQ(run(disable_detailed(world.services(), proof())).error(), c.failure) << c.what;
    EXPECT_EQ(world.items->unregister_calls(Item::Broker) > 0, c.unregister_asked) << c.what;
    // Each of the 120 passes sleeps once, the last one included.
    if (std::string(c.what) == "broker never ends") {
      EXPECT_EQ(world.sleeps, 120);
    }
  }
}

// A service that accepts every change and keeps reporting the same status.
class StuckItems final : public platform::login_items::LoginItems {
 public:
  // The status given here is what each later read returns, whatever was registered or unregistered
  // in between.
  explicit StuckItems(std::uint32_t status) : status_(status) {}
  std::uint32_t status(Item) override { return status_; }
  platform::login_items::Outcome register_item(Item) override { return {}; }
  platform::login_items::Outcome unregister_item(Item) override { return {}; }
  void open_settings() override {}

 private:
  std::uint32_t status_;
};

// The unregister call succeeds, but the status read afterwards is still 1, 2 or 4, none of which
// counts as absent. The failure therefore comes from the read-back and not from the call.
TEST(TurnOff, AnItemStillReportedAfterUnregisteringIsNotConfirmed) {
  for (const std::uint32_t status : {1u, 2u, 4u}) {
    FakeWorld world;
    Services services = world.services();
    // Only the login items are swapped in this local Services; the locks, paths and process lists
    // still come from the world.
    services.login_items = std::make_shared<StuckItems>(status);
    EXPECT_EQ(run(disable_detailed(services, proof())).error(),
              (TurnOffFailure{"confirm_cleanup", "macos_cleanup_unconfirmed"}))
        << status;
  }
}

// The item ends at status 1 or 2 after the call, and both must count as registered.
TEST(TurnOn, RegistersTheBrokerItem) {
  for (const std::uint32_t after : {1u, 2u}) {
    FakeWorld world;
    world.items->set(Item::Broker, FakeItem{0, after, std::nullopt, std::nullopt});
    EXPECT_TRUE(run(enroll_or_register(world.services(), proof()))) << after;
    EXPECT_EQ(world.items->get(Item::Broker).status, after);
    // Taking each lock again is the proof: it would fail if Turn On still held it.
    EXPECT_TRUE(vault::lock_at(world.home.path(), "journal.lock")) << "released";
    EXPECT_TRUE(discovery::launch_lock(world.config_dir())) << "released";
  }
}

// The legacy agent stays listed until the fourth sleep, so the fifth list is the first empty one.
// Only then can the vacancy check pass and the broker be registered.
TEST(TurnOn, RemovesTheOlderItemAndWaitsForItsAgent) {
  FakeWorld world;
  world.items->set(Item::LegacyAgent, {1});
  world.processes[kServer] = {running(9)};
  world.on_sleep = [&world](int n) {
    if (n == 4) world.processes[kServer].clear();
  };
  EXPECT_TRUE(run(enroll_or_register(world.services(), proof())));
  EXPECT_EQ(world.items->get(Item::LegacyAgent).status, 0u);
  EXPECT_EQ(world.sleeps, 4);
  EXPECT_EQ(world.items->get(Item::Broker).status, 1u);
}

TEST(TurnOn, Failures) {
  // The cases follow the order of the checks in enroll_or_register, so each setup must let the
  // earlier checks pass to reach its own reason.
  const struct {
    const char* what;
    std::function<void(FakeWorld&)> setup;
    std::string reason;
  } cases[] = {
      {"launch busy", [](FakeWorld& w) { w.launch_lock_error = "Another"; }, "agent_launch_busy"},
      {"no bundle", [](FakeWorld& w) { w.bundle_error = "bundle_unavailable"; }, "bundle_unavailable"},
      {"older item unreadable", [](FakeWorld& w) { w.items->set(Item::LegacyAgent, {6}); },
       "legacy_registration_status_unknown"},
      {"older item refuses",
       [](FakeWorld& w) {
         w.items->set(Item::LegacyAgent, FakeItem{1, 1, std::nullopt, "x"});
       },
       "legacy_registration_cleanup_failed"},
      {"agents unlistable",
       [](FakeWorld& w) {
         // A registered legacy item is needed to enter the wait loop, where a failed listing gives
         // this reason. Without it that loop is skipped.
         w.items->set(Item::LegacyAgent, {2});
         w.unlistable.insert(kServer);
       },
       "agent_identity_unavailable"},
      {"journal held", [](FakeWorld& w) { w.lock_errors["journal.lock"] = "broker_busy"; }, "broker_busy"},
      {"an agent runs", [](FakeWorld& w) { w.processes[kServer] = {running(9)}; },
       "agent_ownership_conflict"},
      {"service refuses",
       [](FakeWorld& w) {
         // The register call itself is refused, unlike in the next case.
         w.items->set(Item::Broker, FakeItem{0, 1, "denied", std::nullopt});
       },
       "macos_registration_failed"},
      {"accepted but not registered",
       [](FakeWorld& w) {
         // The call succeeds but the status stays 0, so only the read-back in register_explicitly
         // catches it.
         w.items->set(Item::Broker, FakeItem{0, 0, {}, {}});
       },
       "macos_registration_failed"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    c.setup(world);
    EXPECT_EQ(run(enroll_or_register(world.services(), proof())).error(), c.reason) << c.what;
    // A running agent has to stop Turn On before the service is asked to register anything.
    if (c.reason == "agent_ownership_conflict") {
      EXPECT_EQ(world.items->register_calls(Item::Broker), 0);
    }
  }
}

}  // namespace
}  // namespace virelant::supervision

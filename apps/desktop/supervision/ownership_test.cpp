/*
 * Runs the ownership checks against a FakeWorld and compares the decision, the user's text and the
 * state of the locks. Table cases get a fresh world each, so no status or lock carries over
 * between them. A lock is probed by trying to take it: success means that nobody holds it, failure
 * that the gate's result still does.
 */
#include "apps/desktop/supervision/ownership.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::Item;

const std::string kManaging =
    "Background Startup is managing remote access. Turn it off in Access before starting the server here. If "
    "Turn "
    "Off fails, open Login Items and contact support.";
const std::string kCannotConfirm =
    "Virelant cannot confirm that background access has stopped. Refresh status in Access before starting "
    "the "
    "server. If this continues, open Login Items and contact support.";

// Apart from the first row, which sets nothing, a row changes one condition, so the steps before
// it pass and its own stage answers. Raw 4 normalises to 5 and lands in the default branch, while
// 3 passes just like an unregistered item.
TEST(Ownership, DecisionFirstMatchWins) {
  const struct {
    const char* what;
    std::function<void(FakeWorld&)> setup;
    OwnershipDecision decision;
  } cases[] = {
      {"nothing", [](FakeWorld&) {}, {true, "broker_process", "broker_absent"}},
      {"item not in bundle",
       [](FakeWorld& w) { w.items->set(Item::Broker, {3}); },
       {true, "broker_process", "broker_absent"}},
      {"enabled",
       [](FakeWorld& w) { w.items->set(Item::Broker, {1}); },
       {false, "registration", "broker_registered"}},
      {"approval pending",
       [](FakeWorld& w) { w.items->set(Item::Broker, {2}); },
       {false, "registration", "broker_approval_pending"}},
      {"unreadable",
       [](FakeWorld& w) { w.items->set(Item::Broker, {4}); },
       {false, "registration", "broker_registration_unknown"}},
      {"broker holds its lock",
       [](FakeWorld& w) { w.lock_errors["instance.lock"] = "broker_busy"; },
       {false, "instance_lock", "broker_busy"}},
      {"no bundle",
       [](FakeWorld& w) { w.bundle_error = "bundle_unavailable"; },
       {false, "broker_process", "bundle_unavailable"}},
      {"broker unlistable",
       [](FakeWorld& w) { w.unlistable.insert(kBroker); },
       {false, "broker_process", "broker_identity_unavailable"}},
      {"broker runs",
       [](FakeWorld& w) { w.processes[kBroker] = {running(5, false)}; },
       {false, "broker_process", "broker_process_present"}},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    c.setup(world);
    EXPECT_EQ(decision_locked(world.services()), c.decision) << c.what;
    // The decision must not keep instance.lock after it returns, whether it allowed or refused.
    // The row with a lock error passes too, since that error is set in the fake and not caused by
    // a held lock.
    EXPECT_TRUE(vault::lock_at(world.home.path(), "instance.lock")) << c.what << ": released";
  }
}

TEST(Ownership, Texts) {
  for (const char* r : {"broker_registered", "broker_approval_pending", "broker_process_present"}) {
    EXPECT_EQ(ownership_failure(r), kManaging);
  }
  // These reasons do not prove that a broker is managing access, so they share the text that
  // promises less.
  for (const char* r : {"broker_busy", "broker_registration_unknown", "unsafe_local_storage"}) {
    EXPECT_EQ(ownership_failure(r), kCannotConfirm);
  }
}

TEST(Ownership, ForegroundAllowedHoldsTheJournalLock) {
  FakeWorld world;
  auto held = foreground_allowed(world.services());
  ASSERT_TRUE(held);
  // `held` still owns journal.lock, so this call fails at the lock, before any decision, and gives
  // the "cannot confirm" text although no broker is set up.
  EXPECT_EQ(foreground_allowed(world.services()).error(), kCannotConfirm)
      << "a second caller gets it at once";
  // Without this release the next call would fail at the lock again and never reach the pending
  // broker status.
  held->release();
  world.items->set(Item::Broker, {2});
  EXPECT_EQ(foreground_allowed(world.services()).error(), kManaging);
  EXPECT_TRUE(vault::lock_at(world.home.path(), "journal.lock")) << "released on refusal";
}

TEST(Ownership, ForegroundStartGateLooksAtTheOlderItem) {
  const std::string still_registered =
      "Background Startup is still registered with macOS. Refresh to attach to its Agent, or Turn Off "
      "Background "
      "Startup before starting a foreground Agent.";
  const std::string unavailable =
      "Background registration status is unavailable. Refresh status before starting another Agent.";
  const struct {
    std::uint32_t legacy;
    std::optional<std::string> refusal;
  } cases[] = {
      {0, std::nullopt}, {3, std::nullopt}, {1, still_registered}, {2, still_registered}, {9, unavailable}};
  for (const auto& c : cases) {
    FakeWorld world;
    // The broker item is left as the fake sets it up, so the first gate passes and the older item
    // alone decides. A legacy value of 9 normalises to 5, which is neither absent nor registered.
    world.items->set(Item::LegacyAgent, {c.legacy});
    auto gate = background_agent::require_foreground_launch_allowed(world.services());
    if (c.refusal) {
      EXPECT_EQ(gate.error(), *c.refusal);
      // `gate` is still in scope here, so the lock must have been released by the refusal itself
      // and not by the end of the block.
      EXPECT_TRUE(vault::lock_at(world.home.path(), "journal.lock")) << "released";
    } else {
      ASSERT_TRUE(gate) << c.legacy;
      // The probe has to run while `gate` is alive, because the lock lives in its value.
      EXPECT_FALSE(vault::lock_at(world.home.path(), "journal.lock")) << "kept for the start";
    }
  }
}

}  // namespace
}  // namespace virelant::supervision

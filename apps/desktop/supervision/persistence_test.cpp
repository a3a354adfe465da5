/*
 * Checks the Background Startup status object and the commands that read and change it, on a fake
 * world of login items, locks and process lists. The Persistence fixture joins that world with a
 * fake account side and a server state, and its set and status helpers run the commands to their
 * end. Saved settings are read back from the config directory, so the tests can tell a returned
 * preference from a stored one. The first table calls the status function directly; the other
 * tests go through the commands.
 */
#include "apps/desktop/supervision/persistence.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using platform::login_items::FakeItem;
using platform::login_items::Item;
using Json = nlohmann::ordered_json;

constexpr std::string_view kRecovery =
    "Background Startup needs recovery. Refresh status and retry; no readiness is assumed.";

// A stand-in account side that answers `status` and counts its calls.
struct Account {
  RevalidationStatus status = RevalidationStatus::Valid;
  // When set, revalidation fails with this text before it takes the mutex, and `status` is not
  // used.
  std::optional<std::string> error;
  int calls = 0;
  async::AsyncMutex mutex;
  // The returned function captures this object, so the Account must outlive the command that calls
  // it.
  PreAgentRevalidate revalidate() {
    return [this](ServerProcessState&,
                  const CommitPoint&) -> boost::asio::awaitable<std::expected<Revalidation, std::string>> {
      ++calls;
      if (error) co_return std::unexpected(*error);
      // The guard moves into the answer, so the mutex stays locked for as long as the command
      // keeps it.
      auto guard = co_await mutex.lock();
      co_return Revalidation{status, std::move(guard)};
    };
  }
};

class Persistence : public ::testing::Test {
 public:
  // A failed ASSERT_TRUE leaves only this helper; the test records the failure and goes on.
  void save_settings(settings::DesktopConfig cfg) { ASSERT_TRUE(cfg.save_to(world_.config_dir())); }
  settings::DesktopConfig saved() const { return settings::DesktopConfig::load_from(world_.config_dir()); }
  std::expected<Json, std::string> set(bool enabled, bool consent) {
    return run(set_persistence(*s_, enabled, consent, account_.revalidate(), outside()));
  }
  Json status() { return run(get_persistence_status(*s_)); }

  FakeWorld world_;
  Account account_;
  // Held by pointer so that a test can put a fresh state in place for each row.
  std::unique_ptr<ServerProcessState> s_ = std::make_unique<ServerProcessState>(world_.services());
};

TEST_F(Persistence, TheStatusObjectFollowsTheBrokerItemTheLockAndTheProcesses) {
  const struct {
    const char* what;
    // Changes a new world before the status is read; the empty setup stands for no enrollment, no
    // lock error and no processes.
    std::function<void(FakeWorld&)> setup;
    std::string broker_status;
    std::string message;
    bool available;
  } cases[] = {
      {"nothing enrolled", [](FakeWorld&) {}, "not_enrolled", "Background Startup is not enrolled.", true},
      {"waiting for approval", [](FakeWorld& w) { w.items->set(Item::Broker, {2}); },
       "macos_approval_required",
       "Approve Background Startup in System Settings \u2192 Login Items, then Refresh Status.", true},
      {"approval beats a held lock",
       [](FakeWorld& w) {
         // Item 2 and a lock error together: the approval status wins, but the lock still makes
         // registration unavailable.
         w.items->set(Item::Broker, {2});
         w.lock_errors["journal.lock"] = "broker_busy";
       },
       "macos_approval_required",
       "Approve Background Startup in System Settings \u2192 Login Items, then Refresh Status.", false},
      {"enabled, nothing running", [](FakeWorld& w) { w.items->set(Item::Broker, {1}); }, "starting_broker",
       "Starting Background Startup\u2026", true},
      {"enabled, only the broker",
       [](FakeWorld& w) {
         // The broker runs without its agent, which is not enough for active_verified.
         w.items->set(Item::Broker, {1});
         w.processes[kBroker] = {running(5)};
       },
       "starting_broker", "Starting Background Startup\u2026", true},
      {"enabled, broker and agent",
       [](FakeWorld& w) {
         w.items->set(Item::Broker, {1});
         w.processes[kBroker] = {running(5)};
         w.processes[kServer] = {running(9)};
       },
       "active_verified", "Background Startup is running.", true},
      {"enabled, agent list fails",
       [](FakeWorld& w) {
         w.items->set(Item::Broker, {1});
         w.processes[kBroker] = {running(5)};
         // A process list that cannot be read counts as no process, so the status stays
         // starting_broker although the broker is listed.
         w.unlistable.insert(kServer);
       },
       "starting_broker", "Starting Background Startup\u2026", true},
      {"journal held", [](FakeWorld& w) { w.lock_errors["journal.lock"] = "broker_busy"; }, "broker_busy",
       std::string(kRecovery), false},
      {"unreadable item", [](FakeWorld& w) { w.items->set(Item::Broker, {4}); }, "not_enrolled",
       "Background Startup is not enrolled.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One world per row, so the items and locks of one setup cannot leak into the next.
    FakeWorld world;
    c.setup(world);
    const Json out = background_broker_control::status(world.services(), true);
    EXPECT_EQ(out["broker_status"], c.broker_status);
    EXPECT_EQ(out["message"], c.message);
    EXPECT_EQ(out["registration_available"], c.available);
    EXPECT_EQ(out["user_preference"], true);
  }
}

TEST_F(Persistence, KeysAreAlphabeticalAndAHeldJournalLockShowsInTheOwnership) {
  world_.lock_errors["journal.lock"] = "broker_busy";
  // The older agent's item must show in legacy_service_status alone; the broker's own item keeps
  // its default and reads not_registered.
  world_.items->set(Item::LegacyAgent, {3});
  EXPECT_EQ(
      status().dump(),
      R"({"broker_status":"broker_busy","foreground_ownership":{"foreground_allowed":false,)"
      R"("reason":"broker_busy","stage":"journal_lock"},"legacy_service_status":"not_found",)"
      R"("message":")" +
          std::string(kRecovery) +
          R"(","registration_available":false,"service_status":"not_registered","user_preference":false})");
}

TEST_F(Persistence, TheStatusKeepsPersistentInLineWithTheBrokerItem) {
  // The enabled item comes first, so the later 2 and 0 show that the flag is also cleared and not
  // just set.
  for (const std::uint32_t item : {1u, 2u, 0u}) {
    world_.items->set(Item::Broker, {item});
    status();
    EXPECT_EQ(s_->to_payload().persistent, item == 1) << item;
  }
}

// The rows follow the order of the checks in set_persistence. In each, the preference must stay
// false and the broker must not be registered.
TEST_F(Persistence, TurningOnRefusesInOrder) {
  const struct {
    const char* what;
    bool consent;
    std::function<void(Persistence&)> setup;
    std::string error;
    // Shows how far the command got: 0 means that it refused before it asked the account side, 1
    // that it asked once.
    int revalidations;
  } cases[] = {
      {"quitting", true, [](Persistence& t) { t.s_->quitting = true; }, "Virelant is quitting.", 0},
      {"no consent", false, [](Persistence&) {}, "Explicit consent is required to enroll Background Startup.",
       0},
      {"revalidation error", true, [](Persistence& t) { t.account_.error = "Virelant is quitting."; },
       "Virelant is quitting.", 1},
      {"authority unavailable", true,
       [](Persistence& t) { t.account_.status = RevalidationStatus::Unavailable; },
       "Current account and Target authority must be verified before enrollment.", 1},
      {"signed out", true, [](Persistence& t) { t.account_.status = RevalidationStatus::SignedOut; },
       "Current account and Target authority must be verified before enrollment.", 1},
      {"logout in progress", true, [](Persistence& t) { t.s_->logout_in_progress = true; },
       "Account logout is in progress.", 1},
      {"an owned agent", true,
       [](Persistence& t) {
         t.s_->child.value =
             std::make_unique<FakeChild>(FakeChild::Script{}, std::make_shared<FakeChild::Record>());
       },
       "Stop foreground Remote Access, then enroll Background Startup.", 1},
      {"no saved mode", true, [](Persistence&) {}, "Choose an access mode before enrollment.", 1},
      {"Turn On refused", true,
       [](Persistence& t) {
         // A saved mode gets this row past the access mode check, so the refusal comes from the
         // enrollment itself, because of the listed server process.
         t.save_settings({"same-network", std::nullopt, false});
         t.world_.processes[kServer] = {running(9)};
       },
       "agent_ownership_conflict", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last row adds a process, and the fixture's world is shared by the rows, so the list is
    // emptied each time.
    world_.processes.clear();
    // Default settings have no access mode and the preference off, which is what the "no saved
    // mode" row relies on.
    save_settings({});
    // A new state clears the quitting and logout flags and the child that an earlier row may have
    // set.
    s_ = std::make_unique<ServerProcessState>(world_.services());
    account_.status = RevalidationStatus::Valid;
    account_.error.reset();
    account_.calls = 0;
    c.setup(*this);
    const auto r = set(true, c.consent);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(account_.calls, c.revalidations);
    EXPECT_EQ(world_.items->register_calls(Item::Broker), 0);
    EXPECT_FALSE(saved().background_persistence_enabled);
  }
}

// A pending approval counts as a successful Turn On: the command returns the status object and
// saves the preference, although the broker is not running yet.
TEST_F(Persistence, TurningOnWhileApprovalIsPendingSavesThePreference) {
  save_settings({"tailscale", std::nullopt, false});
  // After the command the broker item reads 2, which gives macos_approval_required,
  // requires_approval and the refusal of foreground use below.
  world_.items->set(Item::Broker, FakeItem{0, 2});
  const auto r = set(true, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["broker_status"], "macos_approval_required");
  EXPECT_EQ((*r)["service_status"], "requires_approval");
  EXPECT_EQ((*r)["foreground_ownership"].dump(),
            R"({"foreground_allowed":false,"reason":"broker_approval_pending","stage":"registration"})");
  EXPECT_EQ((*r)["user_preference"], true);
  EXPECT_TRUE(saved().background_persistence_enabled);
  // Only the persistence flag may change; the access mode saved before has to survive the write.
  EXPECT_EQ(saved().access_mode, "tailscale");
  EXPECT_EQ(account_.calls, 1);
  EXPECT_TRUE(account_.mutex.try_lock().owns_lock()) << "the account lock is released at the end";
}

// First a Turn Off that succeeds, then one that a held journal lock stops.
TEST_F(Persistence, TurningOff) {
  save_settings({"tailscale", std::nullopt, true});
  // Consent is false here, because it is asked for only when turning on.
  const auto off = set(false, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["broker_status"], "not_enrolled");
  EXPECT_EQ((*off)["foreground_ownership"].dump(),
            R"({"foreground_allowed":true,"reason":"broker_absent","stage":"broker_process"})");
  EXPECT_FALSE(saved().background_persistence_enabled);
  EXPECT_EQ(account_.calls, 0) << "turning off needs no revalidation";

  // The first half saved the preference as off, so it is put back on; otherwise the last check
  // could not show that the failed attempt left it alone.
  save_settings({"tailscale", std::nullopt, true});
  world_.lock_errors["journal.lock"] = "broker_busy";
  const auto busy = set(false, false);
  ASSERT_FALSE(busy);
  // The text is put together from the stage and the reason of the failure, here journal_lock and
  // broker_busy.
  EXPECT_EQ(
      busy.error(),
      "Turn Off failed at journal_lock [broker_busy]. Background Startup cleanup is not confirmed; saved "
      "preference was not changed.");
  EXPECT_TRUE(saved().background_persistence_enabled);
}

}  // namespace
}  // namespace virelant::supervision

/*
 * Covers what happens when work fails midway, first for a single connection's authority and then
 * for the whole roster behind its lock. The roster tests throw while holding a guard, so that the
 * lock is left poisoned, and then lock again to see the roster either accepted or quarantined. A
 * receiver subscribed in SetUp shows which messages went out and when, so tests drain it before
 * the step they measure. The final test runs the idle sweep, request expiry and release grace with
 * extreme settings read through a stand-alone lookup.
 */
#include "server/session/roster_lock.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/session/registration.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace virelant::session {
namespace {

using namespace std::chrono_literals;

// Records the connection id of each cleanup request, so tests can tell how often and for whom
// input was released.
struct CountingInput final : InputReleaser {
  std::vector<std::uint64_t> released;
  void request_cleanup(std::uint64_t id) override { released.push_back(id); }
};

TEST(ConnectionAuthority, RevocationAndRoleWork) {
  auto authority = ConnectionAuthority::create(7);
  auto first = std::make_shared<CountingInput>();
  auto second = std::make_shared<CountingInput>();
  authority->bind_input(first);
  authority->bind_input(second);  // the first binding stays
  // Subscribed before the revocation, so that the change is seen as new.
  auto revocation = authority->subscribe_revocation();

  // On a live authority the callable runs and its result comes back in an optional.
  EXPECT_EQ(authority->with_live([] { return 5; }), std::optional<int>(5));
  // Raises the generation from 0 to 1 and has connection 7's input released, yet leaves the
  // connection live.
  authority->invalidate_role_work();
  EXPECT_EQ(authority->role_work_generation(), 1u);
  EXPECT_EQ(first->released, std::vector<std::uint64_t>{7});
  EXPECT_FALSE(authority->is_revoked());

  authority->revoke_with_scope(false);
  EXPECT_TRUE(authority->is_revoked());
  EXPECT_FALSE(authority->is_superseded());
  EXPECT_TRUE(revocation.has_changed());
  EXPECT_TRUE(revocation.borrow());
  // Once revoked, the callable is refused and the result is empty; a callable returning nothing
  // reports the same through a false value.
  EXPECT_FALSE(authority->with_live([] { return 5; }));
  EXPECT_FALSE(authority->with_live([] {}));
  // One cleanup came from the role change and one from the revocation.
  EXPECT_EQ(first->released.size(), 2u);
  EXPECT_TRUE(second->released.empty());

  auto wide = ConnectionAuthority::create(8);
  wide->revoke_with_scope(true);
  EXPECT_TRUE(wide->is_superseded());

  // Input lifecycle already gone: only the generation moves.
  auto orphan = ConnectionAuthority::create(9);
  // The only owner is this temporary, which is gone when the statement ends, so the authority has
  // nothing left to notify.
  orphan->bind_input(std::make_shared<CountingInput>());
  orphan->invalidate_role_work();
  EXPECT_EQ(orphan->role_work_generation(), 1u);
}

TEST(ConnectionAuthority, FailedStepPoisonsIntoRevocation) {
  auto authority = ConnectionAuthority::create(1);
  EXPECT_THROW(authority->with_live([]() -> int { throw std::runtime_error("step failed"); }),
               std::runtime_error);
  // The exception reaches the caller without revoking anything yet. The next with_live finds the
  // failed step, refuses to run and revokes the authority.
  EXPECT_FALSE(authority->is_revoked());
  EXPECT_FALSE(authority->with_live([] { return 1; }));
  EXPECT_TRUE(authority->is_revoked());
}

class RosterLockTest : public ::testing::Test {
 protected:
  // Also called by hand to equip a replaced state_. The subscription must follow the install,
  // which creates the channel.
  void SetUp() override {
    install_live_state(state_, PresenceConfig{});
    events_ = state_->viewer_events.subscribe();
  }

  // Registers a session key through the roster only.
  std::uint64_t add(std::string key) { return *lock_roster(*state_)->add_session(key, std::nullopt); }

  // A roster operation that fails half-way, with `damage` applied first.
  void fail_while_holding(const std::function<void(PresenceSessions&)>& damage) {
    // The guard is destroyed while the exception unwinds, which is what poisons the lock; by the
    // time the handler runs, the lock is free again.
    try {
      auto guard = lock_roster(*state_);
      damage(*guard);
      throw std::runtime_error("injected");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state_->roster->is_poisoned());
  }

  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    // Reads until the channel is empty; a result that is neither empty nor a value is skipped.
    for (auto r = events_.try_recv(); !r.is_empty(); r = events_.try_recv())
      if (r.has_value()) out.push_back(*r);
    return out;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  async::BroadcastReceiver<std::string> events_;
};

TEST_F(RosterLockTest, IntactRosterRecoversAfterFailure) {
  logging::ScopedLogCapture log;
  add("a");
  add("b");
  fail_while_holding([](PresenceSessions&) {});
  // The roster is judged here, at the first lock after the failure, and the poison is cleared
  // before the guard is returned.
  auto guard = lock_roster(*state_);
  EXPECT_FALSE(state_->roster->is_poisoned());
  EXPECT_FALSE(guard->quarantined);
  EXPECT_EQ(guard->sessions.size(), 2u);
  EXPECT_TRUE(log.contains("Poisoned Viewer roster recovered after invariant validation"));
}

TEST_F(RosterLockTest, BrokenInvariantsQuarantineForGood) {
  struct Case {
    const char* reason;
    std::function<void(PresenceSessions&)> damage;
  };
  // Each damage has to pass the checks that come before the one it targets, since only the first
  // violation is reported.
  const std::vector<Case> cases = {
      {"invalid_connection_counter", [](PresenceSessions& r) { r.next_connection_id = 0; }},
      {"invalid_registration_identity", [](PresenceSessions& r) { r.sessions[1].removed = true; }},
      {"duplicate_registration_identity",
       [](PresenceSessions& r) { r.sessions[1].public_id = r.sessions[0].public_id; }},
      {"admin_role_mismatch", [](PresenceSessions& r) { r.sessions[1].is_admin = true; }},
      {"controller_role_mismatch",
       [](PresenceSessions& r) { r.sessions[1].control_role = ControlRole::Controller; }},
      {"invalid_admin_reference",
       [](PresenceSessions& r) {
         // The flag on "a" must go too; otherwise it would disagree with the new id and
         // admin_role_mismatch would be found first. With both flags false, the loop passes and
         // the unknown id is caught after it.
         r.sessions[0].is_admin = false;
         r.admin_session_id = "gone";
       }},
      {"invalid_controller_reference", [](PresenceSessions& r) { r.controller_session_id = "gone"; }},
      {"invalid_pending_request",
       [](PresenceSessions& r) {
         // "b" never asked for control, so its entry is not marked Pending and the listed request
         // contradicts it.
         r.pending_requests.push_back({r.sessions[1].session_key, LiveClock::now(), 1s});
       }},
  };
  for (const auto& c : cases) {
    // A quarantine lasts as long as the roster does, so each case needs a new state.
    state_ = std::make_shared<AppState>();
    SetUp();
    logging::ScopedLogCapture log;
    add("a");
    add("b");
    // The temporary guard unlocks at the end of this statement, while the authority stays
    // reachable after the quarantine clears the sessions.
    auto authority = lock_roster(*state_)->find("b")->authority;
    drain_events();
    fail_while_holding(c.damage);
    {
      // The inner block sets the moment of release: nothing may be sent while the guard lives, and
      // exactly one emptied roster afterwards.
      auto guard = lock_roster(*state_);
      EXPECT_TRUE(guard->quarantined) << c.reason;
      EXPECT_TRUE(guard->sessions.empty()) << c.reason;
      EXPECT_TRUE(drain_events().empty()) << "presence is sent after the guard is released";
    }
    EXPECT_TRUE(authority->is_superseded()) << c.reason;
    const auto lines = log.lines();
    const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
      return l.message ==
             "Poisoned Viewer roster inconsistent; roster authority quarantined until Agent restart";
    });
    ASSERT_NE(it, lines.end()) << c.reason;
    // The captured fields start with a space before the first name.
    EXPECT_EQ(it->fields, std::string(" reason=") + c.reason);
    const std::vector<std::string> emptied = {
        R"({"type":"presence_update","sessions":[],"adminSessionId":null,"controllerSessionId":null})"};
    EXPECT_EQ(drain_events(), emptied);
    // Quarantine outlives the process's next registrations.
    auto refused = register_connection(*state_, "c", false, std::nullopt, std::nullopt);
    // The quarantine flag alone refuses this one, as it has no session and so no lease to check.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCloseLeaseRejected);
  }
}

TEST_F(RosterLockTest, SecondPoisoningOfQuarantinedRosterOnlyWarns) {
  add("a");
  // "a" keeps its flag while the Admin id is gone, which is enough for a quarantine.
  fail_while_holding([](PresenceSessions& r) { r.admin_session_id.reset(); });
  // Quarantines the roster and, on release, sends the emptied one; the drain then removes that
  // message from the count.
  lock_roster(*state_).release();
  drain_events();
  logging::ScopedLogCapture log;
  // The roster is already empty and flagged, so it passes validation: the poison is cleared with a
  // warning and no second broadcast follows.
  fail_while_holding([](PresenceSessions&) {});
  lock_roster(*state_).release();
  EXPECT_TRUE(log.contains("Poisoned Viewer roster recovered after invariant validation"));
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(RosterLockTest, BroadcastsReachSubscribers) {
  add("a");
  broadcast_presence(*state_);
  broadcast_raw(*state_, session_kicked_message("x"));
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  // The public id is not known in advance, so only the text before it is compared.
  const std::string head = R"({"type":"presence_update","sessions":[{"id":)";
  EXPECT_EQ(events[0].rfind(head, 0), 0u);
  const std::string kicked = R"({"targetSessionId":"x","type":"session_kicked"})";
  EXPECT_EQ(events[1], kicked);
  // No receiver at all: dropped without error.
  events_ = {};
  broadcast_presence(*state_);
}

// The idle timeout, the release grace and the control request lifetime
// written as large as a number goes: an idle Viewer connected two sweeps ago
// stays, an open request stays open, and the grace ends far ahead; a short
// timeout still drops the Viewer.
TEST(LongDurationSettings, HoldInTheIdleSweepTheRequestsAndTheGrace) {
  logging::ScopedLogCapture log;
  const char* const kDurations[] = {"VIRELANT_IDLE_SESSION_TIMEOUT_SECONDS",
                                    "VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS",
                                    "VIRELANT_CONTROL_REQUEST_TTL_SECONDS"};
  // Ten thousand million seconds is about 317 years, or 10^19 nanoseconds, more than a signed
  // 64-bit count can hold. The next two are the largest signed and unsigned 64-bit values, and 60
  // is the ordinary case.
  for (const std::string value : {"10000000000", "9223372036854775807", "18446744073709551615", "60"}) {
    // Answers only for the three durations, so other settings are seen as unset. It refers to the
    // loop's value and must not outlive this round.
    const base::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      for (const char* d : kDurations)
        if (std::string_view(name) == d) return value;
      return std::nullopt;
    };
    const bool short_timeout = value == "60";
    auto state = std::make_shared<AppState>();
    install_live_state(state, parse_presence_config(env));
    state->idle_viewer_timeout = idle_viewer_timeout_from_env(env);
    const auto now = LiveClock::now();
    const auto two_sweeps_ago = now - 2 * kIdleSweepPeriod;
    // A real session, so the sweep can be checked in the session store as well as in the roster.
    const auto viewer = create_session(*state).token;
    {
      auto roster = lock_roster(*state);
      // The order matters: "admin" registers first and gets the role that spares it from the
      // sweep.
      for (const std::string& key :
           {std::string("admin"), std::string("controller"), viewer, std::string("asking")}) {
        ASSERT_TRUE(roster->add_session(key, std::nullopt, two_sweeps_ago));
      }
      ASSERT_TRUE(roster->take_vacant_control("controller"));
      ASSERT_TRUE(roster->request_control("asking", state->control_request_ttl, two_sweeps_ago));
      // The request is two sweep periods old, so it has expired under 60 seconds and under none of
      // the huge lifetimes.
      EXPECT_EQ(roster->expire_old_requests(now), short_timeout) << value;
    }
    // With the short timeout the viewer and "asking" are dropped, while the Admin and the
    // controller stay, hence 2. The guard above must be gone by now, because the sweep locks the
    // roster itself.
    EXPECT_EQ(sweep_idle_sessions(*state), short_timeout ? 2u : 0u) << value;
    EXPECT_EQ(validate_session(viewer, *state), !short_timeout) << value;
    if (!short_timeout) {
      // A sum that wrapped would land in the past; the saturated one lies more than a year ahead.
      EXPECT_GT(base::saturating_add(now, state->controller_release_grace), now + 24h * 365) << value;
    }
  }
}

}  // namespace
}  // namespace virelant::session

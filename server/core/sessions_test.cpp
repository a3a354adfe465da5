/*
 * Tests for the session rules that need no server and no waiting: where expiry matters, the test
 * passes in its own SessionClock points, so days or years go by at once. Sessions are made by
 * create_session in an AppState's table, then judged by validate_session, the purge or the idle
 * sweep. Environment, headers, entrance gate and live roster are small in-memory fakes.
 * validate_session renews a live session and removes a dead one, so the order of checks inside a
 * test matters: an earlier check can change what a later one sees.
 */
#include "server/core/sessions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/app_state.hpp"
#include "server/core/direct_access_gate.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// 315,360,000 seconds, counting 365-day years without leap days; the expected ceiling for both
// lifetimes.
constexpr std::uint64_t kTenYears = 10ULL * 365 * 86400;

// The lookup owns its map, so it stays usable after the caller's argument is gone. An unlisted
// name gives nullopt, which is how a test expresses an unset variable.
EnvLookup sessions_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SessionLifetimes, ReadFromTheEnvironmentWithFallbacks) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    SessionLifetimes expected;
  };
  // Settings are in minutes, expected values in seconds: "+30" gives 30 * 60 = 1800. "3O" ends in
  // a letter, so it is no number and the older name's 45 applies, giving 2700. An absolute
  // lifetime below the idle one is lifted to it, so 120 and 60 give 7200 for both.
  const Case cases[] = {
      {"defaults", {}, {1440 * 60, 10080 * 60}},
      {"idle 0 becomes one minute", {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "0"}}, {60, 10080 * 60}},
      {"plus sign accepted", {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "+30"}}, {1800, 10080 * 60}},
      {"bad idle falls back to the older name",
       {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "3O"}, {"VIRELANT_SESSION_TTL_MINUTES", "45"}},
       {2700, 10080 * 60}},
      {"both unusable",
       {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "x"}, {"VIRELANT_SESSION_TTL_MINUTES", " 5"}},
       {1440 * 60, 10080 * 60}},
      {"idle name wins over the older one",
       {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "10"}, {"VIRELANT_SESSION_TTL_MINUTES", "45"}},
       {600, 10080 * 60}},
      {"absolute raised to idle",
       {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "120"}, {"VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES", "60"}},
       {7200, 7200}},
      {"bad absolute uses its default",
       {{"VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES", "-5"}},
       {1440 * 60, 10080 * 60}},
      {"huge values are held to ten years",
       {{"VIRELANT_SESSION_IDLE_TTL_MINUTES", "18446744073709551615"}},
       {kTenYears, kTenYears}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_lifetimes_from_env(sessions_env(c.env)), c.expected) << c.label;
  }
}

// Every lifetime setting as large as a number goes: the lifetimes are held
// to ten years, and a session made and used with them lives on.
TEST(SessionLifetimes, HugeValuesGiveLongLivesThatNeverWrap) {
  for (const char* name : {"VIRELANT_SESSION_IDLE_TTL_MINUTES", "VIRELANT_SESSION_TTL_MINUTES",
                           "VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES"}) {
    for (const char* value : {"10000000000", "9223372036854775807", "18446744073709551615"}) {
      const auto lifetimes = session_lifetimes_from_env(sessions_env({{name, value}}));
      // The absolute setting alone leaves the idle lifetime at its default of 86,400 s. Either
      // idle setting moves both values, because the absolute lifetime may not be shorter than the
      // idle one.
      const bool absolute_only = std::string_view(name) == "VIRELANT_SESSION_ABSOLUTE_TTL_MINUTES";
      EXPECT_EQ(lifetimes.idle_secs, absolute_only ? 1440u * 60 : kTenYears) << name << "=" << value;
      EXPECT_EQ(lifetimes.absolute_secs, kTenYears) << name << "=" << value;

      AppState state;
      state.idle_session_lifetime_secs = lifetimes.idle_secs;
      state.absolute_session_lifetime_secs = lifetimes.absolute_secs;
      const auto now = SessionClock::now();
      const auto created = create_session(state, now);
      EXPECT_EQ(created.ttl_seconds, lifetimes.idle_secs);
      // Two minutes on, an expiry that had wrapped around would lie in the past and fail here.
      EXPECT_TRUE(validate_session(created.token, state, now + 2 * kIdleSweepPeriod)) << name << "=" << value;
      if (absolute_only) continue;  // its idle lifetime is a day
      // The purge runs before the next validation on purpose: it must find the expiry still ahead
      // as the earlier renewal left it, without help from a fresh one.
      EXPECT_EQ(purge_expired_sessions(state.sessions, now + 24h * 365), 0u) << name << "=" << value;
      EXPECT_TRUE(validate_session(created.token, state, now + 24h * 365)) << name << "=" << value;
    }
  }
}

TEST(SaturatingAdd, HoldsAtTheClocksLastInstant) {
  const SessionClock::time_point t0{1000s};
  EXPECT_EQ(saturating_add(t0, 60), t0 + 60s);
  // The full unsigned range does not fit the clock, so the result must stop at max() and not turn
  // into an early instant.
  EXPECT_EQ(saturating_add(t0, kMaxU64), SessionClock::time_point::max());
  EXPECT_EQ(saturating_add(SessionClock::time_point::max(), 1), SessionClock::time_point::max());
  // A start before the clock's epoch is legal, and the sum is signed: -5 s plus 10 s is 5 s.
  EXPECT_EQ(saturating_add(SessionClock::time_point{-5s}, 10), SessionClock::time_point{5s});
}

TEST(SessionToken, FortyThreeUrlSafeCharactersAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = generate_session_token();
    // 32 bytes are 256 bits at six bits a character: 42 full characters and one for the last four
    // bits, with no padding.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(token).second);
  }
}

// Fixture with short, known lifetimes and a fixed start. Tests create sessions at t0_ or an offset
// from it and pass validate() the time since t0_; a session created at the real clock's now would
// not line up with those offsets.
class SessionLifetime : public ::testing::Test {
 protected:
  SessionLifetime() {
    state_.idle_session_lifetime_secs = 3600;           // 1 h idle
    state_.absolute_session_lifetime_secs = 7 * 86400;  // 7 days
  }
  // This has the side effects of validate_session: true moves the expiry forward, false for an
  // expired session removes it.
  bool validate(const std::string& token, SessionClock::duration since_start) {
    return validate_session(token, state_, t0_ + since_start);
  }
  // Looks at the table without renewing or removing anything, so it can tell a dropped session
  // from one that merely fails validation. It takes the table mutex, so the caller must not hold
  // it.
  bool present(const std::string& token) {
    std::lock_guard lock(state_.sessions.mutex);
    return state_.sessions.sessions.contains(token);
  }

  AppState state_;
  SessionClock::time_point t0_{100'000s};
};

TEST_F(SessionLifetime, UseSlidesTheIdleExpiryUpToTheAbsoluteLimit) {
  const auto created = create_session(state_, t0_);
  EXPECT_EQ(created.ttl_seconds, 3600u);

  // Used every 59 minutes it outlives many idle lifetimes...
  SessionClock::duration at = 0s;
  // 7 days are 10,080 minutes, so the loop makes 170 steps and stops at minute 10,030. The last
  // renewal would reach minute 10,090 and is cut to 10,080.
  while (at + 59min < 7 * 24h) {
    at += 59min;
    ASSERT_TRUE(validate(created.token, at)) << "at " << at.count();
  }
  // ...until the absolute limit, even if used a second before it.
  EXPECT_TRUE(validate(created.token, 7 * 24h - 1s));
  {
    // The lock has a block of its own because the next validate() takes the same mutex, which is
    // not recursive.
    std::lock_guard lock(state_.sessions.mutex);
    EXPECT_EQ(state_.sessions.sessions.at(created.token).expires_at, t0_ + 7 * 24h) << "renewal capped";
  }
  EXPECT_FALSE(validate(created.token, 7 * 24h));
  EXPECT_FALSE(present(created.token)) << "a dead session is dropped on the spot";
}

TEST_F(SessionLifetime, UnusedSessionDiesAtItsIdleExpiry) {
  const auto created = create_session(state_, t0_);
  // This success renews the session: its expiry moves from 3600 s to 3599 + 3600 = 7199 s, the
  // very instant the next line tests.
  EXPECT_TRUE(validate(created.token, 3599s));
  EXPECT_FALSE(validate(created.token, 3599s + 3600s)) << "expiry is strict";
  // 3600 s lies before the renewed expiry of 7199 s, so a session still in the table would pass;
  // the failure shows that the previous check removed it.
  EXPECT_FALSE(validate(created.token, 3600s)) << "removed: fails as unknown";
}

TEST_F(SessionLifetime, EmptyOrUnknownTokensNeverValidate) {
  // Puts one live session in the table, so the refusals below are not just the result of an empty
  // table.
  create_session(state_, t0_);
  EXPECT_FALSE(validate("", 0s));
  EXPECT_FALSE(validate(generate_session_token(), 0s));
}

TEST_F(SessionLifetime, InvalidatedAndPurgedSessionsAreGone) {
  // kicked and stale both expire at t0_ + 3600 s, fresh at t0_ + 5400 s. With kicked invalidated
  // first, the purge at 3600 s must count only stale.
  const auto kicked = create_session(state_, t0_);
  const auto stale = create_session(state_, t0_);
  const auto fresh = create_session(state_, t0_ + 30min);
  invalidate_session_token(kicked.token, state_.sessions);
  EXPECT_FALSE(validate(kicked.token, 1s));

  logging::ScopedLogCapture logs;
  EXPECT_EQ(purge_expired_sessions(state_.sessions, t0_ + 3600s), 1u)
      << "expiry equal to now counts as expired";
  EXPECT_TRUE(logs.contains("Session cleanup: removed 1 expired sessions"));
  EXPECT_FALSE(present(stale.token));
  EXPECT_TRUE(present(fresh.token));

  logs.clear();
  EXPECT_EQ(purge_expired_sessions(state_.sessions, t0_ + 3600s), 0u);
  EXPECT_TRUE(logs.lines().empty()) << "nothing removed, nothing logged";
}

TEST(BearerToken, OnlyTheExactBearerPrefixCarriesAToken) {
  struct Case {
    http::Headers headers;
    std::string expected;
  };
  // The prefix is matched with its case and one space, and what follows is taken as is: a second
  // space or a trailing one becomes part of the token. Non-ASCII bytes void the whole value, and
  // with two headers the first one decides.
  const Case cases[] = {
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"Authorization", "Bearer abc "}}, "abc "},
      {{{"authorization", "Bearer  abc"}}, " abc"},
      {{{"authorization", "bearer abc"}}, ""},
      {{{"authorization", "Bearer"}}, ""},
      {{{"authorization", "Bearer "}}, ""},
      {{{"authorization", "Basic abc"}}, ""},
      {{{"authorization", "Bearer ab\xC3\xA9"}}, ""},
      {{{"authorization", "Bearer first"}, {"authorization", "Bearer second"}}, "first"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto value = c.headers.get("authorization");
    EXPECT_EQ(bearer_token(c.headers), c.expected) << (value ? *value : "(none)");
  }
}

TEST(ExtractSessionToken, RefusesAMissingToken) {
  EXPECT_EQ(extract_session_token({{"authorization", "Bearer tok"}}).value(), "tok");
  // No header and a header with an empty token must give the same answer.
  for (const http::Headers& headers : {http::Headers{}, http::Headers{{"authorization", "Bearer "}}}) {
    const auto refused = extract_session_token(headers);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(refused.error().body_text(), R"({"error":"Authorization bearer token required"})");
  }
}

// Authorizes the entrance cookie "good" only.
class EntranceGate final : public InactiveDirectAccessGate {
 public:
  EntranceGate() : InactiveDirectAccessGate(true) {}
  EntranceAuthorization authorize_entrance(std::string_view cookie) const override {
    // The default result stands for a refusal; the tests here rely on the cookie text alone, so
    // the binding stays empty.
    if (cookie != "good") return {};
    return {true, EntranceBinding{}};
  }
};

TEST(AuthenticatedSession, LocalModeNeedsNoSessionUnlessEntranceAuthorized) {
  AppState state;
  state.direct_access = std::make_shared<EntranceGate>();
  const auto token = create_session(state).token;
  const http::Headers with_token{{"authorization", "Bearer " + token}};
  const http::Headers entrance_only{{"cookie", "virelant_entrance=good"}};
  const http::Headers entrance_and_token{{"cookie", "virelant_entrance=good"},
                                         {"authorization", "Bearer " + token}};

  // An expected "" means admitted without a session, which differs from nullopt, a refusal; the
  // two must not be merged.
  struct Case {
    const char* label;
    bool mode_requires_pairing;
    http::Headers headers;
    std::optional<std::string> expected;  // none: 401
  };
  // In Local mode a valid token still yields "", since it is not looked at. The entrance cookie
  // switches the check back on even in Local mode, so the cookie alone is refused and needs the
  // token beside it.
  const Case cases[] = {
      {"local, no header at all", false, http::Headers{}, ""},
      {"local, a token is not even checked", false, with_token, ""},
      {"local through the entrance, no token", false, entrance_only, std::nullopt},
      {"local through the entrance, valid token", false, entrance_and_token, token},
      {"paired mode, no token", true, http::Headers{}, std::nullopt},
      {"paired mode, valid token", true, with_token, token},
      {"paired mode, unknown token", true, http::Headers{{"authorization", "Bearer nope"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The state is shared by all rows, so each one sets the mode itself and the session made above
    // stays valid throughout.
    state.mode_requires_pairing = c.mode_requires_pairing;
    const auto result = authenticated_session(c.headers, state);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().status, 401);
      EXPECT_EQ(result.error().body_text(), R"({"code":"UNAUTHORIZED","error":"Unauthorized"})");
    }
  }
}

// Roster fake that records what the sweep asks for. It takes no lock and applies no timeout
// itself: the test decides who is idle by filling the list.
class FakeRoster final : public LiveRosterAccess {
 public:
  bool is_admin(std::string_view token) const override { return token == admin; }
  std::vector<std::string> remove_idle_sessions(std::chrono::seconds timeout) override {
    timeouts.push_back(timeout);
    // Hands the list over and leaves it empty, so a second sweep finds nobody, as with a roster
    // whose entries are already removed.
    return std::exchange(idle, {});
  }
  void broadcast_presence() override { ++broadcasts; }

  std::string admin;
  std::vector<std::string> idle;
  std::vector<std::chrono::seconds> timeouts;
  int broadcasts = 0;
};

TEST(IdleSweep, DropsTheSessionsOfIdleViewersAndAnnouncesItOnce) {
  AppState state;
  // Must come before live_roster is set, as it covers the sweep's path without a roster.
  EXPECT_EQ(sweep_idle_sessions(state), 0u) << "no roster yet: nothing to sweep";

  auto roster = std::make_shared<FakeRoster>();
  state.live_roster = roster;
  state.idle_viewer_timeout = 900s;
  const auto idle1 = create_session(state).token;
  const auto idle2 = create_session(state).token;
  const auto active = create_session(state).token;
  // Only these two are reported idle; the third session must come through the sweep untouched.
  roster->idle = {idle1, idle2};

  EXPECT_EQ(sweep_idle_sessions(state), 2u);
  // One entry shows that the roster was asked once, with the state's own timeout and not a
  // default.
  EXPECT_EQ(roster->timeouts, std::vector<std::chrono::seconds>{900s});
  EXPECT_EQ(roster->broadcasts, 1);
  EXPECT_FALSE(validate_session(idle1, state));
  EXPECT_FALSE(validate_session(idle2, state));
  EXPECT_TRUE(validate_session(active, state));

  EXPECT_EQ(sweep_idle_sessions(state), 0u);
  EXPECT_EQ(roster->broadcasts, 1) << "no presence broadcast when nobody was removed";
}

}  // namespace
}  // namespace virelant

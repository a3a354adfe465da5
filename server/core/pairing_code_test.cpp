/*
 * Checks the pairing code's life cycle: how it is generated and masked, how wrong attempts lead to
 * a lockout, when it expires, and when it is filled, replaced or cleared. Tests of
 * PairingCodeState pass explicit time points, so lockout and expiry edges are reached without
 * waiting. Tests of the functions that fill or replace a code use a scripted source, which makes
 * the result predictable. The AppState tests use no scripted source, so they compare codes without
 * expecting a particular new one.
 */
#include "server/core/pairing_code.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "server/core/app_state.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using Clock = PairingCodeState::Clock;

// Hands out the given codes in order.
PairingCodeSource scripted(std::deque<std::string> codes) {
  // Copies of the returned source share this queue, so they continue one sequence instead of each
  // starting over.
  auto queue = std::make_shared<std::deque<std::string>>(std::move(codes));
  return [queue] {
    // front() on an empty deque is undefined, so a script must hold at least as many codes as the
    // call under test draws.
    std::string next = queue->front();
    queue->pop_front();
    return next;
  };
}

TEST(GeneratePairingCode, SixDigitsAcrossTheWholeRange) {
  bool saw_low = false;
  bool saw_high = false;
  // With uniform draws each outer band holds a ninth of the range, so missing one in 3000 draws
  // has a chance of about 10^-153.
  for (int i = 0; i < 3000; ++i) {
    const std::string code = generate_pairing_code();
    ASSERT_EQ(code.size(), 6u) << code;
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
    const int value = std::stoi(code);
    // A lower bound of 100000 also means that the first digit is never zero.
    ASSERT_GE(value, 100000);
    ASSERT_LE(value, 999999);
    saw_low |= value < 200000;
    saw_high |= value >= 900000;
  }
  EXPECT_TRUE(saw_low);
  EXPECT_TRUE(saw_high);
}

TEST(MaskPairingCode, OneStarPerByteFromThreeBytes) {
  // Codes shorter than three bytes share one mask, so an empty code looks the same as a one or two
  // byte one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "**"}, {"1", "**"}, {"12", "**"}, {"123", "***"}, {"123456", "******"}, {"1234567", "*******"},
  };
  for (const auto& [code, masked] : cases) EXPECT_EQ(mask_pairing_code(code), masked) << code;
}

TEST(PairingCodeState, FifthWrongCodeLocksOutForSixtySeconds) {
  const auto t0 = Clock::now();
  auto state = PairingCodeState::fresh("123456", t0);
  for (int i = 1; i <= 4; ++i) {
    // Only the attempt that starts the lockout returns true; the four before it return false.
    EXPECT_FALSE(state.record_failed_attempt(t0)) << i;
    EXPECT_FALSE(state.locked_out(t0));
  }
  EXPECT_EQ(state.remaining_attempts(), 1u);
  EXPECT_TRUE(state.record_failed_attempt(t0));
  ASSERT_TRUE(state.lockout_until.has_value());
  EXPECT_EQ(*state.lockout_until, t0 + 60s);
  EXPECT_EQ(state.remaining_attempts(), 0u);

  // The end is exclusive: 59 seconds in the lockout still holds, at exactly 60 it is over.
  EXPECT_TRUE(state.locked_out(t0 + 59s));
  EXPECT_FALSE(state.clear_expired_lockout(t0 + 59s));
  // Asking too early must leave the counter alone, or polling would hand out new attempts during a
  // lockout.
  EXPECT_EQ(state.failed_attempts, 5u);

  // Once it has run out, the next look clears it and restores five attempts.
  EXPECT_FALSE(state.locked_out(t0 + 60s));
  EXPECT_TRUE(state.clear_expired_lockout(t0 + 60s));
  EXPECT_FALSE(state.lockout_until.has_value());
  EXPECT_EQ(state.failed_attempts, 0u);
  EXPECT_EQ(state.remaining_attempts(), 5u);
}

TEST(PairingCodeState, RemainingAttemptsNeverBelowZero) {
  auto state = PairingCodeState::fresh("123456");
  // Nine is beyond the limit of five, where a plain unsigned subtraction would wrap to a huge
  // number.
  state.failed_attempts = 9;
  EXPECT_EQ(state.remaining_attempts(), 0u);
}

TEST(PairingCodeState, ExpiresOnlyWithANonZeroMaximumAge) {
  const auto t0 = Clock::now();
  auto state = PairingCodeState::fresh("123456", t0);
  // A fresh state has a maximum age of zero, which means no expiry even after 1000 hours.
  EXPECT_FALSE(state.expired(t0 + 1000h));
  state.max_age_secs = 10;
  EXPECT_FALSE(state.expired(t0 + 10s));
  EXPECT_FALSE(state.expired(t0 + 10s + 900ms));  // whole seconds
  // The age in whole seconds must exceed the maximum: 10.9 seconds counts as 10 and passes, 11
  // does not.
  EXPECT_TRUE(state.expired(t0 + 11s));
}

struct Flags {
  bool mode;
  bool direct_access;
};

TEST(EnsurePairingCodePresent, FillsOnlyAnEmptyCodeWhenRequired) {
  // Either flag alone is enough to require a code.
  for (const Flags flags : {Flags{true, false}, Flags{false, true}, Flags{true, true}}) {
    GuardedPairingState pairing;
    EXPECT_EQ(ensure_pairing_code_present(flags.mode, flags.direct_access, pairing, scripted({"111111"})),
              "111111");
    EXPECT_EQ(pairing.state.code, "111111");

    // An existing code keeps its counters and its used flag.
    pairing.state.failed_attempts = 3;
    pairing.state.used = true;
    // The empty result tells the caller that no new code was made; the offered 222222 is not
    // installed.
    EXPECT_EQ(ensure_pairing_code_present(flags.mode, flags.direct_access, pairing, scripted({"222222"})),
              std::nullopt);
    EXPECT_EQ(pairing.state.code, "111111");
    EXPECT_EQ(pairing.state.failed_attempts, 3u);
    EXPECT_TRUE(pairing.state.used);
  }

  GuardedPairingState not_required;
  EXPECT_EQ(ensure_pairing_code_present(false, false, not_required, scripted({"333333"})), std::nullopt);
  EXPECT_EQ(not_required.state.code, "");
}

TEST(RegeneratePairingCode, NeverReturnsTheCodeItReplaces) {
  GuardedPairingState pairing;
  install_pairing_code(pairing, "123456");
  pairing.state.used = true;
  pairing.state.failed_attempts = 5;
  pairing.state.lockout_until = Clock::now() + 60s;

  // The source repeats the current code twice, so the function has to draw a third time before it
  // may return.
  EXPECT_EQ(regenerate_pairing_code(true, false, pairing, scripted({"123456", "123456", "654321"})),
            "654321");
  EXPECT_EQ(pairing.state.code, "654321");
  EXPECT_FALSE(pairing.state.used);
  EXPECT_EQ(pairing.state.failed_attempts, 0u);
  EXPECT_FALSE(pairing.state.lockout_until.has_value());
  EXPECT_EQ(pairing.state.max_age_secs, 0u);
}

TEST(RegeneratePairingCode, NothingWhenPairingIsNotRequired) {
  GuardedPairingState pairing;
  install_pairing_code(pairing, "123456");
  pairing.state.used = true;
  // With both flags off even a used code stays as it was, used flag included.
  EXPECT_EQ(regenerate_pairing_code(false, false, pairing, scripted({"654321"})), std::nullopt);
  EXPECT_EQ(pairing.state.code, "123456");
  EXPECT_TRUE(pairing.state.used);
}

TEST(PairingCodeOnAppState, RegenerateIfRequiredFollowsTheModeFlag) {
  AppState local;
  local.mode_requires_pairing = false;
  EXPECT_EQ(regenerate_pairing_code_if_required(local), std::nullopt);
  EXPECT_EQ(local.pairing.state.code, "");

  AppState tailscale;
  tailscale.mode_requires_pairing = true;
  install_pairing_code(tailscale.pairing, "123456");
  // The code is random here, so the test can only require that it differs from the old one and
  // matches the stored one.
  const auto code = regenerate_pairing_code_if_required(tailscale);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, "123456");
  EXPECT_EQ(tailscale.pairing.state.code, *code);
}

TEST(PairingCodeOnAppState, ClearingRemovesCodeAndLockoutOnlyWhenUnneeded) {
  AppState local;
  install_pairing_code(local.pairing, "123456");
  local.pairing.state.failed_attempts = 5;
  local.pairing.state.lockout_until = Clock::now() + 60s;
  local.pairing.state.used = true;
  // No flag requiring pairing was set on this state, so the code goes together with its counters,
  // lockout and used flag.
  clear_pairing_code_if_unneeded(local);
  EXPECT_EQ(local.pairing.state.code, "");
  EXPECT_FALSE(local.pairing.state.lockout_until.has_value());
  EXPECT_EQ(local.pairing.state.failed_attempts, 0u);
  EXPECT_FALSE(local.pairing.state.used);

  AppState tailscale;
  tailscale.mode_requires_pairing = true;
  install_pairing_code(tailscale.pairing, "123456");
  clear_pairing_code_if_unneeded(tailscale);
  EXPECT_EQ(tailscale.pairing.state.code, "123456");
}

}  // namespace
}  // namespace virelant

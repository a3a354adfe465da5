/*
 * Races timer-backed coroutines through first_of() and checks which alternative comes back and
 * that the losers were cut short. Each after() reports its own cancellation through a flag that
 * the test keeps beyond the race. The races run inside on_own_strand(), except in the death test,
 * which leaves it out to trip the assert.
 */
#include "shared/async/first_of.hpp"

#include <chrono>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/async/own_strand.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Far beyond the 1ms delays, so an operation given this wait ends early only by cancellation.
constexpr auto kNever = 10s;

// Returns `value` after `delay`; `cancelled` tells whether its wait was cut short.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value, bool& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple returns the error instead of throwing it, so a cancelled wait still goes on to set
  // the flag.
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled = ec == asio::error::operation_aborted;
  co_return value;
}

// Either operation may end first; the other is cancelled and has ended by the
// time the result is back.
TEST(FirstOf, HandsBackTheFirstResultAndCancelsTheOther) {
  struct Case {
    std::chrono::milliseconds first, second;
    std::size_t winner;
  };
  // Both orders are tried: in the second case index 1 wins with 20, and cancelled[0] must be set.
  for (const auto& c : {Case{1ms, kNever, 0}, Case{kNever, 1ms, 1}}) {
    asio::io_context io;
    bool cancelled[2] = {false, false};
    const auto got = test_support::run_until_done(
        io, on_own_strand(first_of(after(c.first, 10, cancelled[0]), after(c.second, 20, cancelled[1]))), 2);
    ASSERT_EQ(got.index(), c.winner);
    EXPECT_EQ(c.winner == 0 ? std::get<0>(got) : std::get<1>(got), c.winner == 0 ? 10 : 20);
    EXPECT_FALSE(cancelled[c.winner]);
    EXPECT_TRUE(cancelled[1 - c.winner]) << "the loser was not cancelled";
  }
}

TEST(FirstOf, TakesMoreThanTwoOperationsAndVoidOnes) {
  asio::io_context io;
  bool cancelled[2] = {false, false};
  const auto got = test_support::run_until_done(
      io,
      on_own_strand(first_of(after(kNever, 1, cancelled[0]), after(kNever, 2, cancelled[1]),
                             test_support::short_timer())),
      2);
  // Three operands give one flat variant, not a pair nested in another.
  static_assert(std::is_same_v<std::decay_t<decltype(got)>, std::variant<int, int, std::monostate>>);
  EXPECT_EQ(got.index(), 2u);
  EXPECT_TRUE(cancelled[0] && cancelled[1]);
}

#ifndef NDEBUG
TEST(FirstOfDeathTest, OffAStrandItAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        test_support::run_until_done(io, first_of(test_support::short_timer(), test_support::short_timer()));
      },
      "off a strand");
}
#endif

}  // namespace
}  // namespace virelant::async

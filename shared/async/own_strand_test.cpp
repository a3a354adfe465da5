/*
 * Checks what crosses the nested co_spawn of on_own_strand() in each direction: the body's result
 * or exception on the way out, the caller's cancellation on the way in. The probe on_a_strand()
 * inherits the executor of whichever coroutine awaits it, so the same function answers for the
 * caller and for the wrapped body.
 */
#include "shared/async/own_strand.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Whether the running coroutine is on a strand, running there now.
asio::awaitable<bool> on_a_strand() {
  auto ex = co_await asio::this_coro::executor;
  // target() matches the exact type only: make_strand() over the coroutine's any_io_executor
  // yields this one, while a bare io_context executor gives null and so false.
  const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
  co_return strand != nullptr && strand->running_in_this_thread();
}

TEST(OnOwnStrand, RunsTheBodyOnAStrandAndHandsBackItsResultOrItsFailure) {
  asio::io_context io;
  const auto checked = test_support::run_until_done(
      io,
      []() -> asio::awaitable<std::pair<bool, bool>> {
        const bool outside = co_await on_a_strand();
        const bool inside = co_await on_own_strand(on_a_strand());
        co_return std::pair{outside, inside};
      }(),
      2);
  EXPECT_EQ(checked, (std::pair{false, true}));

  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine: the throw then happens when the body is
    // awaited, not in the call failing().
    co_return 0;
  };
  EXPECT_THROW(test_support::run_until_done(io, on_own_strand(failing()), 2), std::runtime_error);
}

TEST(OnOwnStrand, TheCallersCancellationReachesTheBody) {
  asio::io_context io;
  auto long_wait = []() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    // as_tuple turns the abort into a value, so a cancelled body ends normally.
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto first = test_support::run_until_done(
      io,
      [&]() -> asio::awaitable<std::variant<bool, std::monostate>> {
        co_return co_await (on_own_strand(long_wait()) || test_support::short_timer());
      }(),
      2);
  EXPECT_EQ(first.index(), 1u);
  // The index alone proves little: `||` waits for the loser too, so without cancellation it would
  // still be 1, after 10s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace virelant::async

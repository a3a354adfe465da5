#include "shared/async/continuation.hpp"

#include <array>
#include <chrono>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kToken = as_continuation(asio::as_tuple(asio::use_awaitable));

// What Asio asks of a handler when an operation completes at once: whether
// it continues the task that started it, and on which executor it runs.
TEST(AsContinuationTest, HandlerIsAContinuationOnTheTasksOwnExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto task = [&]() -> asio::awaitable<bool> {
    const auto ours = co_await asio::this_coro::executor;
    bool continuation = false;
    bool same_executor = false;
    auto initiation = [&](auto handler) {
      continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
      same_executor = asio::get_associated_executor(handler) == ours;
      std::move(handler)(boost::system::error_code{});
    };
    auto [ec] =
        co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(initiation, kToken);
    EXPECT_FALSE(ec);
    co_return continuation&& same_executor;
  };
  auto done = asio::co_spawn(strand, task(), asio::use_future);
  test_support::run_io(io);
  EXPECT_TRUE(test_support::take(done));
}

TEST(AsContinuationTest, CancellationStillReachesTheOperation) {
  asio::io_context io;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  auto race = [&]() -> asio::awaitable<std::size_t> {
    std::array<char, 16> bytes{};
    auto read = [&]() -> asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await ours.async_read_some(asio::buffer(bytes), kToken);
      std::ignore = n;
      co_return ec;
    };
    // Nothing is ever written, so only the timer can end the race, and only
    // if the read's cancellation slot survives the adapter.
    auto winner = co_await (read() || test_support::short_timer());
    co_return winner.index();
  };
  EXPECT_EQ(test_support::run_until_done(io, race()), 1u);
}

}  // namespace
}  // namespace virelant::async

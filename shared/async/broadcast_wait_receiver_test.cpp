// A producer that sleeps until somebody subscribes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "shared/async/broadcast.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::async {
namespace {

namespace net = boost::asio;

TEST(BroadcastWaitForReceiver, EndsWhenTheFirstReceiverSubscribes) {
  net::io_context io;
  // Only the sender is kept; the receiver dies with the temporary pair, so the count starts at 0.
  auto sender = broadcast_channel<int>(4).first;
  bool woke = false;
  // The closure has a name so that it outlives its coroutine, which reaches `sender` and `woke`
  // through it.
  auto wait = [&]() -> net::awaitable<void> {
    co_await sender.wait_for_receiver();
    woke = true;
  };
  net::co_spawn(io, wait(), net::detached);
  io.poll();
  EXPECT_FALSE(woke);

  {
    auto first = sender.subscribe();
    // A context that ran out of work stays stopped, and poll() would run nothing until it is
    // restarted.
    io.restart();
    io.poll();
    EXPECT_TRUE(woke);
    // With a receiver there, the wait ends at once.
    EXPECT_NO_THROW(test_support::run_until_done(io, sender.wait_for_receiver()));
  }
  // `first` detached at the end of its block.
  EXPECT_EQ(sender.receiver_count(), 0u);
}

TEST(BroadcastWaitForReceiver, IsCancelledByTheOtherSideOfARace) {
  using namespace net::experimental::awaitable_operators;
  net::io_context io;
  auto sender = broadcast_channel<int>(4).first;
  auto race = [&]() -> net::awaitable<std::size_t> {
    auto won = co_await (sender.wait_for_receiver() || test_support::short_timer());
    co_return won.index();
  };
  // Nobody subscribes, so only the timer, index 1, can win.
  EXPECT_EQ(test_support::run_until_done(io, race()), 1u);
}

}  // namespace
}  // namespace virelant::async

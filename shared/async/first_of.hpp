#pragma once
// The wait for the first of several operations (`a || b`), on a strand only.
//
// Asio's awaitable `||` runs its operands on the awaiting coroutine's
// executor, and the one that ends first cancels the others from the thread it
// ended on. Off a strand, on a run time of several threads, that cancellation
// can race a loser's next wait: it is lost (a loop that should stop goes on)
// or corrupts it. So the operators are used through first_of() alone, which
// checks (debug and ci builds, through assert) that the awaiting coroutine's
// executor is a strand and that it runs in it. async::spawn tasks do; a body
// started by a plain co_spawn on the run time runs through on_own_strand().
//
// The result is the operators' own: one variant alternative per operation, in
// order (std::monostate for a void one). The losers have been cancelled and
// have ended when it returns.
#include <cassert>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace virelant::async {

// True when `ex` is a strand and the calling thread runs in it.
bool running_in_strand(const boost::asio::any_io_executor& ex);

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;

template <class... Ts>
using FirstOf = decltype((... || std::declval<boost::asio::awaitable<Ts>>()));
}  // namespace detail

template <class A, class B, class... More>
detail::FirstOf<A, B, More...> first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
                                        boost::asio::awaitable<More>... more) {
  using namespace boost::asio::experimental::awaitable_operators;
#ifndef NDEBUG
  const auto executor = co_await boost::asio::this_coro::executor;
  const bool on_strand = running_in_strand(executor);
  assert(on_strand && "first_of() off a strand");
#endif
  co_return co_await ((std::move(a) || std::move(b)) || ... || std::move(more));
}

}  // namespace virelant::async

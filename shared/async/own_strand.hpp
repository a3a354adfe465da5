#pragma once
// Running a coroutine on a strand of its own.
//
// A wait for the first of several operations (first_of(), first_of.hpp)
// must run on a strand, and checks that it does. A body that makes such
// waits and was not started on a strand (async::spawn starts every task on
// one) runs through on_own_strand().
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace virelant::async {

// Runs `body` to its end on a new strand of the awaiting coroutine's
// executor and returns its result (or rethrows). The caller's cancellation
// reaches it. What `body` starts on an executor it was given stays there.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> body) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable);
}

}  // namespace virelant::async

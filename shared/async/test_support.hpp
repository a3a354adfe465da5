#pragma once
// Helpers for the tests of this folder (not part of the library).
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace virelant::async::test_support {

// Runs `io` on `threads` threads until it runs out of work, or at most
// `limit` (a hang then shows up as an unfinished future, not a stuck test).
inline void run_io(boost::asio::io_context& io, int threads = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  io.restart();
  std::vector<std::jthread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io, limit] { io.run_for(limit); });
  io.run_for(limit);
}

template <class T>
T take(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not finish");
  return future.get();
}

// Runs one coroutine to its end on `io` and returns its result (or rethrows).
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine, int threads = 1) {
  auto future = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
  run_io(io, threads);
  return take(future);
}

// Same, on a strand of `io`, as the run time runs every task (async::spawn)
// and every HTTP connection: for code that waits with async::first_of.
template <class T>
T run_on_strand_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine,
                           int threads = 1) {
  auto future =
      boost::asio::co_spawn(boost::asio::make_strand(io), std::move(coroutine), boost::asio::use_future);
  run_io(io, threads);
  return take(future);
}

// A 5 ms wait: the other side of a race in awaitable_operators tests.
inline boost::asio::awaitable<void> short_timer() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace virelant::async::test_support

#pragma once
// Test helpers: run a coroutine to its end on a private io_context.
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/router.hpp"

namespace virelant::http::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Runs `request` through `router` and returns the answer.
inline Response handle(const Router& router, Request request) {
  return run_sync([](const Router& r, Request req) -> boost::asio::awaitable<Response> {
    co_return co_await r.handle(req);
  }(router, std::move(request)));
}

// A handler answering 200 with `text`.
inline Handler reply(std::string text) {
  return [text = std::move(text)](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, text);
  };
}

}  // namespace virelant::http::testing

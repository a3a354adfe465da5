// Drives a private io_context until one asynchronous operation completes;
// the clients use it to give every synchronous call a deadline.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>

namespace virelant::testkit::detail {

// Runs `ioc` until the operation that `start` begins completes; the stream's
// expiry bounds it.
template <class Start>
boost::beast::error_code run_op(boost::asio::io_context& ioc, Start start) {
  boost::beast::error_code result = boost::asio::error::would_block;
  bool done = false;
  start([&result, &done](boost::beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // Until our handler ran, not until idle: a failed handshake leaves its
  // timer pending.
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

}  // namespace virelant::testkit::detail

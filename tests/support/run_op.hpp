// Drives a private io_context until one asynchronous operation completes;
// the clients use it to give every synchronous call a deadline.
#pragma once

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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

// Connects `stream` to the first endpoint that answers, or, from the local
// address `source` when one is given (another client machine, as the agent
// sees it), to the first endpoint.
inline boost::beast::error_code connect_stream(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                                               const boost::asio::ip::tcp::resolver::results_type& endpoints,
                                               const std::string& source) {
  if (source.empty()) return run_op(ioc, [&](auto handler) { stream.async_connect(endpoints, handler); });
  boost::beast::error_code ec;
  const auto from = boost::asio::ip::make_address(source, ec);
  if (ec) return ec;
  const auto to = endpoints.begin()->endpoint();
  stream.socket().open(to.protocol(), ec);
  if (!ec) stream.socket().bind({from, 0}, ec);
  if (ec) return ec;
  return run_op(ioc, [&](auto handler) { stream.async_connect(to, handler); });
}

}  // namespace virelant::testkit::detail

#pragma once
// The HTTP/1.1 listener: binds, accepts, and serves each connection as its
// own coroutine on its own strand, with keep-alive and the peer's address on
// every request.
//
//   auto server = co_await http::HttpServer::bind(ex, host, port);
//   if (!server) { /* "Failed to bind to " + host:port + ": " + server.error() */ }
//   auto ended = co_await server->serve(router, async::wait_until_true(shutdown_rx));
//
// Graceful shutdown: when the trigger completes the listener stops accepting,
// idle keep-alive connections are closed, requests in progress finish and
// their connections close after the answer; serve() returns once no HTTP
// connection is left. Requests still in progress after shutdown_grace (a
// slow download, a stalled upload) are cut: the socket is closed, a body read
// fails with BodyErrorKind::Cancelled and the request's stop token is raised,
// so handlers end through their own failure paths; serve() then waits at most
// cut_wait more. Connections already upgraded to WebSocket are not waited
// for.
//
// Slow and idle clients: a connection is closed, without an answer, when a
// request's header takes longer than header_timeout, when a keep-alive
// connection waits longer than idle_timeout for its next request, when
// reading a body or writing an answer makes no progress for
// progress_timeout, when a request's header and body are not in within
// request_timeout of its start (unless its handler has marked it
// authenticated), or when the body of an authenticated request arrives
// slower than min_body_rate over body_rate_window of waiting for it. A
// connection over the caps of its ConnectionLimiter is answered 503 and
// closed at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/http/router.hpp"

namespace virelant::http {

class ConnectionLimiter;

struct ServerOptions {
  // Largest request line plus header block.
  std::uint32_t header_limit = 64 * 1024;
  int listen_backlog = 1024;
  // From the connection's start, or from the first byte of a later request,
  // to the end of the request's header.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A keep-alive connection's wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Longest wait for any progress while a body is read or an answer written.
  std::chrono::milliseconds progress_timeout = std::chrono::seconds(30);
  // From the start of a request (as for header_timeout) to the end of its
  // body, while no handler has vouched for the caller: trickling bytes
  // keeps progress going but cannot hold the connection longer than this.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // An authenticated request's body must bring min_body_rate bytes per
  // second, counted over each body_rate_window spent waiting for it.
  std::uint32_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_window = std::chrono::seconds(10);
  // An upgraded WebSocket is pinged after half this long without hearing
  // from its peer and closed after all of it.
  std::chrono::milliseconds websocket_idle_timeout = std::chrono::seconds(60);
  // At shutdown: how long requests in progress may still run, and how long
  // the cut ones then get to end.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(2);
  std::chrono::milliseconds cut_wait = std::chrono::seconds(1);
  // Caps shared with the process's other listeners; none: caps from the
  // descriptor limit for this listener alone.
  std::shared_ptr<ConnectionLimiter> connections;
  // The per-peer cap is for clients met directly; a reverse proxy in front
  // of the listener speaks for many clients from one address.
  bool per_peer_cap = true;
  std::vector<boost::asio::ip::address> per_peer_exempt;
};

class HttpServer {
 public:
  // Resolves `host` (a literal needs no lookup) and binds the first address
  // that accepts; the error is the system's text for the last failure, or
  // "could not resolve to any address".
  static boost::asio::awaitable<std::expected<HttpServer, std::string>> bind(
      boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
      ServerOptions options = {});
  // Binds one address (port 0 picks a free port).
  static std::expected<HttpServer, std::string> bind_address(boost::asio::any_io_executor executor,
                                                             const boost::asio::ip::address& address,
                                                             std::uint16_t port, ServerOptions options = {});

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  ~HttpServer();

  boost::asio::ip::address local_address() const;
  std::uint16_t local_port() const;

  // Serves until `shutdown` completes, then shuts down gracefully (above).
  // An error is returned only when accepting fails for good; open
  // connections are still drained first.
  boost::asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<const Router> router,
                                                                 boost::asio::awaitable<void> shutdown);

  // Number of HTTP connections being served (upgraded ones excluded).
  std::size_t active_connections() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelant::http

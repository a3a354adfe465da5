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
// connection is left. Connections already upgraded to WebSocket are not
// waited for.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/http/router.hpp"

namespace virelant::http {

struct ServerOptions {
  // Largest request line plus header block.
  std::uint32_t header_limit = 64 * 1024;
  int listen_backlog = 1024;
};

class HttpServer {
 public:
  // Resolves `host` (a literal needs no lookup) and binds the first address
  // that accepts; the error is the system's text for the last failure, or
  // "could not resolve to any address".
  static boost::asio::awaitable<std::expected<HttpServer, std::string>> bind(boost::asio::any_io_executor executor,
                                                                            std::string host, std::uint16_t port,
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

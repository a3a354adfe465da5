// A plain HTTP/1.1 client for end-to-end tests: one-shot requests, a
// keep-alive connection, and a raw mode that sends exact bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::testkit {

using namespace std::chrono_literals;

// Header fields in order; names compare case-insensitively and repeated
// fields are kept.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// Request fields: `Host` defaults to "host:port" and `Content-Length` is
// set from the body unless the caller gives either (or Transfer-Encoding).
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HttpHeaders headers;
  std::string body;
};

std::expected<HttpResponse, std::string> http_request(const std::string& host, std::uint16_t port,
                                                      const std::string& method, const std::string& target,
                                                      const HttpHeaders& headers = {},
                                                      const std::string& body = {},
                                                      std::chrono::milliseconds timeout = 5s);

// Several requests on one socket. After a response that closes the
// connection, is_open() is false and further requests fail.
class HttpConnection {
 public:
  static std::expected<HttpConnection, std::string> connect(const std::string& host, std::uint16_t port,
                                                            std::chrono::milliseconds timeout = 5s);
  // The same from the local address `source` (one of 127.0.0.0/8, say), so
  // that one test can be many clients; empty: any.
  static std::expected<HttpConnection, std::string> connect_from(const std::string& source,
                                                                 const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds timeout = 5s);
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();

  std::expected<HttpResponse, std::string> request(const HttpRequest& request,
                                                   std::chrono::milliseconds timeout = 5s);
  std::expected<HttpResponse, std::string> request(const std::string& method, const std::string& target,
                                                   const HttpHeaders& headers = {},
                                                   const std::string& body = {},
                                                   std::chrono::milliseconds timeout = 5s);
  bool is_open() const;
  void close();

  struct Impl;

 private:
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RawOptions {
  std::chrono::milliseconds timeout = 5s;
  // Read until the peer closes instead of stopping after one complete
  // response.
  bool until_close = false;
  // Half-close our side after sending, as a client that is done would.
  bool shutdown_write = false;
};

// Sends `bytes` exactly as given and returns the raw text received: one
// complete response, or everything up to the peer's close. An error when
// the connection fails or the deadline passes first (the error text then
// includes what had arrived).
std::expected<std::string, std::string> http_raw(const std::string& host, std::uint16_t port,
                                                 std::string_view bytes, const RawOptions& options = {});

struct Trickled {
  bool closed = false;               // the server closed the connection
  std::string received;              // what came back before it closed
  std::chrono::milliseconds took{};  // from the first byte sent to the end
};

// Sends `head` at once, then `body` `piece` bytes at a time, one piece every
// `gap`, as a slow client would, until the server has answered whole or
// closed the connection, or `give_up` passes.
Trickled http_trickle(const std::string& host, std::uint16_t port, std::string_view head,
                      std::string_view body, std::size_t piece, std::chrono::milliseconds gap,
                      std::chrono::milliseconds give_up);

// Sends `head`, then the pieces `next_piece` gives until it gives an empty
// one, never holding more than one piece, while reading what comes back: a
// server may answer long before the body ends. The raw text received once
// one response is complete or the server has closed; an error when
// `timeout` passes first (with what had arrived).
std::expected<std::string, std::string> http_raw_streamed(const std::string& host, std::uint16_t port,
                                                          std::string head,
                                                          const std::function<std::string()>& next_piece,
                                                          std::chrono::milliseconds timeout = 60s);

}  // namespace virelant::testkit

/*
 * Talks HTTP/1.1 to a server in two ways: parsed requests on a connection that can be used again,
 * and raw exchanges that return the bytes as they came. open_stream connects for both. The parsed
 * path and http_raw drive their asynchronous steps one by one through run_op, http_raw_streamed
 * runs a read chain and a write chain together, and http_trickle polls the socket itself. Unless
 * told to read until the close, the raw functions ask response_complete when to stop. On the
 * parsed path a failed send or read closes the connection, so no later request can pick up the
 * rest of a broken exchange.
 */
#include "tests/support/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include "tests/support/run_op.hpp"

namespace virelant::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The length check must come first: std::equal gets no end for `b` and reads as many characters as
// `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string describe(const beast::error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "timed out after " + std::to_string(timeout.count()) + " ms";
  return ec.message();
}

std::string authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

using detail::run_op;

std::expected<void, std::string> open_stream(net::io_context& ioc, beast::tcp_stream& stream,
                                             const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds timeout,
                                             const std::string& source = {}) {
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected("resolve " + host + ": " + ec.message());
  // Starts after the blocking name lookup and stays in force for later operations on the stream
  // until it is set again, which is why callers set it anew before they send.
  stream.expires_after(timeout);
  if (!source.empty()) {
    // Bound first, then one endpoint: connecting to a list would reopen the socket.
    const auto from = net::ip::make_address(source, ec);
    if (ec) return std::unexpected("source " + source + ": " + ec.message());
    // The socket takes this endpoint's protocol, so `source` must be of the same family: a 127.x
    // source fails at the bind when the host's first address is IPv6.
    const tcp::endpoint to = *endpoints.begin();
    if (stream.socket().open(to.protocol(), ec); ec) return std::unexpected("open: " + ec.message());
    if (stream.socket().bind(tcp::endpoint(from, 0), ec); ec)
      return std::unexpected("bind " + source + ": " + ec.message());
    ec = run_op(ioc, [&](auto handler) { stream.async_connect(to, handler); });
    if (ec) return std::unexpected("connect " + authority(host, port) + ": " + describe(ec, timeout));
    return {};
  }
  ec = run_op(ioc, [&](auto handler) { stream.async_connect(endpoints, handler); });
  if (ec) return std::unexpected("connect " + authority(host, port) + ": " + describe(ec, timeout));
  return {};
}

// Whether `raw` already holds one whole response.
bool response_complete(std::string_view raw, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // The answer to HEAD may carry a Content-Length with no body behind it; unless the body is
  // skipped, the parser would wait for bytes that don't come.
  parser.skip(head);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  net::const_buffer buf(raw.data(), raw.size());
  while (buf.size() > 0) {
    beast::error_code ec;
    const std::size_t used = parser.put(buf, ec);
    if (ec == http::error::need_more) return false;
    if (ec) return true;  // malformed: more bytes will not mend it
    buf += used;
    if (parser.is_done()) return true;
    if (used == 0) return false;
  }
  // False for empty text. A body with neither a length nor chunked coding ends at the close, so
  // such a response is not done here however much has come; callers then finish on the end of the
  // stream.
  return parser.is_done();
}

}  // namespace

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body, nullptr, false); }

struct HttpConnection::Impl {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept across requests: a read may take in bytes beyond the current response, and the next
  // async_read starts with those.
  beast::flat_buffer buffer;
  std::string authority;
  bool open = false;

  // Can be called more than once, as `open` turns later calls into no-ops. The shutdown error is
  // dropped because the peer may have closed already.
  void shut() {
    if (!open) return;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    open = false;
  }
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
HttpConnection::~HttpConnection() {
  if (impl_) impl_->shut();
}

std::expected<HttpConnection, std::string> HttpConnection::connect(const std::string& host,
                                                                   std::uint16_t port,
                                                                   std::chrono::milliseconds timeout) {
  return connect_from({}, host, port, timeout);
}

std::expected<HttpConnection, std::string> HttpConnection::connect_from(const std::string& source,
                                                                        const std::string& host,
                                                                        std::uint16_t port,
                                                                        std::chrono::milliseconds timeout) {
  // On the heap so that the stream's link to `ioc` holds when the HttpConnection is moved.
  auto impl = std::make_unique<Impl>();
  if (auto ok = open_stream(impl->ioc, impl->stream, host, port, timeout, source); !ok) {
    return std::unexpected(ok.error());
  }
  impl->authority = authority(host, port);
  impl->open = true;
  return HttpConnection(std::move(impl));
}

bool HttpConnection::is_open() const { return impl_ && impl_->open; }

void HttpConnection::close() {
  if (impl_) impl_->shut();
}

std::expected<HttpResponse, std::string> HttpConnection::request(const std::string& method,
                                                                 const std::string& target,
                                                                 const HttpHeaders& headers,
                                                                 const std::string& body,
                                                                 std::chrono::milliseconds timeout) {
  return request(HttpRequest{method, target, headers, body}, timeout);
}

std::expected<HttpResponse, std::string> HttpConnection::request(const HttpRequest& request,
                                                                 std::chrono::milliseconds timeout) {
  if (!is_open()) return std::unexpected("connection is closed");
  Impl& s = *impl_;

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  for (const auto& [name, value] : request.headers.fields()) req.insert(name, value);
  if (!request.headers.contains("Host")) req.set(http::field::host, s.authority);
  req.body() = request.body;
  // A caller who gives either field controls the framing, so a test can send a length that
  // disagrees with the body. Otherwise an empty POST gets "Content-Length: 0", and a GET gets the
  // field just when it has a body.
  const bool framed =
      request.headers.contains("Content-Length") || request.headers.contains("Transfer-Encoding");
  const bool wants_length = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!framed && (!request.body.empty() || wants_length)) req.content_length(request.body.size());

  s.stream.expires_after(timeout);
  beast::error_code ec = run_op(s.ioc, [&](auto handler) { http::async_write(s.stream, req, handler); });
  if (ec) {
    s.shut();
    return std::unexpected("send " + request.method + " " + request.target + ": " + describe(ec, timeout));
  }

  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  parser.skip(request.method == "HEAD");
  ec = run_op(s.ioc, [&](auto handler) { http::async_read(s.stream, s.buffer, parser, handler); });
  if (ec) {
    s.shut();
    // Beast gives end_of_stream when the peer closes before the first byte of a response; a close
    // halfway through one is partial_message and takes the text below.
    if (ec == http::error::end_of_stream) {
      return std::unexpected(request.method + " " + request.target + ": connection closed before a response");
    }
    return std::unexpected("read response to " + request.method + " " + request.target + ": " +
                           describe(ec, timeout));
  }

  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  // False for "Connection: close" and for a body that ends at the close, among others; closing now
  // makes is_open() tell the caller at once.
  if (!res.keep_alive()) s.shut();
  return out;
}

std::expected<HttpResponse, std::string> http_request(const std::string& host, std::uint16_t port,
                                                      const std::string& method, const std::string& target,
                                                      const HttpHeaders& headers, const std::string& body,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = HttpConnection::connect(host, port, timeout);
  if (!conn) return std::unexpected(conn.error());
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // `timeout` spans connect and exchange: with 5000 ms and 1200 ms spent connecting, 3800 ms
  // remain. The floor of 1 ms keeps a used-up budget from going in as zero or less.
  return conn->request(HttpRequest{method, target, headers, body}, std::max(left, 1ms));
}

std::expected<std::string, std::string> http_raw(const std::string& host, std::uint16_t port,
                                                 std::string_view bytes, const RawOptions& options) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (auto ok = open_stream(ioc, stream, host, port, options.timeout); !ok)
    return std::unexpected(ok.error());

  // Set once for the send and all reads below, so a server that dribbles bytes can't extend the
  // wait.
  stream.expires_after(options.timeout);
  beast::error_code ec = run_op(
      ioc, [&](auto handler) { net::async_write(stream, net::buffer(bytes.data(), bytes.size()), handler); });
  // A server may answer and close before reading everything we send.
  if (ec && ec != net::error::broken_pipe && ec != net::error::connection_reset) {
    return std::unexpected("send: " + describe(ec, options.timeout));
  }
  if (options.shutdown_write) stream.socket().shutdown(tcp::socket::shutdown_send, ec);

  const bool head = bytes.starts_with("HEAD ");
  std::string raw;
  std::array<char, 16384> chunk{};
  for (;;) {
    std::size_t got = 0;
    ec = run_op(ioc, [&](auto handler) {
      stream.async_read_some(net::buffer(chunk), [handler, &got](beast::error_code e, std::size_t n) mutable {
        got = n;
        handler(e);
      });
    });
    raw.append(chunk.data(), got);
    // Both count as the peer's close, and what has come is returned even when the response is cut
    // short.
    if (ec == net::error::eof || ec == net::error::connection_reset) return raw;
    if (ec == beast::error::timeout) {
      return std::unexpected("no " + std::string(options.until_close ? "close" : "complete response") +
                             " within " + std::to_string(options.timeout.count()) + " ms; received: " + raw);
    }
    if (ec) return std::unexpected("read: " + ec.message() + "; received: " + raw);
    if (!options.until_close && response_complete(raw, head)) return raw;
  }
}

std::expected<std::string, std::string> http_raw_streamed(const std::string& host, std::uint16_t port,
                                                          std::string head,
                                                          const std::function<std::string()>& next_piece,
                                                          std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (auto ok = open_stream(ioc, stream, host, port, timeout); !ok) return std::unexpected(ok.error());
  auto& socket = stream.socket();
  std::string out = std::move(head);
  std::string raw;
  bool done = false;
  std::array<char, 16384> chunk{};

  // Sends `out`, then calls itself from the completion handler. The write refers to `out` without
  // copying it, so the string is left alone until the handler clears it and the next piece is
  // fetched. An empty piece ends the chain, while reading goes on.
  std::function<void()> write_next = [&] {
    if (out.empty()) out = next_piece();
    if (out.empty()) return;
    net::async_write(socket, net::buffer(out), [&](beast::error_code ec, std::size_t) {
      // A failed write means the server stopped reading; its answer may
      // still be on its way.
      if (ec || done) return;
      out.clear();
      write_next();
    });
  };
  std::function<void()> read_next = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      raw.append(chunk.data(), n);
      if (ec || response_complete(raw, false)) {
        // Set before the close: a write that had already finished may have its handler waiting,
        // and it must not start another on a closed socket.
        done = true;
        beast::error_code ignored;
        // Also cancels a write still in progress, which leaves the context without work, so
        // run_for returns before the timeout.
        socket.close(ignored);
        return;
      }
      read_next();
    });
  };
  write_next();
  read_next();
  // Connecting has already run this context, and one that ran out of work would return from
  // run_for at once without a restart.
  ioc.restart();
  ioc.run_for(timeout);
  if (!done) {
    return std::unexpected("no complete response within " + std::to_string(timeout.count()) +
                           " ms; received: " + raw);
  }
  return raw;
}

Trickled http_trickle(const std::string& host, std::uint16_t port, std::string_view head,
                      std::string_view body, std::size_t piece, std::chrono::milliseconds gap,
                      std::chrono::milliseconds give_up) {
  Trickled out;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (!open_stream(ioc, stream, host, port, give_up)) return out;
  const int fd = stream.socket().native_handle();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto next_piece = start;
  while (Clock::now() - start < give_up && !response_complete(out.received, false)) {
    if (!body.empty() && Clock::now() >= next_piece) {
      const auto n = std::min(piece, body.size());
      if (::send(fd, body.data(), n, MSG_NOSIGNAL) > 0) body.remove_prefix(n);
      // Counted from the due time and not from now, so delays don't add up: with a gap of 100 ms,
      // pieces fall due at 0, 100 and 200 ms even if one goes out late.
      next_piece += gap;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both are reported as
    // closed.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.received.append(buf, static_cast<std::size_t>(n));
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

}  // namespace virelant::testkit

// The status request to a listener and the check of its answer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Set once, before connecting, and never renewed: connecting, writing and reading the header share
// these two seconds.
constexpr auto kRequestLimit = std::chrono::seconds(2);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Accepts tab and 0x20 to 0x7e. Other control characters, DEL and bytes from 0x80 up make the
// whole value unreadable; the cast keeps those high bytes from comparing as negative.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// The value of `name` when it occurs exactly once with a readable value.
std::optional<std::string_view> single_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (!equals_ignoring_case(key, name)) continue;
    // A repeated header counts as none even when both values agree, so a second marker or pid
    // can't be chosen by position.
    if (found) return std::nullopt;
    found = value;
  }
  if (!found || !visible_ascii(*found)) return std::nullopt;
  return found;
}

// An IPv4 address sits in the first four bytes of the shared array. The scope id matters for
// link-local IPv6, where the address alone does not tell the interface.
net::ip::tcp::endpoint endpoint_of(const SocketAddress& address) {
  if (!address.v6) {
    net::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    return {net::ip::address_v4(bytes), address.port};
  }
  net::ip::address_v6::bytes_type bytes{};
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return {net::ip::address_v6(bytes, address.scope_id), address.port};
}

// The first code comes from the stream's own deadline, the second from the operating system.
bool is_timeout(const boost::system::error_code& error) {
  return error == boost::beast::error::timeout || error == net::error::timed_out;
}

// A plain HTTP/1.1 request straight to the address: no proxy, no
// redirects; the body is never read.
net::awaitable<std::expected<HttpAnswer, HttpFailure>> get_status(SocketAddress address) {
  // Errors come back as values in the tuple instead of being thrown.
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  boost::beast::tcp_stream stream(co_await net::this_coro::executor);
  stream.expires_after(kRequestLimit);
  const auto [connect_error] = co_await stream.async_connect(endpoint_of(address), kTuple);
  // Any connect error means unreachable. After this point only a timeout does, since something has
  // accepted the connection.
  if (connect_error) co_return std::unexpected(HttpFailure::Unreachable);

  http::request<http::empty_body> request{http::verb::get, "/api/status", 11};
  request.set(http::field::host, address.to_string());
  request.set(http::field::connection, "close");
  const auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
  (void)written;
  if (write_error)
    co_return std::unexpected(is_timeout(write_error) ? HttpFailure::Unreachable : HttpFailure::Other);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  const auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)read;
  if (read_error)
    co_return std::unexpected(is_timeout(read_error) ? HttpFailure::Unreachable : HttpFailure::Other);

  HttpAnswer answer;
  answer.status = parser.get().result_int();
  // Copies the fields into owned strings, because the parser ends with this coroutine. Repeated
  // fields stay separate entries, which single_header needs to notice duplicates.
  for (const auto& field : parser.get()) answer.headers.emplace_back(field.name_string(), field.value());
  boost::system::error_code ignored;
  // The answer is already complete, so a failed shutdown changes nothing.
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace

std::optional<ListenerFailure> verify_http_identity(
    unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
    std::uint32_t expected_pid) {
  // Tested before the general range, because 503 is a reason that is_not_ready_yet accepts and any
  // other status outside 200 to 299 is not.
  if (status == 503) return ListenerFailure::HttpNotReady;
  if (status < 200 || status > 299) return ListenerFailure::HttpStatusRejected;
  const auto marker = single_header(headers, "x-virelant-agent");
  if (!marker || *marker != "1") return ListenerFailure::HttpAgentMarkerMismatch;
  auto pid_text = single_header(headers, "x-virelant-agent-pid");
  if (!pid_text) return ListenerFailure::HttpPidMismatch;
  // from_chars takes no plus sign, so one is dropped here: "+42" reads as 42, while "++42" still
  // fails.
  if (pid_text->starts_with('+')) pid_text->remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  // The whole value must be the number. "42x" stops before the end, and 4294967296 overflows 32
  // bits; both are a pid mismatch, just like a different pid.
  if (pid_text->empty() || ec != std::errc() || end != pid_text->data() + pid_text->size() ||
      pid != expected_pid)
    return ListenerFailure::HttpPidMismatch;
  return std::nullopt;
}

std::expected<ListenerClient, ListenerFailure> listener_client() {
  return ListenerClient{[](const SocketAddress& address) { return get_status(address); }};
}

}  // namespace virelant::discovery

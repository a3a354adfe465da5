#include "server/http/server.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/connection_limit.hpp"
#include "server/http/detail/beast_websocket.hpp"
#include "server/http/file_read.hpp"
#include "server/http/request_parse.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/heap_trimmer.hpp"
#include "shared/async/own_strand.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A connection closed with request bytes unread keeps reading (and
// discarding) for a moment, so the client sees the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

// One accepted connection, as the shutdown sweep and the watchdog see it.
// Touched only on the connection's strand.
struct ConnectionControl {
  ConnectionControl(tcp::socket s, Clock::duration tick)
      : socket(std::move(s)), watchdog(socket.get_executor()), tick(tick) {}
  tcp::socket socket;
  bool idle = true;  // waiting for the next request's header
  bool stop = false;
  bool finished = false;  // the connection has ended or left HTTP
  // Shutdown's grace period ran out: the socket is closed and the handler's
  // stop token raised.
  bool cut = false;
  std::stop_source cancel;

  // The socket is closed once this passes. Moving it is a plain store, so
  // the request path touches no timer.
  Clock::time_point deadline = Clock::time_point::max();
  // Where the current request's header and body must be in by while no
  // handler has vouched for the caller.
  Clock::time_point request_deadline = Clock::time_point::max();
  net::steady_timer watchdog;
  // The watchdog wakes at least this often: the shortest time limit, so
  // that a deadline set while it sleeps is never passed unseen.
  Clock::duration tick;

  void expire_after(Clock::duration limit) { deadline = Clock::now() + limit; }
  void expire_at(Clock::time_point at) { deadline = at; }
  void no_deadline() { deadline = Clock::time_point::max(); }
};

void watch_deadline(const std::shared_ptr<ConnectionControl>& control) {
  const auto now = Clock::now();
  control->watchdog.expires_at(control->deadline - now < control->tick ? control->deadline
                                                                       : now + control->tick);
  control->watchdog.async_wait([control](const boost::system::error_code& ec) {
    if (ec || control->finished) return;
    if (Clock::now() >= control->deadline) {
      // Whatever waits on the socket fails and the connection ends.
      boost::system::error_code ignored;
      control->socket.close(ignored);
      return;
    }
    watch_deadline(control);
  });
}

void stop_watching(ConnectionControl& control) {
  control.finished = true;
  control.watchdog.cancel();
}

// On the connection's strand.
void cut_connection(ConnectionControl& control) {
  if (control.finished) return;
  control.cut = true;
  control.cancel.request_stop();
  boost::system::error_code ignored;
  control.socket.close(ignored);
}

using DrainChannel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Tracker {
  std::mutex mutex;
  bool shutting_down = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionControl>> connections;
  std::shared_ptr<DrainChannel> drained;

  // Registers a connection; none when shutdown has begun.
  std::optional<std::uint64_t> add(const std::shared_ptr<ConnectionControl>& c) {
    std::lock_guard lock(mutex);
    if (shutting_down) return std::nullopt;
    const auto id = next_id++;
    connections.emplace(id, c);
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<DrainChannel> notify;
    {
      std::lock_guard lock(mutex);
      if (connections.erase(id) == 0) return;
      if (shutting_down && connections.empty()) notify = drained;
    }
    if (notify) notify->try_send(boost::system::error_code{});
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  // Runs `f` on the strand of every connection open now.
  template <class F>
  void post_to_each(F f) {
    std::vector<std::shared_ptr<ConnectionControl>> open;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, weak] : connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) net::post(c->socket.get_executor(), [c, f] { f(*c); });
  }
};

// The most a body read asks of the socket at once.
constexpr std::size_t kBodyReadRoom = 64 * 1024;

// Reads the body of the request whose header has been parsed, on demand.
// Until a handler marks the request authenticated, the body is read under
// the request's deadline, which keeps running while the handler works
// between reads; afterwards only the time spent waiting for bytes counts,
// and each rate window of it must bring its share of bytes.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(ConnectionControl& control, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue,
                 const ServerOptions& options)
      : control_(control),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        progress_timeout_(options.progress_timeout),
        rate_window_(options.body_rate_window),
        window_quota_(static_cast<std::uint64_t>(options.min_body_rate) *
                      static_cast<std::uint64_t>(options.body_rate_window.count()) / 1000) {}

  bool peer_gone() const override {
    if (control_.cut) return true;
    // The peer's end of the stream (or a reset) shows without reading what
    // it may already have sent.
    pollfd p{control_.socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  net::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) co_return std::size_t{0};
    auto& socket = control_.socket;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto began = arm();
      auto [ec, n] = co_await net::async_write(socket, net::buffer(kContinue), kTuple);
      (void)n;
      settle(began, 0);
      if (ec) co_return std::unexpected(failure(ec));
    }
    // The header read leaves the buffer small, and a read takes at most what
    // the buffer can hold: without room a large body arrives 512 bytes a call.
    if (out.size() > buffer_.capacity()) buffer_.reserve(std::min<std::size_t>(out.size(), kBodyReadRoom));
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      const auto began = arm();
      auto [ec, n] = co_await bhttp::async_read_some(socket, buffer_, parser_, kTuple);
      (void)n;
      const std::size_t got = out.size() - parser_.get().body().size;
      settle(began, got);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(failure(ec));
      if (got != 0 || parser_.is_done()) co_return got;
    }
  }

  std::optional<std::uint64_t> content_length() const override {
    const auto cl = parser_.content_length();
    if (!cl) return std::nullopt;
    return *cl;
  }

  void mark_authenticated() override {
    authenticated_ = true;
    if (control_.deadline == control_.request_deadline) control_.no_deadline();
  }

 private:
  // Sets the deadline of a wait for the client; when the wait began.
  Clock::time_point arm() {
    const auto now = Clock::now();
    auto until = now + progress_timeout_;
    if (!authenticated_) {
      until = std::min(until, control_.request_deadline);
    } else if (window_quota_ != 0) {
      until = std::min(until, now + (rate_window_ - window_waited_));
    }
    control_.expire_at(until);
    return now;
  }

  // After a wait that brought `got` bytes.
  void settle(Clock::time_point began, std::size_t got) {
    if (!authenticated_) {
      if (parser_.is_done()) {
        control_.no_deadline();
      } else {
        control_.expire_at(control_.request_deadline);
      }
      return;
    }
    control_.no_deadline();
    window_waited_ += Clock::now() - began;
    window_bytes_ += got;
    if (window_bytes_ >= window_quota_) {
      window_waited_ = {};
      window_bytes_ = 0;
    }
  }

  BodyError failure(const boost::system::error_code& ec) const {
    if (control_.cut) return BodyError{BodyErrorKind::Cancelled, "cancelled at shutdown"};
    return BodyError{BodyErrorKind::Io, ec.message()};
  }

  ConnectionControl& control_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  Clock::duration progress_timeout_;
  Clock::duration rate_window_;
  std::uint64_t window_quota_;
  bool authenticated_ = false;
  Clock::duration window_waited_{};
  std::uint64_t window_bytes_ = 0;
};

// An answer held in memory from this size on asks for a heap trim once sent.
constexpr std::size_t kLargeAnswerBytes = 1 << 20;

bool header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool status_has_no_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

std::string serialize_head(const Response& response, std::uint64_t body_size, bool keep_alive, bool http10) {
  std::string head;
  head.reserve(128 + response.headers.size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\n";
  const bool with_length = !status_has_no_body(response.status);
  const auto add_length = [&head, body_size] {
    head += "content-length: ";
    head += std::to_string(body_size);
    head += "\r\n";
  };
  bool length_added = false;
  for (const auto& [name, value] : response.headers) {
    // Framing is ours to decide; a header that could split the message is
    // dropped. A content-length the handler placed only says where ours goes.
    if (iequals(name, "content-length")) {
      if (with_length && !length_added) add_length();
      length_added = true;
      continue;
    }
    if (iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (name.empty() || !header_safe(name) || !header_safe(value)) {
      logging::log_warn("Dropped an unsafe response header", {{"name", name}});
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (with_length && !length_added) add_length();
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (http10) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// The head, then each piece of a streamed body, every write under the
// progress limit; the source's own time is not the client's. False when the
// source failed, ended short or ran past the announced size, or a write
// failed: the caller then closes the connection and the client sees a cut
// transfer.
net::awaitable<bool> write_stream_body(ConnectionControl& control, Clock::duration progress_timeout,
                                       const std::string& head, const StreamBody& stream) {
  auto& socket = control.socket;
  if (!stream.source) co_return false;
  auto [head_ec, head_n] = co_await net::async_write(socket, net::buffer(head), kTuple);
  (void)head_n;
  if (head_ec) co_return false;
  std::uint64_t sent = 0;
  while (sent < stream.size) {
    control.no_deadline();
    std::expected<std::string, std::string> piece = co_await stream.source->next_chunk();
    if (!piece) {
      // This layer knows no session: its lines count with every peer's.
      logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "Streamed response ended early",
                           {}, {{"reason", piece.error()}});
      co_return false;
    }
    if (piece->empty() || piece->size() > stream.size - sent) {
      logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                           "Streamed response did not match its length", {},
                           {{"announced", std::to_string(stream.size)}, {"sent", std::to_string(sent)}});
      co_return false;
    }
    control.expire_after(progress_timeout);
    auto [ec, n] = co_await net::async_write(socket, net::buffer(*piece), kTuple);
    (void)n;
    if (ec) co_return false;
    sent += piece->size();
  }
  co_return true;
}

// What one trip of a large file body to the pool sent.
struct SendStep {
  off_t offset = 0;
  bool would_block = false;  // the socket is full: wait until it takes more
  bool failed = false;
};

// The most one trip sends before the pool thread is given back.
constexpr off_t kSendTrip = 16 << 20;

// Writes the answer; false when the connection broke. The caller has set
// the deadline for the first write; each later step of a file gets its own.
net::awaitable<bool> write_response(ConnectionControl& control, Clock::duration progress_timeout,
                                    const Response& response, bool head_only, bool keep_alive, bool http10) {
  auto& socket = control.socket;
  const bool no_body = status_has_no_body(response.status);
  const std::uint64_t size = no_body ? 0 : response.body_size();
  const std::string head = serialize_head(response, size, keep_alive, http10);
  if (head_only || no_body || size == 0) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(head), kTuple);
    (void)n;
    co_return !ec;
  }
  if (const auto* text = std::get_if<std::string>(&response.body)) {
    std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(*text)};
    auto [ec, n] = co_await net::async_write(socket, buffers, kTuple);
    (void)n;
    co_return !ec;
  }

  if (const auto* stream = std::get_if<StreamBody>(&response.body)) {
    co_return co_await write_stream_body(control, progress_timeout, head, *stream);
  }

  const auto& file = std::get<FileBody>(response.body);
  if (!file.file || !file.file->valid()) co_return false;
  // A small file is read from the page cache here when it is all there, else
  // on the blocking pool: a read may wait on the device, and the run time
  // serves every other connection meanwhile.
  if (size <= kReadWholeLimit) {
    const auto whole = static_cast<std::size_t>(size);
    auto read = [source = file.file, whole](ReadWait wait) {
      auto data = read_from_start(source->get(), whole, wait);
      using Read = std::optional<decltype(data)>;
      return data || data.error() != ReadStop::WouldWait ? Read(std::move(data)) : Read();
    };
    const auto data = co_await from_caches_else_pool(std::move(read));
    // Shrank or failed: the length already promised cannot be kept.
    if (!data || data->size() != whole) co_return false;
    std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(*data)};
    auto [ec, n] = co_await net::async_write(socket, buffers, kTuple);
    (void)n;
    co_return !ec;
  }

  auto [ec, n] = co_await net::async_write(socket, net::buffer(head), kTuple);
  (void)n;
  if (ec) co_return false;
  socket.non_blocking(true, ec);
  if (ec) co_return false;
  // The pool sends through its own descriptor of the socket, so a deadline
  // that closes the connection meanwhile never leaves it a reused number.
  const auto out = std::make_shared<UniqueFd>(::dup(socket.native_handle()));
  if (!out->valid()) co_return false;
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    control.expire_after(progress_timeout);
    auto send = [out, source = file.file, offset, size]() -> SendStep {
      VIRELANT_ASSERT_OFF_SERVING_THREAD();
      SendStep step{offset};
      const off_t start = offset;
      while (static_cast<std::uint64_t>(step.offset) < size && step.offset - start < kSendTrip) {
        const auto remaining = static_cast<std::size_t>(std::min<std::uint64_t>(size - step.offset, 1 << 20));
        const auto sent = ::sendfile(out->get(), source->get(), &step.offset, remaining);
        if (sent > 0) continue;
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          step.would_block = true;
        } else {
          step.failed = true;  // a failure, or the file shrank
        }
        break;
      }
      return step;
    };
    const SendStep step = co_await async::run_blocking(std::move(send));
    if (step.failed) co_return false;
    offset = step.offset;
    if (step.would_block) {
      control.expire_after(progress_timeout);
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (wait_ec) co_return false;
    }
  }
  co_return true;
}

// Half-closes and drains what the client still sends, for a short while.
net::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  net::steady_timer timer(socket.get_executor());
  timer.expires_after(kLingerTime);
  timer.async_wait([&socket](boost::system::error_code wait_ec) {
    if (!wait_ec) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<char, 8192> sink{};
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [read_ec, n] = co_await socket.async_read_some(net::buffer(sink), kTuple);
    if (read_ec) break;
    total += n;
  }
  timer.cancel();
  socket.close(ec);
}

Response simple_error(std::uint16_t status) {
  Response r = Response::text(status, std::string(reason_phrase(status)));
  return r;
}

// Over a cap: a short answer written without waiting, and the descriptor is
// given back at once.
void refuse_connection(tcp::socket& socket) {
  static const std::string answer = [] {
    const Response r = simple_error(503);
    return serialize_head(r, r.body_size(), false, false) + std::string(r.body_text());
  }();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.send(net::buffer(answer), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

bool counts_per_peer(const ServerOptions& options, const net::ip::address& peer) {
  if (!options.per_peer_cap) return false;
  return std::find(options.per_peer_exempt.begin(), options.per_peer_exempt.end(), peer) ==
         options.per_peer_exempt.end();
}

// Reads the next request's header into `parser`. The header's time limit
// runs from the start for a connection's first request (and for a request
// already partly buffered); a later request first gets the idle limit to
// begin, then the header limit from its first byte.
net::awaitable<boost::system::error_code> read_request_header(
    ConnectionControl& control, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
    const ServerOptions& options, bool first) {
  bool started = first || buffer.size() != 0;
  const auto start_request = [&control, &options] {
    const auto now = Clock::now();
    control.request_deadline = now + options.request_timeout;
    control.expire_at(std::min(now + options.header_timeout, control.request_deadline));
  };
  control.request_deadline = Clock::time_point::max();
  if (started) {
    start_request();
  } else {
    control.expire_after(options.idle_timeout);
  }
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return boost::system::error_code{};
      if (!ec && used != 0) continue;
    }
    auto [ec, n] =
        co_await control.socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : boost::system::error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
    if (!started) {
      started = true;
      start_request();
    }
  }
}

bool connection_gone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::bad_descriptor;
}

net::awaitable<void> run_connection(std::shared_ptr<ConnectionControl> control,
                                    std::shared_ptr<Tracker> tracker, std::uint64_t id, tcp::endpoint remote,
                                    ConnectionLimiter::Slot slot, std::shared_ptr<const Router> router,
                                    std::shared_ptr<const ServerOptions> options) {
  // Held until the connection closes, after an upgrade too.
  const ConnectionLimiter::Slot held = std::move(slot);
  auto& socket = control->socket;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  control->expire_after(options->header_timeout);
  watch_deadline(control);
  const Clock::duration progress = options->progress_timeout;
  beast::flat_buffer buffer;
  bool upgraded = false;
  bool first = true;

  for (;;) {
    if (control->stop) break;
    control->idle = true;
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(options->header_limit);
    parser.body_limit(boost::none);
    const auto read_ec = co_await read_request_header(*control, buffer, parser, *options, first);
    first = false;
    control->no_deadline();
    control->idle = false;
    if (read_ec) {
      if (connection_gone(read_ec)) break;
      const std::uint16_t status = read_ec == bhttp::error::header_limit ? 431 : 400;
      control->expire_after(progress);
      co_await write_response(*control, progress, simple_error(status), false, false, false);
      control->no_deadline();
      co_await linger_close(socket);
      break;
    }

    auto& header = parser.get();
    Headers headers;
    headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
    for (const auto& field : header) {
      headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const bool http10 = header.version() < 11;
    // The parser has already settled the framing; a request whose framing or
    // host a proxy in front could read differently is refused before any of
    // its body is read, and nothing after it on this connection is answered.
    auto refusal = framing_refusal(headers, http10, parser.chunked());
    if (!refusal) refusal = host_refusal(headers, header.target(), http10);
    if (refusal) {
      control->expire_after(progress);
      co_await write_response(*control, progress, simple_error(*refusal), false, false, false);
      control->no_deadline();
      co_await linger_close(socket);
      break;
    }
    const auto method_text = std::string(header.method_string());
    const bool expect_continue = !http10 && header.count(bhttp::field::expect) != 0 &&
                                 iequals(header[bhttp::field::expect], "100-continue");
    Request request(method_from_name(method_text), method_text, std::string(header.target()),
                    std::move(headers), remote.address(), remote.port(),
                    std::make_unique<ConnectionBody>(*control, buffer, parser, expect_continue, *options));
    request.set_stop_token(control->cancel.get_token());

    Response response;
    try {
      response = co_await router->handle(request);
    } catch (const std::exception& e) {
      logging::client_line(logging::Cause::unpaired(), logging::Level::Error, "HTTP handler failed", {},
                           {{"error", e.what()}});
      response = simple_error(500);
    }
    control->no_deadline();

    if (response.upgrade && response.status == 101 && request.method() == Method::Get) {
      // The connection leaves HTTP: shutdown no longer waits for it, and the
      // WebSocket keeps its own time limits.
      stop_watching(*control);
      tracker->remove(id);
      upgraded = true;
      bhttp::request<bhttp::string_body> upgrade_request;
      upgrade_request.method(header.method());
      upgrade_request.method_string(header.method_string());
      upgrade_request.target(header.target());
      upgrade_request.version(header.version());
      for (const auto& field : header) upgrade_request.insert(field.name_string(), field.value());
      auto task = response.upgrade;
      auto connection =
          co_await detail::accept_websocket(std::move(socket), std::move(upgrade_request),
                                            task->max_message_bytes, options->websocket_idle_timeout);
      if (connection) {
        try {
          co_await task->run(std::move(connection));
        } catch (const std::exception& e) {
          logging::client_line(logging::Cause::unpaired(), logging::Level::Error, "WebSocket task failed", {},
                               {{"error", e.what()}});
        }
      }
      co_return;
    }
    if (response.upgrade)
      response = simple_error(500);  // an upgrade answer for a request that cannot upgrade

    const bool body_done = parser.is_done();
    const bool keep_alive = header.keep_alive() && body_done && !control->stop;
    control->expire_after(progress);
    const bool ok = co_await write_response(*control, progress, response, request.method() == Method::Head,
                                            keep_alive, http10);
    control->no_deadline();
    if (const auto* text = std::get_if<std::string>(&response.body);
        text && text->size() >= kLargeAnswerBytes) {
      // A listing's answer, say: its pages go back once it is freed.
      const std::uint64_t freed = text->size();
      response = Response();
      async::heap_trimmer().freed(freed);
    }
    if (!ok) break;
    if (!keep_alive) {
      if (!body_done) {
        co_await linger_close(socket);
      } else {
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      break;
    }
  }
  stop_watching(*control);
  if (!upgraded) {
    socket.close(ec);
    tracker->remove(id);
  }
}

net::awaitable<std::expected<void, std::string>> accept_loop(tcp::acceptor& acceptor,
                                                             std::shared_ptr<Tracker> tracker,
                                                             std::shared_ptr<const Router> router,
                                                             std::shared_ptr<const ServerOptions> options,
                                                             std::shared_ptr<ConnectionLimiter> limiter) {
  // Each connection gets a strand on the executor the server was bound
  // with, never one nested in the caller's: that would serialise every
  // connection behind it.
  const auto executor = acceptor.get_executor();
  net::steady_timer backoff(executor);
  const Clock::duration tick = std::max<Clock::duration>(
      std::min({options->header_timeout, options->idle_timeout, options->progress_timeout,
                options->request_timeout, options->body_rate_window}),
      std::chrono::milliseconds(10));
  for (;;) {
    auto connection_strand = net::make_strand(executor);
    tcp::socket socket(connection_strand);
    tcp::endpoint remote;
    auto [ec] = co_await acceptor.async_accept(socket, remote, kTuple);
    if (ec == net::error::operation_aborted) co_return std::expected<void, std::string>{};
    if (ec) {
      // Out of descriptors or memory: wait and try again, as the
      // condition is usually brief. Anything else ends serving.
      const int v = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EPROTO ||
           v == EPERM || v == EINTR)) {
        backoff.expires_after(std::chrono::milliseconds(v == ECONNABORTED ? 0 : 100));
        auto [wait_ec] = co_await backoff.async_wait(kTuple);
        if (wait_ec == net::error::operation_aborted) co_return std::expected<void, std::string>{};
        continue;
      }
      co_return std::unexpected(error_text(ec));
    }
    auto slot = limiter->try_acquire(remote.address(), counts_per_peer(*options, remote.address()));
    if (!slot) {
      refuse_connection(socket);
      continue;
    }
    auto control = std::make_shared<ConnectionControl>(std::move(socket), tick);
    const auto id = tracker->add(control);
    if (!id) {
      boost::system::error_code ignored;
      control->socket.close(ignored);
      continue;
    }
    net::co_spawn(connection_strand,
                  run_connection(control, tracker, *id, remote, std::move(*slot), router, options),
                  [](std::exception_ptr e) {
                    if (!e) return;
                    try {
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      logging::client_line(logging::Cause::unpaired(), logging::Level::Error,
                                           "HTTP connection failed", {}, {{"error", ex.what()}});
                    } catch (...) {
                    }
                  });
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(tcp::acceptor a, ServerOptions o)
      : acceptor(std::move(a)),
        limiter(o.connections ? o.connections
                              : std::make_shared<ConnectionLimiter>(connection_caps_for(descriptor_limit()))),
        options(std::make_shared<const ServerOptions>(std::move(o))) {}
  tcp::acceptor acceptor;
  std::shared_ptr<ConnectionLimiter> limiter;
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

std::expected<HttpServer, std::string> HttpServer::bind_address(net::any_io_executor executor,
                                                                const net::ip::address& address,
                                                                std::uint16_t port, ServerOptions options) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address, port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(options.listen_backlog, ec);
  if (ec) return std::unexpected(error_text(ec));
  return HttpServer(std::make_unique<Impl>(std::move(acceptor), std::move(options)));
}

net::awaitable<std::expected<HttpServer, std::string>> HttpServer::bind(net::any_io_executor executor,
                                                                        std::string host, std::uint16_t port,
                                                                        ServerOptions options) {
  boost::system::error_code parse_ec;
  const auto literal = net::ip::make_address(host, parse_ec);
  if (!parse_ec) co_return bind_address(executor, literal, port, options);

  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (ec) co_return std::unexpected(error_text(ec));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    auto bound = bind_address(executor, entry.endpoint().address(), port, options);
    if (bound) co_return bound;
    last_error = std::move(bound.error());
  }
  co_return std::unexpected(last_error);
}

net::ip::address HttpServer::local_address() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).address();
}

std::uint16_t HttpServer::local_port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t HttpServer::active_connections() const { return impl_->tracker->count(); }

namespace {

// serve() on the strand it made.
net::awaitable<std::expected<void, std::string>> serve_on_strand(tcp::acceptor& acceptor,
                                                                 std::shared_ptr<Tracker> tracker,
                                                                 std::shared_ptr<const Router> router,
                                                                 std::shared_ptr<const ServerOptions> options,
                                                                 std::shared_ptr<ConnectionLimiter> limiter,
                                                                 net::awaitable<void> shutdown) {
  auto executor = co_await net::this_coro::executor;

  auto ended =
      co_await async::first_of(accept_loop(acceptor, tracker, router, options, limiter), std::move(shutdown));
  boost::system::error_code ec;
  acceptor.close(ec);

  auto drained = std::make_shared<DrainChannel>(executor, 1);
  {
    std::lock_guard lock(tracker->mutex);
    tracker->shutting_down = true;
    tracker->drained = drained;
  }
  tracker->post_to_each([](ConnectionControl& c) {
    c.stop = true;
    if (c.idle) {
      boost::system::error_code ignored;
      c.socket.cancel(ignored);
    }
  });
  if (tracker->count() != 0) {
    // A slow client must not hold the shutdown: after the grace period what
    // is left is cut, and a handler that does not end soon after is left to
    // the end of the run time.
    net::steady_timer grace(executor, options->shutdown_grace);
    auto first = co_await async::first_of(drained->async_receive(kTuple), grace.async_wait(kTuple));
    if (first.index() == 1) {
      tracker->post_to_each(cut_connection);
      net::steady_timer cut_wait(executor, options->cut_wait);
      co_await async::first_of(drained->async_receive(kTuple), cut_wait.async_wait(kTuple));
    }
  }

  if (ended.index() == 0) {
    auto result = std::get<0>(std::move(ended));
    if (!result) co_return std::unexpected(std::move(result.error()));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

net::awaitable<std::expected<void, std::string>> HttpServer::serve(std::shared_ptr<const Router> router,
                                                                   net::awaitable<void> shutdown) {
  auto& impl = *impl_;
  // Its `a || b` waits need a strand: off one, the accept loop may never stop.
  co_return co_await async::on_own_strand(serve_on_strand(impl.acceptor, impl.tracker, std::move(router),
                                                          impl.options, impl.limiter, std::move(shutdown)));
}

}  // namespace virelant::http

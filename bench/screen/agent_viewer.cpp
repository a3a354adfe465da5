/*
 * Connects to a websocket server at /ws, acknowledges each image update it can parse and hands the
 * caller a timed record of it. After connect, the probe point is set if wanted, then run reads
 * until the connection ends. A record goes to the callback from the reading thread, or, when its
 * patch covers the probe, through a queue to a second thread that first decodes the picture and
 * samples the colour. Outgoing text bypasses the websocket stream and goes straight to the socket
 * under one lock, so another thread can send while run blocks.
 */
#include "bench/screen/agent_viewer.hpp"

#include <sys/socket.h>
#include <turbojpeg.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace virelant::bench::screen {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ioc comes before ws because the stream is built on it and must be destroyed first. decoder and
// pixels are touched only by the decoding thread while run is active, so they need no lock.
struct AgentViewer::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int fd = -1;
  std::mutex write_mu;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> probe;
  tjhandle decoder = nullptr;
  std::vector<std::uint8_t> pixels;
  ~Impl() {
    if (decoder) tjDestroy(decoder);
  }
};

namespace {

// One masked text frame, as a client must send it. Written straight to the
// socket so that any thread can send while another blocks in a read.
std::vector<std::uint8_t> masked_text_frame(const std::string& text) {
  // 0x81 marks a final frame with the text opcode. The top bit of the next byte says a mask key
  // follows.
  std::vector<std::uint8_t> out{0x81};
  const std::size_t n = text.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes of text give 0xFE, 0x01, 0x2C.
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  static std::uint32_t seed = 0x9e3779b9U;
  seed = seed * 1664525U + 1013904223U;
  const std::uint8_t key[4] = {static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                               static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(text[i]) ^ key[i % 4]);
  return out;
}

// The colour at (x, y) of the picture, (x, y) relative to its top left.
std::optional<std::uint32_t> decode_at(AgentViewer::Impl& impl, std::span<const std::uint8_t> jpeg,
                                       std::uint32_t x, std::uint32_t y) {
  if (!impl.decoder) impl.decoder = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(impl.decoder, data, size, &w, &h, &sub, &space) != 0) return std::nullopt;
  // Unsigned coordinates make this check cover points left of or above the picture too, since
  // those wrap to huge values.
  if (x >= static_cast<std::uint32_t>(w) || y >= static_cast<std::uint32_t>(h)) return std::nullopt;
  impl.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // The whole picture, as a Viewer decodes it before drawing.
  if (tjDecompress2(impl.decoder, data, size, impl.pixels.data(), w, 0, h, TJPF_RGB, 0) != 0)
    return std::nullopt;
  // Rows are packed without padding (pitch 0), three bytes a pixel: in a picture 100 wide, (2, 1)
  // starts at byte 306.
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 3;
  return (std::uint32_t{impl.pixels[at]} << 16) | (std::uint32_t{impl.pixels[at + 1]} << 8) |
         impl.pixels[at + 2];
}

// Owns a copy of the JPEG bytes, because the read buffer is reused for the next message while the
// job waits.
struct Job {
  UpdateRecord rec;
  std::vector<std::uint8_t> jpeg;
  std::uint32_t x = 0, y = 0;
};

// Runs one thread that decodes jobs in the order pushed. It keeps references to impl and done, so
// both must outlive it.
class Decoding {
 public:
  Decoding(AgentViewer::Impl& impl, const std::function<void(UpdateRecord)>& done)
      : impl_(impl), done_(done), thread_([this] { loop(); }) {}
  // Stopping still finishes the queue: loop returns only once no job is left, so every pushed
  // record reaches the callback before the join ends.
  ~Decoding() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so push never waits for a decode. A picture that fails to decode is
      // still reported, with no colour.
      job.rec.probe_rgb = decode_at(impl_, job.jpeg, job.x, job.y);
      job.rec.decoded = Clock::now();
      done_(std::move(job.rec));
    }
  }
  AgentViewer::Impl& impl_;
  const std::function<void(UpdateRecord)>& done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flag exist before the thread starts using them.
  std::thread thread_;
};

}  // namespace

AgentViewer::AgentViewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentViewer::~AgentViewer() = default;

std::string displayed_ack(std::uint64_t generation) {
  return nlohmann::json{{"type", "image_update_displayed"}, {"generation", generation}}.dump();
}

std::expected<std::unique_ptr<AgentViewer>, std::string> AgentViewer::connect(std::uint16_t port,
                                                                              const std::string& host,
                                                                              const std::string& token) {
  auto impl = std::make_unique<Impl>();
  try {
    const tcp::endpoint ep(net::ip::make_address(host), port);
    beast::get_lowest_layer(impl->ws).connect(ep);
    // Without this, small acknowledgements could be held back by Nagle's algorithm and distort the
    // timings.
    beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true));
    const std::string authority = host + ":" + std::to_string(port);
    impl->ws.set_option(websocket::stream_base::decorator([authority](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + authority);
    }));
    // A message above 64 MiB makes the read in run fail.
    impl->ws.read_message_max(64ull << 20);
    impl->ws.handshake(authority, "/ws");
    impl->fd = beast::get_lowest_layer(impl->ws).native_handle();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto viewer = std::unique_ptr<AgentViewer>(new AgentViewer(std::move(impl)));
  if (!token.empty() &&
      !viewer->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump())) {
    return std::unexpected("session_auth could not be sent");
  }
  return viewer;
}

// on_update is called from this thread and from the decoding thread, so it must bear concurrent
// calls, and a decoded record can come after records that arrived later. All queued records are
// delivered before this returns.
ViewerEnd AgentViewer::run(const std::function<void(UpdateRecord)>& on_update) {
  auto& ws = impl_->ws;
  beast::flat_buffer buffer;
  // Pictures over the probe are decoded on their own thread, as a Viewer
  // decodes beside its socket: reading and acknowledging never wait for it.
  Decoding decoding(*impl_, on_update);
  for (;;) {
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        return {"closed " + std::to_string(reason.code) + " " +
                std::string(reason.reason.data(), reason.reason.size())};
      }
      return {ec.message()};
    }
    // Taken before parsing and acknowledging, so neither counts towards the arrival time.
    const auto arrived = Clock::now();
    if (!ws.got_binary()) {
      // read appends to the buffer, so each message must be consumed or the next would be parsed
      // behind it.
      buffer.consume(buffer.size());
      continue;
    }
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto header = parse_image_update(bytes);
    if (!header) return {"bad image update: " + header.error()};
    if (!send_text(displayed_ack(header->generation))) return {"acknowledgement failed"};
    UpdateRecord rec;
    rec.arrived = arrived;
    rec.bytes = bytes.size();
    rec.jpeg_rects = 1;
    rec.capture_wall_ms = header->wall_ms;
    // Patches are in output pixels; scale back when the agent scaled.
    Rect r = header->part;
    // The origin rounds down and the size up. From 1920 to 2560 wide, x 10 and width 5 become 13
    // and 7, covering 13 up to 20.
    if (header->output_width != header->source_width && header->output_width != 0) {
      const double sx = static_cast<double>(header->source_width) / header->output_width;
      const double sy = static_cast<double>(header->source_height) / header->output_height;
      r = {static_cast<std::uint32_t>(r.x * sx), static_cast<std::uint32_t>(r.y * sy),
           static_cast<std::uint32_t>(r.width * sx + 0.999),
           static_cast<std::uint32_t>(r.height * sy + 0.999)};
    }
    rec.rects.push_back(r);
    if (impl_->probe) {
      const auto [px, py] = *impl_->probe;
      if (px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height) {
        // The probe in the picture's own pixels.
        const double sx =
            header->source_width ? static_cast<double>(header->output_width) / header->source_width : 1;
        const double sy =
            header->source_height ? static_cast<double>(header->output_height) / header->source_height : 1;
        const auto jpeg = bytes.subspan(kImageUpdateHeaderSize, header->jpeg_bytes);
        // The probe goes from screen to output pixels, then relative to the patch: at 2560 to
        // 1920, px 16 becomes 12, and 2 in a patch starting at 10. rec is moved away here, so the
        // loop must continue without the direct callback below.
        decoding.push({std::move(rec),
                       {jpeg.begin(), jpeg.end()},
                       static_cast<std::uint32_t>(px * sx) - header->part.x,
                       static_cast<std::uint32_t>(py * sy) - header->part.y});
        buffer.consume(buffer.size());
        continue;
      }
    }
    buffer.consume(buffer.size());
    on_update(std::move(rec));
  }
}

// run reads this without a lock, hence the rule to set it beforehand.
void AgentViewer::probe(std::uint32_t x, std::uint32_t y) { impl_->probe = std::pair{x, y}; }

bool AgentViewer::send_text(const std::string& text) {
  // Held until the whole frame is out, since send may take only part of it and another thread's
  // bytes in between would corrupt the stream.
  std::lock_guard lock(impl_->write_mu);
  const auto frame = masked_text_frame(text);
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const auto n = ::send(impl_->fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void AgentViewer::shutdown() {
  // Shuts down without closing: the stream still owns the descriptor, and a read blocked in run
  // wakes with an end or error.
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace virelant::bench::screen

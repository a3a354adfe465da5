#include "bench/screen/agent_viewer.hpp"

#include <sys/socket.h>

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

struct AgentViewer::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  int fd = -1;
};

AgentViewer::AgentViewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentViewer::~AgentViewer() = default;

std::string displayed_ack(std::uint64_t generation) {
  return nlohmann::json{{"type", "image_update_displayed"}, {"generation", generation}}.dump();
}

std::expected<std::unique_ptr<AgentViewer>, std::string> AgentViewer::connect(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  try {
    const tcp::endpoint ep(net::ip::address_v4::loopback(), port);
    beast::get_lowest_layer(impl->ws).connect(ep);
    beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true));
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    impl->ws.set_option(websocket::stream_base::decorator([authority](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://" + authority);
    }));
    impl->ws.read_message_max(64ull << 20);
    impl->ws.handshake(authority, "/ws");
    impl->fd = beast::get_lowest_layer(impl->ws).native_handle();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<AgentViewer>(new AgentViewer(std::move(impl)));
}

ViewerEnd AgentViewer::run(const std::function<void(UpdateRecord)>& on_update) {
  auto& ws = impl_->ws;
  beast::flat_buffer buffer;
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
    const auto arrived = Clock::now();
    if (!ws.got_binary()) {
      buffer.consume(buffer.size());
      continue;
    }
    const auto data = buffer.cdata();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto header = parse_image_update(bytes);
    if (!header) return {"bad image update: " + header.error()};
    ws.text(true);
    ws.write(net::buffer(displayed_ack(header->generation)), ec);
    if (ec) return {"acknowledgement failed: " + ec.message()};
    UpdateRecord rec;
    rec.arrived = arrived;
    rec.bytes = bytes.size();
    rec.jpeg_rects = 1;
    // Patches are in output pixels; scale back when the agent scaled.
    Rect r = header->part;
    if (header->output_width != header->source_width && header->output_width != 0) {
      const double sx = static_cast<double>(header->source_width) / header->output_width;
      const double sy = static_cast<double>(header->source_height) / header->output_height;
      r = {static_cast<std::uint32_t>(r.x * sx), static_cast<std::uint32_t>(r.y * sy),
           static_cast<std::uint32_t>(r.width * sx + 0.999),
           static_cast<std::uint32_t>(r.height * sy + 0.999)};
    }
    rec.rects.push_back(r);
    buffer.consume(buffer.size());
    on_update(std::move(rec));
  }
}

void AgentViewer::shutdown() {
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace virelant::bench::screen

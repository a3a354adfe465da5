#pragma once
// A minimal RFB 3.8 Viewer for measuring a VNC server: no authentication,
// 32-bit true colour, and just enough of Raw, CopyRect, ZRLE and Tight to
// find where each rectangle ends. Pixels are counted, never decoded.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "bench/screen/update_record.hpp"

namespace virelant::bench::screen {

namespace rfb_encoding {
inline constexpr std::int32_t kRaw = 0;
inline constexpr std::int32_t kCopyRect = 1;
inline constexpr std::int32_t kTight = 7;
inline constexpr std::int32_t kZrle = 16;
inline constexpr std::int32_t kDesktopSize = -223;
inline constexpr std::int32_t kLastRect = -224;
// Pseudo-encodings that only tune the server's Tight encoder.
inline constexpr std::int32_t kQualityLevel0 = -32;
inline constexpr std::int32_t kCompressLevel0 = -256;
inline constexpr std::int32_t kFineQualityLevel0 = -512;
inline constexpr std::int32_t kSubsamp2X = -766;
}  // namespace rfb_encoding

// Where the bytes of a server message come from: a socket, or a buffer in
// tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<void, std::string> read(std::span<std::uint8_t> out) = 0;
};

struct ServerMessage {
  std::uint8_t type = 0;  // 0 framebuffer update, 1 colour map, 2 bell, 3 cut text
  std::uint64_t bytes = 0;
  std::vector<Rect> rects;
  std::uint32_t jpeg_rects = 0;
};

// Reads one whole server message, type byte included, for a client that set
// 32 bits per pixel at depth 24 (Tight then sends 3-byte pixels).
std::expected<ServerMessage, std::string> read_server_message(ByteSource& in);

// Encodings for a named profile: "tight" (JPEG at `quality`, 4:2:0, fast
// zlib), "zrle" or "raw".
std::expected<std::vector<std::int32_t>, std::string> encodings_for(const std::string& profile, int quality);

class RfbClient {
 public:
  static std::expected<std::unique_ptr<RfbClient>, std::string> connect(
      std::uint16_t port, const std::vector<std::int32_t>& encodings);
  ~RfbClient();
  RfbClient(const RfbClient&) = delete;
  RfbClient& operator=(const RfbClient&) = delete;

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::expected<void, std::string> request_update(bool incremental);
  std::expected<ServerMessage, std::string> next();
  // A pointer event (button bit 0 is the left button); any thread may send
  // while another reads.
  std::expected<void, std::string> pointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);
  // Unblocks a reader on another thread; safe to call from any thread.
  void shutdown();

 private:
  RfbClient(int fd, std::unique_ptr<ByteSource> source) : fd_(fd), source_(std::move(source)) {}
  std::expected<void, std::string> send_all(std::span<const std::uint8_t> bytes);
  int fd_ = -1;
  std::mutex send_mu_;
  std::unique_ptr<ByteSource> source_;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

}  // namespace virelant::bench::screen

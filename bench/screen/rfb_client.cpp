/*
 * Speaks the client side of RFB over a loopback socket and measures server messages without
 * decoding pixels. RfbClient::connect runs the handshake and then sets the pixel format and
 * encodings, on which the size arithmetic in read_update and skip_tight relies. Incoming bytes
 * pass from SocketSource through Counting, which totals them, to the code that works out where
 * each rectangle ends and discards its payload. RFB messages carry no overall length, so a single
 * wrong size would misplace everything read after it. Errors come back as text in std::expected.
 */
#include "bench/screen/rfb_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace virelant::bench::screen {
namespace {

// 3-byte pixels: 32 bits per pixel, depth 24, 8-bit channels.
constexpr std::uint64_t kTightPixel = 3;
// Raw sends all four bytes of a pixel, padding included; Tight leaves the padding byte out at
// depth 24.
constexpr std::uint64_t kRawPixel = 4;
// A rectangle can never need more than its raw size plus slack; anything
// larger is a framing error, not data.
constexpr std::uint64_t kMaxPayload = 64ull << 20;

using Result = std::expected<void, std::string>;

// Counts what passes through, so a message's size includes every header.
class Counting {
 public:
  // Keeps a reference, so the source must outlive this object.
  explicit Counting(ByteSource& in) : in_(in) {}
  Result read(std::span<std::uint8_t> out) {
    auto r = in_.read(out);
    if (r) count_ += out.size();
    return r;
  }
  // Reads a big-endian number of 1 to 4 bytes, the size of the buffer: 0x01 0x2c gives 300.
  std::expected<std::uint64_t, std::string> be(int bytes) {
    std::array<std::uint8_t, 4> b{};
    auto r = read(std::span(b.data(), static_cast<std::size_t>(bytes)));
    if (!r) return std::unexpected(r.error());
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
  }
  // The limit is checked before anything is read, so a bogus length fails at once instead of
  // blocking on bytes that may never come. The payload is read in chunks and dropped, but still
  // counted.
  Result skip(std::uint64_t n) {
    if (n > kMaxPayload) return std::unexpected("payload of " + std::to_string(n) + " bytes is not credible");
    std::array<std::uint8_t, 16384> scratch;
    while (n > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      auto r = read(std::span(scratch.data(), take));
      if (!r) return r;
      n -= take;
    }
    return {};
  }
  // Tight's 1 to 3 byte length, 7 bits a byte, low bits first.
  std::expected<std::uint64_t, std::string> compact_length() {
    std::uint64_t len = 0;
    for (int i = 0; i < 3; ++i) {
      auto b = be(1);
      if (!b) return b;
      // The third byte has no continuation bit and gives all 8 bits, so the largest length is 22
      // bits, 4194303. For two bytes, 0xc8 0x01 gives 72 + (1 << 7) = 200.
      const std::uint64_t part = i == 2 ? *b : (*b & 0x7f);
      len |= part << (7 * i);
      if (i < 2 && (*b & 0x80) == 0) break;
    }
    return len;
  }
  std::uint64_t count() const { return count_; }

 private:
  ByteSource& in_;
  std::uint64_t count_ = 0;
};

// The top four bits of the control byte choose the form: 8 is a fill, 9 is JPEG, and below 8 is
// basic compression. The low four bits ask for zlib stream resets, which do not matter here
// because nothing is inflated.
Result skip_tight(Counting& in, std::uint64_t w, std::uint64_t h, bool* jpeg) {
  auto ctl = in.be(1);
  if (!ctl) return std::unexpected(ctl.error());
  const auto kind = *ctl >> 4;
  // A fill is one colour for the whole rectangle, whatever its size.
  if (kind == 0x8) return in.skip(kTightPixel);
  if (kind == 0x9) {
    *jpeg = true;
    auto len = in.compact_length();
    if (!len) return std::unexpected(len.error());
    return in.skip(*len);
  }
  if (kind > 0x9) return std::unexpected("unsupported Tight compression " + std::to_string(kind));
  std::uint64_t filter = 0;
  // This bit says that a filter byte follows. Without it no such byte is sent and the copy filter,
  // 0, applies.
  if (*ctl & 0x40) {
    auto f = in.be(1);
    if (!f) return std::unexpected(f.error());
    filter = *f;
  }
  std::uint64_t size = 0;
  switch (filter) {
    case 0:  // copy
    case 2:  // gradient
      size = w * h * kTightPixel;
      break;
    case 1: {  // palette
      auto n = in.be(1);
      if (!n) return std::unexpected(n.error());
      // The byte holds the palette size minus one, so 1 means two colours.
      const std::uint64_t colours = *n + 1;
      if (auto r = in.skip(colours * kTightPixel); !r) return r;
      // Two colours take one bit a pixel with each row padded to a full byte: 10x3 needs 2 * 3 = 6
      // bytes. Larger palettes take one byte a pixel.
      size = colours == 2 ? (w + 7) / 8 * h : w * h;
      break;
    }
    default:
      return std::unexpected("unknown Tight filter " + std::to_string(filter));
  }
  // Data under 12 bytes before compression is sent as it is, with no length in front. From 12
  // bytes on, a compact length gives the compressed size, and the computed size has served only
  // for this choice.
  if (size < 12) return in.skip(size);
  auto len = in.compact_length();
  if (!len) return std::unexpected(len.error());
  return in.skip(*len);
}

// The caller has already consumed the type byte, so this starts at the padding byte. It appends to
// msg as it goes; on an error the caller discards the partly filled message.
std::expected<void, std::string> read_update(Counting& in, ServerMessage& msg) {
  if (auto r = in.skip(1); !r) return r;
  auto count = in.be(2);
  if (!count) return std::unexpected(count.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::array<std::uint64_t, 4> xywh{};
    for (auto& v : xywh) {
      auto f = in.be(2);
      if (!f) return std::unexpected(f.error());
      v = *f;
    }
    auto enc_raw = in.be(4);
    if (!enc_raw) return std::unexpected(enc_raw.error());
    // Encodings are signed on the wire: 0xffffff21 becomes -223, kDesktopSize.
    const auto enc = static_cast<std::int32_t>(static_cast<std::uint32_t>(*enc_raw));
    const auto w = xywh[2];
    const auto h = xywh[3];
    Result r;
    bool jpeg = false;
    switch (enc) {
      case rfb_encoding::kRaw:
        r = in.skip(w * h * kRawPixel);
        break;
      case rfb_encoding::kCopyRect:
        // The payload is just the source position, two bytes each for x and y.
        r = in.skip(4);
        break;
      case rfb_encoding::kZrle: {
        auto len = in.be(4);
        r = len ? in.skip(*len) : Result(std::unexpected(len.error()));
        break;
      }
      case rfb_encoding::kTight:
        r = skip_tight(in, w, h, &jpeg);
        break;
      // Ends the update whatever the count said. A server that does not know the number of
      // rectangles in advance announces 65535 and closes with this marker.
      case rfb_encoding::kLastRect:
        return {};
      // The new size sits in the header itself, so there is no payload to skip and no pixel
      // rectangle to record.
      case rfb_encoding::kDesktopSize:
        continue;
      default:
        return std::unexpected("unexpected encoding " + std::to_string(enc));
    }
    if (!r) return r;
    if (jpeg) ++msg.jpeg_rects;
    msg.rects.push_back({static_cast<std::uint32_t>(xywh[0]), static_cast<std::uint32_t>(xywh[1]),
                         static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
  }
  return {};
}

// Buffers up to 64 KiB, so the many one- to four-byte header reads do not each cost a system call.
// It borrows the descriptor, which RfbClient closes, and its positions have no lock, so only one
// thread may read.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // Refills only once the buffer is used up; bytes left over from one message are the start of
      // the next. The loop goes on until out is full, so a close halfway through is an error, not
      // a short read.
      if (pos_ == end_) {
        const auto n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n == 0) return std::unexpected(std::string("connection closed"));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::string("recv: ") + std::strerror(errno));
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const auto take = std::min(out.size() - done, end_ - pos_);
      std::memcpy(out.data() + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return {};
  }

 private:
  int fd_;
  std::array<std::uint8_t, 1 << 16> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Consumes exactly one message. Counting starts afresh on each call, so msg.bytes covers the type
// byte, headers and payload. After an error the source may stand in the middle of a message, and
// further reads would not start at a boundary.
std::expected<ServerMessage, std::string> read_server_message(ByteSource& source) {
  Counting in(source);
  ServerMessage msg;
  auto type = in.be(1);
  if (!type) return std::unexpected(type.error());
  msg.type = static_cast<std::uint8_t>(*type);
  Result r;
  switch (msg.type) {
    case 0:
      r = read_update(in, msg);
      break;
    case 1: {
      // One padding byte and the two-byte first colour index. Each entry is then three 16-bit
      // channels, 6 bytes.
      if (r = in.skip(3); !r) break;
      auto n = in.be(2);
      r = n ? in.skip(*n * 6) : Result(std::unexpected(n.error()));
      break;
    }
    case 2:
      break;
    case 3: {
      if (r = in.skip(3); !r) break;
      auto n = in.be(4);
      r = n ? in.skip(*n) : Result(std::unexpected(n.error()));
      break;
    }
    default:
      // Without knowing the type there is no way to tell how long the message is.
      return std::unexpected("unknown server message " + std::to_string(msg.type));
  }
  if (!r) return std::unexpected(r.error());
  msg.bytes = in.count();
  return msg;
}

// Order matters: a client lists encodings by preference. The tuning values travel in the same list
// as negative numbers, so quality 85 becomes -512 + 85 = -427. The other profiles ignore quality.
std::expected<std::vector<std::int32_t>, std::string> encodings_for(const std::string& profile, int quality) {
  using namespace rfb_encoding;
  if (profile == "tight") {
    // Quality level 7 is the coarse level nearest to `quality` for servers
    // that ignore the fine level.
    return std::vector<std::int32_t>{
        kTight, kCopyRect, kQualityLevel0 + 7, kFineQualityLevel0 + quality, kSubsamp2X, kCompressLevel0 + 1};
  }
  if (profile == "zrle") return std::vector<std::int32_t>{kZrle, kCopyRect};
  if (profile == "raw") return std::vector<std::int32_t>{kRaw};
  return std::unexpected("unknown encoding profile " + profile);
}

std::expected<std::unique_ptr<RfbClient>, std::string> RfbClient::connect(
    std::uint16_t port, const std::vector<std::int32_t>& encodings) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("connect: " + why);
  }
  // Small requests and pointer events must leave at once; batching them in the kernel would add to
  // the latency being measured.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto source = std::make_unique<SocketSource>(fd);
  // From here the client owns the descriptor, so each early return below closes it through the
  // destructor.
  std::unique_ptr<RfbClient> c(new RfbClient(fd, std::move(source)));
  auto& in = *c->source_;

  std::array<std::uint8_t, 12> version{};
  if (auto r = in.read(version); !r) return std::unexpected(r.error());
  // Only the major version is compared; the reply then asks for 3.8, and the steps below follow
  // that version.
  if (std::memcmp(version.data(), "RFB 003.", 8) != 0)
    return std::unexpected(std::string("not an RFB server"));
  static constexpr std::string_view kVersion = "RFB 003.008\n";
  if (auto r = c->send_all({reinterpret_cast<const std::uint8_t*>(kVersion.data()), kVersion.size()}); !r) {
    return std::unexpected(r.error());
  }
  auto read_be = [&](int bytes) -> std::expected<std::uint32_t, std::string> {
    std::array<std::uint8_t, 4> b{};
    if (auto r = in.read(std::span(b.data(), static_cast<std::size_t>(bytes))); !r)
      return std::unexpected(r.error());
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
  };
  auto n_types = read_be(1);
  if (!n_types) return std::unexpected(n_types.error());
  if (*n_types == 0) return std::unexpected(std::string("server refused the connection"));
  bool none_offered = false;
  for (std::uint32_t i = 0; i < *n_types; ++i) {
    auto t = read_be(1);
    if (!t) return std::unexpected(t.error());
    // Each offered type is read even after None (1) has turned up. Any left behind would be taken
    // for the security result.
    none_offered = none_offered || *t == 1;
  }
  if (!none_offered) return std::unexpected(std::string("server wants authentication"));
  const std::uint8_t none = 1;
  if (auto r = c->send_all({&none, 1}); !r) return std::unexpected(r.error());
  // RFB 3.8 sends this result even when no authentication was chosen.
  auto result = read_be(4);
  if (!result) return std::unexpected(result.error());
  if (*result != 0) return std::unexpected(std::string("security handshake failed"));
  // Asks the server to keep other clients connected.
  const std::uint8_t shared = 1;
  if (auto r = c->send_all({&shared, 1}); !r) return std::unexpected(r.error());
  auto w = read_be(2);
  // A failed width is passed on as the height, so one check covers both.
  auto h = w ? read_be(2) : w;
  if (!h) return std::unexpected(h.error());
  c->width_ = static_cast<std::uint16_t>(*w);
  c->height_ = static_cast<std::uint16_t>(*h);
  // Has to be read to reach the name, but is not used: the format sent below replaces it.
  std::array<std::uint8_t, 16> server_format{};
  if (auto r = in.read(server_format); !r) return std::unexpected(r.error());
  auto name_len = read_be(4);
  if (!name_len) return std::unexpected(name_len.error());
  // Bounds the allocation that follows, since the length comes from the server.
  if (*name_len > 4096) return std::unexpected(std::string("desktop name too long"));
  std::vector<std::uint8_t> name(*name_len);
  if (auto r = in.read(name); !r) return std::unexpected(r.error());

  std::vector<std::uint8_t> out;
  // SetPixelFormat: type 0 and three padding bytes, then the 16-byte format.
  out.insert(out.end(), {0, 0, 0, 0});
  // 32 bpp, depth 24, little endian, true colour, 8-bit channels at 16/8/0.
  out.insert(out.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
  // SetEncodings: type 2 and a padding byte, then the count and four bytes for each encoding.
  out.insert(out.end(), {2, 0});
  put_be(out, encodings.size(), 2);
  for (auto e : encodings) put_be(out, static_cast<std::uint32_t>(e), 4);
  if (auto r = c->send_all(out); !r) return std::unexpected(r.error());
  return c;
}

RfbClient::~RfbClient() {
  // A thread still inside next() uses this descriptor through source_, so end it with shutdown()
  // and join it before destroying the client.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> RfbClient::send_all(std::span<const std::uint8_t> bytes) {
  // Held for the whole loop: send may take only part of the bytes, and a message from another
  // thread must not land in between.
  std::lock_guard lock(send_mu_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which
    // would by default end the process.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("send: ") + std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> RfbClient::pointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
  std::vector<std::uint8_t> out{5, buttons};
  put_be(out, x, 2);
  put_be(out, y, 2);
  return send_all(out);
}

// Asks for the full area announced at connect. With incremental set, the server sends only what
// has changed; otherwise it sends everything.
std::expected<void, std::string> RfbClient::request_update(bool incremental) {
  std::vector<std::uint8_t> out{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  put_be(out, 0, 2);
  put_be(out, 0, 2);
  put_be(out, width_, 2);
  put_be(out, height_, 2);
  return send_all(out);
}

// Blocks until a whole message has arrived. It takes no lock, so keep it to one thread at a time.
std::expected<ServerMessage, std::string> RfbClient::next() { return read_server_message(*source_); }

// Ends the connection but leaves the descriptor open, so its number cannot be reused while a
// reader still holds it. The blocked recv returns 0 and next() reports a closed connection.
void RfbClient::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace virelant::bench::screen

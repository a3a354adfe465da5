/*
 * Builds server messages byte by byte and checks that read_server_message finds exactly where each
 * one ends. Bytes assembles a message, BufferSource plays it back, and what is left in the buffer
 * shows whether the parser stopped at the right place. Filler stands in for pixel data, because
 * payloads are skipped and never decoded. No socket is opened, so the handshake in
 * RfbClient::connect is not exercised.
 */
#include "bench/screen/rfb_client.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace virelant::bench::screen {
namespace {

class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::expected<void, std::string> read(std::span<std::uint8_t> out) override {
    // A read that asks for too much fails without consuming anything. pos_ never passes the end,
    // so the subtraction cannot wrap.
    if (data_.size() - pos_ < out.size()) return std::unexpected(std::string("end of data"));
    std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
  }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Each method returns the object itself, so a message can be written as one chain in wire order.
struct Bytes {
  std::vector<std::uint8_t> v;
  Bytes& u8(std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Writes the low n bytes of x, highest first: be(300, 2) gives 0x01 0x2c.
  Bytes& be(std::uint32_t x, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& fill(std::size_t n, std::uint8_t x = 0x5a) {
    v.insert(v.end(), n, x);
    return *this;
  }
  // The 12-byte rectangle header. The cast keeps the bit pattern of negative encodings such as
  // kLastRect.
  Bytes& rect(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::int32_t enc) {
    return be(x, 2).be(y, 2).be(w, 2).be(h, 2).be(static_cast<std::uint32_t>(enc), 4);
  }
};

// Only the header: type 0, a padding byte and the count. The caller must append as many rectangles
// as it announces, or end with kLastRect.
Bytes update(std::uint32_t rects) { return Bytes{}.u8(0).u8(0).be(rects, 2); }

TEST(RfbServerMessage, FindsTheEndOfEveryRectangleKind) {
  using namespace rfb_encoding;
  struct Case {
    const char* name;
    Bytes body;  // one rectangle 10x3 at (5, 6), header included
    std::uint32_t jpeg;
  };
  const std::vector<Case> cases = {
      {"raw", Bytes{}.rect(5, 6, 10, 3, kRaw).fill(10 * 3 * 4), 0},
      {"copyrect", Bytes{}.rect(5, 6, 10, 3, kCopyRect).be(0, 2).be(0, 2), 0},
      {"zrle", Bytes{}.rect(5, 6, 10, 3, kZrle).be(7, 4).fill(7), 0},
      {"tight fill", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x80).fill(3), 0},
      // 200 bytes: a two-byte compact length (0xc8 0x01).
      {"tight jpeg", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x90).u8(0xc8).u8(0x01).fill(200), 1},
      // Copy filter, 90 bytes of 3-byte pixels: compressed, length 20.
      {"tight copy", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x00).u8(20).fill(20), 0},
      // Two colours: one bit a pixel, (10+7)/8*3 = 6 bytes, under 12, so raw.
      {"tight two colours", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x40).u8(1).u8(1).fill(6).fill(6), 0},
      // Five colours: a byte a pixel, 30 bytes, compressed, length 9.
      {"tight palette", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x40).u8(1).u8(4).fill(15).u8(9).fill(9), 0},
      {"tight gradient", Bytes{}.rect(5, 6, 10, 3, kTight).u8(0x40).u8(2).u8(11).fill(11), 0},
  };
  for (const auto& c : cases) {
    auto bytes = update(2);
    // The case under test comes first, so a wrong length for it shifts the fill rectangle behind
    // it and spoils the checks below.
    bytes.v.insert(bytes.v.end(), c.body.v.begin(), c.body.v.end());
    bytes.rect(0, 0, 1, 1, kTight).u8(0x80).fill(3);  // a second rectangle must parse from the right place
    bytes.u8(2);                                      // then a bell, left unread
    BufferSource in(bytes.v);
    auto msg = read_server_message(in);
    ASSERT_TRUE(msg.has_value()) << c.name << ": " << msg.error();
    EXPECT_EQ(msg->type, 0) << c.name;
    ASSERT_EQ(msg->rects.size(), 2u) << c.name;
    EXPECT_EQ(msg->rects[0], (Rect{5, 6, 10, 3})) << c.name;
    EXPECT_EQ(msg->jpeg_rects, c.jpeg) << c.name;
    // Everything except the bell, which belongs to the next message and must stay unread.
    EXPECT_EQ(msg->bytes, bytes.v.size() - 1) << c.name;
    EXPECT_EQ(in.left(), 1u) << c.name;
  }
}

TEST(RfbServerMessage, ThreeByteCompactLength) {
  // 0x81 0x80 0x01: 1 + (0 << 7) + (1 << 14) = 16385 bytes.
  auto bytes = update(1);
  bytes.rect(0, 0, 200, 200, rfb_encoding::kTight).u8(0x90).u8(0x81).u8(0x80).u8(0x01).fill(16385);
  BufferSource in(bytes.v);
  auto msg = read_server_message(in);
  ASSERT_TRUE(msg.has_value()) << msg.error();
  EXPECT_EQ(msg->bytes, bytes.v.size());
}

TEST(RfbServerMessage, LastRectEndsAnOpenUpdate) {
  // Announces 65535 rectangles but sends one. The parser must stop at kLastRect without recording
  // it, hence a single rectangle and an empty buffer.
  auto bytes = update(0xffff);
  bytes.rect(0, 0, 4, 4, rfb_encoding::kCopyRect).be(1, 2).be(1, 2).rect(0, 0, 0, 0, rfb_encoding::kLastRect);
  BufferSource in(bytes.v);
  auto msg = read_server_message(in);
  ASSERT_TRUE(msg.has_value()) << msg.error();
  EXPECT_EQ(msg->rects.size(), 1u);
  EXPECT_EQ(in.left(), 0u);
}

TEST(RfbServerMessage, OtherMessagesAreSkippedWhole) {
  // Three padding bytes, a four-byte length of 5, then the text.
  auto cut = Bytes{}.u8(3).fill(3).be(5, 4).fill(5);
  // Two colours starting at index 0, at 6 bytes each, make 12.
  auto colours = Bytes{}.u8(1).u8(0).be(0, 2).be(2, 2).fill(12);
  for (auto* b : {&cut, &colours}) {
    BufferSource in(b->v);
    auto msg = read_server_message(in);
    ASSERT_TRUE(msg.has_value()) << msg.error();
    EXPECT_EQ(msg->bytes, b->v.size());
    EXPECT_TRUE(msg->rects.empty());
  }
}

TEST(RfbServerMessage, RefusesWhatItCannotFrame) {
  // The ZRLE length is refused for its size before any payload is read. In the last case 10x10 raw
  // pixels need 400 bytes, and one is missing.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"unknown message", Bytes{}.u8(9)},
      {"unknown encoding", update(1).rect(0, 0, 1, 1, 5)},
      {"tight png", update(1).rect(0, 0, 1, 1, rfb_encoding::kTight).u8(0xa0)},
      {"tight unknown filter", update(1).rect(0, 0, 1, 1, rfb_encoding::kTight).u8(0x40).u8(3)},
      {"zrle beyond any frame", update(1).rect(0, 0, 1, 1, rfb_encoding::kZrle).be(0x7fffffff, 4)},
      {"truncated", update(1).rect(0, 0, 10, 10, rfb_encoding::kRaw).fill(399)},
  };
  for (const auto& [name, bytes] : cases) {
    BufferSource in(bytes.v);
    EXPECT_FALSE(read_server_message(in).has_value()) << name;
  }
}

TEST(RfbEncodings, TightAsksForTheAgentsJpegQuality) {
  auto tight = encodings_for("tight", 85);
  ASSERT_TRUE(tight.has_value());
  // Tight has to come first because the list is in order of preference.
  EXPECT_EQ(tight->front(), rfb_encoding::kTight);
  // Quality 85 is sent as -512 + 85 = -427.
  EXPECT_NE(std::find(tight->begin(), tight->end(), rfb_encoding::kFineQualityLevel0 + 85), tight->end());
  EXPECT_FALSE(encodings_for("hextile", 85).has_value());
}

}  // namespace
}  // namespace virelant::bench::screen

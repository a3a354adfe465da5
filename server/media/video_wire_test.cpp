/*
 * Pins the byte layout of the message and of the decoder record, and the way parameter sets are
 * found in an access unit. The helpers nal and prefixed build small units and join them with
 * 4-byte lengths, so each case shows only what differs.
 */
#include "server/media/video_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace virelant::media::video_wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One header byte followed by `extra` fill bytes, so nal(0x67, 3) is 4 bytes long.
Bytes nal(std::uint8_t header, std::size_t extra, std::uint8_t fill = 0xAB) {
  Bytes b{header};
  b.insert(b.end(), extra, fill);
  return b;
}

// Joins units in the form extract_sps_pps reads; an empty unit becomes four zero bytes.
Bytes prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(VideoWire, KeyframeMessageLayout) {
  const Bytes payload{0xDE, 0xAD, 0x01};
  const auto m = build_vlvd_message(7, 1'500'000, 1, payload);
  // 1500000 is 0x16E360, which fills the last three bytes of the second 8-byte number.
  const Bytes expected{'V', 'L', 'V', 'D', 1, 1, 0, 0,    0,    0,    0,    0,    0,   0,
                       0,   7,   0,   0,   0, 0, 0, 0x16, 0xE3, 0x60, 0xDE, 0xAD, 0x01};
  EXPECT_EQ(m, expected);
  EXPECT_EQ(build_vlvd_message(0, 0, 2, {}).size(), kVlvdHeaderBytes);
}

TEST(VideoWire, ExtractSpsPps) {
  const auto sps = nal(0x67, 3);
  // Differs from sps in length and fill, so picking the second SPS would fail the comparison.
  const auto sps2 = nal(0x67, 5, 0xCD);
  const auto pps = nal(0x68, 2);
  const auto idr = nal(0x65, 10);
  struct Case {
    std::string name;
    Bytes au;
    bool found;
  };
  Bytes overrun = prefixed({sps, pps});
  // Turns the first length from 4 into 64 while only 11 bytes follow the prefix, so the walk ends
  // before it finds either set.
  overrun[3] = 0x40;  // the first length runs past the end
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"three bytes", {0, 0, 0}, false},
      {"sps pps idr", prefixed({sps, pps, idr}), true},
      {"zero-length unit skipped", prefixed({Bytes{}, sps, Bytes{}, pps}), true},
      {"first sps wins", prefixed({sps, sps2, pps}), true},
      {"no pps", prefixed({sps, idr}), false},
      {"no sps", prefixed({pps, idr}), false},
      {"length past the end", overrun, false},
      {"truncated tail after both",
       [&] {
         auto b = prefixed({sps, pps});
         // Three bytes are too few for another length. Both sets are found by then, so the tail
         // does not matter.
         b.insert(b.end(), {0, 0, 9});
         return b;
       }(),
       true},
  };
  for (const auto& c : cases) {
    const auto got = extract_sps_pps(c.au);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->first, sps) << c.name;
      EXPECT_EQ(got->second, pps) << c.name;
    }
  }
}

TEST(VideoWire, DecoderConfigurationRecord) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0x99};
  const Bytes pps{0x68, 0xCE};
  const auto rec = build_avc_decoder_config(sps, pps);
  ASSERT_TRUE(rec);
  const Bytes expected{1,    0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 5,    0x67,
                       0x42, 0xC0, 0x1F, 0x99, 1,    0,    2, 0x68, 0xCE};
  EXPECT_EQ(*rec, expected);

  // A one-byte SPS has no profile, compatibility or level to copy, so those three bytes are zero
  // and the record is still built.
  const auto tiny = build_avc_decoder_config(Bytes{0x67}, pps);
  ASSERT_TRUE(tiny);
  EXPECT_EQ((Bytes{(*tiny)[1], (*tiny)[2], (*tiny)[3]}), (Bytes{0, 0, 0}));
  EXPECT_EQ(tiny->size(), 11u + 1 + 2);

  // 0xFFFF is the largest length that fits in 16 bits; one more byte is refused instead of being
  // cut to 0.
  EXPECT_TRUE(build_avc_decoder_config(Bytes(0xFFFF, 0x67), pps));
  EXPECT_FALSE(build_avc_decoder_config(Bytes(0x10000, 0x67), pps));
  EXPECT_FALSE(build_avc_decoder_config(sps, Bytes(0x10001, 0x68)));
}

}  // namespace
}  // namespace virelant::media::video_wire

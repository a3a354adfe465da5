/*
 * Exercises the JPEG encoder through its public functions on small synthetic frames. Checks on
 * decoded pixels or raw blocks cover strips and scaling, while byte-for-byte comparisons cover the
 * cases where two routes must give one identical JPEG. Size arithmetic and header parsing are
 * driven from tables of cases, and refused input is in places matched on its exact error text, so
 * rewording a message breaks tests here. The tests share only the frame builders and the two small
 * JPEG readers, and keep no state between them.
 */
#include "server/media/jpeg_encoding.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "server/media/legacy_backend.hpp"

namespace virelant::media {
namespace {

// A BGRA frame with a gradient, so scaling and cropping have something to get wrong.
CapturedFrame gradient_frame(std::uint32_t w, std::uint32_t h, std::size_t padding = 0) {
  const std::size_t stride = 4ull * w + padding;
  // Every byte starts as 0xEE and only pixels are overwritten, so the padding after each row keeps
  // a value that would disturb the picture if an encoder read it as pixels.
  std::vector<std::uint8_t> bytes(stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + y * stride + 4ull * x;
      // The sums wrap modulo 256. One step in x moves the first channel by 7 and one step in y
      // moves the second by 5, so a block taken one column or row off does not compare equal.
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
      p[3] = 0xFF;
    }
  }
  CapturedFrame f;
  f.data = BgraData{FrameBuffer(std::move(bytes)), stride};
  f.width = w;
  f.height = h;
  return f;
}

// The size is set by hand and not read from the bytes, so the payload may be any byte string. A
// patch rectangle inside 64x48 is therefore not refused for its geometry.
CapturedFrame jpeg_frame(std::vector<std::uint8_t> bytes) {
  CapturedFrame f;
  f.data = JpegData{std::move(bytes)};
  f.width = 64;
  f.height = 48;
  return f;
}

struct Sof {
  std::uint8_t marker = 0;
  std::uint8_t first_sampling = 0;  // H << 4 | V of the first component
};

// The first start-of-frame segment of a JPEG.
std::optional<Sof> find_sof(const std::vector<std::uint8_t>& b) {
  // Starts behind the two-byte start-of-image marker, which carries no length.
  std::size_t p = 2;
  while (p + 4 <= b.size()) {
    if (b[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    const std::size_t len = (b[p + 2] << 8) | b[p + 3];
    // The range 0xC0-0xCF holds the frame headers except for three codes: 0xC4 (Huffman tables),
    // 0xC8 (reserved) and 0xCC (arithmetic conditioning).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // Past the marker come length (2), precision (1), height (2), width (2) and component count
      // (1), 8 bytes in all; then the first component's id, then its sampling byte.
      return Sof{m, b[p + 2 + 8 + 1]};
    }
    // A segment's length counts its own two bytes but not the marker, hence the extra 2.
    p += 2 + len;
  }
  return std::nullopt;
}

TEST(JpegEncoding, BaselineWithSamplingByQuality) {
  const CapturedFrame frame = gradient_frame(64, 48);
  struct Case {
    std::uint8_t quality;
    std::uint8_t sampling;
  };
  // 89 and 90 sit on either side of the switch in chroma sampling: 0x22 means luma sampled 2x2
  // against chroma, 0x11 means no subsampling.
  for (const Case c : {Case{85, 0x22}, Case{89, 0x22}, Case{90, 0x11}, Case{95, 0x11}}) {
    const auto full = encode_frame_to_jpeg_scaled_timed(frame, c.quality, 0, 0);
    ASSERT_TRUE(full) << full.error();
    ASSERT_GE(full->bytes.size(), 4u);
    EXPECT_EQ(full->bytes[0], 0xFF);
    EXPECT_EQ(full->bytes[1], 0xD8);
    const auto sof = find_sof(full->bytes);
    ASSERT_TRUE(sof) << "quality " << int(c.quality);
    EXPECT_EQ(sof->marker, 0xC0) << "baseline, never progressive; quality " << int(c.quality);
    EXPECT_EQ(sof->first_sampling, c.sampling) << "quality " << int(c.quality);
    EXPECT_EQ(jpeg_dimensions(full->bytes), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  }
}

TEST(JpegEncoding, OutputSizeFitsTheLimitsWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h, lw, lh;
    OutputSize out;
  };
  // 3024x1964 within 1512 halves to 1512x982. 1x1000 within 10 scales by 1/100, where the width
  // would vanish and is held at 1. A single zero limit switches scaling off altogether, so 100x100
  // with limits 0 and 50 stays as it is.
  const Case cases[] = {
      {3024, 1964, 1512, 1512, {1512, 982}}, {1, 1000, 10, 10, {1, 10}},
      {100, 100, 200, 200, {100, 100}},      {100, 100, 0, 50, {100, 100}},
      {1920, 1080, 1280, 1280, {1280, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_output_size(c.w, c.h, c.lw, c.lh), c.out) << c.w << "x" << c.h;
  }
}

TEST(JpegEncoding, ScaledFullImageReportsItsStages) {
  // The width is the tighter limit: 200 to 100 is a factor of one half, which takes the height
  // from 100 to 50.
  const auto scaled = encode_frame_to_jpeg_scaled_timed(gradient_frame(200, 100), 80, 100, 100);
  ASSERT_TRUE(scaled);
  EXPECT_TRUE(scaled->timings.resized);
  EXPECT_EQ(scaled->timings.output_width, 100u);
  EXPECT_EQ(scaled->timings.output_height, 50u);
  EXPECT_EQ(jpeg_dimensions(scaled->bytes), (std::pair<std::uint32_t, std::uint32_t>{100, 50}));

  const auto direct = encode_frame_to_jpeg_scaled_timed(gradient_frame(200, 100), 80, 400, 400);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->timings.resized);
  // Exactly zero, not merely small: the resize stage must not run when the frame already fits.
  EXPECT_EQ(direct->timings.resize.count(), 0);
}

TEST(JpegEncoding, BilinearSamplingRoundsHalfAwayFromZero) {
  // Two pixels, 0 and 255, averaged into one: 127.5 rounds to 128.
  const std::uint8_t src[8] = {0, 0, 0, 0, 255, 255, 255, 255};
  std::uint8_t out[4] = {};
  // The single output pixel is centred between the two source pixels, so both weigh one half.
  // Cutting off the fraction would give 127. The loop also covers the fourth byte, which is
  // interpolated like the colours.
  scale_bgra_block(src, 8, 2, 1, 1, 1, DamageRect{0, 0, 1, 1}, out);
  for (const std::uint8_t v : out) EXPECT_EQ(v, 128);
}

TEST(JpegEncoding, PatchMatchesTheScaledFullImage) {
  const CapturedFrame frame = gradient_frame(300, 200);
  // 300/200 is 1.5 but 200/133 is slightly more, so the two axes scale by different ratios and a
  // mix-up of them shows.
  const std::uint32_t ow = 200, oh = 133;
  std::vector<std::uint8_t> full(4ull * ow * oh);
  scale_bgra_block(frame.bgra()->bytes.data(), frame.bgra()->bytes_per_row, 300, 200, ow, oh,
                   DamageRect{0, 0, ow, oh}, full.data());
  const DamageRect part{37, 21, 50, 40};
  std::vector<std::uint8_t> block(4ull * part.width * part.height);
  scale_bgra_block(frame.bgra()->bytes.data(), frame.bgra()->bytes_per_row, 300, 200, ow, oh, part,
                   block.data());
  for (std::uint32_t r = 0; r < part.height; ++r) {
    // Row r of the block lies at row 21 + r, column 37 of the full image; for r = 0 that is byte
    // 800 * 21 + 148 = 16948.
    ASSERT_TRUE(std::equal(block.begin() + 4ull * part.width * r, block.begin() + 4ull * part.width * (r + 1),
                           full.begin() + (4ull * ow * (part.y + r) + 4ull * part.x)))
        << "row " << r;
  }
  // The whole output as one patch is the FULL image itself.
  const auto whole = encode_bgra_output_rect_scaled(frame, ow, oh, DamageRect{0, 0, ow, oh}, 85);
  // Here ow and oh are limits to fit into, not an exact size, so the byte comparison also needs
  // the fit of 300x200 to come out at 200x133 again.
  const auto fullj = encode_frame_to_jpeg_scaled_timed(frame, 85, ow, oh);
  ASSERT_TRUE(whole && fullj);
  EXPECT_EQ(whole->bytes, fullj->bytes);
  EXPECT_TRUE(whole->timings.resized);
  EXPECT_EQ(whole->timings.output_width, ow);
  // A scaled patch is sampled straight into its own block, so no time is booked for cropping.
  EXPECT_EQ(whole->crop.count(), 0);

  // An output size equal to the frame's means no scaling; the rectangle then addresses frame
  // pixels directly.
  const auto unscaled = encode_bgra_output_rect_scaled(frame, 300, 200, DamageRect{10, 10, 64, 32}, 85);
  ASSERT_TRUE(unscaled);
  EXPECT_FALSE(unscaled->timings.resized);
  EXPECT_EQ(jpeg_dimensions(unscaled->bytes), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));
}

TEST(JpegEncoding, RowPaddingDoesNotChangeTheImage) {
  // 97x31 is no multiple of the 16-pixel MCU, so the encoder must extend the right and bottom
  // edges. It has to repeat real pixels there and not pick up the 64 padding bytes.
  const auto tight = encode_frame_to_jpeg_scaled_timed(gradient_frame(97, 31), 85, 0, 0);
  const auto padded = encode_frame_to_jpeg_scaled_timed(gradient_frame(97, 31, 64), 85, 0, 0);
  ASSERT_TRUE(tight && padded);
  EXPECT_EQ(tight->bytes, padded->bytes);
}

TEST(JpegEncoding, UnscaledPatchIsTheSameImageAsACopiedBlock) {
  // Encoded in place from the frame (its stride, an offset start): the same
  // JPEG as the part copied out tightly, including the bottom right corner,
  // where the last row ends at the end of the buffer.
  const CapturedFrame frame = gradient_frame(300, 200, 16);
  const auto& bgra = *frame.bgra();
  const std::size_t stride = bgra.bytes_per_row;
  // An odd offset, the whole frame, the bottom right corner (253 + 47 = 300, 161 + 39 = 200) and
  // the very last pixel alone.
  for (const DamageRect part : {DamageRect{37, 21, 50, 40}, DamageRect{0, 0, 300, 200},
                                DamageRect{253, 161, 47, 39}, DamageRect{299, 199, 1, 1}}) {
    std::vector<std::uint8_t> block(4ull * part.width * part.height);
    for (std::uint32_t r = 0; r < part.height; ++r) {
      const std::uint8_t* src = bgra.bytes.data() + (part.y + r) * stride + 4ull * part.x;
      std::copy(src, src + 4ull * part.width, block.begin() + 4ull * part.width * r);
    }
    const auto copied = encode_bgra_to_jpeg(block, 4ull * part.width, part.width, part.height, 85);
    // An exact-size buffer: a read past the last row's pixels is caught.
    const std::size_t offset = part.y * stride + 4ull * part.x;
    // The last row counts only its pixels, not a full stride: the 47x39 corner at stride 1216
    // needs 38 * 1216 + 188 = 46396 bytes.
    const std::size_t exact = (part.height - 1) * stride + 4ull * part.width;
    const std::vector<std::uint8_t> tail(bgra.bytes.data() + offset, bgra.bytes.data() + offset + exact);
    const auto in_place = encode_bgra_to_jpeg(tail, stride, part.width, part.height, 85);
    const auto patch = encode_bgra_output_rect_scaled(frame, 300, 200, part, 85);
    ASSERT_TRUE(copied && in_place && patch);
    EXPECT_EQ(*copied, *in_place);
    EXPECT_EQ(*copied, patch->bytes);
  }
  // One byte short of the last row is refused.
  const std::vector<std::uint8_t> bytes(stride + 4 * 10 - 1);
  EXPECT_FALSE(encode_bgra_to_jpeg(bytes, stride, 10, 2, 85));
}

// Width, height and RGB pixels of a JPEG; nothing when it does not decode.
std::optional<std::tuple<int, int, std::vector<std::uint8_t>>> decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  std::optional<std::tuple<int, int, std::vector<std::uint8_t>>> out;
  if (tjDecompressHeader3(d, data, jpeg.size(), &w, &h, &sub, &space) == 0) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    // TurboJPEG returns 0 on success, and a pitch of 0 means tightly packed rows, matching the w *
    // h * 3 buffer.
    if (tjDecompress2(d, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) out.emplace(w, h, rgb);
  }
  tjDestroy(d);
  return out;
}

TEST(JpegEncoding, StripsJoinIntoTheSamePicture) {
  // Encoded in strips and joined with restart markers, a picture decodes to
  // exactly the pixels of its single encode, with either sampling, heights
  // that are no multiple of the MCU and the frame's own stride.
  for (const std::uint8_t quality : {std::uint8_t{85}, std::uint8_t{95}}) {
    // With 16-pixel MCUs the last MCU row is 8 pixels tall for height 200, 3 for 131 and 1 for 17.
    for (const auto& [w, h, pad] : {std::tuple{300u, 200u, 16u}, {97u, 131u, 0u}, {64u, 17u, 4u}}) {
      const CapturedFrame frame = gradient_frame(w, h, pad);
      const auto& bgra = *frame.bgra();
      const auto single =
          encode_bgra_to_jpeg_in_strips(bgra.bytes.span(), bgra.bytes_per_row, w, h, quality, 1);
      ASSERT_TRUE(single);
      const auto expected = decode(*single);
      ASSERT_TRUE(expected);
      // 64x17 at quality 85 has only two MCU rows, so asking for 3 or 4 strips also tests the cap
      // on their number.
      for (const std::uint32_t strips : {2u, 3u, 4u}) {
        const auto joined =
            encode_bgra_to_jpeg_in_strips(bgra.bytes.span(), bgra.bytes_per_row, w, h, quality, strips);
        ASSERT_TRUE(joined);
        // Pixels are compared, not bytes: restart markers make the joined file differ from the
        // single encode.
        const auto got = decode(*joined);
        ASSERT_TRUE(got) << w << "x" << h << " in " << strips;
        EXPECT_EQ(std::get<0>(*got), static_cast<int>(w));
        EXPECT_EQ(std::get<1>(*got), static_cast<int>(h));
        EXPECT_TRUE(std::get<2>(*got) == std::get<2>(*expected)) << w << "x" << h << " in " << strips;
      }
    }
  }
  // One MCU row cannot be split: the single encode.
  const CapturedFrame flat = gradient_frame(64, 16);
  EXPECT_EQ(encode_bgra_to_jpeg_in_strips(flat.bgra()->bytes.span(), 256, 64, 16, 85, 4),
            encode_bgra_to_jpeg_in_strips(flat.bgra()->bytes.span(), 256, 64, 16, 85, 1));
  // Anything but baseline JPEGs is refused.
  const std::vector<std::uint8_t> junk = {0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xD9};
  const std::span<const std::uint8_t> parts[] = {junk, junk};
  EXPECT_FALSE(join_strips(parts, 32, 4));
}

TEST(JpegEncoding, LegacyJpegPassesThroughAndCannotBePatched) {
  const std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 1, 2, 3};
  // Quality 50 and limits of 10 have no effect on a frame that is already JPEG: the bytes come
  // back unchanged, even though these do not form a complete picture, and the output size stays 0.
  const auto full = encode_frame_to_jpeg_scaled_timed(jpeg_frame(bytes), 50, 10, 10);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->bytes, bytes);
  EXPECT_EQ(full->timings.output_width, 0u);
  EXPECT_FALSE(full->timings.resized);
  const auto patch = encode_bgra_output_rect_scaled(jpeg_frame(bytes), 64, 48, DamageRect{0, 0, 8, 8}, 85);
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error(), "dirty IMAGE requires a BGRA capture");
}

TEST(JpegEncoding, RefusesBadInput) {
  const std::vector<std::uint8_t> small(16, 0);
  struct Case {
    std::size_t stride;
    std::uint32_t w, h;
    std::string error;
  };
  // Each row meets the earlier checks and fails a later one or its own. The buffer has 16 bytes,
  // so the size limits must be tested before its length. In the third row, several strides of half
  // the size_t range overflow. In the fourth, 4 pixels need 16 bytes but the stride is 8; in the
  // last, two rows need 32 bytes.
  const Case direct[] = {
      {4 * 70000ull, 70000, 1, "capture width 70000 exceeds JPEG limit"},
      {16, 4, 70000, "capture height 70000 exceeds JPEG limit"},
      {std::numeric_limits<std::size_t>::max() / 2, 1, 4, "BGRA frame dimensions overflow"},
      {8, 4, 1, "invalid BGRA frame: 4x1, stride=8, bytes=16"},
      {16, 4, 2, "invalid BGRA frame: 4x2, stride=16, bytes=16"},
  };
  for (const auto& c : direct) {
    const auto got = encode_bgra_to_jpeg(small, c.stride, c.w, c.h, 85);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }

  CapturedFrame short_frame = gradient_frame(8, 8);
  short_frame.height = 9;  // more rows than bytes
  EXPECT_EQ(encode_frame_to_jpeg_scaled_timed(short_frame, 85, 0, 0).error(),
            "invalid BGRA frame for JPEG encode");
  // The 1x1 rectangle lies within rows that do exist, yet the call fails: the whole frame is
  // validated, not just the part to be cut out.
  EXPECT_EQ(encode_bgra_output_rect_scaled(short_frame, 8, 9, DamageRect{0, 0, 1, 1}, 85).error(),
            "invalid BGRA capture for dirty IMAGE");

  const CapturedFrame frame = gradient_frame(8, 8);
  // One pixel too wide, starting just past the edge, and empty. In the last, 1 + 0xFFFFFFFF wraps
  // to 0 in 32 bits, so a plain x + width <= 8 test would accept it.
  for (const DamageRect r : {DamageRect{0, 0, 9, 1}, DamageRect{8, 0, 1, 1}, DamageRect{0, 0, 0, 1},
                             DamageRect{1, 1, 0xFFFFFFFF, 1}}) {
    EXPECT_EQ(encode_bgra_output_rect_scaled(frame, 8, 8, r, 85).error(),
              "dirty IMAGE crop is outside output geometry");
  }
}

TEST(JpegDimensions, ReadsTheFirstFrameHeader) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // Height comes before width: 0x02D0 is 720 and 0x0500 is 1280. The length 0x11 is 17, which is 8
  // fixed bytes plus 3 for each of three components.
  const Bytes sof = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0xD0, 0x05, 0x00, 3,
                     1,    0x22, 0,    2,    0x11, 1,    3,    0x11, 1};
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Fill bytes and restart markers have no length field and must be stepped over singly. A start
  // of scan ends the search even with a frame header behind it. 0xC4 falls in the frame header
  // range but must be skipped as an ordinary segment, and a length of 0x40 with two bytes left
  // must stop the walk.
  const std::vector<Case> cases = {
      {"app0 then sof0", join({{0xFF, 0xD8}, app0, sof}), std::pair<std::uint32_t, std::uint32_t>{1280, 720}},
      {"fill bytes", join({{0xFF, 0xD8, 0xFF, 0xFF}, sof}),
       std::pair<std::uint32_t, std::uint32_t>{1280, 720}},
      {"restart marker skipped", join({{0xFF, 0xD8, 0xFF, 0xD0}, sof}),
       std::pair<std::uint32_t, std::uint32_t>{1280, 720}},
      {"scan first", join({{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08}, sof}), std::nullopt},
      {"soi alone", {0xFF, 0xD8}, std::nullopt},
      {"not a jpeg", join({{0x89, 0x50}, sof}), std::nullopt},
      {"zero height",
       join({{0xFF, 0xD8},
             {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x00, 0x05, 0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       std::nullopt},
      {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 0, 0}, std::nullopt},
      {"dht is not a frame", join({{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0, 0}, sof}),
       std::pair<std::uint32_t, std::uint32_t>{1280, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_dimensions(c.bytes), c.size) << c.name;
}

}  // namespace
}  // namespace virelant::media

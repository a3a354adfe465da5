#include "server/media/jpeg_patch_cache.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>

#include "server/media/jpeg_encoding.hpp"

namespace virelant::media {
namespace {

// A desktop-like BGRX frame: flat areas, "text" and a photo-like noisy corner,
// with padding at the end of each row.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  Frame(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), stride(4ull * w + 12), bytes(stride * h, 0xAB) {
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint32_t v = 0xF0F0F0;
        if ((y / 14) % 3 == 1 && (x / 6) % 4 != 3 && x > 40) v = 0x202020 + ((x * 3) & 0x3F);
        if (x > w * 2 / 3 && y > h / 2) v = rng() & 0xFFFFFF;
        set(x, y, v);
      }
    }
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    std::uint8_t* p = bytes.data() + y * stride + 4ull * x;
    p[0] = static_cast<std::uint8_t>(rgb);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb >> 16);
    p[3] = 0xFF;
  }
  void fill(const DamageRect& r, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) set(x, y, rng() & 0xFFFFFF);
  }
  std::vector<std::uint8_t> reference(const DamageRect& r, std::uint8_t quality) const {
    const std::span<const std::uint8_t> part(bytes.data() + r.y * stride + 4ull * r.x,
                                             bytes.size() - r.y * stride - 4ull * r.x);
    auto jpeg = encode_bgra_to_jpeg_in_strips(part, stride, r.width, r.height, quality, 1);
    EXPECT_TRUE(jpeg.has_value());
    return jpeg.value_or(std::vector<std::uint8_t>{});
  }
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode_patch(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0)
      d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

// Largest difference of any sample between the two pictures' decodings.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const Decoded x = decode_patch(a);
  const Decoded y = decode_patch(b);
  EXPECT_FALSE(x.rgb.empty());
  EXPECT_EQ(x.width, y.width);
  EXPECT_EQ(x.height, y.height);
  if (x.rgb.empty() || x.rgb.size() != y.rgb.size()) return 256;
  int most = 0;
  for (std::size_t i = 0; i < x.rgb.size(); ++i)
    most = std::max(most, std::abs(int(x.rgb[i]) - int(y.rgb[i])));
  return most;
}

std::optional<std::vector<std::uint8_t>> encode(JpegPatchCache& cache, const Frame& f, const DamageRect& r,
                                                std::uint8_t quality) {
  auto out = cache.encode(f.bytes, f.stride, f.width, f.height, r, quality);
  if (!out) return std::nullopt;
  EXPECT_TRUE(out->has_value()) << out->error();
  if (!out->has_value()) return std::nullopt;
  return std::move(**out);
}

// The assembled JPEG must decode to exactly the pixels of one encode of the
// part (same coefficients; only the entropy coding differs): through the
// first fill, after small changes inside and outside the part, at both
// samplings, with parts that end in partial MCUs, and when nothing changed at
// all.
TEST(JpegPatchCache, DecodesToThePixelsOfOneEncodeOfThePart) {
  struct Case {
    std::uint8_t quality;
    DamageRect rect;
  };
  const Case cases[] = {
      {80, {8, 8, 640, 320}},    // whole MCUs
      {80, {13, 21, 517, 333}},  // partial MCUs on the right and bottom
      {80, {5, 7, 531, 321}},    // a luma column past the right edge
      {80, {0, 0, 800, 600}},    // the whole frame, two batches, an even bottom row
      {80, {5, 7, 600, 324}},    // a luma row past the bottom edge
      {95, {13, 21, 517, 334}},  // 4:4:4, 8x8 MCUs
      {60, {100, 3, 700, 163}},  // noise reaches into the part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quality " << int(c.quality) << " rect " << c.rect.x << "," << c.rect.y
                                    << " " << c.rect.width << "x" << c.rect.height);
    Frame frame(800, 600);
    JpegPatchCache cache;
    // The first part of a grid only names it.
    EXPECT_FALSE(encode(cache, frame, c.rect, c.quality));
    auto first = encode(cache, frame, c.rect, c.quality);
    ASSERT_TRUE(first);
    EXPECT_EQ(max_difference(*first, frame.reference(c.rect, c.quality)), 0);

    auto unchanged = encode(cache, frame, c.rect, c.quality);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, *first);

    // A block moves inside the part, something changes outside it.
    frame.fill({c.rect.x + 40, c.rect.y + 30, 50, 37}, 1);
    frame.fill({c.rect.x + 200, c.rect.y + 90, 31, 31}, 2);
    if (c.rect.x + c.rect.width < frame.width) frame.fill({c.rect.x + c.rect.width, 0, 1, 10}, 3);
    const auto before = cache.counters();
    auto changed = encode(cache, frame, c.rect, c.quality);
    ASSERT_TRUE(changed);
    EXPECT_EQ(max_difference(*changed, frame.reference(c.rect, c.quality)), 0);
    const auto after = cache.counters();
    EXPECT_GT(after.kept_mcus - before.kept_mcus, after.encoded_mcus - before.encoded_mcus);

    // The part's last row and column change (they are never kept).
    frame.fill({c.rect.x + c.rect.width - 3, c.rect.y + c.rect.height - 2, 3, 2}, 4);
    auto edge = encode(cache, frame, c.rect, c.quality);
    ASSERT_TRUE(edge);
    EXPECT_EQ(max_difference(*edge, frame.reference(c.rect, c.quality)), 0);
  }
}

// Parts of another corner, size or quality use a grid of their own; the
// kept data of one must never be used for another.
TEST(JpegPatchCache, KeepsOneGridAndSwitchesOnlyForAGridAskedTwice) {
  Frame frame(640, 480);
  JpegPatchCache cache;
  const DamageRect a{8, 8, 400, 304};
  const DamageRect b{13, 8, 400, 304};  // another column phase
  EXPECT_FALSE(encode(cache, frame, a, 80));
  ASSERT_TRUE(encode(cache, frame, a, 80));
  // Alternating corners: every other part declines, nothing is refilled.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(encode(cache, frame, b, 80));
    auto again = encode(cache, frame, a, 80);
    ASSERT_TRUE(again);
    EXPECT_EQ(max_difference(*again, frame.reference(a, 80)), 0);
  }
  // Asked twice in a row, the other corner takes over.
  EXPECT_FALSE(encode(cache, frame, b, 80));
  auto other = encode(cache, frame, b, 80);
  ASSERT_TRUE(other);
  EXPECT_EQ(max_difference(*other, frame.reference(b, 80)), 0);
  // Quality is part of the grid.
  EXPECT_FALSE(encode(cache, frame, b, 70));
  auto q70 = encode(cache, frame, b, 70);
  ASSERT_TRUE(q70);
  EXPECT_EQ(max_difference(*q70, frame.reference(b, 70)), 0);
}

TEST(JpegPatchCache, LeavesMostlyChangedAndSmallPartsToAWholeEncode) {
  Frame frame(640, 480);
  JpegPatchCache cache;
  const DamageRect part{0, 0, 320, 240};
  EXPECT_FALSE(encode(cache, frame, part, 80));
  ASSERT_TRUE(encode(cache, frame, part, 80));
  // Everything in the part changes, every time: moving content is left to a
  // whole encode.
  for (std::uint32_t i = 0; i < 3; ++i) {
    frame.fill(part, 9 + i);
    EXPECT_FALSE(encode(cache, frame, part, 80));
  }
  EXPECT_EQ(cache.counters().declined, 4u);
  // Once it stays, it is encoded and kept like any other.
  auto settled = encode(cache, frame, part, 80);
  ASSERT_TRUE(settled);
  EXPECT_EQ(max_difference(*settled, frame.reference(part, 80)), 0);
  const auto before = cache.counters();
  ASSERT_TRUE(encode(cache, frame, part, 80));
  EXPECT_EQ(cache.counters().encoded_mcus, before.encoded_mcus);
  // Fewer MCUs than are worth the bookkeeping.
  EXPECT_FALSE(encode(cache, frame, {0, 0, 64, 64}, 80));
  // Outside the frame, or a frame shorter than it says.
  EXPECT_FALSE(encode(cache, frame, {600, 0, 64, 64}, 80));
  EXPECT_FALSE(
      cache.encode(std::span(frame.bytes).first(100), frame.stride, frame.width, frame.height, part, 80));
}

}  // namespace
}  // namespace virelant::media

namespace virelant::media {
namespace {

// With the frames' damage known, MCUs untouched since the last part are not
// hashed again, and what the damage reports is encoded afresh.
TEST(JpegPatchCache, TrustsReportedDamageBetweenFramesAndHashesWithoutIt) {
  Frame frame(640, 480);
  JpegPatchCache cache;
  const DamageRect part{16, 16, 480, 320};
  std::vector<DamageRect> damage;
  std::optional<std::uint64_t> asked;
  bool known = true;
  PatchFrameChanges changes;
  changes.since = [&](std::uint64_t since) -> std::optional<std::vector<DamageRect>> {
    asked = since;
    if (!known) return std::nullopt;
    return damage;
  };
  const auto at_frame = [&](std::uint64_t id) {
    changes.frame_id = id;
    auto out = cache.encode(frame.bytes, frame.stride, frame.width, frame.height, part, 80, &changes);
    if (!out) return std::optional<std::vector<std::uint8_t>>();
    EXPECT_TRUE(out->has_value());
    return std::optional(out->value_or(std::vector<std::uint8_t>{}));
  };
  EXPECT_FALSE(at_frame(1));
  ASSERT_TRUE(at_frame(2));
  const std::uint64_t total = (480 / 16) * (320 / 16);

  // The same frame again: nothing is hashed, nothing asked.
  ASSERT_TRUE(at_frame(2));
  EXPECT_FALSE(asked);
  EXPECT_EQ(cache.counters().unhashed_mcus, total);

  // A change the damage reports is encoded; the rest is taken unhashed.
  frame.fill({100, 100, 40, 40}, 5);
  damage = {{100, 100, 40, 40}};
  auto before = cache.counters();
  auto changed = at_frame(5);
  ASSERT_TRUE(changed);
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(max_difference(*changed, frame.reference(part, 80)), 0);
  auto after = cache.counters();
  EXPECT_EQ(after.encoded_mcus - before.encoded_mcus, 9u);  // 40 px from 100 span 3 MCUs each way
  EXPECT_EQ(after.unhashed_mcus - before.unhashed_mcus, total - 9);

  // Damage that cannot be told: every MCU is hashed, and changes are found.
  frame.fill({300, 200, 10, 10}, 6);
  known = false;
  before = cache.counters();
  auto unknown = at_frame(9);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(max_difference(*unknown, frame.reference(part, 80)), 0);
  after = cache.counters();
  EXPECT_EQ(after.unhashed_mcus, before.unhashed_mcus);
  EXPECT_EQ(after.encoded_mcus - before.encoded_mcus, 4u);  // it straddles two MCUs each way
}

}  // namespace
}  // namespace virelant::media

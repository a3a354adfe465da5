/*
 * Checks the damage journal, the mapping of damage into output pixels and the binary update
 * message against fixed numbers. The journal tests build short runs of frames with entry and
 * journal_with, then ask accumulate for the damage between two frame ids. Larger sets of cases sit
 * in tables run by one loop, which prints the row's name or rectangle when it fails. The message
 * tests read fields back with be and compare them with the values passed in.
 */
#include "server/media/image_updates.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace virelant::media::image_updates {
namespace {

// The defaults match the 100x100 source on display 1 that the tests ask for, so a case spells out
// only what it breaks. The native count is 1 whatever the number of rectangles, which makes a
// summed count equal the number of frames joined.
DamageEntry entry(std::uint64_t id, std::vector<DamageRect> rects = {{0, 0, 1, 1}}, bool valid = true,
                  std::uint32_t w = 100, std::uint32_t h = 100, std::optional<std::uint32_t> display = 1) {
  // The values follow the field order of DamageEntry; w and h share a type, so swapping those two
  // fields there would still compile and mix up the sizes.
  return DamageEntry{std::move(rects), 1, valid, display, id, w, h};
}

// Both ends are included. A frame's id is also the x of its rectangle, so a test can read from the
// joined list which frames went in and in what order.
DamageJournal journal_with(std::uint64_t first, std::uint64_t last) {
  DamageJournal j;
  for (std::uint64_t id = first; id <= last; ++id)
    j.push(entry(id, {{static_cast<std::uint32_t>(id), 0, 1, 1}}));
  return j;
}

TEST(DamageJournal, AccumulateJoinsAnUnbrokenRun) {
  const DamageJournal j = journal_with(5, 9);
  // The base itself is not joined: base 4 and target 9 give frames 5 to 9, five in all, and frame
  // 4 need not be in the journal.
  const auto all = j.accumulate(4, 9, 100, 100, 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->frames, 5u);
  EXPECT_EQ(all->accumulated_dirty_rect_count, 5u);
  ASSERT_EQ(all->rects.size(), 5u);
  EXPECT_EQ(all->rects.front().x, 5u);
  EXPECT_EQ(all->rects.back().x, 9u);

  const auto middle = j.accumulate(6, 8, 100, 100, 1);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->frames, 2u);
  EXPECT_EQ(middle->rects.front().x, 7u);
}

TEST(DamageJournal, AccumulateFailsWithTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::vector<DamageEntry> entries;
    std::uint64_t base, target;
    ImageUpdateReason reason;
  };
  // With base 3 the run would need frame 4, older than the first entry, and target 7 is newer than
  // the last. The row with a wrong height in frame 5 and invalid damage in frame 6 expects the
  // geometry reason, not the damage one.
  const std::vector<Case> cases = {
      {"base equals target", {entry(5), entry(6)}, 6, 6, ImageUpdateReason::ContinuityLost},
      {"base after target", {entry(5), entry(6)}, 6, 5, ImageUpdateReason::ContinuityLost},
      {"older frames lost", {entry(5), entry(6)}, 3, 6, ImageUpdateReason::ContinuityLost},
      {"target not yet journaled", {entry(5), entry(6)}, 4, 7, ImageUpdateReason::ContinuityLost},
      {"empty journal", {}, 1, 2, ImageUpdateReason::ContinuityLost},
      {"size changed",
       {entry(5), entry(6, {{0, 0, 1, 1}}, true, 200)},
       4,
       6,
       ImageUpdateReason::GeometryChange},
      {"size before missing damage",
       {entry(5, {}, true, 100, 50), entry(6, {}, false)},
       4,
       6,
       ImageUpdateReason::GeometryChange},
      {"other display",
       {entry(5), entry(6, {{0, 0, 1, 1}}, true, 100, 100, 2)},
       4,
       6,
       ImageUpdateReason::MonitorChange},
      {"display absent vs present",
       {entry(5, {{0, 0, 1, 1}}, true, 100, 100, std::nullopt)},
       4,
       5,
       ImageUpdateReason::MonitorChange},
      {"damage invalid", {entry(5), entry(6, {}, false)}, 4, 6, ImageUpdateReason::MissingDamage},
  };
  for (const auto& c : cases) {
    DamageJournal j;
    for (const auto& e : c.entries) j.push(e);
    const auto got = j.accumulate(c.base, c.target, 100, 100, 1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.reason) << c.name;
  }
}

TEST(DamageJournal, GapEmptiesAndRingKeepsTheNewest) {
  DamageJournal j;
  j.push(entry(18));
  // Ids 18 and 20 are not consecutive, so this push is expected to drop frame 18 and leave frame
  // 20 alone.
  j.push(entry(20));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j.at(0).frame_id, 20u);
  EXPECT_FALSE(j.accumulate(17, 20, 100, 100, 1));

  DamageJournal ring;
  EXPECT_EQ(ring.max_entries(), 512u);
  // One push more than the ring holds overwrites frame 1, so the oldest entry is frame 2.
  for (std::uint64_t id = 1; id <= 513; ++id) ring.push(entry(id));
  ASSERT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.at(0).frame_id, 2u);
  EXPECT_EQ(ring.at(511).frame_id, 513u);
  // Base 1 needs frames 2 to 513, exactly what is left; base 0 would also need the lost frame 1.
  EXPECT_TRUE(ring.accumulate(1, 513, 100, 100, 1));
  EXPECT_FALSE(ring.accumulate(0, 513, 100, 100, 1));
}

TEST(DamageJournal, CountsSaturate) {
  DamageJournal j;
  auto a = entry(1);
  // The second entry adds 1 to the largest 64-bit value. A plain sum would wrap to 0; the expected
  // result stays at the maximum.
  a.native_dirty_rect_count = std::numeric_limits<std::uint64_t>::max();
  j.push(a);
  j.push(entry(2));
  const auto got = j.accumulate(0, 2, 100, 100, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->accumulated_dirty_rect_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(MapDamageRect, ScalesGrowsAndClips) {
  struct Case {
    DamageRect in;
    std::uint32_t sw, sh, ow, oh;
    std::optional<DamageRect> out;
  };
  // Row two by hand: x 10 to 20 halves to 5 to 10 and grows by one on both sides to 4 to 11, a
  // width of 7. Growth past an edge is cut, so 44 to 51 ends at 50. In the last row x plus width
  // wraps to 1 in 32 bits, and the rectangle must still be refused.
  const std::vector<Case> cases = {
      {{0, 0, 10, 10}, 100, 100, 50, 50, DamageRect{0, 0, 6, 6}},
      {{10, 20, 10, 10}, 100, 100, 50, 50, DamageRect{4, 9, 7, 7}},
      {{90, 90, 10, 10}, 100, 100, 50, 50, DamageRect{44, 44, 6, 6}},        // clipped at the right edge
      {{10, 10, 10, 10}, 100, 100, 100, 100, DamageRect{9, 9, 12, 12}},      // same size: grown by one
      {{0, 0, 100, 100}, 100, 100, 1280, 720, DamageRect{0, 0, 1280, 720}},  // enlarging is allowed here
      {{100, 0, 1, 1}, 100, 100, 50, 50, std::nullopt},                      // x outside
      {{0, 99, 1, 2}, 100, 100, 50, 50, std::nullopt},                       // reaches beyond
      {{0, 0, 0, 5}, 100, 100, 50, 50, std::nullopt},                        // empty
      {{0, 0, 5, 5}, 100, 100, 0, 50, std::nullopt},                         // no output
      {{std::numeric_limits<std::uint32_t>::max(), 0, 2, 1}, 100, 100, 50, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = map_damage_rect(c.in, c.sw, c.sh, c.ow, c.oh);
    EXPECT_EQ(got, c.out) << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height;
  }
}

TEST(MapDamageRect, OneUnmappableRectSpoilsTheList) {
  const std::vector<DamageRect> good = {{0, 0, 10, 10}, {50, 50, 10, 10}};
  const auto mapped = map_damage_rects(good, 100, 100, 50, 50);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), 2u);
  // 95 + 10 passes the source width of 100, and that one rectangle costs the whole list, so no
  // partial damage comes back.
  const std::vector<DamageRect> bad = {{0, 0, 10, 10}, {95, 0, 10, 10}};
  EXPECT_FALSE(map_damage_rects(bad, 100, 100, 50, 50));
}

std::uint64_t be(const std::vector<std::uint8_t>& m, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up, so 0x05 then 0x00 reads as 1280. The caller keeps width
  // at 8 or less and at + width inside the message.
  for (int i = 0; i < width; ++i) v = (v << 8) | m[at + static_cast<std::size_t>(i)];
  return v;
}

TEST(ImageUpdateMessage, PatchLayoutByteForByte) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  const auto msg =
      build_image_update_message(true, 0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, 9,
                                 8, 1280, 720, 2560, 1440, DamageRect{10, 20, 30, 40}, jpeg);
  ASSERT_TRUE(msg) << msg.error();
  ASSERT_EQ(msg->size(), 88u + jpeg.size());
  const std::vector<std::uint8_t> head(msg->begin(), msg->begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{'V', 'L', 'I', 'P', 0x01, 0x01, 0x00, 0x44}));
  struct Field {
    std::size_t offset;
    int width;
    std::uint64_t value;
  };
  // The fields touch without padding, and the last one, the JPEG's length, ends at 88 where the
  // JPEG begins. The values all differ, so two swapped fields of the same width show up.
  const Field fields[] = {
      {8, 8, 0x0102030405060708ull},
      {16, 8, 0x1112131415161718ull},
      {24, 8, 0x2122232425262728ull},
      {32, 8, 9},
      {40, 8, 8},
      {48, 4, 1280},
      {52, 4, 720},
      {56, 4, 2560},
      {60, 4, 1440},
      {64, 2, 1},
      {66, 2, 0},
      {68, 4, 10},
      {72, 4, 20},
      {76, 4, 30},
      {80, 4, 40},
      {84, 4, jpeg.size()},
  };
  for (const auto& f : fields) EXPECT_EQ(be(*msg, f.offset, f.width), f.value) << "offset " << f.offset;
  // Big-endian, not host order: the most significant byte comes first.
  EXPECT_EQ((*msg)[8], 0x01);
  EXPECT_EQ((*msg)[15], 0x08);
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), msg->begin() + 88));
}

TEST(ImageUpdateMessage, FullUpdateCoversTheOutput) {
  // These bytes are no JPEG, and the update is still expected to build.
  const std::vector<std::uint8_t> jpeg(200, 0xAB);
  const auto msg = build_image_update_message(false, 1, 2, 3, 1, 0, 1280, 720, 1280, 720,
                                              DamageRect{0, 0, 1280, 720}, jpeg);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)[5], 0x00);
  EXPECT_EQ(be(*msg, 40, 8), 0u);
}

TEST(ImageUpdateMessage, RefusesInvalidUpdates) {
  const std::vector<std::uint8_t> jpeg(10, 1);
  struct Case {
    const char* name;
    bool patch;
    std::uint64_t base;
    DamageRect part;
    bool empty_jpeg;
    const char* error;
  };
  // A row breaks one rule and keeps the others: the full update with base 5 does cover 1280x720,
  // and the patch without a base has a valid part. In the overflowing row 1 + 0xFFFFFFFF is 0 in
  // 32 bits, which would pass a plain comparison with the output width.
  const std::vector<Case> cases = {
      {"part beyond output", true, 1, {0, 0, 1281, 10}, false, "invalid IMAGE update part"},
      {"part starts outside", true, 1, {1280, 0, 1, 1}, false, "invalid IMAGE update part"},
      {"empty part", true, 1, {0, 0, 0, 10}, false, "invalid IMAGE update part"},
      {"overflowing part", true, 1, {1, 0, 0xFFFFFFFF, 1}, false, "invalid IMAGE update part"},
      {"empty jpeg", true, 1, {0, 0, 10, 10}, true, "invalid IMAGE update part"},
      {"full not whole", false, 0, {0, 0, 10, 10}, false, "FULL update must cover output"},
      {"full with base", false, 5, {0, 0, 1280, 720}, false, "invalid IMAGE base generation"},
      {"patch without base", true, 0, {0, 0, 10, 10}, false, "invalid IMAGE base generation"},
  };
  for (const auto& c : cases) {
    const auto msg = build_image_update_message(c.patch, 1, 1, 1, 2, c.base, 1280, 720, 1280, 720, c.part,
                                                c.empty_jpeg ? std::span<const std::uint8_t>() : jpeg);
    ASSERT_FALSE(msg) << c.name;
    EXPECT_EQ(msg.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace virelant::media::image_updates

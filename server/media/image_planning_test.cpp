/*
 * Feeds synthetic frames and hand-set Viewer states to the planning functions and compares the
 * results with values worked out by hand. Small helpers build a raw frame, wrap it with an id and
 * a display, and record its damage in a journal. The planning tests then follow one path: earlier
 * frames go into the journal in id order, a state says which frame the Viewer holds, and the plan
 * for the newest frame must give the right reason, rectangle and generations. Each test builds its
 * own journal and state, so none depends on another having run.
 */
#include "server/media/image_planning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/media/jpeg_encoding.hpp"

namespace virelant::media::image_planning {
namespace {

using freshness::PressureState;
using freshness::StreamPressure;
using image_updates::DamageEntry;
using image_updates::SharedDamageJournal;
using R = ImageUpdateReason;

// Every byte is 0x80 and rows are tightly packed, so the stride is 4 * w. An empty damage list
// with damage_valid true means the damage is known but lists nothing, which is a different input
// from damage_valid false; the planning cases below use both.
std::shared_ptr<const media::CapturedFrame> raw_frame(std::uint32_t w, std::uint32_t h,
                                                      std::vector<DamageRect> damage = {},
                                                      bool damage_valid = true) {
  auto f = std::make_shared<media::CapturedFrame>();
  f->width = w;
  f->height = h;
  f->damage = std::move(damage);
  f->damage_valid = damage_valid;
  // Counts f->damage rather than the parameter, which has already been moved from and no longer
  // has a reliable size.
  f->native_dirty_rect_count = f->damage.size();
  // The 4ull makes both products 64-bit before they are multiplied, so a large w * h cannot wrap
  // at 32 bits.
  f->data = media::BgraData{media::FrameBuffer(std::vector<std::uint8_t>(4ull * w * h, 0x80)), 4ull * w};
  return f;
}

// The last two values are derived from the id, so a higher id also carries higher values there: id
// 2 gives 200 and 1'700'000'000'002. Display defaults to 1, the display that the hand-set state in
// the Reasons test holds.
CapturedScreenFrame screen(std::shared_ptr<const media::CapturedFrame> f, std::uint64_t id,
                           std::optional<std::uint32_t> display = 1) {
  return CapturedScreenFrame{display, std::move(f), id, id * 100, 1'700'000'000'000 + id};
}

// Call this in rising id order, since a jump makes the journal drop what it holds. The lock is
// released on return, which matters because plan_image_update takes the same lock itself when it
// accumulates damage.
void journal_push(SharedDamageJournal& j, const CapturedScreenFrame& s) {
  std::lock_guard lock(j.mutex);
  j.journal.push(DamageEntry{s.frame->damage, s.frame->native_dirty_rect_count, s.frame->damage_valid,
                             s.display, s.frame_id, s.frame->width, s.frame->height});
}

TEST(EffectiveStreamPrefs, WorkedExamples) {
  struct Case {
    std::string what;
    StreamPressure pressure;
    ClientStreamPrefs requested;
    std::uint32_t src_w, src_h;
    ClientStreamPrefs expected;
  };
  const auto healthy = StreamPressure{PressureState::Healthy, 0};
  // Size and quality are settled separately. Tier 2 shrinks 1920 x 1080 by 0.7 to 1344 x 756. For
  // 300 x 200 the same 0.7 would leave a short side of 140, so the scale stops at 0.9 and gives
  // 270 x 180; a short side of 100 is already below 180 and is left alone. Quality is raised to at
  // least 65, then capped at 85 when healthy and 75 when pressured or recovering, while severe
  // pins it to 65. A source of 0 x 0 still yields 1 x 1.
  const std::vector<Case> cases = {
      {"source size, quality capped", healthy, {0, 0, 90}, 1920, 1080, {1920, 1080, 85}},
      {"tier 2 factor 0.7", {PressureState::Healthy, 2}, {0, 0, 90}, 1920, 1080, {1344, 756, 85}},
      {"tier 1 factor 0.85", {PressureState::Healthy, 1}, {0, 0, 80}, 1920, 1080, {1632, 918, 80}},
      {"floor scale wins", {PressureState::Healthy, 2}, {0, 0, 90}, 300, 200, {270, 180, 85}},
      {"short side under the floor", {PressureState::Healthy, 2}, {0, 0, 85}, 300, 100, {300, 100, 85}},
      {"requested box kept", healthy, {800, 600, 85}, 1920, 1080, {800, 600, 85}},
      {"box larger than source", healthy, {4000, 3000, 70}, 1920, 1080, {1920, 1080, 70}},
      {"low quality healthy", healthy, {0, 0, 10}, 640, 480, {640, 480, 65}},
      {"low quality pressured", {PressureState::Pressured, 0}, {0, 0, 10}, 640, 480, {640, 480, 65}},
      {"low quality severe", {PressureState::Severe, 0}, {0, 0, 10}, 640, 480, {640, 480, 65}},
      {"pressured caps at 75", {PressureState::Pressured, 0}, {0, 0, 85}, 640, 480, {640, 480, 75}},
      {"recovering caps at 75", {PressureState::Recovering, 1}, {0, 0, 70}, 1920, 1080, {1632, 918, 70}},
      {"severe always 65", {PressureState::Severe, 0}, {0, 0, 85}, 640, 480, {640, 480, 65}},
      {"empty source", healthy, {0, 0, 85}, 0, 0, {1, 1, 85}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_stream_prefs(c.pressure, c.requested, c.src_w, c.src_h), c.expected) << c.what;
  }
}

// The tighter side decides the scale: 800 / 1920 is about 0.417 and 600 / 1080 about 0.556, so the
// width fills the box and the height becomes 1080 * 800 / 1920 = 450.
TEST(ImageCaptureCapabilities, RawFrameFitsIntoEffectiveBox) {
  const auto s = screen(raw_frame(1920, 1080), 1);
  const auto caps = image_capture_capabilities(s, ClientStreamPrefs{800, 600, 75});
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->output_width, 800u);
  EXPECT_EQ(caps->output_height, 450u);
  EXPECT_EQ(caps->quality, std::optional<std::uint8_t>(75));
  EXPECT_TRUE(caps->raw_source);
}

// A frame that is already JPEG is passed on at its own size: the 8 x 8 box is ignored, 32 x 16
// comes back, and no quality is reported. That only works if the recorded size agrees with the one
// inside the JPEG.
TEST(ImageCaptureCapabilities, LegacyJpegMustMatchItsRecordedSize) {
  const auto pixels = raw_frame(32, 16);
  auto jpeg = media::encode_bgra_to_jpeg(pixels->bgra()->bytes.span(), 4 * 32, 32, 16, 80);
  ASSERT_TRUE(jpeg);
  // Each frame gets its own copy of the same 32 x 16 JPEG, so only the recorded size differs
  // between the matching and the mismatched frame.
  const auto legacy_frame = [&](std::uint32_t w, std::uint32_t h) {
    auto f = std::make_shared<media::CapturedFrame>();
    f->width = w;
    f->height = h;
    f->data = media::JpegData{*jpeg};
    return f;
  };
  const auto legacy = legacy_frame(32, 16);
  const auto caps = image_capture_capabilities(screen(legacy, 1), ClientStreamPrefs{8, 8, 80});
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->output_width, 32u);
  EXPECT_EQ(caps->output_height, 16u);
  EXPECT_FALSE(caps->quality);
  EXPECT_FALSE(caps->raw_source);

  // Records 64 x 16 around a JPEG that is really 32 x 16.
  const auto mismatched = legacy_frame(64, 16);
  EXPECT_FALSE(image_capture_capabilities(screen(mismatched, 1), ClientStreamPrefs{}));
  // The recorded size is plausible here, so the refusal has to come from bytes that cannot be read
  // as a JPEG.
  auto garbage = std::make_shared<media::CapturedFrame>();
  garbage->width = 32;
  garbage->height = 16;
  garbage->data = media::JpegData{{1, 2, 3}};
  EXPECT_FALSE(image_capture_capabilities(screen(garbage, 1), ClientStreamPrefs{}));

  // The planner refuses the same frames.
  SharedDamageJournal journal;
  EXPECT_FALSE(
      plan_image_update(screen(mismatched, 1), ClientStreamPrefs{}, ImageViewerState{}, journal, R::Dirty));
  // The journal is still empty, yet a plan is made: a Viewer with no earlier image gets a full
  // frame, which needs no damage history.
  const auto plan = plan_image_update(screen(legacy, 1), ClientStreamPrefs{8, 8, 80}, ImageViewerState{},
                                      journal, R::Dirty);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->output_width, 32u);
  EXPECT_FALSE(plan->raw_source);
}

TEST(ImageSourceNeedsUpdate, Cases) {
  const auto f = raw_frame(1920, 1080);
  // Display and source size stay at their defaults although the frame has display 1 and 1920 x
  // 1080. The rows that expect false therefore also show that these differences alone do not ask
  // for an update here.
  ImageViewerState sent;
  sent.generation = 3;
  sent.frame_id = 10;
  sent.output_width = 1920;
  sent.output_height = 1080;
  const ClientStreamPrefs last{0, 0, 85};
  const auto healthy = StreamPressure{PressureState::Healthy, 0};
  struct Case {
    std::string what;
    std::uint64_t frame_id;
    ImageViewerState state;
    ClientStreamPrefs requested;
    StreamPressure pressure;
    std::uint8_t last_quality;
    bool expected;
  };
  // The frame id is looked at before the prefs: an older frame is refused even with a new box and
  // quality, and a newer one is accepted with nothing else changed. For the same frame only
  // effective values count. An 800 x 600 box turns 1920 x 1080 into 800 x 450, which differs from
  // what was sent, but a request for quality 90 is capped to the 85 already used, and under severe
  // pressure a request for 70 becomes the 65 already used.
  const std::vector<Case> cases = {
      {"nothing sent yet", 10, ImageViewerState{}, last, healthy, 85, true},
      {"newer frame", 11, sent, last, healthy, 85, true},
      {"older frame", 9, sent, {800, 600, 70}, healthy, 85, false},
      {"same frame, same prefs", 10, sent, last, healthy, 85, false},
      {"same frame, smaller box", 10, sent, {800, 600, 85}, healthy, 85, true},
      {"same frame, new quality", 10, sent, {0, 0, 70}, healthy, 85, true},
      {"quality above the cap changes nothing", 10, sent, {0, 0, 90}, healthy, 85, false},
      {"severe pins quality", 10, sent, {0, 0, 70}, {PressureState::Severe, 0}, 65, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_source_needs_update(screen(f, c.frame_id), c.requested, c.pressure, c.state, last,
                                        c.last_quality),
              c.expected)
        << c.what;
  }
}

// Plans against a Viewer that was sent frame 1 (1000 x 100, display 1) at
// generation 4; frames 2.. carry the damage in the case.
TEST(PlanImageUpdate, Reasons) {
  struct Case {
    std::string what;
    ImageUpdateReason requested;
    std::uint64_t state_generation;
    std::optional<std::uint32_t> display;
    std::uint32_t src_w;
    ClientStreamPrefs effective;
    // The outer list also sets how many frames follow frame 1, so it needs at least one entry, and
    // two when journal_gap is set; otherwise no frame is left to plan for.
    std::vector<std::vector<DamageRect>> damage;  // one list per frame after frame 1
    bool damage_valid;
    bool journal_gap;
    bool state_raw;
    ImageUpdateReason expected;
    DamageRect rect;
  };
  const ClientStreamPrefs full{0, 0, 85};
  // Damage grows by one pixel per side before it is measured. {10, 10, 5, 5} becomes {9, 9, 7, 7};
  // 799 columns become 800, exactly 80 percent of 1000 x 100 and so a full frame, while 798 become
  // 799, or 79.9 percent, and stay a patch. Two distant rectangles join into one bounding box
  // ending at 511 and 61. The rectangle at x 995 with width 10 ends at 1005, beyond the frame, and
  // so counts as missing damage. A requested DecodeRecovery wins over both Initial and a possible
  // patch.
  const std::vector<Case> cases = {
      {"first plan",
       R::Dirty,
       0,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::Initial,
       {0, 0, 1000, 100}},
      {"reset before any image",
       R::DecodeRecovery,
       0,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::DecodeRecovery,
       {0, 0, 1000, 100}},
      {"reset",
       R::DecodeRecovery,
       4,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::DecodeRecovery,
       {0, 0, 1000, 100}},
      {"small patch",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::Dirty,
       {9, 9, 7, 7}},
      {"two corners join",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{0, 0, 4, 4}}, {{500, 50, 10, 10}}},
       true,
       false,
       true,
       R::Dirty,
       {0, 0, 511, 61}},
      {"exactly 80 percent",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{0, 0, 799, 100}}},
       true,
       false,
       true,
       R::LargeDamage,
       {0, 0, 1000, 100}},
      {"79.9 percent",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{0, 0, 798, 100}}},
       true,
       false,
       true,
       R::Dirty,
       {0, 0, 799, 100}},
      {"other display",
       R::Dirty,
       4,
       2,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::MonitorChange,
       {0, 0, 1000, 100}},
      {"no display",
       R::Dirty,
       4,
       std::nullopt,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::MonitorChange,
       {0, 0, 1000, 100}},
      {"source size change",
       R::Dirty,
       4,
       1,
       900,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::GeometryChange,
       {0, 0, 900, 100}},
      {"output size change",
       R::Dirty,
       4,
       1,
       1000,
       {500, 50, 85},
       {{{10, 10, 5, 5}}},
       true,
       false,
       true,
       R::GeometryChange,
       {0, 0, 500, 50}},
      {"journal gap",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}, {{10, 10, 5, 5}}},
       true,
       true,
       true,
       R::ContinuityLost,
       {0, 0, 1000, 100}},
      {"damage unknown",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       false,
       false,
       true,
       R::MissingDamage,
       {0, 0, 1000, 100}},
      {"damage empty",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{}},
       true,
       false,
       true,
       R::MissingDamage,
       {0, 0, 1000, 100}},
      {"damage outside the frame",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{995, 10, 10, 5}}},
       true,
       false,
       true,
       R::MissingDamage,
       {0, 0, 1000, 100}},
      {"base not raw",
       R::Dirty,
       4,
       1,
       1000,
       full,
       {{{10, 10, 5, 5}}},
       true,
       false,
       false,
       R::MissingDamage,
       {0, 0, 1000, 100}},
  };
  for (const auto& c : cases) {
    SharedDamageJournal journal;
    const auto first = screen(raw_frame(1000, 100), 1, 1);
    journal_push(journal, first);
    CapturedScreenFrame last;
    std::uint64_t id = 1;
    for (const auto& rects : c.damage) {
      ++id;
      // Frame 3 then follows frame 1 in the journal, which clears it on the jump. Only frame 3 is
      // left, and the step from 1 to 2 cannot be proved.
      if (c.journal_gap && id == 2) continue;  // frame 2 never reached the journal
      last = screen(raw_frame(c.src_w, 100, rects, c.damage_valid), id, c.display);
      journal_push(journal, last);
    }
    ImageViewerState state;
    // Generation 0 means nothing was sent, so the state is left all zero for those cases instead
    // of describing an image that does not exist.
    if (c.state_generation > 0) {
      state.display = 1;
      state.generation = c.state_generation;
      state.frame_id = 1;
      state.source_width = 1000;
      state.source_height = 100;
      state.output_width = 1000;
      state.output_height = 100;
      state.raw_base = c.state_raw;
    }
    const auto plan = plan_image_update(last, c.effective, state, journal, c.requested);
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(plan->reason, c.expected) << c.what;
    EXPECT_EQ(plan->rect, c.rect) << c.what;
    // Dirty is the one expected reason that yields a patch; each other reason in the table must
    // cover the whole output.
    EXPECT_EQ(plan->patch, c.expected == R::Dirty) << c.what;
    EXPECT_EQ(plan->generation, c.state_generation + 1) << c.what;
    // A patch names the generation it is drawn over, here 4, and a full frame names 0 because it
    // needs no base.
    EXPECT_EQ(plan->base_generation, plan->patch ? c.state_generation : 0) << c.what;
    EXPECT_TRUE(plan->raw_source) << c.what;
  }
}

TEST(PlanImageUpdate, PatchRecordsDamageAndCoverage) {
  SharedDamageJournal journal;
  const auto f1 = screen(raw_frame(200, 100), 1);
  const auto f2 = screen(raw_frame(200, 100, {{10, 10, 8, 8}, {50, 20, 8, 8}}), 2);
  const auto f3 = screen(raw_frame(200, 100, {{20, 30, 8, 8}}), 3);
  for (const auto* s : {&f1, &f2, &f3}) journal_push(journal, *s);
  ImageViewerState state;
  // The first plan is committed as if sent, which makes frame 1 and generation 1 the base for the
  // next plan.
  state.commit(f1, *plan_image_update(f1, ClientStreamPrefs{}, state, journal, R::Dirty));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.frame_id, 1u);
  EXPECT_TRUE(state.raw_base);

  // Output 100 x 50: the rectangles are halved and widened by one pixel.
  const ClientStreamPrefs half{100, 50, 85};
  // The state is set to the halved output by hand; if it still said 200 x 100, the new size would
  // count as a geometry change and force a full frame.
  state.output_width = 100;
  state.output_height = 50;
  const auto plan = plan_image_update(f3, half, state, journal, R::Dirty);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->patch);
  // Damage from frames 2 and 3 is counted, two rectangles and one, because both came after the
  // base frame.
  EXPECT_EQ(plan->damage_rects, 3u);
  EXPECT_EQ(plan->damage_total, 3u);
  // At scale 0.5, {10, 10, 8, 8} becomes {4, 4, 6, 6}, {50, 20, 8, 8} becomes {24, 9, 6, 6} and
  // {20, 30, 8, 8} becomes {9, 14, 6, 6}. Their bounding box runs from 4 to 30 across and from 4
  // to 20 down.
  EXPECT_EQ(plan->rect, (DamageRect{4, 4, 26, 16}));
  // Coverage is measured on the joined box, not on the sum of the rectangles: 416 of 5000 output
  // pixels, or 8.32 percent.
  EXPECT_DOUBLE_EQ(plan->coverage, 26.0 * 16.0 * 100.0 / 5000.0);
  EXPECT_EQ(plan->base_generation, 1u);
  EXPECT_EQ(plan->generation, 2u);

  // The encoding job cuts that rectangle from the scaled frame.
  const auto job = image_update_job(f3, *plan, 70);
  EXPECT_TRUE(job.patch);
  EXPECT_EQ(job.part, plan->rect);
  EXPECT_EQ(job.output_width, 100u);
  EXPECT_EQ(job.quality, 70);
}

// Wrapping to 0 would make the Viewer look as if it had never been sent an image, so the counter
// has to stay at its maximum. Asking for DecodeRecovery gives a full frame, so the empty journal
// does not matter.
TEST(PlanImageUpdate, GenerationSaturates) {
  SharedDamageJournal journal;
  ImageViewerState state;
  state.generation = std::numeric_limits<std::uint64_t>::max();
  const auto plan =
      plan_image_update(screen(raw_frame(10, 10), 1), ClientStreamPrefs{}, state, journal, R::DecodeRecovery);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->generation, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace virelant::media::image_planning

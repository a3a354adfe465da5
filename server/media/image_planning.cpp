/*
 * Decides whether a viewer needs a new image, at what size and quality, and whether a patch will
 * do or the whole picture must be sent. Pressure and the viewer's request give the effective
 * settings, and plan_image_update combines them with the frame, the viewer's last committed state
 * and the shared damage journal. The plan becomes an encoding job through image_update_job, and
 * ImageViewerState::commit makes it the base for the next plan. Frames holding a JPEG keep their
 * own size and are never patched, while raw frames are fitted to the effective size.
 */
#include "server/media/image_planning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/media/jpeg_encoding.hpp"
#include "server/media/legacy_backend.hpp"

namespace virelant::media::image_planning {
namespace {

constexpr double kFloorSide = 180.0;

// Stays at the maximum instead of wrapping to 0, because generation 0 marks a viewer that has no
// update yet.
std::uint64_t saturating_next_generation(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::uint32_t saturating_extent(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
}

// A side never becomes 0, even for an empty source.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
  return std::max<std::uint32_t>(1,
                                 static_cast<std::uint32_t>(std::round(static_cast<double>(side) * factor)));
}

double tier_scale(std::uint8_t tier) {
  if (tier == 0) return 1.0;
  if (tier == 1) return 0.85;
  return 0.7;
}

// The legacy JPEG's own size when it matches the recorded size; nothing for
// an unreadable or mismatched file.
std::optional<media::OutputSize> legacy_size(const media::CapturedFrame& frame) {
  const auto* jpeg = frame.jpeg();
  if (!jpeg) return std::nullopt;
  const auto dims = media::jpeg_dimensions(jpeg->bytes);
  if (!dims || dims->first != frame.width || dims->second != frame.height) return std::nullopt;
  return media::OutputSize{dims->first, dims->second};
}

}  // namespace

// Must get the same frame the plan was made from. The stored frame id is where the next damage
// range begins, and the stored sizes are what the next plan compares for geometry changes. Until
// this runs, another plan starts from the old base.
void ImageViewerState::commit(const CapturedScreenFrame& frame, const ImageUpdatePlan& plan) {
  display = frame.display;
  generation = plan.generation;
  frame_id = frame.frame_id;
  source_width = frame.frame ? frame.frame->width : 0;
  source_height = frame.frame ? frame.frame->height : 0;
  output_width = plan.output_width;
  output_height = plan.output_height;
  // False after a JPEG frame, so the next raw frame gets a full update before patches can resume.
  raw_base = plan.raw_source;
}

media::OutputSize fit_into(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t box_width,
                           std::uint32_t box_height) {
  return media::scaled_output_size(source_width, source_height, box_width, box_height);
}

ClientStreamPrefs effective_stream_prefs(freshness::StreamPressure pressure,
                                         const ClientStreamPrefs& requested, std::uint32_t source_width,
                                         std::uint32_t source_height) {
  // Each side falls back to the source on its own when the request is 0 or larger than the source,
  // so nothing is enlarged here. On a 1920 wide source, 1280 stays 1280 and 2560 becomes 1920.
  const auto base = [](std::uint32_t want, std::uint32_t source) {
    return want != 0 && want <= source ? want : source;
  };
  const std::uint32_t base_w = base(requested.width, source_width);
  const std::uint32_t base_h = base(requested.height, source_height);
  const std::uint32_t shorter = std::min(base_w, base_h);
  // Smallest factor that keeps the shorter side at kFloorSide. A base of 320x240 at tier 2 gets
  // 180 / 240 = 0.75 instead of 0.7, so 240x180. The limit of 1.0 means a base already below the
  // floor is left at its size, not enlarged.
  const double floor_scale = shorter == 0 ? 1.0 : std::min(kFloorSide / static_cast<double>(shorter), 1.0);
  const double factor = std::max(tier_scale(pressure.resolution_tier), floor_scale);

  // Lifted to the minimum before the caps below, so a request of 0 cannot come out as quality 0.
  const std::uint8_t q = std::max<std::uint8_t>(requested.quality, kMinImageQuality);
  std::uint8_t quality = kMinImageQuality;
  switch (pressure.state) {
    case freshness::PressureState::Healthy:
      quality = std::min<std::uint8_t>(q, kMaxImageQuality);
      break;
    case freshness::PressureState::Pressured:
    case freshness::PressureState::Recovering:
      // Caps the request without raising it: 90 becomes 75.
      quality = std::min<std::uint8_t>(q, 75);
      break;
    case freshness::PressureState::Severe:
      quality = kMinImageQuality;
      break;
  }
  // One factor for both sides keeps the proportions apart from rounding. 1920x1080 at tier 1 gives
  // 1632x918.
  return ClientStreamPrefs{scaled_side(base_w, factor), scaled_side(base_h, factor), quality};
}

ClientStreamPrefs effective_stream_prefs(const freshness::ViewerFreshnessController& controller,
                                         const ClientStreamPrefs& requested,
                                         const CapturedScreenFrame& frame) {
  // Without a frame the source is 0x0, which ends as 1x1 after the minimum side is applied.
  const std::uint32_t w = frame.frame ? frame.frame->width : 0;
  const std::uint32_t h = frame.frame ? frame.frame->height : 0;
  return effective_stream_prefs(controller.pressure(), requested, w, h);
}

std::optional<ImageCaptureCapabilities> image_capture_capabilities(const CapturedScreenFrame& frame,
                                                                   const ClientStreamPrefs& effective) {
  if (!frame.frame) return std::nullopt;
  const auto& f = *frame.frame;
  if (f.jpeg()) {
    const auto size = legacy_size(f);
    if (!size) return std::nullopt;
    // A JPEG frame offers only its own size, with no quality to choose, whatever the effective
    // settings say.
    return ImageCaptureCapabilities{size->width, size->height, std::nullopt, false};
  }
  const auto out = fit_into(f.width, f.height, effective.width, effective.height);
  return ImageCaptureCapabilities{out.width, out.height, effective.quality, true};
}

bool image_source_needs_update(const CapturedScreenFrame& frame, const ClientStreamPrefs& requested,
                               freshness::StreamPressure pressure, const ImageViewerState& state,
                               const ClientStreamPrefs& last_requested, std::uint8_t last_effective_quality) {
  // The order of these checks matters. A viewer without any update needs one, a newer frame always
  // counts, and an older one never does. Only for the very same frame do the preferences decide.
  if (state.generation == 0) return true;
  if (frame.frame_id > state.frame_id) return true;
  if (frame.frame_id < state.frame_id) return false;
  // A change of pressure alone does not resend a frame; the current pressure is used below only
  // once the request itself has changed.
  if (requested == last_requested) return false;
  if (!frame.frame) return false;
  const auto& f = *frame.frame;
  const auto effective = effective_stream_prefs(pressure, requested, f.width, f.height);
  media::OutputSize out;
  const bool legacy = f.jpeg() != nullptr;
  if (legacy) {
    const auto size = legacy_size(f);
    // plan_image_update refuses such a frame too, so asking for an update would lead nowhere.
    if (!size) return false;
    out = *size;
  } else {
    out = fit_into(f.width, f.height, effective.width, effective.height);
  }
  const bool same_size = out.width == state.output_width && out.height == state.output_height;
  // For a JPEG frame a new quality is no reason to resend, since only its size is compared.
  return !(same_size && (effective.quality == last_effective_quality || legacy));
}

bool image_source_needs_update(const CapturedScreenFrame& frame, const ClientStreamPrefs& requested,
                               const freshness::ViewerFreshnessController& controller,
                               const ImageViewerState& state, const ClientStreamPrefs& last_requested,
                               std::uint8_t last_effective_quality) {
  return image_source_needs_update(frame, requested, controller.pressure(), state, last_requested,
                                   last_effective_quality);
}

// Starts from the requested reason and lets Dirty be replaced by the first condition that rules
// out a patch. Any other requested reason is kept and skips the damage work. Only a reason still
// Dirty at the end produces a patch; everything else covers the whole output. The viewer state is
// not changed here.
std::optional<ImageUpdatePlan> plan_image_update(const CapturedScreenFrame& frame,
                                                 const ClientStreamPrefs& effective,
                                                 const ImageViewerState& state,
                                                 image_updates::SharedDamageJournal& journal,
                                                 ImageUpdateReason requested) {
  if (!frame.frame) return std::nullopt;
  const auto& f = *frame.frame;

  // 1. Output geometry.
  media::OutputSize out;
  bool raw = false;
  if (f.jpeg()) {
    const auto size = legacy_size(f);
    if (!size) return std::nullopt;
    out = *size;
  } else {
    out = fit_into(f.width, f.height, effective.width, effective.height);
    raw = true;
  }

  // 2-4. Reasons that need no damage.
  ImageUpdateReason r = requested;
  if (r == ImageUpdateReason::Dirty && state.generation == 0) r = ImageUpdateReason::Initial;
  if (r == ImageUpdateReason::Dirty) {
    // Tested before the sizes, so a switch to a display of another size is reported as
    // MonitorChange.
    if (frame.display != state.display) {
      r = ImageUpdateReason::MonitorChange;
    } else if (f.width != state.source_width || f.height != state.source_height ||
               out.width != state.output_width || out.height != state.output_height) {
      r = ImageUpdateReason::GeometryChange;
    }
  }
  // A patch needs raw pixels on both sides: in this frame and in the update the viewer last
  // committed.
  if (r == ImageUpdateReason::Dirty && (!raw || !state.raw_base)) r = ImageUpdateReason::MissingDamage;

  // Counts only this frame's own rectangles, and is replaced if the journal can supply the count
  // for the whole range.
  std::uint64_t damage_total = f.native_dirty_rect_count;
  std::uint64_t damage_rects = 0;
  double coverage = 0.0;
  DamageRect box{};

  // 5-7. Damage since the last update, mapped into the output.
  if (r == ImageUpdateReason::Dirty) {
    // Declared outside the block so that the result outlives the lock. The journal is shared, so
    // the lock is held for the accumulation only and the mapping below runs without it.
    std::expected<image_updates::AccumulatedDamage, ImageUpdateReason> accumulated =
        std::unexpected(ImageUpdateReason::ContinuityLost);
    {
      std::lock_guard lock(journal.mutex);
      // The range starts at the viewer's committed frame, not at the previous capture, so changes
      // in frames this viewer skipped are included.
      accumulated =
          journal.journal.accumulate(state.frame_id, frame.frame_id, f.width, f.height, frame.display);
    }
    if (!accumulated) {
      r = accumulated.error();
    } else {
      damage_total = accumulated->accumulated_dirty_rect_count;
      const auto mapped =
          image_updates::map_damage_rects(accumulated->rects, f.width, f.height, out.width, out.height);
      // Without a usable rectangle a patch could miss changes, so the update becomes a full one.
      if (!mapped || mapped->empty()) {
        r = ImageUpdateReason::MissingDamage;
      } else {
        damage_rects = mapped->size();
        // The edges start at opposite extremes so that the first rectangle sets all four.
        // Rectangles at (10,20) sized 30x10 and at (50,5) sized 10x10 give left 10, top 5, right
        // 60 and bottom 30, so the box is 50x25.
        std::uint32_t left = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t right = 0;
        std::uint32_t bottom = 0;
        for (const auto& m : *mapped) {
          left = std::min(left, m.x);
          top = std::min(top, m.y);
          // A wrapped sum would give a small right edge and a box that leaves out the damage.
          right = std::max(right, saturating_extent(m.x, m.width));
          bottom = std::max(bottom, saturating_extent(m.y, m.height));
        }
        box = DamageRect{left, top, right - left, bottom - top};
        // One factor is widened first so that the product is computed in 64 bits.
        const auto dirty_area = static_cast<std::uint64_t>(box.width) * box.height;
        const auto output_area = static_cast<std::uint64_t>(out.width) * out.height;
        // Measures the bounding box, not the sum of the rectangles, so two tiny changes in
        // opposite corners count as nearly the whole output. A 50x25 box in a 100x100 output is
        // 1250 / 10000, or 12.5 percent.
        coverage = static_cast<double>(dirty_area) * 100.0 / static_cast<double>(output_area);
        r = coverage >= kLargeDamagePercent ? ImageUpdateReason::LargeDamage : ImageUpdateReason::Dirty;
      }
    }
  }

  // 8. The plan.
  ImageUpdatePlan plan;
  plan.patch = r == ImageUpdateReason::Dirty;
  plan.generation = saturating_next_generation(state.generation);
  // Base 0 goes with a full update, which builds on no earlier generation.
  plan.base_generation = plan.patch ? state.generation : 0;
  plan.rect = plan.patch ? box : DamageRect{0, 0, out.width, out.height};
  plan.damage_total = damage_total;
  // The count and the coverage stay in the plan even when large damage turned it into a full
  // update.
  plan.damage_rects = damage_rects;
  plan.coverage = coverage;
  plan.output_width = out.width;
  plan.output_height = out.height;
  plan.reason = r;
  plan.raw_source = raw;
  return plan;
}

image_updates::ImageUpdateJob image_update_job(const CapturedScreenFrame& frame, const ImageUpdatePlan& plan,
                                               std::uint8_t quality) {
  image_updates::ImageUpdateJob job;
  job.frame = frame.frame;
  job.quality = quality;
  job.patch = plan.patch;
  job.output_width = plan.output_width;
  job.output_height = plan.output_height;
  job.frame_id = frame.frame_id;
  job.display = frame.display;
  // A patch names the rectangle to encode, while a full update gives the output size as its bounds
  // instead.
  if (plan.patch) {
    job.part = plan.rect;
  } else {
    job.max_width = plan.output_width;
    job.max_height = plan.output_height;
  }
  return job;
}

}  // namespace virelant::media::image_planning

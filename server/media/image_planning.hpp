#pragma once
// Per-Viewer image decisions: the output size and quality a Viewer gets,
// whether a frame is usable and needed, and whether the next update is a
// full frame or one dirty patch over what the Viewer was last sent.
#include <cstdint>
#include <optional>

#include "server/media/captured_frame.hpp"
#include "server/media/freshness_controller.hpp"
#include "server/media/image_updates.hpp"
#include "server/media/stream_prefs.hpp"

namespace virelant::media::image_planning {

using image_updates::ImageUpdateReason;
using media::CapturedScreenFrame;
using media::DamageRect;

// An encoded JPEG of this many bytes or fewer is never sent.
inline constexpr std::size_t kMinSentJpegBytes = 100;
inline constexpr double kLargeDamagePercent = 80.0;

struct ImageCaptureCapabilities {
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::optional<std::uint8_t> quality;  // none for a legacy JPEG frame
  bool raw_source = false;
};

struct ImageUpdatePlan {
  DamageRect rect{};
  std::uint64_t generation = 0;
  std::uint64_t base_generation = 0;
  std::uint64_t damage_total = 0;
  std::uint64_t damage_rects = 0;
  double coverage = 0.0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  ImageUpdateReason reason = ImageUpdateReason::Initial;
  bool patch = false;
  bool raw_source = false;
};

// What this Viewer was last sent; all zero before the first update.
struct ImageViewerState {
  std::optional<std::uint32_t> display;
  std::uint64_t generation = 0;
  std::uint64_t frame_id = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool raw_base = false;

  // Applied once the update has been handed to the socket, not on
  // acknowledgement: the next plan is made against the last image sent.
  void commit(const CapturedScreenFrame& frame, const ImageUpdatePlan& plan);
};

// The source fitted into a box (0 in any of the four: the source size),
// never enlarged, at least one pixel per side.
media::OutputSize fit_into(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t box_width,
                           std::uint32_t box_height);

ClientStreamPrefs effective_stream_prefs(freshness::StreamPressure pressure,
                                         const ClientStreamPrefs& requested, std::uint32_t source_width,
                                         std::uint32_t source_height);
ClientStreamPrefs effective_stream_prefs(const freshness::ViewerFreshnessController& controller,
                                         const ClientStreamPrefs& requested,
                                         const CapturedScreenFrame& frame);

std::optional<ImageCaptureCapabilities> image_capture_capabilities(const CapturedScreenFrame& frame,
                                                                   const ClientStreamPrefs& effective);

bool image_source_needs_update(const CapturedScreenFrame& frame, const ClientStreamPrefs& requested,
                               freshness::StreamPressure pressure, const ImageViewerState& state,
                               const ClientStreamPrefs& last_requested, std::uint8_t last_effective_quality);
bool image_source_needs_update(const CapturedScreenFrame& frame, const ClientStreamPrefs& requested,
                               const freshness::ViewerFreshnessController& controller,
                               const ImageViewerState& state, const ClientStreamPrefs& last_requested,
                               std::uint8_t last_effective_quality);

// Takes the journal's lock only while accumulating damage.
std::optional<ImageUpdatePlan> plan_image_update(const CapturedScreenFrame& frame,
                                                 const ClientStreamPrefs& effective,
                                                 const ImageViewerState& state,
                                                 image_updates::SharedDamageJournal& journal,
                                                 ImageUpdateReason requested);

// The encoding job of a plan: a patch cuts the plan's rectangle from the
// frame scaled to the output, a full frame scales the whole frame.
image_updates::ImageUpdateJob image_update_job(const CapturedScreenFrame& frame, const ImageUpdatePlan& plan,
                                               std::uint8_t quality);

}  // namespace virelant::media::image_planning

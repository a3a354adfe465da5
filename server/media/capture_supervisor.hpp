#pragma once
// The capture supervisor: the one task that owns screen capture. It starts
// the back end, publishes changed frames (numbered, with their damage in the
// journal), serves CaptureControl messages, checks the back end every second
// (and tells it then whether any Viewer streams) and stops it at shutdown or
// when it has stopped.
//
// Threads: screen_capture_loop is one task on the run time (either thread,
// one at a time); it makes every call on the back end and is the slot's only
// consumer. It waits on one wake-up for its four sources (stop, control,
// the slot, the status timer; async::wait_any). CaptureControl requesters
// are blocking threads that wait on their reply with a time limit; the
// supervisor never waits on them. A display switch or exclusion change may
// wait for the back end in place, on the supervisor's task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/media/backend_selection.hpp"
#include "server/media/capture_health.hpp"
#include "server/media/capture_metrics.hpp"
#include "server/media/image_updates.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/async/watch.hpp"

namespace virelant::media {

using DisplayReply = std::expected<std::uint32_t, std::string>;
using ExclusionReply = std::expected<void, std::string>;

struct SetDisplay {
  std::uint32_t display_id = 0;
  async::OneshotSender<DisplayReply> reply;
};

struct SetPrivacyExcludedWindowIds {
  std::vector<std::uint32_t> window_ids;
  async::OneshotSender<ExclusionReply> reply;
};

using CaptureControl = std::variant<SetDisplay, SetPrivacyExcludedWindowIds>;

inline constexpr std::size_t kCaptureControlCapacity = 8;

// The channel whose sender AppState keeps for the agent's life.
std::pair<async::ChannelSender<CaptureControl>, async::ChannelReceiver<CaptureControl>>
capture_control_channel();

struct ScreenCaptureLoopInputs {
  std::uint32_t target_fps = 10;  // already limited to 1..30
  media::CaptureHealth health;    // shares the agent's health channel
  // Viewer streams subscribe to it; its receivers are counted as Viewers.
  async::WatchSender<media::FrameWatchValue> frames;
  std::shared_ptr<CaptureMetrics> metrics;  // may be null
  std::shared_ptr<media::image_updates::SharedDamageJournal> journal;
  async::WatchReceiver<bool> stop;  // the capture stop signal
  async::ChannelReceiver<CaptureControl> control;

  // Normally from the environment and the real back ends.
  std::optional<CaptureBackendPreference> preference;
  CaptureBackendFactory factory = default_capture_backend_factory();
  std::chrono::milliseconds status_period{1000};
};

boost::asio::awaitable<void> screen_capture_loop(ScreenCaptureLoopInputs inputs);

// 64-bit FNV-1a, one byte at a time.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes);

}  // namespace virelant::media

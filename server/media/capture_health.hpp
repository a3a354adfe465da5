#pragma once
// Whether capture is starting, delivering or gone, and the publisher through
// which the capture supervisor hands the newest frame to every Viewer stream.
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/media/captured_frame.hpp"
#include "shared/async/watch.hpp"

namespace virelant::media {

enum class CaptureState : std::uint8_t { Starting = 0, Available = 1, Unavailable = 2 };

std::string_view capture_state_name(CaptureState state);

// The agent's single record of the capture state.
class CaptureHealth {
 public:
  CaptureHealth();
  bool is_unavailable() const;
  CaptureState state() const;
  async::WatchReceiver<CaptureState> subscribe() const;
  const async::WatchSender<CaptureState>& sender() const { return sender_; }

 private:
  async::WatchSender<CaptureState> sender_;
};

// The frame watch's value: the newest frame, or nullptr while there is none.
using FrameWatchValue = std::shared_ptr<const media::CapturedScreenFrame>;

// The frame watch that AppState creates empty and Viewer streams subscribe to.
std::pair<async::WatchSender<FrameWatchValue>, async::WatchReceiver<FrameWatchValue>> frame_watch_channel();

// Owned by the capture supervisor and used on its task only. Destroying it
// withdraws the frame and marks capture unavailable. Receivers of both
// watches (Viewer streams' senders) read them on their own tasks.
class CapturePublisher {
 public:
  CapturePublisher(const CaptureHealth& health, async::WatchSender<FrameWatchValue> frames);
  ~CapturePublisher();
  CapturePublisher(const CapturePublisher&) = delete;
  CapturePublisher& operator=(const CapturePublisher&) = delete;

  void publish(FrameWatchValue frame);

 private:
  async::WatchSender<CaptureState> health_;
  async::WatchSender<FrameWatchValue> frames_;
};

}  // namespace virelant::media

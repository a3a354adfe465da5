/*
 * Keeps the capture state in a watch that begins at Starting, and lets a publisher drive it
 * together with the frame watch. A published frame makes the state Available; destroying the
 * publisher withdraws the frame and makes it Unavailable.
 */
#include "server/media/capture_health.hpp"

namespace virelant::media {

std::string_view capture_state_name(CaptureState state) {
  switch (state) {
    case CaptureState::Starting:
      return "starting";
    case CaptureState::Available:
      return "available";
    case CaptureState::Unavailable:
      return "unavailable";
  }
  // Reached only for a value outside the enum, since the switch returns for each named state.
  return "unavailable";
}

// The first receiver is dropped at once; streams subscribe later.
CaptureHealth::CaptureHealth() : sender_(async::watch_channel<CaptureState>(CaptureState::Starting).first) {}

bool CaptureHealth::is_unavailable() const { return sender_.borrow() == CaptureState::Unavailable; }

CaptureState CaptureHealth::state() const { return sender_.borrow(); }

async::WatchReceiver<CaptureState> CaptureHealth::subscribe() const { return sender_.subscribe(); }

std::pair<async::WatchSender<FrameWatchValue>, async::WatchReceiver<FrameWatchValue>> frame_watch_channel() {
  return async::watch_channel<FrameWatchValue>(nullptr);
}

CapturePublisher::CapturePublisher(const CaptureHealth& health, async::WatchSender<FrameWatchValue> frames)
    : health_(health.sender()), frames_(std::move(frames)) {}

CapturePublisher::~CapturePublisher() {
  // The frame is withdrawn before the state changes, so Unavailable is not announced while the old
  // frame is still in the watch.
  frames_.send(nullptr);
  health_.send_if_modified([](CaptureState& state) {
    if (state == CaptureState::Unavailable) return false;
    state = CaptureState::Unavailable;
    return true;
  });
}

void CapturePublisher::publish(FrameWatchValue frame) {
  frames_.send(std::move(frame));
  // Returning false reports no change, so a steady run of frames does not announce Available again
  // and again.
  health_.send_if_modified([](CaptureState& state) {
    if (state == CaptureState::Available) return false;
    state = CaptureState::Available;
    return true;
  });
}

}  // namespace virelant::media

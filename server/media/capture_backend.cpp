/*
 * Gives the capture code small helpers for recording an error in the shared status, reading the
 * wall clock and viewing a frame's bytes in whichever form it holds them.
 */
#include "server/media/capture_backend.hpp"

#include <chrono>

namespace virelant::media {

void set_status_error(SharedCaptureStatus& status, std::string_view error) {
  status.update([&](CaptureBackendStatus& s) { s.last_error = std::string(error); });
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would otherwise wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::span<const std::uint8_t> CapturedFrame::bytes() const {
  if (const auto* b = bgra()) return b->bytes.span();
  return std::get<JpegData>(data).bytes;
}

}  // namespace virelant::media

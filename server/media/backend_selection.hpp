#pragma once
// Chooses the capture back end from the environment, starts the X11 one
// with fallback to the legacy back end, and keeps the started one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen_capture/screen_capture_service.hpp"
#include "server/media/capture_backend.hpp"

namespace virelant::media {

enum class CaptureBackendPreference : std::uint8_t { Auto = 0, X11 = 1, Legacy = 2 };

// VIRELANT_CAPTURE_BACKEND: "sck", "native", "screencapturekit" (the macOS
// names, kept for the X11 back end) or "legacy", "screencapture" (trimmed,
// any case); anything else is Auto.
CaptureBackendPreference capture_backend_preference_from_env();
CaptureBackendPreference parse_capture_backend_preference(std::optional<std::string_view> value);

// How back ends are made; tests substitute fakes.
struct CaptureBackendFactory {
  std::function<std::unique_ptr<ScreenCaptureBackend>(std::uint32_t target_fps)> x11;
  std::function<std::unique_ptr<ScreenCaptureBackend>(std::uint32_t target_fps,
                                                      std::shared_ptr<SharedCaptureStatus> status)>
      legacy;
};

// The X11 back end over the given service (the X display by default),
// legacy over the screenshot program.
CaptureBackendFactory default_capture_backend_factory(
    std::shared_ptr<platform::screen_capture::ScreenCaptureService> service = nullptr);

// Owned by the capture supervisor's task, which makes every call on it.
struct ActiveCaptureBackend {
  std::unique_ptr<ScreenCaptureBackend> backend;
  std::shared_ptr<LatestFrameSlot> slot;
  std::shared_ptr<CaptureBackendStats> stats;

  // Moves capture to `display_id`; the display now captured, or an error.
  std::expected<std::uint32_t, std::string> set_capture_display(std::uint32_t display_id);
};

// Runs on the caller's thread (the supervisor's task): starting may wait for
// the back end in place, as the X11 back end's start does.
std::expected<ActiveCaptureBackend, std::string> start_capture_backend(
    CaptureBackendPreference preference, std::uint32_t target_fps,
    const CaptureBackendFactory& factory = default_capture_backend_factory());

}  // namespace virelant::media

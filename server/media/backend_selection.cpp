/*
 * Turns a setting into a preferred capture back end, starts one and later moves it between
 * displays. start_capture_backend() tries X11 unless legacy is asked for, and falls back to legacy
 * when X11 fails to start. Back ends publish into a LatestFrameSlot tied to a stats object; the
 * slot, its stats and the running back end are returned together as an ActiveCaptureBackend.
 * Switching displays keeps that same slot, so its readers need not be told.
 */
#include "server/media/backend_selection.hpp"

#include <fmt/format.h>

#include "server/media/legacy_backend.hpp"
#include "server/media/x11_capture_backend.hpp"
#include "shared/base/settings.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {

namespace {

constexpr std::string_view kPermissionHint =
    "Grant Screen Recording access in System Settings \u2192 Privacy & Security \u2192 Screen Recording";

// Trims and lowers ASCII only, without consulting the locale; other bytes pass through unchanged.
// "\tNative\n" becomes "native", and text of nothing but spaces becomes empty.
std::string normalise(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CaptureBackendPreference parse_capture_backend_preference(std::optional<std::string_view> value) {
  // An unset value becomes "auto", which matches no name below and so ends as Auto. Names must
  // match whole: "sck2" is Auto too.
  const std::string v = normalise(value.value_or("auto"));
  if (v == "sck" || v == "native" || v == "screencapturekit") return CaptureBackendPreference::X11;
  if (v == "legacy" || v == "screencapture") return CaptureBackendPreference::Legacy;
  return CaptureBackendPreference::Auto;
}

CaptureBackendPreference capture_backend_preference_from_env() {
  return parse_capture_backend_preference(base::read(base::setting::capture_backend));
}

CaptureBackendFactory default_capture_backend_factory(
    std::shared_ptr<platform::screen_capture::ScreenCaptureService> service) {
  CaptureBackendFactory factory;
  factory.x11 = [service = std::move(service)](std::uint32_t fps) mutable {
    // Made on the first call and kept in the closure, so later back ends from this factory share
    // one service. That is why the lambda is mutable and passes the service on without moving it.
    if (!service) service = platform::screen_capture::x11_screen_capture_service();
    return std::unique_ptr<ScreenCaptureBackend>(std::make_unique<X11CaptureBackend>(fps, service));
  };
  factory.legacy = [](std::uint32_t fps, std::shared_ptr<SharedCaptureStatus> status) {
    return std::unique_ptr<ScreenCaptureBackend>(
        std::make_unique<LegacyScreenCaptureBackend>(fps, std::move(status)));
  };
  return factory;
}

std::expected<ActiveCaptureBackend, std::string> start_capture_backend(CaptureBackendPreference preference,
                                                                       std::uint32_t target_fps,
                                                                       const CaptureBackendFactory& factory) {
  auto stats = std::make_shared<CaptureBackendStats>();
  auto slot = std::make_shared<LatestFrameSlot>(stats);
  // Auto and X11 act alike here: both try X11 and both may fall back.
  if (preference != CaptureBackendPreference::Legacy) {
    auto backend = factory.x11(target_fps);
    auto started = backend->start(slot);
    if (started) {
      logging::log_info("[screen-capture] backend=screencapturekit");
      return ActiveCaptureBackend{std::move(backend), std::move(slot), std::move(stats)};
    }
    // Refers into started, not into the back end, so it stays valid until the reset below.
    const std::string& error = started.error();
    logging::log_warn("[screen-capture] backend=screencapturekit initialization_failed=" + error +
                      " permission_hint=\"" + std::string(kPermissionHint) + "\"");
    logging::log_warn("[screen-capture] backend=legacy reason=\"" + error + "\"");
    // Released before the legacy back end starts, so the two do not run side by side.
    backend.reset();
  }
  // Closing the first slot cuts off anything that still holds it. The fresh pair lets the legacy
  // back end count from zero.
  slot->close();
  stats = std::make_shared<CaptureBackendStats>();
  slot = std::make_shared<LatestFrameSlot>(stats);
  auto legacy = factory.legacy(target_fps, std::make_shared<SharedCaptureStatus>("jpeg"));
  // If both fail, the caller gets the legacy error; the X11 one is only in the log.
  if (auto started = legacy->start(slot); !started) return std::unexpected(started.error());
  logging::log_info("[screen-capture] backend=legacy");
  return ActiveCaptureBackend{std::move(legacy), std::move(slot), std::move(stats)};
}

std::expected<std::uint32_t, std::string> ActiveCaptureBackend::set_capture_display(
    std::uint32_t display_id) {
  // No display id means that this back end cannot choose one, so it is left running untouched.
  const auto current = backend->capture_display_id();
  if (!current)
    return std::unexpected(fmt::format("capture backend {} cannot select displays", backend->name()));
  // The same display is a no-op only while capture runs; otherwise it is restarted.
  if (*current == display_id && backend->status().running) return display_id;
  if (auto stopped = backend->stop(); !stopped) return std::unexpected(stopped.error());
  // Between stop and start, so no frame of the old display is taken as one of the new.
  slot->clear_pending();
  backend->set_desired_display(display_id);
  if (backend->start(slot)) return backend->capture_display_id().value_or(display_id);
  logging::log_warn(
      fmt::format("[screen-capture] switch to display {} failed; restarting default capture", display_id));
  (void)backend->stop();
  slot->clear_pending();
  // Clearing the wish makes the back end start on its default display. Even when that works the
  // caller gets an error, since the requested display is not the one captured.
  backend->set_desired_display(std::nullopt);
  if (auto restarted = backend->start(slot); !restarted) return std::unexpected(restarted.error());
  return std::unexpected(fmt::format("could not switch capture to display {}", display_id));
}

}  // namespace virelant::media

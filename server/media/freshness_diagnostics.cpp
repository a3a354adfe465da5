/*
 * Rewrites a performance report with the figures of one viewer: pressure, send times, image
 * acknowledgements and the requested and effective picture settings. A text passes a cheap
 * substring test, then a parse, then an exact check of its type. Failing any of them returns the
 * original string, not a re-serialised copy, so its bytes stay as they were. The controller and
 * telemetry are only read.
 */
#include "server/media/freshness_diagnostics.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace virelant::media {

std::string with_viewer_freshness_diagnostics(std::string text,
                                              const freshness::ViewerFreshnessController& controller,
                                              const ClientStreamPrefs& requested,
                                              const std::optional<ClientStreamPrefs>& last_sent_effective,
                                              const media::ImageAckTelemetry& telemetry,
                                              freshness::ViewerFreshnessController::Clock::time_point now) {
  using nlohmann::json;
  // Only the agent writes this channel, so a report always spells its type
  // plainly; everything else is spared a parse.
  if (text.find("remote_perf") == std::string::npos) return text;
  // With exceptions turned off, malformed input yields a discarded value, which the next line
  // tests. The substring can also occur in other texts, so the exact type is still compared after
  // parsing.
  json report = json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return text;
  const auto type = report.find("type");
  if (type == report.end() || !type->is_string() || type->get_ref<const std::string&>() != "remote_perf")
    return text;

  const auto optional_number = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
  const auto state = controller.pressure_state();
  // Integer division gives 10 / 10 = 1 for a severe 10 fps viewer and 10 / 2 = 5 for a pressured
  // one. A 1 fps viewer would get 1 / 10 = 0, so the result is raised to 1.
  const std::uint32_t fps =
      std::max<std::uint32_t>(controller.target_fps() / freshness::cadence_multiplier(state), 1);
  const auto started = controller.send_started_at();

  report["pressureState"] = freshness::pressure_state_name(state);
  report["resolutionTier"] = controller.resolution_tier();
  report["effectiveVisualFps"] = fps;
  report["lastSendMs"] = media::fractional_ms(controller.last_send());
  // Null tells a reader that counting is off, which a plain 0 could not.
  report["agentImageResetRequestsReceived"] =
      telemetry.metrics_enabled ? json(telemetry.reset_requests_received) : json(nullptr);
  report["agentImageDeliveriesCanceled"] =
      telemetry.metrics_enabled ? json(telemetry.deliveries_canceled) : json(nullptr);
  report["imageDeliveryAckLastMs"] = optional_number(telemetry.last_ms);
  report["imageDeliveryAckRecentMs"] = optional_number(telemetry.recent_ms);
  report["imageDeliveryAckSamples"] = telemetry.samples;
  report["recentSendMs"] = controller.recent_send_ms();
  report["sendOutstanding"] = started.has_value();
  // Zero when no send is open, and also when `now` does not lie after the start, so the age is
  // never negative.
  report["sendOutstandingAgeMs"] = started && now > *started ? media::fractional_ms(now - *started) : 0.0;
  report["viewerWatchGapFramesTotal"] = controller.watch_gap_frames_total();
  report["requestedWidth"] = requested.width;
  report["requestedHeight"] = requested.height;
  report["requestedQuality"] = requested.quality;
  // Until some effective settings have been sent, these three members are not written at all.
  if (last_sent_effective) {
    report["effectiveWidth"] = last_sent_effective->width;
    report["effectiveHeight"] = last_sent_effective->height;
    report["effectiveQuality"] = last_sent_effective->quality;
  }
  // Every Viewer is served JPEG image updates, also one that asked for H.264.
  report["activeCodec"] = "image";
  report["encoderBackend"] = "";
  report["hardwareAccelerated"] = "unknown";
  report["captureToEncoderPath"] = "";
  report["h264Bitrate"] = 0;
  report["h264Fps"] = 0;
  report["h264KeyframeInterval"] = 0;
  // Output is compact, so any whitespace of the incoming report is lost.
  return report.dump();
}

}  // namespace virelant::media

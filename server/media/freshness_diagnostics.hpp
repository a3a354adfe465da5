#pragma once
// Adds one Viewer's own figures to a performance report before its sender
// forwards it; every other text passes through unchanged.
#include <optional>
#include <string>

#include "server/media/freshness_controller.hpp"
#include "server/media/remote_perf_metrics.hpp"
#include "server/media/stream_prefs.hpp"

namespace virelant::media {

std::string with_viewer_freshness_diagnostics(std::string text,
                                              const freshness::ViewerFreshnessController& controller,
                                              const ClientStreamPrefs& requested,
                                              const std::optional<ClientStreamPrefs>& last_sent_effective,
                                              const media::ImageAckTelemetry& telemetry,
                                              freshness::ViewerFreshnessController::Clock::time_point now =
                                                  freshness::ViewerFreshnessController::Clock::now());

}  // namespace virelant::media

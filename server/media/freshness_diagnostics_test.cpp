/*
 * Checks which texts the diagnostics function rewrites and which figures it adds. Controllers are
 * brought into the needed state through real deliveries on hand-made time points, and the returned
 * text is parsed again so that members are compared by value. The cases cover a viewer before its
 * first image, one with a send still open, and the effective rate under pressure.
 */
#include "server/media/freshness_diagnostics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
using freshness::PressureState;
using freshness::ViewerFreshnessController;
using nlohmann::json;

// `zeta` and `captureMs` must survive the rewrite, while `activeCodec` must be replaced.
constexpr const char* kReport = R"({"type":"remote_perf","zeta":1,"activeCodec":"h264","captureMs":5.0})";

json enrich(const ViewerFreshnessController& c, const std::optional<ClientStreamPrefs>& effective,
            const media::ImageAckTelemetry& t) {
  return json::parse(with_viewer_freshness_diagnostics(kReport, c, {640, 480, 70}, effective, t));
}

// Drives a controller with hard deliveries until it reaches `state`.
ViewerFreshnessController in_state(std::uint32_t fps, PressureState state) {
  ViewerFreshnessController c(fps);
  auto now = ViewerFreshnessController::Clock::time_point{};
  // At gap 8 a delivery is Hard however short it is, so two rounds are enough for Severe. The
  // limit of 50 rounds guarantees that the loop ends.
  for (int i = 0; i < 50 && c.pressure_state() != state; ++i) {
    c.set_send_started_at(now);
    now += 1ms;
    (void)c.complete_send(now, state == PressureState::Severe ? 8 : 2);
  }
  return c;
}

TEST(FreshnessDiagnostics, OtherTextsPassByteForByte) {
  const ViewerFreshnessController c(10);
  const media::ImageAckTelemetry t;
  // The texts stop at different checks. The first three lack the substring, `remote_perf_x`
  // contains it but fails the exact type comparison, and the last is valid JSON but a string, not
  // an object. The odd spacing in the second would be lost if it were parsed and dumped.
  for (const std::string text : {"not json", R"({"type":"presence_update", "a" : 1})", "[1,2]",
                                 R"({"type":"remote_perf_x"})", R"("remote_perf")"}) {
    EXPECT_EQ(with_viewer_freshness_diagnostics(text, c, {}, std::nullopt, t), text);
  }
}

TEST(FreshnessDiagnostics, BeforeTheFirstImage) {
  const ViewerFreshnessController c(10);
  media::ImageAckTelemetry t;
  t.metrics_enabled = true;
  const auto text = with_viewer_freshness_diagnostics(kReport, c, {640, 480, 70}, std::nullopt, t);
  // kReport has no spaces and neither do the added values, so a space could only come from
  // formatted output.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto r = json::parse(text);
  EXPECT_EQ(r["requestedWidth"], 640);
  EXPECT_EQ(r["requestedQuality"], 70);
  EXPECT_FALSE(r.contains("effectiveWidth"));
  EXPECT_TRUE(r["imageDeliveryAckLastMs"].is_null());
  // Metrics are enabled here, so the count is a real 0 instead of null.
  EXPECT_EQ(r["agentImageResetRequestsReceived"], 0);
  EXPECT_EQ(r["sendOutstanding"], false);
  EXPECT_EQ(r["sendOutstandingAgeMs"].get<double>(), 0.0);
  EXPECT_EQ(r["pressureState"], "healthy");
  EXPECT_EQ(r["effectiveVisualFps"], 10);
  // The report's own members stay; a same-named one is replaced.
  EXPECT_EQ(r["zeta"], 1);
  EXPECT_EQ(r["captureMs"].get<double>(), 5.0);
  EXPECT_EQ(r["activeCodec"], "image");
  EXPECT_EQ(r["h264Fps"], 0);
}

TEST(FreshnessDiagnostics, AfterSendsAndWithMetricsOff) {
  ViewerFreshnessController c(10);
  const auto t0 = ViewerFreshnessController::Clock::time_point{} + 10s;
  c.set_send_started_at(t0);
  (void)c.complete_send(t0 + 40ms, 0);
  // A second start with no completion leaves a send open while the first one, of 40 ms, stays the
  // last finished.
  c.set_send_started_at(t0 + 100ms);
  media::ImageAckTelemetry t;
  t.record(40ms);
  const auto r = json::parse(
      with_viewer_freshness_diagnostics(kReport, c, {}, ClientStreamPrefs{800, 600, 80}, t, t0 + 125ms));
  EXPECT_EQ(r["effectiveWidth"], 800);
  EXPECT_EQ(r["effectiveQuality"], 80);
  // Metrics stay off in this test, which turns the agent counts into null but leaves the
  // acknowledgement times and samples filled.
  EXPECT_TRUE(r["agentImageResetRequestsReceived"].is_null());
  EXPECT_TRUE(r["agentImageDeliveriesCanceled"].is_null());
  EXPECT_EQ(r["imageDeliveryAckLastMs"].get<double>(), 40.0);
  EXPECT_EQ(r["imageDeliveryAckSamples"], 1);
  EXPECT_EQ(r["lastSendMs"].get<double>(), 40.0);
  EXPECT_EQ(r["sendOutstanding"], true);
  // The open send started at 100 ms and the report is made at 125 ms.
  EXPECT_EQ(r["sendOutstandingAgeMs"].get<double>(), 25.0);
}

TEST(FreshnessDiagnostics, EffectiveVisualFpsByPressure) {
  const media::ImageAckTelemetry t;
  const auto severe = in_state(10, PressureState::Severe);
  // Stops here if the helper did not reach Severe, since the rate below depends on it.
  ASSERT_EQ(severe.pressure_state(), PressureState::Severe);
  EXPECT_EQ(enrich(severe, std::nullopt, t)["effectiveVisualFps"], 1);
  EXPECT_EQ(enrich(severe, std::nullopt, t)["pressureState"], "severe");
  const auto pressured = in_state(10, PressureState::Pressured);
  if (pressured.pressure_state() == PressureState::Pressured) {
    EXPECT_EQ(enrich(pressured, std::nullopt, t)["effectiveVisualFps"], 5);
  }
  // 1 / 10 is 0 in integers, so this checks the minimum of 1.
  EXPECT_EQ(enrich(in_state(1, PressureState::Severe), std::nullopt, t)["effectiveVisualFps"], 1);
}

}  // namespace
}  // namespace virelant::media

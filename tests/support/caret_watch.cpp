/*
 * Polls a WebSocket for caret updates, testing each against a predicate and prompting for another
 * with a key press when none fits.
 */
#include "tests/support/caret_watch.hpp"

#include "tests/support/local_agent.hpp"

namespace virelant::testkit {

using nlohmann::json;

std::optional<json> caret_until(WsClient& ws, const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The first wait is longer to allow for an answer; the shorter ones drain updates already
    // queued before another key press.
    for (auto u = next_of_type(ws, "caret_update", 300ms); u; u = next_of_type(ws, "caret_update", 50ms))
      if (pred(*u)) return u;
    if (!ws.send_text(R"({"type":"keydown","key":"Shift"})")) return std::nullopt;
  }
  return std::nullopt;
}

bool caret_inside(const json& u, const ScreenBox& box) {
  // Missing coordinates count as (-1, -1).
  return u.value("source", "") == "caret" && box.contains(u.value("x", -1.0), u.value("y", -1.0));
}

std::string click_on(const ScreenBox& box, int tap_id) {
  return json{{"type", "mouseClick"},
              {"button", "left"},
              {"tapId", tap_id},
              {"x", box.center_x()},
              {"y", box.center_y()}}
      .dump();
}

}  // namespace virelant::testkit

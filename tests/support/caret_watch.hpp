// A Controller's caret watch over /ws, as the caret tests drive it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/ws_client.hpp"

namespace virelant::testkit {

// Asks for the caret again and again (a Shift press types nothing, but is
// an input that the caret follows) until an update satisfies `pred`.
std::optional<nlohmann::json> caret_until(WsClient& ws,
                                          const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A measured caret whose corner lies in `box`.
bool caret_inside(const nlohmann::json& update, const ScreenBox& box);

// The Viewer's left click in the middle of `box`.
std::string click_on(const ScreenBox& box, int tap_id);

}  // namespace virelant::testkit

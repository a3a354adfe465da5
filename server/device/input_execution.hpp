#pragma once
// Turns one admitted Viewer input message into back-end calls. Runs on a
// blocking worker; refusals and back-end errors are logged as warnings and
// never answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "server/device/click_diagnostic.hpp"
#include "server/device/input_backend.hpp"
#include "server/device/rate_limit.hpp"
#include "server/session/viewer_messages.hpp"

namespace virelant::device::input {

struct ExecutionOptions {
  // The pause between a click's press and release (the worker is busy for it).
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::milliseconds kClickPause{15};

void execute_input_with_rate_admission(const session::InputMessage& message,
                                       std::optional<device::input_debug::ClickDiagnostic> diagnostic,
                                       rate::ConnState& state, const rate::RateLimits& limits,
                                       backend::InputBackend& backend, std::int32_t origin_x,
                                       std::int32_t origin_y, bool admitted,
                                       const ExecutionOptions& options = {});

}  // namespace virelant::device::input

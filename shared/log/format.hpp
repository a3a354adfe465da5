#pragma once
// Line layout and privacy rule shared by the stderr fallback and the agent's sink.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/log_text.hpp"
#include "shared/log/log.hpp"

namespace virelant::logging {

inline constexpr std::string_view kInputSynthesisTarget = "virelant_input_synthesis";
inline constexpr std::string_view kWebSocketTarget = "virelant_websocket";
inline constexpr std::string_view kInputDebugTarget = "virelant_input_debug";

// The most bytes a message and a field value take in a line; what is beyond
// is left out and its size said, so that no caller's text makes a long line.
inline constexpr std::size_t kMessageBudget = base::kLineTextBudget;
inline constexpr std::size_t kFieldValueBudget = 512;

// True when `target` equals `prefix` or continues it with "::".
bool target_is_within(std::string_view target, std::string_view prefix);

// Targets whose events never reach a log: the input-synthesis and WebSocket layers.
bool is_private_target(std::string_view target);

// "2026-12-16T22:56:15.123456Z" (UTC, microseconds).
std::string format_timestamp(std::chrono::system_clock::time_point when);

// `text` as it stands in a line (shared/base/log_text.hpp): a view of it when
// it needs no change, else its escaped form, kept in `storage`.
std::string_view line_text(std::string_view text, std::size_t budget, std::string& storage);

// " a=1 b=2" (empty without fields), names and values escaped as every
// line's text is (shared/base/log_text.hpp), values within their budget.
std::string render_fields(std::span<const Field> fields);
inline std::string render_fields(std::initializer_list<Field> fields) {
  return render_fields(std::span<const Field>(fields.begin(), fields.size()));
}

// One complete line ending in '\n':
// "<timestamp> <LEVEL right-aligned to 5> <target>: <message><fields>".
// With `colour`, ANSI escapes dim the timestamp and target and colour the level.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::string_view fields, bool colour);

}  // namespace virelant::logging

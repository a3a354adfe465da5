#pragma once
// Click diagnostics: with VIRELANT_INPUT_DEBUG=1 each Viewer click is
// followed through the agent, one line per stage, tied by a click ordinal.
// Only clicks are traced; no other input ever reaches these lines.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/log/coalesce.hpp"
#include "shared/log/format.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input_debug {

inline constexpr std::string_view kTarget = logging::kInputDebugTarget;
inline constexpr std::string_view kMessage = "Agent input diagnostic";

class ClickDiagnostic {
 public:
  using Clock = std::chrono::steady_clock;

  static std::optional<ClickDiagnostic> received(bool enabled, std::uint64_t connection_id,
                                                 Clock::time_point at, std::optional<double> x,
                                                 std::optional<double> y,
                                                 std::optional<std::string_view> button);
  // For a message that did not parse: only a JSON object of type "mouseClick".
  static std::optional<ClickDiagnostic> from_text(bool enabled, std::uint64_t connection_id,
                                                  std::string_view text, Clock::time_point at);

  ClickDiagnostic(ClickDiagnostic&& other) noexcept;
  ClickDiagnostic& operator=(ClickDiagnostic&& other) noexcept;
  ClickDiagnostic(const ClickDiagnostic&) = delete;
  ~ClickDiagnostic();  // writes the "final" line unless a stage time is deferred

  // Each line goes through the coalescer, counted under its stage and
  // outcome: a Controller clicks as fast as it likes.
  void stage_at(logging::Words stage, logging::Words outcome, Clock::time_point at) const;
  void authorization(bool session_authenticated_at_handshake, bool controller);
  void translated(std::int32_t origin_x, std::int32_t origin_y, std::int32_t global_x,
                  std::int32_t global_y) const;

  void set_outcome(logging::Words outcome) { outcome_ = outcome; }
  std::string_view outcome() const { return outcome_.view(); }
  void defer_stage(Clock::time_point at) { deferred_ = at; }
  void clear_deferred() { deferred_.reset(); }
  std::uint64_t click_ordinal() const { return ordinal_; }

 private:
  ClickDiagnostic() = default;
  double elapsed_ms(Clock::time_point at) const;
  std::vector<logging::Field> line_fields(std::string_view stage, std::string_view outcome,
                                          Clock::time_point at) const;

  std::optional<std::uint64_t> connection_id_;
  std::optional<double> x_, y_;
  Clock::time_point received_at_;
  std::optional<Clock::time_point> deferred_;
  std::string_view button_ = "left";
  logging::Words outcome_ = "incomplete";
  std::uint64_t ordinal_ = 0;
  std::uint64_t received_unix_ms_ = 0;
  bool live_ = true;
};

// Shortest decimal that reads back exactly; whole values keep ".0".
std::string format_float(double value);

}  // namespace virelant::device::input_debug

/*
 * Follows one mouse click through the agent and writes a log line per stage. A ClickDiagnostic is
 * made by received(), directly or through from_text() for raw JSON, and writes its first line at
 * once; authorization() and translated() add theirs as the click moves on. The last line comes
 * from the destructor with whatever outcome was set by then, so an early return is logged too. The
 * object can be moved but not copied, and a live flag travels with it so that one click yields at
 * most one such closing line.
 */
#include "server/device/click_diagnostic.hpp"

#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input_debug {
namespace {

// Shared by all connections, so an ordinal names one click within the process. The first click
// gets 1, and a click that is not traced uses up no number.
std::atomic<std::uint64_t> next_click{1};

std::string optional_float(const std::optional<double>& v) {
  return v ? "Some(" + format_float(*v) + ")" : std::string("None");
}

// Returns only string literals, never the caller's view, because button_ outlives the message it
// was read from. A missing button counts as left; an unknown one such as "back" becomes "invalid",
// so Viewer text does not reach the log.
std::string_view button_label(std::optional<std::string_view> button) {
  if (!button) return "left";
  if (*button == "left") return "left";
  if (*button == "right") return "right";
  if (*button == "middle") return "middle";
  return "invalid";
}

}  // namespace

// The shortest form of a double is at most 24 characters, so the buffer suffices. 20.0 comes out
// as "20" and gets ".0" added; 10.5 and 1e+20 already hold a dot or an e, and the n and i in the
// search keep "inf" and "nan" as they are.
std::string format_float(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".eEni") == std::string::npos) out += ".0";
  return out;
}

std::optional<ClickDiagnostic> ClickDiagnostic::received(bool enabled, std::uint64_t connection_id,
                                                         Clock::time_point at, std::optional<double> x,
                                                         std::optional<double> y,
                                                         std::optional<std::string_view> button) {
  if (!enabled) return std::nullopt;
  ClickDiagnostic d;
  d.connection_id_ = connection_id;
  d.x_ = x;
  d.y_ = y;
  d.received_at_ = at;
  d.button_ = button_label(button);
  d.ordinal_ = next_click.fetch_add(1);
  // Wall clock time is for matching against other logs and is read here, not at the moment given
  // by at. Durations use the steady clock, which does not jump when the system time is set.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  d.received_unix_ms_ = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  d.stage_at("received", "received", Clock::now());
  // The move clears the live flag of d, so its destruction on return writes no "final" line.
  return std::optional<ClickDiagnostic>(std::move(d));
}

std::optional<ClickDiagnostic> ClickDiagnostic::from_text(bool enabled, std::uint64_t connection_id,
                                                          std::string_view text, Clock::time_point at) {
  if (!enabled) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into no diagnostic.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "mouseClick")
    return std::nullopt;
  // Integers count as numbers too; a string such as "10" or a missing field gives no value and is
  // logged as None.
  auto number = [&doc](const char* name) -> std::optional<double> {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // The string must live until received() returns, as button_view points into it. A button that is
  // not a string is treated like a missing one, hence "left".
  std::optional<std::string> button;
  if (const auto it = doc.find("button"); it != doc.end() && it->is_string()) button = it->get<std::string>();
  std::optional<std::string_view> button_view;
  if (button) button_view = *button;
  return received(true, connection_id, at, number("x"), number("y"), button_view);
}

ClickDiagnostic::ClickDiagnostic(ClickDiagnostic&& other) noexcept
    : connection_id_(other.connection_id_),
      x_(other.x_),
      y_(other.y_),
      received_at_(other.received_at_),
      deferred_(other.deferred_),
      button_(other.button_),
      outcome_(other.outcome_),
      ordinal_(other.ordinal_),
      received_unix_ms_(other.received_unix_ms_),
      live_(other.live_) {
  // The source must go quiet, or its destructor would log the same click a second time.
  other.live_ = false;
}

ClickDiagnostic& ClickDiagnostic::operator=(ClickDiagnostic&& other) noexcept {
  if (this == &other) return *this;
  // The click held so far ends here, so its closing line is written before its fields are
  // overwritten.
  if (live_ && !deferred_) stage_at("final", outcome_, Clock::now());
  connection_id_ = other.connection_id_;
  x_ = other.x_;
  y_ = other.y_;
  received_at_ = other.received_at_;
  deferred_ = other.deferred_;
  button_ = other.button_;
  outcome_ = other.outcome_;
  ordinal_ = other.ordinal_;
  received_unix_ms_ = other.received_unix_ms_;
  live_ = other.live_;
  other.live_ = false;
  return *this;
}

ClickDiagnostic::~ClickDiagnostic() {
  // A deferred stage suppresses this line; clear_deferred() brings it back.
  if (live_ && !deferred_) stage_at("final", outcome_, Clock::now());
}

double ClickDiagnostic::elapsed_ms(Clock::time_point at) const {
  // A time before receipt counts as zero rather than negative. A gap of 1500 microseconds gives
  // 1.5.
  const auto d = std::max(at - received_at_, Clock::duration::zero());
  return std::chrono::duration<double>(d).count() * 1000.0;
}

// The fields every line of a click starts with.
std::vector<logging::Field> ClickDiagnostic::line_fields(std::string_view stage, std::string_view outcome,
                                                         Clock::time_point at) const {
  return {{"event", logging::quote("mouse_click")},
          {"click_ordinal", std::to_string(ordinal_)},
          {"connection_id", connection_id_ ? "Some(" + std::to_string(*connection_id_) + ")" : "None"},
          {"received_unix_ms", std::to_string(received_unix_ms_)},
          {"elapsed_ms", format_float(elapsed_ms(at))},
          {"stage", logging::quote(stage)},
          {"outcome", logging::quote(outcome)}};
}

// The views are only borrowed while the fields are built; stage and outcome are then passed on as
// Words for counting.
void ClickDiagnostic::stage_at(logging::Words stage, logging::Words outcome, Clock::time_point at) const {
  auto fields = line_fields(stage.view(), outcome.view(), at);
  fields.insert(fields.end(),
                {{"x", optional_float(x_)}, {"y", optional_float(y_)}, {"button", logging::quote(button_)}});
  logging::diagnostic_line(kTarget, logging::Level::Info, {stage, outcome}, kMessage, fields);
}

void ClickDiagnostic::authorization(bool session_authenticated_at_handshake, bool controller) {
  const logging::Words outcome = controller ? logging::Words("allowed") : logging::Words("denied");
  auto fields = line_fields("authorization", outcome.view(), Clock::now());
  fields.insert(fields.end(), {{"session_authenticated_at_handshake",
                                session_authenticated_at_handshake ? "true" : "false"},
                               {"controller", controller ? "true" : "false"}});
  logging::diagnostic_line(kTarget, logging::Level::Info, {"authorization", outcome}, kMessage, fields);
  // Kept as the closing outcome unless a later set_outcome() replaces it. An allowed click stays
  // "incomplete" until its outcome is set.
  if (!controller) outcome_ = "authorization_denied";
}

// Prints the numbers as handed in and computes none of them; x and y are the Viewer's own values
// from the message.
void ClickDiagnostic::translated(std::int32_t origin_x, std::int32_t origin_y, std::int32_t global_x,
                                 std::int32_t global_y) const {
  auto fields = line_fields("coordinates", "translated", Clock::now());
  fields.insert(fields.end(), {{"x", optional_float(x_)},
                               {"y", optional_float(y_)},
                               {"origin_x", std::to_string(origin_x)},
                               {"origin_y", std::to_string(origin_y)},
                               {"global_x", std::to_string(global_x)},
                               {"global_y", std::to_string(global_y)}});
  logging::diagnostic_line(kTarget, logging::Level::Info, {"coordinates", "translated"}, kMessage, fields);
}

}  // namespace virelant::device::input_debug

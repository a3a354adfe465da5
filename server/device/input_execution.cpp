/*
 * Checks one input message and turns it into calls on the input backend. The entry point settles
 * the rate limit, then the dispatcher picks a branch by message type; the click, with its several
 * steps, has a function of its own. Validation comes before the backend call in the branches that
 * validate, so a refused message leaves the pointer and keys untouched. Refusals and backend
 * errors end in a warning rather than a return value. For clicks an optional diagnostic is passed
 * along and records the stage reached and the outcome.
 */
#include "server/device/input_execution.hpp"

#include <source_location>
#include <string>
#include <thread>

#include "server/device/input_validation.hpp"
#include "shared/base/log_text.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input {
namespace {

using device::input_debug::ClickDiagnostic;
using Clock = std::chrono::steady_clock;
namespace v = validation;

// A Controller can earn these as fast as it sends: each is counted under its
// own fixed words at its own place, so one reason never hides another.
void warn(logging::Cause cause, logging::Words text,
          const std::source_location& site = std::source_location::current()) {
  logging::client_line(cause, logging::Level::Warn, text, {}, {}, site);
}
// The reason's fixed words join the prefix in the key, so two reasons under one prefix are counted
// apart.
void warn(logging::Cause cause, logging::Words prefix, v::Reason reason,
          const std::source_location& site = std::source_location::current()) {
  logging::client_line(cause, logging::Level::Warn, {prefix, reason.words()},
                       std::string(prefix.view()) + std::string(reason.view()), {}, site);
}
// `text`: what the Viewer picked or the back end's error, cut and kept out of
// the key, so that varying it cannot get around the bound.
void warn_about(logging::Cause cause, logging::Words prefix, std::string_view text,
                const std::source_location& site = std::source_location::current()) {
  logging::client_line(cause, logging::Level::Warn, prefix,
                       std::string(prefix.view()) + base::bound_text(text), {}, site);
}

// Does nothing without a diagnostic, so callers need not test for one.
void stage(std::optional<ClickDiagnostic>& d, logging::Words s, logging::Words outcome) {
  if (d) d->stage_at(s, outcome, Clock::now());
}
void set_outcome(std::optional<ClickDiagnostic>& d, logging::Words outcome) {
  if (d) d->set_outcome(outcome);
}

void mouse_click(const session::InputMessage& m, std::optional<ClickDiagnostic>& d, backend::InputBackend& b,
                 std::int32_t ox, std::int32_t oy, const ExecutionOptions& options, logging::Cause cause) {
  // Closes a refused click in the diagnostic: the stage names the exact fault, while the outcome
  // is the same for each refusal.
  auto reject = [&](std::string_view detail, logging::Words stage_outcome) {
    stage(d, "validation", stage_outcome);
    set_outcome(d, "validation_rejected");
    (void)detail;
  };
  // Coordinates, button and modifiers are checked before the first backend call, so a click with a
  // bad modifier does not even move the pointer.
  if (!m.x || !m.y) {
    warn(cause, "Rejected mouseClick: missing coordinates");
    return reject("", "missing_coordinates");
  }
  const auto point = v::validate_coordinates(*m.x, *m.y);
  if (!point) {
    warn(cause, "Rejected mouseClick: ", point.error());
    return reject("", "invalid_coordinates");
  }
  const std::string_view button_name = m.button ? std::string_view(*m.button) : "left";
  // The button and key checks return a reason when something is wrong, so a true result means
  // refusal; the coordinate and modifier checks work the other way round and hold a value on
  // success.
  if (const auto reason = v::validate_button(button_name)) {
    warn(cause, "Rejected mouseClick: ", *reason);
    return reject("", "invalid_button");
  }
  const auto modifiers = v::parse_action_modifiers(m.modifiers);
  if (!modifiers) {
    warn(cause, "Rejected mouseClick: ", modifiers.error());
    return reject("", "invalid_modifiers");
  }
  // The dereference depends on validate_button having refused every name that
  // mouse_button_from_str does not know. A button name added to one must be added to the other.
  const auto button = *backend::mouse_button_from_str(button_name);
  const auto global = v::to_global(*point, ox, oy);
  stage(d, "validation", "accepted");
  if (d) d->translated(ox, oy, global.x, global.y);
  // If the move fails, the click ends here without a press.
  if (auto r = b.mouse_move(global.x, global.y); !r) {
    warn_about(cause, "mouseClick move error: ", r.error());
    stage(d, "mouse_move", "error");
    return set_outcome(d, "mouse_move_error");
  }
  stage(d, "mouse_move", "ok");
  auto down = modifiers->empty() ? b.mouse_down_at(button, global.x, global.y)
                                 : b.mouse_down_at_with_modifiers(button, global.x, global.y, *modifiers);
  if (!down) {
    warn_about(cause, "mouseClick down error: ", down.error());
    stage(d, "mouse_down", "error");
    return set_outcome(d, "mouse_down_error");
  }
  // The time of the press is taken now, but its "ok" stage is written after the release has been
  // tried. With a press at 100 ms and the release near 115 ms, the mouse_down stage still reads
  // 100 ms.
  const auto down_at = Clock::now();
  if (d) d->defer_stage(down_at);
  // Blocks this worker for 15 ms unless the caller supplies its own sleep.
  if (options.sleep) {
    options.sleep(kClickPause);
  } else {
    std::this_thread::sleep_for(kClickPause);
  }
  // Uses the same global point as the press, so both halves of the click land in one place.
  auto up = b.mouse_up_at(button, global.x, global.y);
  if (d) {
    d->clear_deferred();
    d->stage_at("mouse_down", "ok", down_at);
  }
  if (up) {
    stage(d, "mouse_up", "ok");
    // Success here means that the backend accepted the calls, not that the system delivered the
    // click.
    set_outcome(d, "backend_ok_os_delivery_unconfirmed");
  } else {
    stage(d, "mouse_up", "error");
    set_outcome(d, "mouse_up_error");
    warn_about(cause, "mouseClick up error: ", up.error());
  }
}

void dispatch_message(const session::InputMessage& m, std::optional<ClickDiagnostic>& d,
                      rate::ConnState& state, const rate::RateLimits& limits, backend::InputBackend& b,
                      std::int32_t ox, std::int32_t oy, const ExecutionOptions& options) {
  const std::string_view type = m.type;
  if (type == "keyup") {
    if (!m.key) return;
    if (v::validate_key(*m.key)) return warn(state.cause(), "Rejected keyup: invalid key");
    if (auto r = b.key_up(*m.key); !r) warn_about(state.cause(), "keyup backend error: ", r.error());
    return;
  }
  if (type == "keydown") {
    if (!m.key) return;
    if (const auto reason = v::validate_key(*m.key))
      return warn(state.cause(), "Rejected keydown: ", *reason);
    // A modifier pressed alone is dropped here; modifiers take effect through the lists of a
    // shortcut, mouseDown or mouseClick. The keyup branch has no such filter.
    if (v::is_modifier(*m.key)) return;
    if (auto r = b.key_down(*m.key); !r) warn_about(state.cause(), "keydown backend error: ", r.error());
    return;
  }
  if (type == "shortcut") {
    // The empty list must be turned away first, because keys.size() - 1 below would wrap to a huge
    // length.
    if (!m.keys || m.keys->empty()) return;
    const auto& keys = *m.keys;
    if (v::is_shortcut_blocked(keys)) return warn(state.cause(), "Rejected blocked shortcut");
    // The last entry is the key and those before it are modifiers: of three entries, two are
    // parsed and the third is pressed. A single entry gives an empty modifier list.
    const auto modifiers =
        v::parse_action_modifiers(std::span<const std::string>(keys.data(), keys.size() - 1));
    if (!modifiers) return warn(state.cause(), "Rejected shortcut: ", modifiers.error());
    if (auto r = b.key_combo(keys.back(), *modifiers); !r)
      warn_about(state.cause(), "shortcut backend error: ", r.error());
    return;
  }
  if (type == "scroll") {
    const auto dx = v::scroll_delta(m.dx);
    const auto dy = v::scroll_delta(m.dy);
    // Skipped when both deltas are zero; with one of them zero the scroll is still sent.
    if (dx == 0 && dy == 0) return;
    if (auto r = b.scroll(dx, dy); !r) warn_about(state.cause(), "scroll backend error: ", r.error());
    return;
  }
  if (type == "mousemove") {
    if (!m.x || !m.y) return warn(state.cause(), "Rejected mousemove: missing coordinates");
    const auto point = v::validate_coordinates(*m.x, *m.y);
    if (!point) return warn(state.cause(), "Rejected mousemove: ", point.error());
    const auto global = v::to_global(*point, ox, oy);
    if (auto r = b.mouse_move(global.x, global.y); !r)
      warn_about(state.cause(), "mousemove backend error: ", r.error());
    return;
  }
  // Carries no position to the backend, so the press happens where an earlier move left the
  // pointer.
  if (type == "mouseDown" || type == "mousedown") {
    const std::string_view name = m.button ? std::string_view(*m.button) : "left";
    if (const auto reason = v::validate_button(name))
      return warn(state.cause(), "Rejected mouseDown: ", *reason);
    const auto modifiers = v::parse_action_modifiers(m.modifiers);
    if (!modifiers) return warn(state.cause(), "Rejected mouseDown: ", modifiers.error());
    const auto button = *backend::mouse_button_from_str(name);
    auto r = modifiers->empty() ? b.mouse_down(button) : b.mouse_down_with_modifiers(button, *modifiers);
    if (!r) warn_about(state.cause(), "mouseDown backend error: ", r.error());
    return;
  }
  if (type == "mouseUp") {
    const std::string_view name = m.button ? std::string_view(*m.button) : "left";
    if (const auto reason = v::validate_button(name))
      return warn(state.cause(), "Rejected mouseUp: ", *reason);
    if (auto r = b.mouse_up(*backend::mouse_button_from_str(name)); !r)
      warn_about(state.cause(), "mouseUp backend error: ", r.error());
    return;
  }
  if (type == "mouseClick") return mouse_click(m, d, b, ox, oy, options, state.cause());
  if (type == "textInput") {
    if (!m.text) return warn(state.cause(), "Rejected textInput: missing text");
    if (const auto reason = v::validate_committed_text(*m.text))
      return warn(state.cause(), "Rejected textInput: ", *reason);
    // Charged after validation, so refused text costs nothing. Text over the allowance is dropped
    // without a warning.
    if (!state.charge_text(m.text->size(), limits)) return;
    // The error text is not logged: nothing of the typed text may reach a log.
    if (auto r = b.text(*m.text); !r) warn(state.cause(), "textInput backend error");
    return;
  }
  // The type is the sender's own text, so it goes through the variant that cuts it and keeps it
  // out of the key.
  warn_about(state.cause(), "Unknown message type: ", type);
}

}  // namespace

void execute_input_with_rate_admission(const session::InputMessage& message,
                                       std::optional<device::input_debug::ClickDiagnostic> diagnostic,
                                       rate::ConnState& state, const rate::RateLimits& limits,
                                       backend::InputBackend& backend, std::int32_t origin_x,
                                       std::int32_t origin_y, bool admitted,
                                       const ExecutionOptions& options) {
  if (const auto category = rate::map_msg_to_rate_category(message.type)) {
    // A message admitted earlier skips check_rate through the short circuit and is not charged
    // twice. A type without a category is dispatched without a rate check.
    if (!admitted && !state.check_rate(*category, limits)) {
      stage(diagnostic, "rate_limit", "rejected");
      set_outcome(diagnostic, "rate_limited");
      return;  // the diagnostic's final line is written as it goes
    }
    stage(diagnostic, "rate_limit", "accepted");
  }
  dispatch_message(message, diagnostic, state, limits, backend, origin_x, origin_y, options);
}

}  // namespace virelant::device::input

#pragma once
// Process-wide switch of the click diagnostics (`VIRELANT_INPUT_DEBUG`).

namespace virelant::logging::input_debug {

// True only when VIRELANT_INPUT_DEBUG is exactly "1"; read once per process.
bool switch_on();

// Turned on by the logging set-up when the diagnostic writer cannot start;
// stays on for the rest of the process.
void disable();
bool disabled();

// What callers ask: the switch is on and diagnostics were not disabled.
bool enabled();

}  // namespace virelant::logging::input_debug

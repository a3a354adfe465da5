/*
 * Combines a setting read once with a flag that is only ever raised, so enabled() stays false
 * after disable().
 */
#include "shared/log/input_debug_switch.hpp"

#include <atomic>

#include "shared/base/settings.hpp"

namespace virelant::logging::input_debug {
namespace {
std::atomic<bool> g_disabled{false};
}

bool switch_on() {
  // Later changes to the setting have no effect.
  static const bool on = base::read(base::setting::input_debug);
  return on;
}

void disable() { g_disabled.store(true, std::memory_order_relaxed); }
bool disabled() { return g_disabled.load(std::memory_order_relaxed); }
bool enabled() { return !disabled() && switch_on(); }

}  // namespace virelant::logging::input_debug

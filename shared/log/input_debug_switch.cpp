#include "shared/log/input_debug_switch.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace virelant::logging::input_debug {
namespace {
std::atomic<bool> g_disabled{false};
}

bool switch_on() {
  static const bool on = [] {
    const char* v = std::getenv("VIRELANT_INPUT_DEBUG");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

void disable() { g_disabled.store(true, std::memory_order_relaxed); }
bool disabled() { return g_disabled.load(std::memory_order_relaxed); }
bool enabled() { return !disabled() && switch_on(); }

}  // namespace virelant::logging::input_debug

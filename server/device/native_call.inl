#pragma once
#include "shared/log/log.hpp"

namespace virelant::device::input::lifecycle {

template <class F>
backend::Result native(F&& call) {
  try {
    auto r = call();
    if (r) return {};
  } catch (...) {
    logging::log_error("Native input operation panicked; owned state requires reconciliation");
    return std::unexpected(std::string("native input operation panicked"));
  }
  logging::log_error("Native input operation failed; owned state requires reconciliation");
  return std::unexpected(std::string("native input operation failed"));
}

}  // namespace virelant::device::input::lifecycle

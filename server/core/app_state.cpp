#include "server/core/app_state.hpp"

namespace virelant {

std::string_view access_mode_label(AccessMode mode) {
  switch (mode) {
    case AccessMode::Local:
      return "This computer only";
    case AccessMode::Tailscale:
      return "My devices via Tailscale";
    case AccessMode::SameNetwork:
      return "Same Network";
  }
  return "This computer only";
}

}  // namespace virelant

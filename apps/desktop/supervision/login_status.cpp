/*
 * Reduces login-item status to a small set of numbers and removes the older agent item. Raw values
 * pass through one normaliser before they become text or state.
 */
#include "apps/desktop/supervision/login_status.hpp"

namespace virelant::supervision {

using platform::login_items::Item;
using platform::login_items::LoginItems;

// Raw 4 and 9 both become 5. Since 5 maps to itself, normalising twice changes nothing.
std::uint32_t normalize_status(std::uint32_t raw) { return raw < 4 ? raw : kStatusUnreadable; }

std::uint32_t normalized_status(LoginItems& items, Item item) { return normalize_status(items.status(item)); }

std::string_view service_status_text(std::uint32_t normalized) {
  switch (normalized) {
    case 0:
      return "not_registered";
    case 1:
      return "enabled";
    case 2:
      return "requires_approval";
    case 3:
      return "not_found";
    default:
      return "error";
  }
}

namespace background_agent {

State state_from_parts(std::uint32_t normalized) { return State{normalize_status(normalized)}; }

State current_state(LoginItems& items) {
  return state_from_parts(normalized_status(items, Item::LegacyAgent));
}

std::expected<void, std::string> native::unregister(LoginItems& items) {
  // An item that is already gone counts as success. Other raw values, unreadable ones included,
  // still lead to a removal attempt.
  if (items.status(Item::LegacyAgent) == platform::login_items::kNotRegistered) return {};
  auto done = items.unregister_item(Item::LegacyAgent);
  if (!done) return std::unexpected(done.error().description.value_or(std::string(kNoErrorDescription)));
  return {};
}

std::expected<State, std::string> unregister(LoginItems& items) {
  if (auto done = native::unregister(items); !done) return std::unexpected(done.error());
  // The status is read again, so the caller gets what the system reports after the removal and not
  // an assumed 0.
  return current_state(items);
}

}  // namespace background_agent
}  // namespace virelant::supervision

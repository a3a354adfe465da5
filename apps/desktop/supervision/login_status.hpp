#pragma once
// Normalised login-item status (0 to 3 as reported, anything else 5) with its
// text form, and the desktop's operations on the older agent login item.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/login_items/login_items.hpp"

namespace virelant::supervision {

inline constexpr std::uint32_t kStatusUnreadable = 5;

std::uint32_t normalize_status(std::uint32_t raw);
// The normalised status of an item now.
std::uint32_t normalized_status(platform::login_items::LoginItems& items, platform::login_items::Item item);

// "not_registered", "enabled", "requires_approval", "not_found", "error".
std::string_view service_status_text(std::uint32_t normalized);

// Registered in either form: enabled (1) or waiting for approval (2).
inline bool is_registered(std::uint32_t normalized) { return normalized == 1 || normalized == 2; }
// Definitely not registered: none (0) or not in the bundle (3).
inline bool is_absent(std::uint32_t normalized) { return normalized == 0 || normalized == 3; }

namespace background_agent {

struct State {
  std::uint32_t status = 0;  // normalised
  std::string_view service_status() const { return service_status_text(status); }
  bool operator==(const State&) const = default;
};

State state_from_parts(std::uint32_t normalized);
State current_state(platform::login_items::LoginItems& items);

inline constexpr std::string_view kNoErrorDescription =
    "ServiceManagement operation failed without an error description";

namespace native {
// Removes the older item unless its raw status is 0; the error is the
// system's description, or kNoErrorDescription.
std::expected<void, std::string> unregister(platform::login_items::LoginItems& items);
}  // namespace native

// native::unregister, then the item's new state.
std::expected<State, std::string> unregister(platform::login_items::LoginItems& items);

}  // namespace background_agent
}  // namespace virelant::supervision

#pragma once
// Why Direct Access was stopped: kept in the Direct Access configuration
// file and in the reboot continuation records, written as its snake_case
// name.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace virelant {

enum class StopReason {
  ExplicitDisable,
  AuthorityLost,
  UnexpectedBrokerExit,
  RebootIntentSuspended,
  TargetMismatch,
  ContinuationExpired,
};

std::string_view stop_reason_name(StopReason reason);

// The name as a string, or an object whose single key is the name and whose
// value is null; anything else is refused with the reason.
std::expected<StopReason, std::string> stop_reason_from_json(const nlohmann::json& value);

}  // namespace virelant

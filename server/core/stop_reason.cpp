/*
 * Converts stop reasons to and from their text names through one table, accepting a JSON string or
 * a one-key object and returning an error text for anything else.
 */
#include "server/core/stop_reason.hpp"

#include <array>

#include "server/http/json_record.hpp"

namespace virelant {
namespace {

// Indexed by the numeric value of StopReason, so the order here must match the enumerators.
constexpr std::array<std::string_view, 6> kStopReasonNames = {
    "explicit_disable",        "authority_lost",  "unexpected_broker_exit",
    "reboot_intent_suspended", "target_mismatch", "continuation_expired"};

}  // namespace

// The index is not checked, so the reason must be one of the six listed values.
std::string_view stop_reason_name(StopReason reason) {
  return kStopReasonNames[static_cast<std::size_t>(reason)];
}

std::expected<StopReason, std::string> stop_reason_from_json(const nlohmann::json& value) {
  std::string name;
  if (value.is_object()) {
    // {"<name>": null} is the same value.
    if (value.size() != 1 || !value.begin().value().is_null())
      return std::unexpected(std::string("invalid stop reason"));
    name = value.begin().key();
  } else if (value.is_string()) {
    name = value.get<std::string>();
  } else {
    return std::unexpected("invalid type: " + http::describe_json_value(value) + ", expected a stop reason");
  }
  // The position of the match is the enumerator's value; matching is exact and case-sensitive.
  for (std::size_t i = 0; i < kStopReasonNames.size(); ++i) {
    if (kStopReasonNames[i] == name) return static_cast<StopReason>(i);
  }
  return std::unexpected("unknown variant `" + name + "`");
}

}  // namespace virelant

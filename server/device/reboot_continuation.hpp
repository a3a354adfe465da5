#pragma once
// The records that describe a restart Direct Access is meant to survive:
// the intent, the Direct Access set-up it is bound to, the boot it was made
// in, an optional recovery exchange and why Direct Access stopped. Their JSON
// form is shared by the Direct Access configuration file and the reconnect
// store; reading is strict (required keys, no unknown or repeated keys).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/stop_reason.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::device::reboot_continuation {

struct BootIdentity {
  base::Uuid uuid;

  // The running boot, from /proc/sys/kernel/random/boot_id; none on any failure.
  static std::optional<BootIdentity> current();
  // The content of that file: 36 characters of UUID and a line feed, RFC 4122 variant.
  static std::optional<BootIdentity> from_kernel_text(std::string_view text);

  bool operator==(const BootIdentity&) const = default;
};

struct DirectAccessBinding {
  base::Uuid target_id;
  base::Uuid account_id;
  base::Uuid pre_reboot_agent_instance_id;
  BootIdentity pre_reboot_boot;
  base::Uuid generation;
  std::string origin;
  std::string validator_id;
  std::string validator_fingerprint;
  std::string entrance_fingerprint;

  static bool valid(const DirectAccessBinding& binding);
  bool operator==(const DirectAccessBinding&) const = default;
};

struct RecoveryExchange {
  base::Uuid challenge_id;
  base::Uuid agent_id;
  BootIdentity boot;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool eligible = false;
  bool blocked = false;

  bool operator==(const RecoveryExchange&) const = default;
};

struct RebootIntent {
  std::string operation_id;
  DirectAccessBinding binding;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  bool dispatch_confirmed = false;
  std::optional<RecoveryExchange> exchange;

  static bool valid(const RebootIntent& intent);
  bool operator==(const RebootIntent&) const = default;
};

inline constexpr std::uint64_t kIntentLifetimeSecs = 900;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_operation_id(std::string_view id);

nlohmann::ordered_json to_json(const BootIdentity& boot);
nlohmann::ordered_json to_json(const DirectAccessBinding& binding);
nlohmann::ordered_json to_json(const RecoveryExchange& exchange);
nlohmann::ordered_json to_json(const RebootIntent& intent);
nlohmann::ordered_json to_json(StopReason reason);

// Readers of parsed values (keys given twice are refused by the strict
// text reader, parse_json_strict, before these run).
std::expected<BootIdentity, std::string> boot_identity_from_json(const nlohmann::json& j);
std::expected<DirectAccessBinding, std::string> binding_from_json(const nlohmann::json& j);
std::expected<RecoveryExchange, std::string> exchange_from_json(const nlohmann::json& j);
std::expected<RebootIntent, std::string> intent_from_json(const nlohmann::json& j);

// From text, with the strict reader.
std::expected<RebootIntent, std::string> parse_intent(std::string_view text);

}  // namespace virelant::device::reboot_continuation

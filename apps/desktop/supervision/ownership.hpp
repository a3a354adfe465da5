#pragma once
// Whether Background Startup may own the agent now: the broker login item's
// status, then whether a broker holds instance.lock, then whether any broker
// process runs. Every uncertainty refuses the foreground. Synchronous and
// short, but it lists processes: asynchronous callers run it on the
// blocking pool.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/supervision/services.hpp"

namespace virelant::supervision {

struct OwnershipDecision {
  bool foreground_allowed = false;
  std::string stage;
  std::string reason;
  bool operator==(const OwnershipDecision&) const = default;
  nlohmann::ordered_json to_json() const;
};

// The caller holds journal.lock.
OwnershipDecision decision_locked(const Services& services);

// The user's text for a refused decision or a lock routine's code.
std::string ownership_failure(std::string_view reason);

// journal.lock, held, when the decision allows a foreground agent; the
// user's text otherwise.
std::expected<vault::HeldLock, std::string> foreground_allowed(const Services& services);

namespace background_agent {
// foreground_allowed, and the older agent login item must not be registered.
std::expected<vault::HeldLock, std::string> require_foreground_launch_allowed(const Services& services);
}  // namespace background_agent

}  // namespace virelant::supervision

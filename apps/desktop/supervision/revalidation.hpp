#pragma once
// The account check that every agent start runs first, as the agent starts
// see it: nine outcomes, and how a start reacts to each.
#include <cstdint>
#include <optional>
#include <string_view>

namespace virelant::supervision {

enum class RevalidationStatus : std::uint8_t {
  Valid,
  Unavailable,
  RegistrationRequired,
  TargetConflict,
  TargetLimitReached,
  TargetOverLimit,
  SignedOut,
  LocalShutdownError,
  Busy,
};

// "valid", "unavailable", "registration-required", … (kebab case).
std::string_view revalidation_word(RevalidationStatus status);
std::optional<RevalidationStatus> parse_revalidation_word(std::string_view word);

// The reason code an agent start fails with; none for "valid" and
// "unavailable", which let it go on.
std::optional<std::string_view> agent_start_refusal(RevalidationStatus status);

inline constexpr std::string_view kLogoutInProgressText = "Account logout is in progress.";

}  // namespace virelant::supervision

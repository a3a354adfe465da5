/*
 * One table links each account check outcome to its word and to the refusal a start fails with,
 * and the three public functions are lookups in it, by position or by word.
 */
#include "apps/desktop/supervision/revalidation.hpp"

#include <array>
#include <utility>

namespace virelant::supervision {
namespace {

struct Row {
  RevalidationStatus status;
  std::string_view word;
  std::optional<std::string_view> refusal;
};

// The rows must stand in the order of the enumerators, because row() uses the enumerator's value
// as index: SignedOut is 6 and picks the seventh row. A new outcome needs its row at the same
// position and a larger array size.
constexpr std::array<Row, 9> kRows{{
    {RevalidationStatus::Valid, "valid", std::nullopt},
    {RevalidationStatus::Unavailable, "unavailable", std::nullopt},
    {RevalidationStatus::RegistrationRequired, "registration-required", "target_registration_required"},
    {RevalidationStatus::TargetConflict, "target-conflict", "target_conflict"},
    {RevalidationStatus::TargetLimitReached, "target-limit-reached", "target_limit_reached"},
    {RevalidationStatus::TargetOverLimit, "target-over-limit", "target_over_limit"},
    {RevalidationStatus::SignedOut, "signed-out", "account_revoked"},
    {RevalidationStatus::LocalShutdownError, "local-shutdown-error", "local_shutdown"},
    {RevalidationStatus::Busy, "busy", "account_unavailable"},
}};

const Row& row(RevalidationStatus status) {
  return kRows[static_cast<std::size_t>(std::to_underlying(status))];
}

}  // namespace

std::string_view revalidation_word(RevalidationStatus status) { return row(status).word; }

std::optional<RevalidationStatus> parse_revalidation_word(std::string_view word) {
  for (const Row& r : kRows) {
    if (r.word == word) return r.status;
  }
  // The comparison is exact, so "Valid" or an empty word gives no status.
  return std::nullopt;
}

std::optional<std::string_view> agent_start_refusal(RevalidationStatus status) { return row(status).refusal; }

}  // namespace virelant::supervision

/*
 * Checks and replaces the entrance secret, and issues the short-lived tokens that stand for a
 * successful check. EntranceStore reads its record once, at construction; afterwards verify_secret
 * compares against memory, and provision changes the file and then the memory.
 * EntranceAuthorizationStore keeps its tokens in memory alone, as a map of expiries plus a queue
 * that gives the eviction order. Each store guards its state with its own mutex, and the overloads
 * without a time use the current Unix second.
 */
#include "server/direct_access/entrance.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "server/direct_access/store_file.hpp"
#include "shared/base/base64.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

// The digest label: 41 ASCII characters, followed by a zero byte.
constexpr std::string_view kEntranceLabel = "virelant.direct-access.entrance-secret.v1";
// The label is part of what is hashed, so a changed label would make stored hashes stop matching.
static_assert(kEntranceLabel.size() == 41);

// Accepts a record only when all three fields read well and the version is 1. The `false` argument
// makes bad JSON come back as discarded instead of throwing.
std::optional<PersistedEntranceState> parse_state(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  RecordFields f(json, {"version", "secret_hash", "created_at"});
  const auto version = json_u64(f.get("version"));
  const auto hash = json_text(f.get("secret_hash"));
  const auto created = json_u64(f.get("created_at"));
  if (!f.ok() || !version || !hash || !created || *version != 1) return std::nullopt;
  return PersistedEntranceState{1, *hash, *created};
}

void wipe(std::vector<std::uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

}  // namespace

base::ZeroizingString generate_entrance_secret() {
  return base::ZeroizingString(base::secret_text(base::random_secret()));
}

std::string hash_secret_bytes(std::span<const std::uint8_t> secret) {
  return base::secret_digest(kEntranceLabel, secret);
}

EntranceStore::EntranceStore(std::filesystem::path path) : path_(std::move(path)) {
  const auto text = load_store_text(path_, "Direct Access entrance store", "unconfigured");
  // With no text the store stays unconfigured and the warning below is not logged.
  if (!text) return;
  state_ = parse_state(*text);
  if (!state_) {
    logging::log_warn("Direct Access entrance store at " + path_.string() +
                      " is missing or malformed; treating as unconfigured");
  }
}

bool EntranceStore::configured() const {
  std::lock_guard lock(mutex_);
  return state_.has_value();
}

bool EntranceStore::verify_secret(std::string_view secret) const {
  std::lock_guard lock(mutex_);
  if (!state_) return false;
  auto bytes = base::base64url_decode(secret);
  if (!bytes) return false;
  bool ok = false;
  // A secret of the wrong length is never hashed; `ok` stays false and the decoded bytes are still
  // overwritten below.
  if (bytes->size() == base::kSecretSize) {
    std::string digest = hash_secret_bytes(*bytes);
    // The comparison time does not reveal how much of the digest matched.
    ok = base::constant_time_equal(digest, state_->secret_hash);
    base::ZeroizingString wiped(std::move(digest));
  }
  wipe(*bytes);
  return ok;
}

std::expected<base::ZeroizingString, EntranceStoreError> EntranceStore::provision() {
  auto secret = generate_entrance_secret();
  // Decoded back to bytes because verify_secret also hashes the decoded form; hashing the text
  // here would never match.
  auto decoded = base::base64url_decode(secret.view());
  if (!decoded) {
    return std::unexpected(EntranceStoreError{
        EntranceStoreError::Kind::Invalid, "invalid entrance storage: generated secret is not valid base64"});
  }
  if (decoded->size() != base::kSecretSize) {
    wipe(*decoded);
    return std::unexpected(EntranceStoreError{EntranceStoreError::Kind::Invalid,
                                              "invalid entrance storage: generated secret has wrong length"});
  }
  PersistedEntranceState next{1, hash_secret_bytes(*decoded), unix_now_secs()};
  wipe(*decoded);

  // Held across the write and the swap, so a concurrent verify_secret waits and sees either the
  // old state or the new one.
  std::lock_guard lock(mutex_);
  const nlohmann::ordered_json record = {
      {"version", next.version}, {"secret_hash", next.secret_hash}, {"created_at", next.created_at}};
  // On failure `state_` is untouched, so the previous secret keeps working in this process.
  if (auto written = write_store_file(path_, pretty_json(record)); !written) {
    return std::unexpected(
        EntranceStoreError{EntranceStoreError::Kind::Io, "storage I/O failed: " + written.error()});
  }
  state_ = std::move(next);
  return secret;
}

std::optional<std::string> EntranceAuthorizationStore::issue() { return issue(unix_now_secs()); }

std::optional<std::string> EntranceAuthorizationStore::issue(std::uint64_t now_secs) {
  std::lock_guard lock(mutex_);
  // Uses the same limit as validation: a token issued at second 1000 expires at 1600 and is
  // already dead at 1600.
  std::erase_if(inner_.tokens, [now_secs](const auto& entry) { return entry.second <= now_secs; });
  // With 256 live tokens the oldest is evicted to make room. The queue may still name tokens that
  // have expired; erasing those changes nothing and the loop moves on to the next.
  while (inner_.tokens.size() >= kCapacity) {
    if (inner_.issue_order.empty()) return std::nullopt;
    inner_.tokens.erase(inner_.issue_order.front());
    inner_.issue_order.pop_front();
  }
  std::string token = base::secret_text(base::random_secret());
  // Saturates instead of wrapping, since a wrapped expiry would lie in the past.
  const std::uint64_t expiry = now_secs > UINT64_MAX - kLifetimeSecs ? UINT64_MAX : now_secs + kLifetimeSecs;
  inner_.tokens.emplace(token, expiry);
  inner_.issue_order.push_back(token);
  return token;
}

bool EntranceAuthorizationStore::validate_binding(const base::Sha256Digest& digest) const {
  return validate_binding(digest, unix_now_secs());
}

bool EntranceAuthorizationStore::validate_binding(const base::Sha256Digest& digest,
                                                  std::uint64_t now_secs) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  // Hashes each live token and does not stop at a match, so the position of the match does not
  // show in the timing.
  for (const auto& [token, expiry] : inner_.tokens) {
    if (now_secs >= expiry) continue;
    const auto d = base::sha256(token);
    found |= base::constant_time_equal(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  return found;
}

std::optional<base::Sha256Digest> EntranceAuthorizationStore::lookup(std::string_view token,
                                                                     std::uint64_t now_secs) const {
  std::lock_guard lock(mutex_);
  const auto it = inner_.tokens.find(std::string(token));
  if (it == inner_.tokens.end() || now_secs >= it->second) return std::nullopt;
  return base::sha256(token);
}

void EntranceAuthorizationStore::clear() {
  std::lock_guard lock(mutex_);
  inner_.tokens.clear();
  inner_.issue_order.clear();
}

// "/c/abc" becomes "/c/[REDACTED]", while "/viewer" comes back unchanged.
std::string redact_entrance_path(std::string_view path) {
  if (path.starts_with("/c/")) return "/c/[REDACTED]";
  return std::string(path);
}

}  // namespace virelant::direct_access

#pragma once
// The secret entrance link: the store that keeps only a digest of the
// current entrance secret (direct-access.json), and the short-lived browser
// tokens issued after a good secret (the `virelant_entrance` cookie).
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"

namespace virelant::direct_access {

struct PersistedEntranceState {
  std::uint32_t version = 1;
  std::string secret_hash;  // 43 characters
  std::uint64_t created_at = 0;
};

// The texts are the errors' display form.
struct EntranceStoreError {
  enum class Kind { Io, Invalid, Encoding };
  Kind kind;
  std::string text;
};

// 32 random bytes as URL-safe base64 without padding.
base::ZeroizingString generate_entrance_secret();
// The labelled SHA-256 of the secret bytes, 43 characters.
std::string hash_secret_bytes(std::span<const std::uint8_t> secret);

class EntranceStore {
 public:
  // Loads the file (missing, unreadable or malformed: unconfigured).
  explicit EntranceStore(std::filesystem::path path);

  bool verify_secret(std::string_view secret) const;
  // A new secret replaces the current one, on disk first.
  std::expected<base::ZeroizingString, EntranceStoreError> provision();
  bool configured() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::optional<PersistedEntranceState> state_;
};

// A token is live while the current Unix second is below its expiry.
class EntranceAuthorizationStore {
 public:
  static constexpr std::uint64_t kLifetimeSecs = 600;
  static constexpr std::size_t kCapacity = 256;

  // A new token, or none when no room could be made.
  std::optional<std::string> issue(std::uint64_t now_secs);
  std::optional<std::string> issue();
  // A live token has this SHA-256 of its text.
  bool validate_binding(const base::Sha256Digest& digest, std::uint64_t now_secs) const;
  bool validate_binding(const base::Sha256Digest& digest) const;
  // The SHA-256 of `token` when it is a live token.
  std::optional<base::Sha256Digest> lookup(std::string_view token, std::uint64_t now_secs) const;
  // Drops every token (a new Direct Access generation).
  void clear();

 private:
  struct Inner {
    std::unordered_map<std::string, std::uint64_t> tokens;
    std::deque<std::string> issue_order;
  };
  mutable std::mutex mutex_;
  Inner inner_;
};

class DirectAccessState {
 public:
  DirectAccessState(bool enabled, std::filesystem::path store_path)
      : entrance(std::move(store_path)), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  EntranceStore entrance;
  EntranceAuthorizationStore authorizations;

 private:
  bool enabled_;
};

// "/c/[REDACTED]" for any path that begins with "/c/".
std::string redact_entrance_path(std::string_view path);

}  // namespace virelant::direct_access

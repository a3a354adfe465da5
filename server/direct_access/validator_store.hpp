#pragma once
// The Trusted Validator's identity: validator.json and the in-memory
// ValidatorStore that guards it. At most one validator is enrolled.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virelant::direct_access {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

struct PersistedValidatorIdentity {
  std::uint8_t schema_version = 1;
  std::string validator_id;    // 64 lower-case hex digits
  std::string public_key_b64;  // 43 characters
  std::uint64_t enrolled_at = 0;
  std::optional<std::string> display_label;
  std::string fingerprint;  // lower-case hex SHA-256 of the key bytes

  bool operator==(const PersistedValidatorIdentity&) const = default;
};

struct EnrollmentError {
  enum class Kind { AlreadyEnrolled, NotEnrolled, InvalidPublicKey, Io, Encoding };
  Kind kind;
  std::string text;
};

// URL-safe base64 without padding, 32 bytes, a valid curve point.
std::optional<Ed25519PublicKey> decode_verifying_key(std::string_view text);
// libsodium's point check: canonical, on the curve, in the prime-order
// subgroup and not of small order.
bool is_valid_verifying_key(const Ed25519PublicKey& key);
// Lower-case hex SHA-256 of the key bytes.
std::string key_fingerprint(const Ed25519PublicKey& key);
// 32 random bytes as 64 lower-case hex digits.
std::string random_validator_id();
// A new identity for `key`, made now.
PersistedValidatorIdentity new_validator_identity(const Ed25519PublicKey& key,
                                                  std::optional<std::string> label);
// The record as written: two-space indentation, no final newline.
std::string validator_record_text(const PersistedValidatorIdentity& identity);

class ValidatorStore {
 public:
  using Writer = std::function<std::expected<void, EnrollmentError>(const std::filesystem::path&,
                                                                    const PersistedValidatorIdentity&)>;

  // Loads the file; an unusable one is left on disk and ignored. `writer`
  // replaces persist_locked (tests stage failures with it).
  explicit ValidatorStore(std::filesystem::path path, Writer writer = {});

  std::optional<Ed25519PublicKey> public_key() const;
  std::optional<std::string> validator_id() const;
  std::optional<PersistedValidatorIdentity> identity() const;
  std::optional<std::pair<std::string, std::string>> identity_snapshot() const;

  std::expected<PersistedValidatorIdentity, EnrollmentError> replace(const Ed25519PublicKey& key,
                                                                     std::optional<std::string> label);
  std::expected<void, EnrollmentError> remove();  // the Part's `delete`
  // The first enrollment: refused while an identity is present.
  std::expected<PersistedValidatorIdentity, EnrollmentError> enroll(const Ed25519PublicKey& key,
                                                                    std::optional<std::string> label);

  // Writes the record; the caller holds the lock and updates memory itself.
  static std::expected<void, EnrollmentError> persist_locked(const std::filesystem::path& path,
                                                             const PersistedValidatorIdentity& identity);

  const std::filesystem::path& path() const { return path_; }

 private:
  // persist_locked, then memory. When only the folder flush failed after
  // the rename, the disk holds the new record and memory follows it.
  std::expected<void, EnrollmentError> commit_locked(const PersistedValidatorIdentity& identity);

  std::filesystem::path path_;
  Writer writer_;
  mutable std::mutex mutex_;
  std::optional<PersistedValidatorIdentity> identity_;
};

}  // namespace virelant::direct_access

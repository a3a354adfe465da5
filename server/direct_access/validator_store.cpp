/*
 * Keeps one Ed25519 identity as a JSON record on disk, with a copy in memory. The constructor
 * loads the record, and the getters then answer from memory under the mutex without touching the
 * disk. Enrolling or replacing builds a fresh identity, writes it through the writer and changes
 * memory last; removal deletes the file before it clears memory. In each case an error returned to
 * the caller leaves the identity in memory as it was.
 */
#include "server/direct_access/validator_store.hpp"

#include <sodium.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "server/direct_access/store_file.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/sha256.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// libsodium has to be initialised before use, so every check does it first and callers need no
// setup.
bool valid_point(const Ed25519PublicKey& key) {
  base::ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::optional<PersistedValidatorIdentity> parse_stored_identity(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  RecordFields f(json, {"schema_version", "validator_id", "public_key_b64", "enrolled_at", "display_label",
                        "fingerprint"});
  const auto version = json_u64(f.get("schema_version"));
  auto id = json_text(f.get("validator_id"));
  auto key = json_text(f.get("public_key_b64"));
  const auto enrolled = json_u64(f.get("enrolled_at"));
  const auto& label = f.get("display_label", false);
  auto fingerprint = json_text(f.get("fingerprint"));
  // The lookups above are judged together here, so one field that fails to convert refuses the
  // whole record.
  if (!f.ok() || !version || !id || !key || !enrolled || !fingerprint || *version > 255) return std::nullopt;
  if (!label.is_null() && !label.is_string()) return std::nullopt;
  // Only version 1 gets past this line, so out keeps its default schema_version of 1 and the
  // parsed number is not copied.
  if (*version != 1) return std::nullopt;
  PersistedValidatorIdentity out;
  out.validator_id = std::move(*id);
  out.public_key_b64 = std::move(*key);
  out.enrolled_at = *enrolled;
  if (label.is_string()) out.display_label = label.get<std::string>();
  out.fingerprint = std::move(*fingerprint);
  return out;
}

EnrollmentError not_enrolled() { return {EnrollmentError::Kind::NotEnrolled, "no validator enrolled"}; }

}  // namespace

std::optional<Ed25519PublicKey> decode_verifying_key(std::string_view text) {
  const auto bytes = base::base64url_decode(text);
  // The length is checked before the copy because key has room for exactly 32 bytes; a longer
  // input would run past its end.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!valid_point(key)) return std::nullopt;
  return key;
}

bool is_valid_verifying_key(const Ed25519PublicKey& key) { return valid_point(key); }

std::string key_fingerprint(const Ed25519PublicKey& key) {
  return hex(base::sha256(std::span<const std::uint8_t>(key)));
}

std::string random_validator_id() {
  const auto bytes = base::random_secret();
  return hex(bytes.span());
}

// The id is drawn anew on each call, so replacing a key with the same key still changes
// validator_id, while the fingerprint depends on the key bytes alone.
PersistedValidatorIdentity new_validator_identity(const Ed25519PublicKey& key,
                                                  std::optional<std::string> label) {
  PersistedValidatorIdentity out;
  out.validator_id = random_validator_id();
  out.public_key_b64 = base::base64url_encode(std::span<const std::uint8_t>(key));
  out.enrolled_at = unix_now_secs();
  out.display_label = std::move(label);
  out.fingerprint = key_fingerprint(key);
  return out;
}

std::string validator_record_text(const PersistedValidatorIdentity& identity) {
  // ordered_json keeps insertion order, so equal identities give identical text, which
  // commit_locked needs for its comparison with the disk. display_label starts as null to hold its
  // place before fingerprint; the later assignment changes its value, not its position.
  nlohmann::ordered_json record = {{"schema_version", identity.schema_version},
                                   {"validator_id", identity.validator_id},
                                   {"public_key_b64", identity.public_key_b64},
                                   {"enrolled_at", identity.enrolled_at},
                                   {"display_label", nullptr},
                                   {"fingerprint", identity.fingerprint}};
  if (identity.display_label) record["display_label"] = *identity.display_label;
  return pretty_json(record);
}

// An empty writer falls back to persist_locked. Each early return leaves identity_ empty, so the
// store then starts as not enrolled and enroll is allowed.
ValidatorStore::ValidatorStore(std::filesystem::path path, Writer writer)
    : path_(std::move(path)), writer_(writer ? std::move(writer) : Writer(&ValidatorStore::persist_locked)) {
  const auto text = load_store_text(path_, "validator store", "unconfigured");
  if (!text) return;
  auto identity = parse_stored_identity(*text);
  if (!identity) {
    logging::log_warn("Validator store at " + path_.string() + " is malformed; treating as unconfigured");
    return;
  }
  if (!decode_verifying_key(identity->public_key_b64)) {
    logging::log_warn("Validator store at " + path_.string() +
                      " has invalid public key; treating as unconfigured");
    return;
  }
  identity_ = std::move(identity);
}

std::optional<Ed25519PublicKey> ValidatorStore::public_key() const {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::nullopt;
  return decode_verifying_key(identity_->public_key_b64);
}

std::optional<std::string> ValidatorStore::validator_id() const {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::nullopt;
  return identity_->validator_id;
}

std::optional<PersistedValidatorIdentity> ValidatorStore::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

// Both strings are copied under one lock and so belong to the same enrollment. With separate
// getter calls, a replace in between could pair an old id with a new fingerprint.
std::optional<std::pair<std::string, std::string>> ValidatorStore::identity_snapshot() const {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::nullopt;
  return std::pair{identity_->validator_id, identity_->fingerprint};
}

std::expected<void, EnrollmentError> ValidatorStore::persist_locked(
    const std::filesystem::path& path, const PersistedValidatorIdentity& identity) {
  std::string text;
  // Encoding finishes before the file is touched, so an Encoding error means the stored record is
  // unchanged.
  try {
    text = validator_record_text(identity);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EnrollmentError{EnrollmentError::Kind::Encoding,
                                           std::string("validator storage encoding failed: ") + e.what()});
  }
  if (auto written = write_store_file(path, text); !written) {
    return std::unexpected(
        EnrollmentError{EnrollmentError::Kind::Io, "validator storage I/O failed: " + written.error()});
  }
  return {};
}

std::expected<void, EnrollmentError> ValidatorStore::commit_locked(
    const PersistedValidatorIdentity& identity) {
  auto written = writer_(path_, identity);
  if (!written) {
    // A failed folder flush comes after the rename: the file already holds
    // the new record, so keeping the old one in memory would contradict it.
    const auto on_disk = read_store_file(path_);
    // An Io error is forgiven only if the disk matches the new record byte for byte. When the
    // write failed before the rename, the file still holds the old record, whose random
    // validator_id differs, so the error is returned and identity_ stays.
    if (written.error().kind != EnrollmentError::Kind::Io || !on_disk || !*on_disk ||
        **on_disk != validator_record_text(identity)) {
      return std::unexpected(written.error());
    }
    logging::log_warn("Validator store at " + path_.string() +
                      " was replaced but its folder could not be flushed: " + written.error().text);
  }
  identity_ = identity;
  return {};
}

std::expected<PersistedValidatorIdentity, EnrollmentError> ValidatorStore::replace(
    const Ed25519PublicKey& key, std::optional<std::string> label) {
  if (!valid_point(key))
    return std::unexpected(
        EnrollmentError{EnrollmentError::Kind::InvalidPublicKey, "invalid Ed25519 public key"});
  // The lock is held through the disk write, so file and memory change in step and readers wait
  // until both are done.
  std::lock_guard lock(mutex_);
  if (!identity_) return std::unexpected(not_enrolled());
  auto next = new_validator_identity(key, std::move(label));
  if (auto committed = commit_locked(next); !committed) return std::unexpected(committed.error());
  return next;
}

std::expected<PersistedValidatorIdentity, EnrollmentError> ValidatorStore::enroll(
    const Ed25519PublicKey& key, std::optional<std::string> label) {
  // The test and the write share one lock: of two first enrollments at once, the second finds
  // identity_ set and gets AlreadyEnrolled. If the first fails to write, identity_ is still empty
  // and the second may go ahead.
  std::lock_guard lock(mutex_);
  if (identity_)
    return std::unexpected(
        EnrollmentError{EnrollmentError::Kind::AlreadyEnrolled, "validator already enrolled"});
  auto next = new_validator_identity(key, std::move(label));
  if (auto committed = commit_locked(next); !committed) return std::unexpected(committed.error());
  return next;
}

std::expected<void, EnrollmentError> ValidatorStore::remove() {
  std::lock_guard lock(mutex_);
  if (!identity_) return std::unexpected(not_enrolled());
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // A file that is already gone counts as removed. Any other failure returns before the reset, so
  // the identity stays enrolled.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        EnrollmentError{EnrollmentError::Kind::Io, "validator storage I/O failed: " + ec.message()});
  }
  identity_.reset();
  return {};
}

}  // namespace virelant::direct_access

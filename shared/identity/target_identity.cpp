/*
 * Keeps one permanent version 7 UUID in a small JSON file on which several processes can agree.
 * load_or_create_target_id reads the file first and turns to `create` when it is missing or to
 * `replace` when it holds a UUID of another version. Creation needs no lock: the create-if-absent
 * step picks one winner, and a loser goes round the loop to read the winner's file. Replacement
 * takes the lock file and reads again under it. Content that is malformed is reported as an error
 * and left as it is.
 */
#include "shared/identity/target_identity.hpp"

#include <nlohmann/json.hpp>

#include "shared/base/strict_json.hpp"
#include "shared/base/uuid.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/lock_file.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::identity {
namespace {

// The record is a few dozen bytes; anything near this is not ours.
constexpr std::size_t kReadLimit = 64 * 1024;
// Each lost creation race means another process made the file; rereading
// it normally succeeds at once. The bound only stops a pathological loop
// (a file that keeps vanishing).
constexpr int kMaxAttempts = 16;

// Names a JSON value for the error texts: 256 becomes "integer `256`" and the string 1 becomes
// "string "1"", quoted by dump(). Arrays and objects are named by kind only, without their
// content.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Valid record: true when the identifier is a version 7 UUID by its version
// nibble alone; a UUID of another version is replaced, whatever its variant.
std::expected<bool, StoreError> check(const InstallationIdentity& identity) {
  // A wrong record version and an unparsable identifier are errors, not `false`. Only `false`
  // leads to replacement, so such a file is not overwritten.
  if (identity.version != kIdentityVersion)
    return std::unexpected(StoreError::invalid(std::string(kMalformedIdentity)));
  const auto uuid = base::parse_uuid(identity.target_id);
  if (!uuid) return std::unexpected(StoreError::invalid(std::string(kMalformedIdentity)));
  return base::is_uuid_v7(*uuid, base::V7Rule::VersionNibble);
}

std::expected<InstallationIdentity, StoreError> read_identity(const std::filesystem::path& path) {
  auto text = store::read_file(path, kReadLimit);
  if (!text) return std::unexpected(StoreError::io(text.error()));
  return parse_identity(*text);
}

// Creates the file unless another process got there first (then nullopt).
std::expected<std::optional<std::string>, StoreError> create(const std::filesystem::path& path) {
  // The identifier is chosen before the file exists. If create_if_absent finds a file already
  // there, this one is dropped unused and the caller must read the stored one.
  const InstallationIdentity identity{kIdentityVersion, base::uuid_v7()};
  // A bare file name has an empty parent path, and then there is no folder to make.
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = store::create_private_folder(dir); !made)
      return std::unexpected(StoreError::io(made.error()));
  }
  auto bytes = identity_to_pretty_json(identity);
  if (!bytes) return std::unexpected(bytes.error());
  auto created = store::create_if_absent(path, *bytes);
  if (!created) return std::unexpected(StoreError::io(created.error()));
  if (!*created) return std::optional<std::string>{};
  return std::optional<std::string>{identity.target_id};
}

// Swaps an identifier of another UUID version for a new version 7 one,
// serialised with other processes by the lock file and checked again under it.
std::expected<std::string, StoreError> replace(const std::filesystem::path& path) {
  auto lock = store::LockFile::acquire(identity_lock_path(path), store::LockMode::Blocking);
  if (!lock) {
    const auto& e = lock.error();
    // Only an Io lock error carries a system error number; for the other kinds the code stays
    // empty and the text alone tells the cause.
    const std::error_code ec = e.kind == store::LockError::Kind::Io
                                   ? std::error_code(e.error, std::system_category())
                                   : std::error_code{};
    return std::unexpected(StoreError::io(e.to_string(), ec));
  }
  // Another process may have replaced the identifier between the caller's read and this lock.
  // Without this second read, two processes that both saw the old one would each write their own,
  // and the first would have returned an identifier that the file no longer holds.
  auto current = read_identity(path);
  if (!current) return std::unexpected(current.error());
  auto is_v7 = check(*current);
  if (!is_v7) return std::unexpected(is_v7.error());
  if (*is_v7) return current->target_id;
  const InstallationIdentity fresh{kIdentityVersion, base::uuid_v7()};
  // `lock` is still in scope during this write, so a process waiting for it rereads the file after
  // the new record is in place.
  if (auto replaced = atomic_replace_identity(path, fresh); !replaced)
    return std::unexpected(replaced.error());
  return fresh.target_id;
}

}  // namespace

// For example, `target-identity.json` gives `target-identity.identity.lock` in the same folder.
std::filesystem::path identity_lock_path(const std::filesystem::path& path) {
  return store::with_extension(path, "identity.lock");
}

std::expected<std::string, StoreError> identity_to_pretty_json(const InstallationIdentity& identity) {
  // The ordered type keeps the keys in the order of insertion; the plain json type would sort
  // `target_id` before `version`.
  nlohmann::ordered_json record;
  record["version"] = identity.version;
  record["target_id"] = identity.target_id;
  // dump() throws on text that is not valid UTF-8. Catching it here turns that into an Encoding
  // error before atomic_replace_identity or `create` writes anything.
  try {
    return record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(StoreError::encoding(e.what()));
  }
}

std::expected<InstallationIdentity, StoreError> parse_identity(std::string_view text) {
  auto parsed = base::parse_json_object_strict(text);
  if (!parsed) {
    const auto& e = parsed.error();
    std::string message = e.message;
    if (e.is_data_error()) {
      message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    }
    return std::unexpected(StoreError::encoding(std::move(message)));
  }
  const nlohmann::json& obj = *parsed;

  InstallationIdentity out;
  const auto version = obj.find("version");
  if (version == obj.end()) return std::unexpected(StoreError::encoding("missing field `version`"));
  // The parser stores non-negative integers as unsigned, so the signed branch below sees only
  // negative ones such as -1. A value such as 1.0 is a float and falls through to the type error.
  if (version->is_number_unsigned()) {
    const auto v = version->get<std::uint64_t>();
    // Checked before the cast, which would otherwise wrap 257 to 1 and let it pass as the current
    // version. Values such as 0 or 2 fit and are left for `check` to refuse.
    if (v > 255)
      return std::unexpected(StoreError::encoding("invalid value: " + describe(*version) + ", expected u8"));
    out.version = static_cast<std::uint8_t>(v);
  } else if (version->is_number_integer()) {
    return std::unexpected(StoreError::encoding("invalid value: " + describe(*version) + ", expected u8"));
  } else {
    return std::unexpected(StoreError::encoding("invalid type: " + describe(*version) + ", expected u8"));
  }

  const auto target_id = obj.find("target_id");
  if (target_id == obj.end()) return std::unexpected(StoreError::encoding("missing field `target_id`"));
  if (!target_id->is_string()) {
    return std::unexpected(
        StoreError::encoding("invalid type: " + describe(*target_id) + ", expected a string"));
  }
  out.target_id = target_id->get<std::string>();
  return out;
}

std::expected<void, StoreError> atomic_replace_identity(const std::filesystem::path& path,
                                                        const InstallationIdentity& identity) {
  auto bytes = identity_to_pretty_json(identity);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = store::atomic_replace(path, *bytes); !written) {
    return std::unexpected(StoreError::io(written.error()));
  }
  return {};
}

std::expected<std::string, StoreError> load_or_create_target_id(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto text = store::read_file(path, kReadLimit);
    if (!text) {
      // Only a missing file leads to creation. Any other read failure, such as missing rights, is
      // returned, so an existing file is not mistaken for an absent one.
      if (text.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(StoreError::io(text.error()));
      auto created = create(path);
      if (!created) return std::unexpected(created.error());
      if (*created) return std::move(**created);
      continue;  // another process created it: read the winner's file
    }
    auto identity = parse_identity(*text);
    if (!identity) return std::unexpected(identity.error());
    auto is_v7 = check(*identity);
    if (!is_v7) return std::unexpected(is_v7.error());
    if (*is_v7) return std::move(identity->target_id);
    return replace(path);
  }
  // All 16 attempts found the file missing on reading yet present on creating, so the caller is
  // told to try again later.
  return std::unexpected(StoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
}

}  // namespace virelant::identity

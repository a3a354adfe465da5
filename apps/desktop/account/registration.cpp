/*
 * Ties this computer's Target id to one account through three local pieces: the identity file, the
 * binding file and the keychain secret. A registration reads all three, sends the id and secret to
 * the account service, and writes the binding only after the service has accepted. The offline
 * check needs the same three pieces to agree and sends nothing. Local read or write errors are
 * reported apart from the service's answers.
 */
#include "apps/desktop/account/registration.hpp"

#include <unistd.h>
#include <algorithm>

#include <system_error>

#include <nlohmann/json.hpp>

#include "shared/base/base64.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/identity/target_identity.hpp"
#include "shared/settings/desktop_config.hpp"
#include "shared/store/atomic_write.hpp"

namespace virelant::desktop_login {
namespace {

using Json = nlohmann::json;

// None covers both an identity file that could not be loaded or created and an id that does not
// parse.
std::optional<base::Uuid> target_id() {
  auto id = identity::load_or_create_target_id(identity_path());
  if (!id) return std::nullopt;
  return base::parse_uuid(*id);
}

}  // namespace

std::filesystem::path identity_path() {
  // An empty value counts as unset here (the agent refuses it).
  if (auto value = base::read_path(base::setting::target_id_file); value && !value->empty()) return *value;
  return settings::DesktopConfig::config_dir() / "target-identity.json";
}

std::filesystem::path binding_path() {
  return settings::DesktopConfig::config_dir() / std::string(kBindingFileName);
}

// A malformed file is a failure and stays on disk, while a well-formed one whose ids are not
// version 7 is deleted and counts as no binding. Callers must keep the two apart: a failure stops
// a registration, an empty result lets it go on as a first one.
std::expected<std::optional<LocalBinding>, BindingFailure> load_binding(const std::filesystem::path& path) {
  auto text = store::read_file(path, 64 * 1024);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<LocalBinding>();
    return std::unexpected(BindingFailure{});
  }
  const auto parsed = base::parse_json_object_strict(*text);
  // With exactly three members and all three names found below, no unknown member can be present.
  if (!parsed || parsed->size() != 3) return std::unexpected(BindingFailure{});
  const Json& v = *parsed;
  const auto version = v.find("version");
  const auto target = v.find("target_id");
  const auto owner = v.find("owner_user_id");
  // The JSON library reads 1 as unsigned but -1 as signed and 1.0 as floating point, so only the
  // first form passes.
  if (version == v.end() || target == v.end() || owner == v.end() || !version->is_number_unsigned() ||
      !target->is_string() || !owner->is_string()) {
    return std::unexpected(BindingFailure{});
  }
  if (version->get<std::uint64_t>() != 1) return std::unexpected(BindingFailure{});
  const auto target_id = base::parse_uuid(target->get<std::string>());
  const auto owner_id = base::parse_uuid(owner->get<std::string>());
  if (!target_id || !owner_id) return std::unexpected(BindingFailure{});
  constexpr auto rule = base::V7Rule::VersionNibble;
  if (!base::is_uuid_v7(*target_id, rule) || !base::is_uuid_v7(*owner_id, rule)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // A file already gone sets no error, so only a real failure to delete ends here.
    if (ec) return std::unexpected(BindingFailure{});
    return std::optional<LocalBinding>();
  }
  return std::optional<LocalBinding>(LocalBinding{*target_id, *owner_id});
}

std::expected<void, BindingFailure> save_binding(const std::filesystem::path& path,
                                                 const base::Uuid& target_id,
                                                 const base::Uuid& owner_user_id) {
  constexpr auto rule = base::V7Rule::VersionNibble;
  // Refuses ids that load_binding would answer by deleting the file.
  if (!base::is_uuid_v7(target_id, rule) || !base::is_uuid_v7(owner_user_id, rule))
    return std::unexpected(BindingFailure{});
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The error code is tested, not the return value, which is false when the folder already exists.
  if (ec) return std::unexpected(BindingFailure{});
  nlohmann::ordered_json record;
  record["version"] = 1;
  record["target_id"] = target_id.to_string();
  record["owner_user_id"] = owner_user_id.to_string();
  if (!store::atomic_replace(path, record.dump(2))) return std::unexpected(BindingFailure{});
  return {};
}

// A stored secret that is not canonical is a failure and is left in place, not replaced. A new one
// is written to the keychain before it is returned, so a caller never sends a secret that was not
// kept.
std::expected<StoredSecret, StoreFailure> load_or_create_secret(RegistrationSecretItem item) {
  auto stored = item.get();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    if (!canonical_secret((*stored)->view())) return std::unexpected(StoreFailure{});
    return StoredSecret{std::move(**stored), true};
  }
  base::SecretBytes bytes;
  if (::getentropy(bytes.data(), bytes.size()) != 0) return std::unexpected(StoreFailure{});
  base::ZeroizingString secret(base::secret_text(bytes));
  if (!item.set(secret.view())) return std::unexpected(StoreFailure{});
  return StoredSecret{std::move(secret), false};
}

bool existing_binding_for_account(RegistrationSecretItem item, const base::Uuid& user_id) {
  const auto target = target_id();
  if (!target) return false;
  const auto binding = load_binding(binding_path());
  // The order matters: the read must have succeeded and found a binding before its ids are looked
  // at.
  if (!binding || !*binding || (*binding)->target_id != *target || (*binding)->owner_user_id != user_id) {
    return false;
  }
  const auto secret = item.get();
  return secret && *secret && canonical_secret((*secret)->view());
}

// The client and the token's text are only borrowed and are used after the coroutine may have
// suspended, so the caller keeps both alive until it ends.
boost::asio::awaitable<RegistrationOutcome> ensure_registered(const AccountClient& client,
                                                              std::string_view token,
                                                              RegistrationSecretItem item,
                                                              base::Uuid user_id) {
  const auto target = target_id();
  if (!target) co_return RegistrationOutcome::LocalFailure;
  const auto path = binding_path();
  const auto binding = load_binding(path);
  if (!binding) co_return RegistrationOutcome::LocalFailure;
  // Settled before the secret is loaded, so a conflict neither creates a keychain item nor sends a
  // request.
  if (*binding && ((*binding)->target_id != *target || (*binding)->owner_user_id != user_id)) {
    co_return RegistrationOutcome::Conflict;
  }
  auto secret = load_or_create_secret(item);
  if (!secret) co_return RegistrationOutcome::LocalFailure;
  // Both halves must have existed before this call. With a binding on disk but no keychain item, a
  // new secret has just been made, so this is false and a 503 below ends in Failed, not
  // Unavailable.
  const bool already_registered = binding->has_value() && secret->already_stored;

  nlohmann::ordered_json request;
  request["target_id"] = target->to_string();
  request["registration_secret"] = std::string(secret->secret.view());
  request["device_name"] = "Virelant Mac";
  request["platform"] = "macos";
  const base::ZeroizingString body(request.dump());
  // Overwrites the JSON object's own copy in place. This has to follow the dump above, or the body
  // would carry zeros in place of the secret.
  auto& copy = request["registration_secret"].get_ref<std::string&>();
  std::fill(copy.begin(), copy.end(), '\0');
  secret->secret.clear();

  const auto status = co_await client.register_target(token, body.view());
  // Without an answer, a computer registered earlier is merely Unavailable, while a first
  // registration has Failed.
  if (!status) co_return already_registered ? RegistrationOutcome::Unavailable : RegistrationOutcome::Failed;
  switch (*status) {
    case 204:
      // If this write fails the service has already accepted, but the secret stays in the
      // keychain, so a later attempt sends the same one again.
      if (!save_binding(path, *target, user_id)) co_return RegistrationOutcome::LocalFailure;
      co_return RegistrationOutcome::Registered;
    case 401:
      co_return RegistrationOutcome::Unauthorized;
    case 403:
      co_return RegistrationOutcome::LimitReached;
    case 409:
      co_return RegistrationOutcome::Conflict;
    case 423:
      co_return RegistrationOutcome::OverLimit;
    case 503:
      co_return already_registered ? RegistrationOutcome::Unavailable : RegistrationOutcome::Failed;
    default:
      co_return RegistrationOutcome::Failed;
  }
}

}  // namespace virelant::desktop_login

#include "apps/desktop/account/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>

#include "apps/desktop/account/account_instance.hpp"

namespace virelant::desktop_login {
namespace {

// Matched by attributes only, so items written by other tools with the same
// service and account (secret-tool) are the same items.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.virelant.desktop.auth",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Frees a GError when the call is done with it; true when there was one.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
}

}  // namespace

std::expected<std::optional<base::ZeroizingString>, StoreFailure> KeychainStore::get(
    std::string_view account) {
  const std::string name(account);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", kAuthService.data(),
                                             "account", name.c_str(), nullptr);
  if (failed(error)) {
    if (found != nullptr) secret_password_free(found);
    return std::unexpected(StoreFailure{});
  }
  if (found == nullptr) return std::optional<base::ZeroizingString>();
  base::ZeroizingString value{std::string_view(found)};
  secret_password_free(found);  // wipes the service's copy
  return std::optional<base::ZeroizingString>(std::move(value));
}

std::expected<void, StoreFailure> KeychainStore::set(std::string_view account, std::string_view text) {
  const std::string name(account);
  const base::ZeroizingString value(text);
  const std::string label = std::string(kAuthService) + " " + name;
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                 &error, "service", kAuthService.data(), "account", name.c_str(), nullptr);
  if (failed(error) || !stored) return std::unexpected(StoreFailure{});
  return {};
}

std::expected<void, StoreFailure> KeychainStore::remove(std::string_view account) {
  const std::string name(account);
  GError* error = nullptr;
  // FALSE without an error: there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", kAuthService.data(), "account",
                             name.c_str(), nullptr);
  if (failed(error)) return std::unexpected(StoreFailure{});
  return {};
}

std::shared_ptr<CredentialStore> make_keychain_store() { return std::make_shared<KeychainStore>(); }

}  // namespace virelant::desktop_login

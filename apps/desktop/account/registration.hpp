#pragma once
// Target registration: this computer's Target id (shared with the agent
// through the Target identity file) is registered to the signed-in account
// with a registration secret kept in the keychain, and the binding file
// records which account registered which Target id. A computer stays bound
// to the account that registered it: a binding naming another account ends
// every attempt in a conflict without asking the service.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/account/account_client.hpp"
#include "apps/desktop/account/credential_store.hpp"
#include "shared/base/secret.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::desktop_login {

inline constexpr std::string_view kRegistrationSecretItem = "target-registration-secret";
inline constexpr std::string_view kBindingFileName = "target-registration-binding.json";

enum class RegistrationOutcome {
  Registered,
  Unavailable,
  Conflict,
  LimitReached,
  OverLimit,
  Unauthorized,
  Failed,
  LocalFailure
};

// The registration secret's keychain item, and no other: a registration
// keeps it before any session is stored, so it needs no commit point.
class RegistrationSecretItem {
 public:
  explicit RegistrationSecretItem(CredentialStore& store) : store_(store) {}
  std::expected<std::optional<base::ZeroizingString>, StoreFailure> get() {
    return store_.get(kRegistrationSecretItem);
  }
  std::expected<void, StoreFailure> set(std::string_view text) {
    return store_.set(kRegistrationSecretItem, text);
  }

 private:
  CredentialStore& store_;
};

struct LocalBinding {
  base::Uuid target_id;
  base::Uuid owner_user_id;
};

// VIRELANT_TARGET_ID_FILE when set, else target-identity.json in the per-user folder.
std::filesystem::path identity_path();
// Always in the per-user folder.
std::filesystem::path binding_path();

struct BindingFailure {};
// None when absent (or removed because an id was not a version-7 UUID).
std::expected<std::optional<LocalBinding>, BindingFailure> load_binding(const std::filesystem::path& path);
// Two-space indented, no line feed at the end, mode 0600, replaced atomically.
std::expected<void, BindingFailure> save_binding(const std::filesystem::path& path,
                                                 const base::Uuid& target_id,
                                                 const base::Uuid& owner_user_id);

struct StoredSecret {
  base::ZeroizingString secret;
  bool already_stored = false;
};
std::expected<StoredSecret, StoreFailure> load_or_create_secret(RegistrationSecretItem item);

// True when this computer holds a usable registration for that account. No network.
bool existing_binding_for_account(RegistrationSecretItem item, const base::Uuid& user_id);

// One registration exchange at most.
boost::asio::awaitable<RegistrationOutcome> ensure_registered(const AccountClient& client,
                                                              std::string_view token,
                                                              RegistrationSecretItem item,
                                                              base::Uuid user_id);

}  // namespace virelant::desktop_login

#pragma once
// Account secrets (the session token, the tokens awaiting revocation, the
// Target's registration secret) behind three operations, so that the account
// code never talks to the keychain itself. A failure carries no detail: each
// caller turns it into its own error code.
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/base/secret.hpp"

namespace virelant::desktop_login {

struct StoreFailure {};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text; none when the item does not exist.
  virtual std::expected<std::optional<base::ZeroizingString>, StoreFailure> get(std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, StoreFailure> set(std::string_view account, std::string_view text) = 0;
  // Removing an item that does not exist succeeds.
  virtual std::expected<void, StoreFailure> remove(std::string_view account) = 0;
};

// Generic-password items in the user's default Secret Service collection,
// with the attributes `service` "com.virelant.desktop.auth" and `account`
// the account name; new items carry no others, as other clients'
// (secret-tool's) do. An item of the account is any item with those two
// attributes, whoever wrote it: `set` leaves exactly one, `remove` removes
// all, and `get` reads the one changed last. Without a reachable Secret
// Service every operation fails; nothing ever falls back to a file. Note that
// any process of the same user may read these items while the collection is
// unlocked: the keychain guards them against other users and at rest, not
// against the user's own programs.
// Keeps no state: each call reaches the service anew (a short blocking call).
class KeychainStore final : public CredentialStore {
 public:
  std::expected<std::optional<base::ZeroizingString>, StoreFailure> get(std::string_view account) override;
  std::expected<void, StoreFailure> set(std::string_view account, std::string_view text) override;
  std::expected<void, StoreFailure> remove(std::string_view account) override;
};

std::shared_ptr<CredentialStore> make_keychain_store();

}  // namespace virelant::desktop_login

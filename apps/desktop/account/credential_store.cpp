#include "apps/desktop/account/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <tuple>

#include "apps/desktop/account/account_instance.hpp"

namespace virelant::desktop_login {
namespace {

// Runs a libsecret call that reports through a GError: true when it
// succeeded; the error is freed.
template <typename Call>
bool call(Call&& fn) {
  GError* error = nullptr;
  const bool result = fn(&error);
  if (error == nullptr) return result;
  g_error_free(error);
  return false;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// The process's connection to the Secret Service (libsecret shares one).
std::expected<ServicePtr, StoreFailure> connect() {
  SecretService* service = nullptr;
  if (!call([&](GError** e) {
        service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e);
        return service != nullptr;
      })) {
    if (service != nullptr) g_object_unref(service);
    return std::unexpected(StoreFailure{});
  }
  return ServicePtr(service);
}

// The attributes of an account's items, used without a schema: libsecret
// would add a schema's name as a third attribute, which the items of other
// clients (secret-tool) lack, so a search would miss their items and the
// keyring would not replace them with ours. The table borrows `account`.
AttributesPtr attributes_of(const std::string& account) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kAuthService.data()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

// Every item of the account in every collection; locked ones are unlocked
// (which may prompt, as a lookup would).
std::expected<ItemsPtr, StoreFailure> find_items(SecretService* service, GHashTable* attributes,
                                                 bool with_secrets) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (with_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* found = nullptr;
  const bool searched = call([&](GError** e) {
    found = secret_service_search_sync(service, nullptr, attributes, flags, nullptr, e);
    return true;
  });
  ItemsPtr items(found);
  if (!searched) return std::unexpected(StoreFailure{});
  return items;
}

SecretItem* item_of(GList* node) { return SECRET_ITEM(node->data); }

}  // namespace

std::expected<std::optional<base::ZeroizingString>, StoreFailure> KeychainStore::get(
    std::string_view account) {
  const auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string name(account);
  const auto attributes = attributes_of(name);
  const auto items = find_items(service->get(), attributes.get(), true);
  if (!items) return std::unexpected(items.error());
  // Another client may have added a second item; the one changed last holds
  // what was written last.
  const auto when = [](SecretItem* item) {
    return std::tuple(secret_item_get_modified(item), secret_item_get_created(item));
  };
  SecretItem* newest = nullptr;
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (newest == nullptr || when(item_of(node)) > when(newest)) newest = item_of(node);
  }
  if (newest == nullptr) return std::optional<base::ZeroizingString>();
  SecretValue* secret = secret_item_get_secret(newest);
  if (secret == nullptr) return std::unexpected(StoreFailure{});
  gsize length = 0;
  const gchar* text = secret_value_get(secret, &length);
  base::ZeroizingString value{std::string_view(text, length)};
  secret_value_unref(secret);  // held in memory that libsecret wipes
  return std::optional<base::ZeroizingString>(std::move(value));
}

std::expected<void, StoreFailure> KeychainStore::set(std::string_view account, std::string_view text) {
  const auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string name(account);
  const auto attributes = attributes_of(name);
  const auto items = find_items(service->get(), attributes.get(), false);
  if (!items) return std::unexpected(items.error());
  const std::string label = std::string(kAuthService) + " " + name;
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  bool stored = false;
  if (!*items) {
    stored = call([&](GError** e) {
      return secret_service_store_sync(service->get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value, nullptr, e);
    });
  } else {
    // The first item takes the value and the label; the others go, so that
    // one is left, whoever wrote them.
    SecretItem* kept = item_of(items->get());
    stored = call([&](GError** e) { return secret_item_set_secret_sync(kept, value, nullptr, e); }) &&
             call([&](GError** e) { return secret_item_set_label_sync(kept, label.c_str(), nullptr, e); });
    for (GList* node = items->get()->next; stored && node != nullptr; node = node->next) {
      stored = call([&](GError** e) { return secret_item_delete_sync(item_of(node), nullptr, e); });
    }
  }
  secret_value_unref(value);
  if (!stored) return std::unexpected(StoreFailure{});
  return {};
}

std::expected<void, StoreFailure> KeychainStore::remove(std::string_view account) {
  const auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string name(account);
  const auto attributes = attributes_of(name);
  const auto items = find_items(service->get(), attributes.get(), false);
  if (!items) return std::unexpected(items.error());
  // Every item of the account, whoever wrote it; none is success.
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    if (!call([&](GError** e) { return secret_item_delete_sync(item_of(node), nullptr, e); })) {
      return std::unexpected(StoreFailure{});
    }
  }
  return {};
}

std::shared_ptr<CredentialStore> make_keychain_store() { return std::make_shared<KeychainStore>(); }

}  // namespace virelant::desktop_login

/*
 * Keeps each item as a plain string in a map and consults the failure switches before touching it,
 * so a refused call leaves the map as it was. Tests set the switches and read the map directly.
 */
#pragma once
// A credential store in memory for tests, with failures on demand.
#include <map>
#include <set>
#include <string>

#include "apps/desktop/account/credential_store.hpp"

namespace virelant::desktop_login::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<base::ZeroizingString>, StoreFailure> get(std::string_view account) override {
    if (failing.count(std::string(account)) || all_fail) return std::unexpected(StoreFailure{});
    const auto it = items.find(std::string(account));
    // An absent item is a successful read of nothing, distinct from a failed read.
    if (it == items.end()) return std::optional<base::ZeroizingString>();
    return std::optional<base::ZeroizingString>(base::ZeroizingString(std::string_view(it->second)));
  }
  std::expected<void, StoreFailure> set(std::string_view account, std::string_view text) override {
    if (failing.count(std::string(account)) || all_fail || set_fails) return std::unexpected(StoreFailure{});
    items[std::string(account)] = std::string(text);
    return {};
  }
  std::expected<void, StoreFailure> remove(std::string_view account) override {
    if (failing.count(std::string(account)) || all_fail) return std::unexpected(StoreFailure{});
    // Removing an absent item succeeds as well, and set_fails has no effect here.
    items.erase(std::string(account));
    return {};
  }

  // Ignores the failure switches, so a test can see what is stored even while get is made to fail.
  std::optional<std::string> item(std::string_view account) const {
    const auto it = items.find(std::string(account));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> items;
  std::set<std::string> failing;  // every operation on these fails
  bool all_fail = false;          // no Secret Service at all
  bool set_fails = false;         // writes fail, reads work
};

}  // namespace virelant::desktop_login::testing

#pragma once
// Test builds: login items that a test sets up through a registry file. An
// item listed in the file is served from it, as FakeItem semantics say;
// every other item is served by the real layer. The registry lives beside
// the user's other records, so it survives a restart of the program.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/login_items/fake_login_items.hpp"

namespace virelant::platform::login_items {

class RegistryLoginItems final : public LoginItems {
 public:
  RegistryLoginItems(std::filesystem::path registry_file, std::unique_ptr<LoginItems> real);

  // Edits one item: `{"item": "broker"|"agent"|"reboot"}` alone only reads;
  // `"clear": true` hands the item back to the real layer; `status`,
  // `on_register` (numbers), `register_error`, `unregister_error` (text or
  // null) list the item with those values (a newly listed item starts at
  // status 0). Answers the item: `status` as this layer reports it,
  // `listed`, and for a listed item its settings. The error is a sentence.
  std::expected<nlohmann::ordered_json, std::string> configure(const nlohmann::json& request);

  std::uint32_t status(Item item) override;
  Outcome register_item(Item item) override;
  Outcome unregister_item(Item item) override;
  void open_settings() override;

 private:
  using Listing = std::map<Item, FakeItem>;
  Listing load() const;
  std::expected<void, std::string> save(const Listing& listing) const;
  // A register or unregister: `fake` for a listed item (saved after), `real` otherwise.
  Outcome change(Item item, Outcome (*fake)(FakeItem&), Outcome (LoginItems::*real)(Item));

  std::filesystem::path file_;
  std::unique_ptr<LoginItems> real_;
  std::mutex mutex_;
};

}  // namespace virelant::platform::login_items

#pragma once
// Login items that do only what they are told: a status per item, and
// register and unregister calls that succeed or fail as set.
#include <array>
#include <mutex>

#include "platform/login_items/login_items.hpp"

namespace virelant::platform::login_items {

struct FakeItem {
  std::uint32_t status = kNotRegistered;
  // The status a successful register leaves.
  std::uint32_t on_register = kEnabled;
  // When set, register (unregister) fails with this description; "" fails
  // without one.
  std::optional<std::string> register_error;
  std::optional<std::string> unregister_error;

  bool operator==(const FakeItem&) const = default;
};

// The outcome of a register or unregister of `item`, which it updates:
// a successful register sets on_register, a successful unregister 0.
Outcome fake_register(FakeItem& item);
Outcome fake_unregister(FakeItem& item);

class FakeLoginItems final : public LoginItems {
 public:
  void set(Item item, FakeItem state);
  FakeItem get(Item item) const;
  int register_calls(Item item) const;
  int unregister_calls(Item item) const;
  int open_settings_calls() const;

  std::uint32_t status(Item item) override;
  Outcome register_item(Item item) override;
  Outcome unregister_item(Item item) override;
  void open_settings() override;

 private:
  static std::size_t index(Item item) { return static_cast<std::size_t>(item); }
  mutable std::mutex mutex_;
  std::array<FakeItem, 3> items_{};
  std::array<int, 3> register_calls_{};
  std::array<int, 3> unregister_calls_{};
  int open_settings_calls_ = 0;
};

}  // namespace virelant::platform::login_items

/*
 * Keeps a settable state for each login item in memory, plus counts of the calls made. The two
 * free functions decide the outcome from one item's state, and the class runs them under its mutex
 * after counting the call, so refused calls count too.
 */
#include "platform/login_items/fake_login_items.hpp"

namespace virelant::platform::login_items {
namespace {

// An empty text stands for a refusal without a description, so it becomes an empty Failure and not
// one holding "".
Failure failure_from(const std::string& error) { return error.empty() ? Failure{} : Failure{error}; }

}  // namespace

Outcome fake_register(FakeItem& item) {
  // A refusal leaves the status as it was, for example 0 after a denied register.
  if (item.register_error) return std::unexpected(failure_from(*item.register_error));
  item.status = item.on_register;
  return {};
}

Outcome fake_unregister(FakeItem& item) {
  if (item.unregister_error) return std::unexpected(failure_from(*item.unregister_error));
  item.status = kNotRegistered;
  return {};
}

void FakeLoginItems::set(Item item, FakeItem state) {
  std::lock_guard lock(mutex_);
  // Replaces the whole state, errors included, but leaves the call counts alone.
  items_[index(item)] = std::move(state);
}

FakeItem FakeLoginItems::get(Item item) const {
  std::lock_guard lock(mutex_);
  return items_[index(item)];
}

int FakeLoginItems::register_calls(Item item) const {
  std::lock_guard lock(mutex_);
  return register_calls_[index(item)];
}

int FakeLoginItems::unregister_calls(Item item) const {
  std::lock_guard lock(mutex_);
  return unregister_calls_[index(item)];
}

int FakeLoginItems::open_settings_calls() const {
  std::lock_guard lock(mutex_);
  return open_settings_calls_;
}

std::uint32_t FakeLoginItems::status(Item item) {
  std::lock_guard lock(mutex_);
  return items_[index(item)].status;
}

Outcome FakeLoginItems::register_item(Item item) {
  std::lock_guard lock(mutex_);
  ++register_calls_[index(item)];
  return fake_register(items_[index(item)]);
}

Outcome FakeLoginItems::unregister_item(Item item) {
  std::lock_guard lock(mutex_);
  ++unregister_calls_[index(item)];
  return fake_unregister(items_[index(item)]);
}

void FakeLoginItems::open_settings() {
  std::lock_guard lock(mutex_);
  ++open_settings_calls_;
}

}  // namespace virelant::platform::login_items

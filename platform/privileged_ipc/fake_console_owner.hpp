#pragma once
// A console owner fixed by the test.
#include "platform/privileged_ipc/console_owner.hpp"

namespace virelant::platform::privileged_ipc {

class FakeConsoleOwner : public ConsoleOwner {
 public:
  explicit FakeConsoleOwner(std::optional<uid_t> uid) : uid_(uid) {}
  std::optional<uid_t> console_uid() const override { return uid_; }

 private:
  std::optional<uid_t> uid_;
};

}  // namespace virelant::platform::privileged_ipc

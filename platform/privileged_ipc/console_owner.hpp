#pragma once
// Who owns the console: the user of the active session on the first seat, as
// logind reports it. Stands in for the owner of /dev/console on macOS.
#include <sys/types.h>

#include <memory>
#include <optional>

namespace virelant::platform::privileged_ipc {

class ConsoleOwner {
 public:
  virtual ~ConsoleOwner() = default;
  // None when nobody is logged in at the console or logind cannot say.
  virtual std::optional<uid_t> console_uid() const = 0;
};

// logind's active session of "seat0".
std::unique_ptr<ConsoleOwner> logind_console_owner();

}  // namespace virelant::platform::privileged_ipc

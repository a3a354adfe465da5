/*
 * Asks logind for the active session on seat0 and returns its user id, or none when the call
 * reports an error.
 */
#include "platform/privileged_ipc/console_owner.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace virelant::platform::privileged_ipc {
namespace {

class LogindConsoleOwner : public ConsoleOwner {
 public:
  std::optional<uid_t> console_uid() const override {
    char* session = nullptr;
    uid_t uid = 0;
    const int r = sd_seat_get_active("seat0", &session, &uid);
    // The library allocates the session name for the caller to free; the null start value makes
    // this harmless when none was set.
    std::free(session);
    if (r < 0) return std::nullopt;
    return uid;
  }
};

}  // namespace

std::unique_ptr<ConsoleOwner> logind_console_owner() { return std::make_unique<LogindConsoleOwner>(); }

}  // namespace virelant::platform::privileged_ipc

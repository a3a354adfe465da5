#pragma once
// The reboot helper's registration: its status, register (only with the
// owner's consent), unregister, and the system's settings. Short calls that
// run on the main thread.
#include <cstdint>
#include <memory>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "platform/login_items/login_items.hpp"

namespace virelant::desktop_shell::reboot_helper {

// {"status", "message"} for a raw status code: 0 to 3 by the table, any
// other "error".
desktop_shell::Value status_answer(std::uint32_t code);

}  // namespace virelant::desktop_shell::reboot_helper

namespace virelant::desktop_shell {

void add_reboot_helper_commands(CommandDispatcher& dispatcher,
                                std::shared_ptr<platform::login_items::LoginItems> login_items);

}  // namespace virelant::desktop_shell

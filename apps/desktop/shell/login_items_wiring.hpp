#pragma once
// The desktop's login-item layer: XDG autostart entries for the bundle's
// programs, their processes identity-checked by agent discovery. Test
// builds put the registry of test_login_item in front of it (their front
// ends make that layer).
#include <functional>
#include <memory>

#include "platform/login_items/login_items.hpp"

namespace virelant::desktop_shell {

// Makes the layer of a desktop.
using LoginItemsMaker = std::function<std::shared_ptr<platform::login_items::LoginItems>()>;

std::unique_ptr<platform::login_items::LoginItems> make_xdg_login_items();

}  // namespace virelant::desktop_shell

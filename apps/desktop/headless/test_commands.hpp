#pragma once
// Commands that only test builds bind, for the end-to-end tests of agent
// discovery, the launch lock, the login items and the account check:
// test_discover, test_processes, test_process_generation, test_launch_lock,
// test_login_item, test_revalidation.
#include <memory>
#include <mutex>
#include <optional>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/login_items/registry_login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::desktop_shell {

struct TestCommandContext {
  supervision::ServerProcessState& state;
  desktop_login::DesktopLoginState& login;
  std::shared_ptr<platform::login_items::RegistryLoginItems> registry;
  // The launch lock while test_launch_lock holds it.
  std::mutex held_mutex;
  std::optional<discovery::LaunchLock> held_launch_lock;
};

void add_test_commands(CommandDispatcher& dispatcher, TestCommandContext& context);

// The login-item layer of test builds: the registry of test_login_item, a
// file in the per-user folder, in front of the XDG layer.
std::shared_ptr<platform::login_items::LoginItems> make_test_login_items();

}  // namespace virelant::desktop_shell

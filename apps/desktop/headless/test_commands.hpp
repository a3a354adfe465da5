#pragma once
// Commands that only test builds bind, for the end-to-end tests of agent
// discovery, the launch lock and the login items: test_discover,
// test_processes, test_process_generation, test_launch_lock, test_login_item.
#include <memory>
#include <mutex>
#include <optional>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "platform/login_items/registry_login_items.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::desktop_shell {

struct TestCommandContext {
  supervision::ServerProcessState& state;
  std::shared_ptr<platform::login_items::RegistryLoginItems> registry;
  // The launch lock while test_launch_lock holds it.
  std::mutex held_mutex;
  std::optional<agent_discovery::LaunchLock> held_launch_lock;
};

void add_test_commands(CommandDispatcher& dispatcher, TestCommandContext& context);

}  // namespace virelant::desktop_shell

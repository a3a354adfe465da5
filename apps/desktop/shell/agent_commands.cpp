/*
 * Adds commands that read the desktop's configuration, stop the server and open the login item
 * settings. Calls that may block are handed to the blocking pool and awaited, so the runtime's
 * threads stay free for other tasks. The bodies keep the process state by reference, so it must
 * outlive them.
 */
#include "apps/desktop/shell/agent_commands.hpp"

#include "apps/desktop/supervision/stop.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::desktop_shell {

void add_agent_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state) {
  dispatcher.add({"get_config",
                  Thread::Task,
                  {},
                  nullptr,
                  [&state](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
                    auto load = [&state] {
                      return settings::DesktopConfig::load_from(state.services().config_dir());
                    };
                    // There is no error value to test: an exception from here ends the body, and
                    // the dispatcher answers it as a failed command.
                    const auto cfg = co_await async::run_blocking(load);
                    co_return cfg.to_json();
                  }});
  dispatcher.add({"stop_server",
                  Thread::Task,
                  {},
                  nullptr,
                  [&state](nlohmann::json, CommitPoint commit) -> boost::asio::awaitable<CommandResult> {
                    // The commit point goes down to the stop itself, which decides against a
                    // beginning quit.
                    auto stopped = co_await supervision::stop_server(state, commit);
                    if (!stopped) co_return std::unexpected(Value(stopped.error()));
                    co_return std::move(*stopped);
                  }});
  // Shows where the user switches login items on and off; it never fails.
  dispatcher.add({"open_background_persistence_settings",
                  Thread::Task,
                  {},
                  nullptr,
                  [&state](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
                    auto open = [&state] { state.services().login_items->open_settings(); };
                    co_await async::run_blocking(open);
                    co_return Value(nullptr);
                  }});
}

}  // namespace virelant::desktop_shell

/*
 * Registers one task command that awaits the latest release for the environment it was given and
 * answers with an object of channel and version, or with the error value "unavailable".
 */
#include "apps/desktop/shell/update_check_commands.hpp"

#include <utility>

#include "apps/desktop/account/update_check.hpp"

namespace virelant::desktop_shell {

void add_update_check_commands(CommandDispatcher& dispatcher, std::string environment) {
  Command command{.name = "get_latest_release", .thread = Thread::Task};
  // The coroutine reads the environment through this closure, so the closure must outlive each run
  // of it.
  command.task_body = [environment = std::move(environment)](
                          nlohmann::json, CommitPoint) -> boost::asio::awaitable<CommandResult> {
    const auto release = co_await desktop_login::update_check::latest_release(environment);
    // No failure detail leaves the desktop.
    if (!release) co_return std::unexpected(Value("unavailable"));
    Value answer = Value::object();
    answer["channel"] = release->channel;
    answer["version"] = release->version;
    co_return answer;
  };
  dispatcher.add(std::move(command));
}

}  // namespace virelant::desktop_shell

/*
 * Registers the agent commands with the dispatcher, each as a coroutine that calls a supervision
 * function and turns its outcome into a JSON answer. The two start commands pass through the
 * account check first, while the others go straight to supervision. The handlers hold the process
 * state and the login state by reference, so both must outlive every call the dispatcher makes.
 */
#include "apps/desktop/shell/launch_commands.hpp"

#include "apps/desktop/supervision/settings_commands.hpp"
#include "apps/desktop/supervision/start.hpp"
#include "apps/desktop/supervision/status.hpp"

namespace virelant::desktop_shell {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using supervision::ServerProcessState;
using supervision::ServerStatusPayload;

// A failure travels as a bare JSON string in the error branch, not as an object with fields.
CommandResult payload_result(const std::expected<ServerStatusPayload, std::string>& result) {
  if (!result) return std::unexpected(Value(result.error()));
  return result->to_json();
}

CommandResult null_result(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(Value(result.error()));
  return Value(nullptr);
}

// A start body after the account check, which holds the account operation
// mutex until the body has returned.
using StartBody = awaitable<std::expected<ServerStatusPayload, std::string>> (*)(
    ServerProcessState&, supervision::RevalidationStatus, CommitPoint);

Command start_command(std::string name, StartBody body, ServerProcessState& state,
                      desktop_login::DesktopLoginState& login) {
  // The coroutine reads `state`, `login` and `body` from the closure and has no copies in its own
  // frame, so the closure must stay alive while a call is suspended.
  return {std::move(name),
          Thread::Task,
          {},
          nullptr,
          [&state, &login, body](json, CommitPoint commit) -> awaitable<CommandResult> {
            // A failed check ends the command here, before the start body has touched the agent.
            auto checked = co_await desktop_login::pre_agent_revalidate(login, state, commit);
            if (!checked) co_return std::unexpected(Value(checked.error()));
            // `checked` stays in scope across this await, and the account operation mutex is to be
            // held that long. The same commit point goes to the check and to the body.
            const auto result = co_await body(state, checked->status, commit);
            co_return payload_result(result);
          }};
}

}  // namespace

void add_launch_commands(CommandDispatcher& dispatcher, ServerProcessState& state,
                         desktop_login::DesktopLoginState& login) {
  dispatcher.add(start_command("start_server", supervision::start_server, state, login));
  dispatcher.add(start_command("ensure_agent_for_direct_access", supervision::ensure_agent_for_direct_access,
                               state, login));
  dispatcher.add({"get_server_status", Thread::Task, {}, nullptr, [&state](json) -> awaitable<CommandResult> {
                    const ServerStatusPayload payload = co_await supervision::get_server_status(state);
                    co_return payload.to_json();
                  }});
  dispatcher.add({"set_access_mode",
                  Thread::Task,
                  {{"mode", ArgType::Text}},
                  nullptr,
                  [&state](json args, CommitPoint commit) -> awaitable<CommandResult> {
                    // `args` is taken by value, so the coroutine frame owns it across the await.
                    // `at` throws on a missing key, where `[]` would insert a null.
                    const auto result = co_await supervision::set_access_mode(state, args.at("mode"), commit);
                    co_return payload_result(result);
                  }});
  dispatcher.add({"open_viewer", Thread::Task, {}, nullptr, [&state](json) -> awaitable<CommandResult> {
                    const auto result = co_await supervision::open_viewer(state);
                    co_return null_result(result);
                  }});
  dispatcher.add({"set_config",
                  Thread::Task,
                  {{"cfg", ArgType::Object}},
                  nullptr,
                  [&state](json args, CommitPoint commit) -> awaitable<CommandResult> {
                    const auto result = co_await supervision::set_config(state, args.at("cfg"), commit);
                    co_return null_result(result);
                  }});
}

}  // namespace virelant::desktop_shell

/*
 * Binds one test command that awaits the sign-out quieting on the given agent state, which must
 * outlive the command.
 */
#include "apps/desktop/headless/relay_test_commands.hpp"

#include "apps/desktop/supervision/quiesce.hpp"

namespace virelant::desktop_shell {

void add_relay_test_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state) {
  dispatcher.add(
      {"test_quiesce",
       Thread::Task,
       {},
       nullptr,
       [&state](nlohmann::json, const Committed& committed) -> boost::asio::awaitable<CommandResult> {
         const auto quiet = co_await supervision::quiesce_for_account_logout(state, committed);
         // The failure text is a normal answer here, not a command error; null means success.
         if (!quiet) co_return Value(quiet.error());
         co_return Value(nullptr);
       }});
}

}  // namespace virelant::desktop_shell

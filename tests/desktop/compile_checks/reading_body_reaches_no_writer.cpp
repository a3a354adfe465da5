// Compiled by ctest only: once as it stands, which must build, and once for
// each VIRELANT_ATTEMPT, each of which must not. A command body that takes
// no commit point (declared to change nothing) has no way to reach a
// writer: not without the proof, not by making one, not by making a point.
#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/supervision/quiesce.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "apps/desktop/supervision/stop.hpp"

#ifndef VIRELANT_ATTEMPT
#define VIRELANT_ATTEMPT 0
#endif

namespace virelant::desktop_shell {

void add_reading_command(CommandDispatcher& dispatcher, supervision::ServerProcessState& state) {
  dispatcher.add(
      {"read", Thread::Task, {}, nullptr, [&state](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
#if VIRELANT_ATTEMPT == 1
         (void)co_await supervision::quiesce_for_account_logout(state);
#elif VIRELANT_ATTEMPT == 2
                    (void)co_await supervision::quiesce_for_account_logout(state, supervision::Committed{});
#elif VIRELANT_ATTEMPT == 3
                    (void)co_await supervision::stop_server(state, supervision::CommitPoint{});
#elif VIRELANT_ATTEMPT == 4
                    (void)co_await state.change_settings([](settings::DesktopConfig&) {});
#endif
         co_return Value(state.state.get());
       }});
}

}  // namespace virelant::desktop_shell

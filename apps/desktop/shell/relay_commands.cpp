/*
 * Registers three task commands whose coroutines await a supervision call and pass its outcome on
 * as a CommandResult, wrapping a text error in a Value where there is one. The handlers hold the
 * process state and the login state by reference, so both must outlive them. Only the persistence
 * change takes a commit point, which it hands on together with a revalidation callback built over
 * the login state.
 */
#include "apps/desktop/shell/relay_commands.hpp"

#include "apps/desktop/supervision/pairing.hpp"
#include "apps/desktop/supervision/persistence.hpp"

namespace virelant::desktop_shell {

using boost::asio::awaitable;
using nlohmann::json;

void add_relay_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state,
                        desktop_login::DesktopLoginState& login) {
  dispatcher.add(
      {"refresh_pairing_code", Thread::Task, {}, nullptr, [&state](json) -> awaitable<CommandResult> {
         auto refreshed = co_await supervision::refresh_pairing_code(state);
         if (!refreshed) co_return std::unexpected(Value(refreshed.error()));
         co_return std::move(*refreshed);
       }});
  dispatcher.add(
      {"get_persistence_status", Thread::Task, {}, nullptr, [&state](json) -> awaitable<CommandResult> {
         co_return co_await supervision::get_persistence_status(state);
       }});
  // Adapts the login check to the callback type supervision expects: a failure text passes
  // through, and a success keeps its status and guard. The guard is moved, so it lives on in the
  // Revalidation.
  supervision::PreAgentRevalidate revalidate =
      [&login](
          supervision::ServerProcessState& s,
          const CommitPoint& commit) -> awaitable<std::expected<supervision::Revalidation, std::string>> {
    auto checked = co_await desktop_login::pre_agent_revalidate(login, s, commit);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return supervision::Revalidation{checked->status, std::move(checked->guard)};
  };
  // The handler keeps its own copy of revalidate, since the local one ends with this function.
  dispatcher.add({"set_persistence",
                  Thread::Task,
                  {{"enabled", ArgType::Boolean}, {"consent", ArgType::Boolean}},
                  nullptr,
                  [&state, revalidate](json args, CommitPoint commit) -> awaitable<CommandResult> {
                    auto changed = co_await supervision::set_persistence(
                        state, args.at("enabled").get<bool>(), args.at("consent").get<bool>(), revalidate,
                        commit);
                    if (!changed) co_return std::unexpected(Value(changed.error()));
                    co_return std::move(*changed);
                  }});
}

}  // namespace virelant::desktop_shell

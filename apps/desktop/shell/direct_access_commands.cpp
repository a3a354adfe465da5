/*
 * Binds the Direct Access commands as thin tasks over the supervision functions of the same names.
 * The two that only read or verify take no commit point; the four that change something receive
 * one and pass it down unused, so the supervision function decides when to pass it. Every outcome
 * goes through one helper that turns a record or an error into the command's result. The server
 * state is held by reference and must outlive the commands.
 */
#include "apps/desktop/shell/direct_access_commands.hpp"

#include "apps/desktop/supervision/direct_access.hpp"

namespace virelant::desktop_shell {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using supervision::ServerProcessState;

// A record's JSON, or its error as the command's error value.
template <class T, class E>
CommandResult direct_access_result(const std::expected<T, E>& result) {
  if (!result) {
    // Chosen at compile time, because a plain string has no to_json: string errors become a JSON
    // string, and other error types supply their own JSON.
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(Value(result.error()));
    } else {
      return std::unexpected(result.error().to_json());
    }
  }
  // Reached only with a value, so the dereference is valid; T needs a to_json of its own.
  return result->to_json();
}

// The four that change Direct Access on the agent: each meets the quit at
// its point, right before its first request.
using ChangingBody = awaitable<CommandResult> (*)(ServerProcessState&, CommitPoint);

// Wraps a changing body as a task command without arguments. The body is a plain function pointer,
// so the lambdas passed below must capture nothing and get the state as a parameter instead.
Command changing_command(std::string name, ServerProcessState& state, ChangingBody body) {
  return {std::move(name),
          Thread::Task,
          {},
          nullptr,
          [&state, body](json, CommitPoint commit) -> awaitable<CommandResult> {
            // The commit point is moved through, not passed here, so quitting is still possible
            // until the body reaches its own point. The captures live in the lambda and not in the
            // coroutine frame, so the command has to outlive a running body.
            co_return co_await body(state, std::move(commit));
          }};
}

}  // namespace

void add_direct_access_commands(CommandDispatcher& dispatcher, ServerProcessState& state) {
  namespace sv = supervision;
  dispatcher.add(
      {"get_direct_access_status", Thread::Task, {}, nullptr, [&state](json) -> awaitable<CommandResult> {
         co_return direct_access_result(co_await sv::get_direct_access_status(state));
       }});
  dispatcher.add({"verify_direct_access_endpoint",
                  Thread::Task,
                  {{"endpoint", ArgType::Text}},
                  nullptr,
                  [&state](json args) -> awaitable<CommandResult> {
                    // The endpoint is read with at(), which throws when the key is absent; the
                    // declared required parameter is what this relies on.
                    co_return direct_access_result(co_await sv::verify_direct_access_endpoint(
                        state, args.at("endpoint").get<std::string>()));
                  }});
  dispatcher.add(changing_command("enable_direct_access", state,
                                  [](ServerProcessState& s, CommitPoint commit) -> awaitable<CommandResult> {
                                    co_return direct_access_result(
                                        co_await sv::enable_direct_access(s, {}, std::move(commit)));
                                  }));
  dispatcher.add(changing_command("disable_direct_access", state,
                                  [](ServerProcessState& s, CommitPoint commit) -> awaitable<CommandResult> {
                                    co_return direct_access_result(
                                        co_await sv::disable_direct_access(s, {}, std::move(commit)));
                                  }));
  dispatcher.add(
      changing_command("rotate_direct_access_connection_package", state,
                       [](ServerProcessState& s, CommitPoint commit) -> awaitable<CommandResult> {
                         co_return direct_access_result(
                             co_await sv::rotate_direct_access_connection_package(s, std::move(commit)));
                       }));
  dispatcher.add(
      changing_command("reconcile_direct_access_connection_package", state,
                       [](ServerProcessState& s, CommitPoint commit) -> awaitable<CommandResult> {
                         co_return direct_access_result(
                             co_await sv::reconcile_direct_access_connection_package(s, std::move(commit)));
                       }));
}

}  // namespace virelant::desktop_shell

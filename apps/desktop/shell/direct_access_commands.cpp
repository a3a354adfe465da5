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
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(Value(result.error()));
    } else {
      return std::unexpected(result.error().to_json());
    }
  }
  return result->to_json();
}

using DirectAccessBody = awaitable<CommandResult> (*)(ServerProcessState&, const json&, CommitPoint);

Command direct_access_command(std::string name, Changes changes, std::vector<Param> params,
                              ServerProcessState& state, DirectAccessBody body) {
  return {std::move(name),
          Thread::Task,
          changes,
          std::move(params),
          nullptr,
          [&state, body](json args, CommitPoint commit) -> awaitable<CommandResult> {
            co_return co_await body(state, args, std::move(commit));
          }};
}

}  // namespace

void add_direct_access_commands(CommandDispatcher& dispatcher, ServerProcessState& state) {
  namespace sv = supervision;
  dispatcher.add(
      direct_access_command("get_direct_access_status", Changes::Nothing, {}, state,
                            [](ServerProcessState& s, const json&, CommitPoint) -> awaitable<CommandResult> {
                              co_return direct_access_result(co_await sv::get_direct_access_status(s));
                            }));
  dispatcher.add(direct_access_command(
      "enable_direct_access", Changes::AtCommitPoint, {}, state,
      [](ServerProcessState& s, const json&, CommitPoint commit) -> awaitable<CommandResult> {
        co_return direct_access_result(co_await sv::enable_direct_access(s, {}, std::move(commit)));
      }));
  dispatcher.add(direct_access_command(
      "disable_direct_access", Changes::AtCommitPoint, {}, state,
      [](ServerProcessState& s, const json&, CommitPoint commit) -> awaitable<CommandResult> {
        co_return direct_access_result(co_await sv::disable_direct_access(s, {}, std::move(commit)));
      }));
  dispatcher.add(direct_access_command(
      "verify_direct_access_endpoint", Changes::Nothing, {{"endpoint", ArgType::Text}}, state,
      [](ServerProcessState& s, const json& args, CommitPoint) -> awaitable<CommandResult> {
        co_return direct_access_result(
            co_await sv::verify_direct_access_endpoint(s, args.at("endpoint").get<std::string>()));
      }));
  dispatcher.add(direct_access_command(
      "rotate_direct_access_connection_package", Changes::AtCommitPoint, {}, state,
      [](ServerProcessState& s, const json&, CommitPoint commit) -> awaitable<CommandResult> {
        co_return direct_access_result(
            co_await sv::rotate_direct_access_connection_package(s, std::move(commit)));
      }));
  dispatcher.add(direct_access_command(
      "reconcile_direct_access_connection_package", Changes::AtCommitPoint, {}, state,
      [](ServerProcessState& s, const json&, CommitPoint commit) -> awaitable<CommandResult> {
        co_return direct_access_result(
            co_await sv::reconcile_direct_access_connection_package(s, std::move(commit)));
      }));
}

}  // namespace virelant::desktop_shell

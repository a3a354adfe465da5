/*
 * Binds the sign-in and session commands to the coroutines of the account code and turns their
 * results into JSON values. Each body runs as a task of the dispatcher, awaits one account call,
 * and answers either a value or an error that the page receives as a rejection. Bodies that also
 * take a commit point pass it down to the account call, so that the call and a beginning quit
 * agree on which came first. The login state is shared by all the bodies, the server process state
 * by those with a commit point.
 */
#include "apps/desktop/shell/account_commands.hpp"

namespace virelant::desktop_shell {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using supervision::ServerProcessState;
namespace account = desktop_login;

// The code travels as a bare JSON string, not as an object, so the page gets that string as the
// rejection itself.
CommandResult refused(const std::string& code) { return std::unexpected(Value(code)); }

}  // namespace

Value account_user_value(const account::AccountUser& user) {
  Value value = Value::object();
  value["id"] = user.id.to_string();
  value["email"] = user.email;
  return value;
}

// The bodies hold both states by reference, so the states must outlive the dispatcher's table and
// the tasks still running from it.
void add_account_commands(CommandDispatcher& dispatcher, ServerProcessState& state,
                          account::DesktopLoginState& login) {
  // The null member is the main-thread body: with Thread::Task the dispatcher runs the coroutine
  // after it instead.
  dispatcher.add({"start_desktop_login",
                  Thread::Task,
                  {{"email", ArgType::Text}},
                  nullptr,
                  [&login](json args) -> awaitable<CommandResult> {
                    // The dispatcher has already checked that email is present and a string, so
                    // neither at nor get throws here.
                    const auto started =
                        co_await account::start_desktop_login(login, args.at("email").get<std::string>());
                    if (!started) co_return refused(started.error());
                    Value value = Value::object();
                    value["status"] = "waiting";
                    value["expires_in_seconds"] = started->expires_in_seconds;
                    value["poll_interval_seconds"] = started->poll_interval_seconds;
                    co_return value;
                  }});
  dispatcher.add(
      {"poll_desktop_login", Thread::Task, {}, nullptr, [&login](json) -> awaitable<CommandResult> {
         // There is no error branch: whatever the poll gives is turned into a word and answered as
         // a success.
         const auto answer = co_await account::poll_desktop_login(login);
         co_return Value(std::string(account::poll_word(answer)));
       }});
  dispatcher.add({"complete_desktop_login",
                  Thread::Task,
                  {},
                  nullptr,
                  [&login, &state](json, CommitPoint commit) -> awaitable<CommandResult> {
                    // The body does not pass the point itself. Until the point is passed, a quit
                    // may answer this command first, and the result that comes later is dropped.
                    const auto user =
                        co_await account::complete_desktop_login(login, state, std::move(commit));
                    if (!user) co_return refused(user.error());
                    co_return account_user_value(*user);
                  }});
  dispatcher.add(
      {"reset_desktop_login", Thread::Task, {}, nullptr, [&login](json) -> awaitable<CommandResult> {
         const auto reset = co_await account::reset_desktop_login(login);
         if (!reset) co_return refused(reset.error());
         // Null is the success value of a command with nothing to tell; the page sees it as ok
         // with null, distinct from an error.
         co_return Value(nullptr);
       }});
  dispatcher.add({"restore_desktop_session",
                  Thread::Task,
                  {},
                  nullptr,
                  [&login, &state](json, CommitPoint commit) -> awaitable<CommandResult> {
                    const auto restored =
                        co_await account::restore_desktop_session(login, state, std::move(commit));
                    if (!restored) co_return refused(restored.error());
                    Value value = Value::object();
                    value["status"] = std::string(restored->status);
                    // The user key is present in either case, with null when the restore gives no
                    // user, so the page need not test for a missing key.
                    value["user"] = restored->user ? account_user_value(*restored->user) : Value(nullptr);
                    co_return value;
                  }});
  dispatcher.add({"logout_desktop_session",
                  Thread::Task,
                  {},
                  nullptr,
                  [&login, &state](json, CommitPoint commit) -> awaitable<CommandResult> {
                    const auto ended = co_await account::logout_desktop_session(login, state, commit);
                    if (!ended) co_return refused(ended.error());
                    co_return Value(nullptr);
                  }});
  dispatcher.add({"revalidate_desktop_session",
                  Thread::Task,
                  {},
                  nullptr,
                  [&login, &state](json, CommitPoint commit) -> awaitable<CommandResult> {
                    const auto status = co_await account::revalidate_desktop_session(login, state, commit);
                    // No status is answered with the same refusal that the dispatcher gives while
                    // quitting, not with a code of its own.
                    if (!status) co_return CommitPoint::refusal();
                    co_return Value(std::string(supervision::revalidation_word(*status)));
                  }});
}

}  // namespace virelant::desktop_shell

/*
 * Binds commands that call the desktop's supervision, login-item and account code and turn the
 * results into JSON. Process lookups and registry changes are sent to a blocking pool and awaited,
 * so they don't hold up the task's thread. What must last between commands is kept outside the
 * handlers: the held lock in the context, the override in the login state and the login-item setup
 * in the registry.
 */
#include "apps/desktop/headless/test_commands.hpp"

#include "apps/desktop/supervision/bundle_paths.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::desktop_shell {
namespace {

using Json = nlohmann::json;
using boost::asio::awaitable;

CommandResult failed(const std::string& text) { return std::unexpected(Value(text)); }

constexpr std::string_view kTestRegistryName = "login-items-test-registry.json";

}  // namespace

// add_all_test_commands() casts this back to RegistryLoginItems to configure it, so the outermost
// layer must stay of that type.
std::shared_ptr<platform::login_items::LoginItems> make_test_login_items() {
  return std::make_shared<platform::login_items::RegistryLoginItems>(
      settings::DesktopConfig::config_dir() / std::string(kTestRegistryName), make_xdg_login_items());
}

void add_test_commands(CommandDispatcher& dispatcher, TestCommandContext& context) {
  dispatcher.add({"test_discover", Thread::Task, {}, nullptr, [](Json) -> awaitable<CommandResult> {
                    const auto exe = supervision::server_process::resolve_server_binary_path();
                    if (!exe) co_return failed(exe.error());
                    const auto found = co_await discovery::discover(*exe);
                    if (!found) co_return failed(found.error());
                    // Discovery can succeed and still find no agent: that is null, not an error.
                    if (!*found) co_return Value(nullptr);
                    Value agent = Value::object();
                    agent["url"] = (*found)->url;
                    agent["pid"] = (*found)->identity.pid;
                    co_return agent;
                  }});
  dispatcher.add({"test_processes", Thread::Task, {}, nullptr, [](Json) -> awaitable<CommandResult> {
                    const auto exe = supervision::server_process::resolve_server_binary_path();
                    if (!exe) co_return failed(exe.error());
                    // Capturing `exe` by reference works because the coroutine, and so `exe`,
                    // stays alive until the awaited call is done.
                    auto list = [&exe] { return discovery::processes(*exe); };
                    const auto found = co_await async::run_blocking(list);
                    if (!found) co_return failed(found.error());
                    // Parsed back from text so the answer is JSON data and not a string holding
                    // JSON.
                    co_return Value::parse(discovery::processes_json(*found));
                  }});
  dispatcher.add({"test_process_generation",
                  Thread::Task,
                  {{"pid", ArgType::Integer}},
                  nullptr,
                  [](Json args) -> awaitable<CommandResult> {
                    const auto pid = args.at("pid").get<std::int64_t>();
                    auto read = [pid] { return discovery::process_generation(pid); };
                    const auto generation = co_await async::run_blocking(read);
                    // A pid with no generation to read answers null, not an error.
                    if (!generation) co_return Value(nullptr);
                    Value out = Value::object();
                    out["start_sec"] = generation->start_sec;
                    out["start_usec"] = generation->start_usec;
                    co_return out;
                  }});
  dispatcher.add({"test_launch_lock",
                  Thread::Task,
                  {{"hold", ArgType::Boolean}},
                  nullptr,
                  [&context](Json args) -> awaitable<CommandResult> {
                    // Guards held_launch_lock against another call of this command on a different
                    // thread. Nothing below awaits while it is held, so the mutex is released on
                    // the thread that took it.
                    std::lock_guard lock(context.held_mutex);
                    if (!args.at("hold").get<bool>()) {
                      // Releasing when nothing is held does nothing and still answers null.
                      context.held_launch_lock.reset();
                      co_return Value(nullptr);
                    }
                    auto taken = discovery::launch_lock(context.state.services().config_dir());
                    if (!taken) co_return failed(taken.error());
                    // Moved into the context so that the lock outlasts this call, until a call
                    // with `hold` false or the end of the context. A failed attempt returns before
                    // this line and leaves the context as it was.
                    context.held_launch_lock.emplace(std::move(*taken));
                    co_return Value(nullptr);
                  }});
  // The account check's answer from now on ({"status": a word}), or the
  // check itself again ({"status": null}).
  dispatcher.add({"test_revalidation",
                  Thread::Task,
                  {{"status", ArgType::TextOrNull}},
                  nullptr,
                  [&context](Json args) -> awaitable<CommandResult> {
                    const Json& word = args.at("status");
                    if (word.is_null()) {
                      context.login.set_revalidation_override(std::nullopt);
                      co_return Value(nullptr);
                    }
                    const auto status = supervision::parse_revalidation_word(word.get<std::string>());
                    // An unknown word leaves the current override in place. dump() keeps the JSON
                    // quotes, so the word abc is reported as "abc", quotes included.
                    if (!status) co_return failed("Unknown revalidation status " + word.dump());
                    context.login.set_revalidation_override(*status);
                    co_return Value(nullptr);
                  }});
  dispatcher.add({"test_login_item",
                  Thread::Task,
                  {{"item", ArgType::Text},
                   {"status", ArgType::UnsignedInt32, false},
                   {"on_register", ArgType::UnsignedInt32, false},
                   {"register_error", ArgType::TextOrNull, false},
                   {"unregister_error", ArgType::TextOrNull, false},
                   {"clear", ArgType::Boolean, false}},
                  nullptr,
                  [&context](Json args) -> awaitable<CommandResult> {
                    // The arguments go to the registry as they came, so what the optional ones
                    // mean is decided there; its error text becomes the command's error.
                    auto configure = [&context, &args] { return context.registry->configure(args); };
                    auto answer = co_await async::run_blocking(configure);
                    if (!answer) co_return failed(answer.error());
                    co_return std::move(*answer);
                  }});
}

}  // namespace virelant::desktop_shell

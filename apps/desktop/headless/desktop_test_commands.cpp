/*
 * Binds commands that let tests read and drive the desktop's live parts. The handlers keep
 * references into the DesktopParts they are given, so it must outlive the commands. Quick reads
 * run on the main thread, while credential store calls go from a task to a blocking pool.
 * add_all_test_commands() also adds the other command groups and returns the context that one of
 * them needs kept alive.
 */
#include "apps/desktop/headless/desktop_test_commands.hpp"

#include "apps/desktop/headless/folder_picker_test_commands.hpp"
#include "apps/desktop/headless/relay_test_commands.hpp"
#include "apps/desktop/headless/test_commands.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/oneshot.hpp"

namespace virelant::desktop_shell {
namespace {

using Json = nlohmann::json;
using boost::asio::awaitable;

CommandResult storage_failure() { return std::unexpected(Value("secure_storage")); }

// The lambdas below capture this coroutine's locals by reference; that holds because each
// run_blocking is awaited before the locals go out of scope. A failed store call gives the same
// error word whichever operation it was.
awaitable<CommandResult> credential_store_op(desktop_login::CredentialStore& store, Json args) {
  const std::string op = args["op"].get<std::string>();
  const std::string account = args["account"].get<std::string>();
  if (op == "get") {
    auto read = [&] { return store.get(account); };
    const auto value = co_await async::run_blocking(read);
    if (!value) co_return storage_failure();
    // There are two levels: no outer value is a failed read, while an empty inner one means the
    // account has no entry, which answers null.
    if (!*value) co_return Value(nullptr);
    co_return Value(std::string((*value)->view()));
  }
  if (op == "set") {
    // The command declares `value` optional and nullable since only `set` uses it, so a missing or
    // null one is refused here.
    const auto value = args.find("value");
    if (value == args.end() || !value->is_string())
      co_return std::unexpected(Value("`set` needs a text `value`."));
    const std::string text = value->get<std::string>();
    auto write = [&] { return store.set(account, text); };
    if (!co_await async::run_blocking(write)) co_return storage_failure();
    co_return Value(nullptr);
  }
  if (op == "delete") {
    auto remove = [&] { return store.remove(account); };
    if (!co_await async::run_blocking(remove)) co_return storage_failure();
    co_return Value(nullptr);
  }
  co_return std::unexpected(Value("`op` must be \"get\", \"set\" or \"delete\"."));
}

void add_desktop_test_commands(CommandDispatcher& dispatcher, DesktopParts& context) {
  dispatcher.add({"test_tray_snapshot", Thread::Main, {}, [&context](const Json&) -> CommandResult {
                    Value items = Value::array();
                    for (const auto& item : context.tray.snapshot()) {
                      Value entry = Value::object();
                      entry["id"] = item.id;
                      entry["label"] = item.label;
                      entry["enabled"] = item.enabled;
                      items.push_back(std::move(entry));
                    }
                    return items;
                  }});
  dispatcher.add({"test_tray_activate",
                  Thread::Main,
                  {{"id", ArgType::Text}},
                  [&context](const Json& args) -> CommandResult {
                    context.lifecycle.on_menu_item(args["id"].get<std::string>());
                    return Value(nullptr);
                  }});
  dispatcher.add({"test_connectivity", Thread::Main, {}, [&context](const Json&) -> CommandResult {
                    const auto now = context.connectivity.snapshot();
                    Value answer = Value::object();
                    answer["value"] = now.value;
                    answer["version"] = now.version;
                    return answer;
                  }});
  dispatcher.add({"test_credential_store",
                  Thread::Task,
                  {{"op", ArgType::Text}, {"account", ArgType::Text}, {"value", ArgType::TextOrNull, false}},
                  nullptr,
                  [&context](Json args) -> awaitable<CommandResult> {
                    co_return co_await credential_store_op(*context.credentials, std::move(args));
                  }});
  // Without a page to run scripts in, as in the headless desktop, test_page_eval is not bound at
  // all.
  if (!context.page_eval) return;
  // The page answers later, on the main thread; the task waits for it.
  dispatcher.add({"test_page_eval",
                  Thread::Task,
                  {{"script", ArgType::Text}},
                  nullptr,
                  [&context](Json args) -> awaitable<CommandResult> {
                    auto [sender, receiver] = async::oneshot<CommandResult>();
                    // Sharing the sender makes the callback copyable although the sender itself is
                    // moved; it lives as long as some copy of the callback does.
                    auto shared = std::make_shared<async::OneshotSender<CommandResult>>(std::move(sender));
                    context.page_eval(args["script"].get<std::string>(),
                                      [shared](CommandResult result) { shared->send(std::move(result)); });
                    auto answer = co_await receiver.recv();
                    if (!answer) co_return std::unexpected(Value("The page did not answer."));
                    co_return std::move(*answer);
                  }});
}

}  // namespace

// The returned pointer owns the context that the commands of add_test_commands() refer to,
// including a launch lock they may hold. Keep it until none of those commands can run any more.
std::shared_ptr<void> add_all_test_commands(DesktopParts& parts) {
  // The cast gives null unless login_items is the test registry, so test_login_item relies on
  // make_test_login_items() having built it.
  auto context = std::make_shared<TestCommandContext>(
      parts.state, parts.login,
      std::dynamic_pointer_cast<platform::login_items::RegistryLoginItems>(parts.login_items));
  add_test_commands(parts.dispatcher, *context);
  add_relay_test_commands(parts.dispatcher, parts.state);
  add_desktop_test_commands(parts.dispatcher, parts);
  add_folder_picker_test_commands(parts.dispatcher, parts.folder_chooser);
  return context;
}

}  // namespace virelant::desktop_shell

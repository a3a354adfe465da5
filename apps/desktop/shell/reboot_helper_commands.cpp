/*
 * Lets the front end read and change the registration of the reboot helper through the login-item
 * layer. The status, register and unregister commands all end in status_answer, which turns the
 * layer's numeric status into a word and a sentence for the user. A failed change is answered with
 * the layer's description instead. The handlers run on the main thread and share ownership of the
 * layer, so it lives as long as they do.
 */
#include "apps/desktop/shell/reboot_helper_commands.hpp"

#include <array>
#include <string>
#include <utility>

namespace virelant::desktop_shell::reboot_helper {
namespace {

using platform::login_items::Item;

// Stands in when a failure carries no description, so that the user still gets a text.
constexpr std::string_view kOperationFailed = "ServiceManagement operation failed";

desktop_shell::Value answer(std::string_view status, std::string_view message) {
  desktop_shell::Value out = desktop_shell::Value::object();
  out["status"] = status;
  out["message"] = message;
  return out;
}

desktop_shell::CommandResult failure(const platform::login_items::Failure& f) {
  return std::unexpected(desktop_shell::Value(f.description.value_or(std::string(kOperationFailed))));
}

}  // namespace

// The code is the index into the table, so the order of the rows is part of the contract with the
// layer: 2 gives "requires_approval". From 4 upwards the answer is "error" and the table is not
// read.
desktop_shell::Value status_answer(std::uint32_t code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTable{{
      {"helper_not_registered", "Remote Reboot helper is not registered."},
      {"registered", "Registered with macOS. The Agent checks XPC readiness before each reboot request."},
      {"requires_approval", "Approval is required in System Settings \u2192 Login Items."},
      {"helper_not_found",
       "The bundled Remote Reboot helper was not found. Reinstall the signed Virelant app, then explicitly "
       "register the helper again."},
  }};
  if (code < kTable.size()) return answer(kTable[code].first, kTable[code].second);
  return answer("error", "Remote Reboot helper status could not be read.");
}

}  // namespace virelant::desktop_shell::reboot_helper

namespace virelant::desktop_shell {

void add_reboot_helper_commands(CommandDispatcher& dispatcher,
                                std::shared_ptr<platform::login_items::LoginItems> login_items) {
  using desktop_shell::reboot_helper::status_answer;
  using platform::login_items::Item;
  dispatcher.add({"get_reboot_helper_status",
                  Thread::Main,
                  {},
                  [login_items](const nlohmann::json&) -> CommandResult {
                    // Asked anew on every call and never cached, since the registration can change
                    // outside this program.
                    return status_answer(login_items->status(Item::RebootDaemon));
                  },
                  nullptr});
  dispatcher.add({"register_reboot_helper",
                  Thread::Main,
                  {{"consent", ArgType::Boolean}},
                  [login_items](const nlohmann::json& args, const Committed&) -> CommandResult {
                    // The consent is not kept: every request carries it again.
                    if (!args.at("consent").get<bool>()) {
                      // Refused before the layer is called, so nothing has changed. A missing or
                      // non-boolean consent throws above and does not count as a yes.
                      return std::unexpected(
                          Value("Explicit consent is required to register the privileged Reboot Helper."));
                    }
                    if (auto done = login_items->register_item(Item::RebootDaemon); !done) {
                      return reboot_helper::failure(done.error());
                    }
                    // A successful call does not by itself mean that the helper is ready: approval
                    // may still be outstanding. The status is therefore read again and not assumed
                    // to be "registered".
                    return status_answer(login_items->status(Item::RebootDaemon));
                  },
                  nullptr});
  dispatcher.add({"unregister_reboot_helper",
                  Thread::Main,
                  {},
                  [login_items](const nlohmann::json&, const Committed&) -> CommandResult {
                    // A helper that is not registered is left alone, so repeating the command
                    // gives a status and not an error. Every other status, an unknown one
                    // included, goes on to the unregister call.
                    if (login_items->status(Item::RebootDaemon) != platform::login_items::kNotRegistered) {
                      if (auto done = login_items->unregister_item(Item::RebootDaemon); !done) {
                        return reboot_helper::failure(done.error());
                      }
                    }
                    // Read after the change, so the answer shows what the layer now reports.
                    return status_answer(login_items->status(Item::RebootDaemon));
                  },
                  nullptr});
  dispatcher.add({"open_reboot_helper_settings",
                  Thread::Main,
                  {},
                  [login_items](const nlohmann::json&) -> CommandResult {
                    // No outcome is looked at, so the null says only that the call was made.
                    login_items->open_settings();
                    return Value(nullptr);
                  },
                  nullptr});
}

}  // namespace virelant::desktop_shell

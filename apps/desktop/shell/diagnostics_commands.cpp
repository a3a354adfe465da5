/*
 * Binds the commands that run the readiness checks and open the privacy panes. All of them are
 * tasks without arguments that capture the server state by reference, so that state must outlive
 * the dispatcher's commands. Two small builders make the pairs that differ only in name or pane.
 */
#include "apps/desktop/shell/diagnostics_commands.hpp"

#include "apps/desktop/supervision/diagnostics.hpp"

namespace virelant::desktop_shell {
namespace {

// The name is the only difference between commands built here: each call awaits a new
// run_diagnostics and answers with its full JSON, and no result is kept between calls.
Command diagnostics_run_command(std::string name, supervision::ServerProcessState& state) {
  return {std::move(name),
          Thread::Task,
          {},
          nullptr,
          [&state](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
            const auto payload = co_await supervision::run_diagnostics(state);
            co_return payload.to_json();
          }};
}

// The pane is captured by value, since the parameter is gone by the time the command runs; the
// state is captured by reference.
Command privacy_settings_command(std::string name, supervision::ServerProcessState& state,
                                 supervision::PrivacyPane pane) {
  return {std::move(name),
          Thread::Task,
          {},
          nullptr,
          [&state, pane](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
            const auto opened = co_await supervision::open_privacy_settings(state, pane);
            // The error becomes the command's error value, while success answers with JSON null.
            if (!opened) co_return std::unexpected(Value(opened.error()));
            co_return Value(nullptr);
          }};
}

}  // namespace

void add_diagnostics_commands(CommandDispatcher& dispatcher, supervision::ServerProcessState& state) {
  dispatcher.add(diagnostics_run_command("get_diagnostics", state));
  dispatcher.add(diagnostics_run_command("refresh_diagnostics", state));
  dispatcher.add({"copy_diagnostics_summary",
                  Thread::Task,
                  {},
                  nullptr,
                  [&state](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
                    // Makes its own run instead of reusing the one behind get_diagnostics, so the
                    // summary can differ from a payload fetched earlier. The text is only
                    // returned; this body does not put it anywhere itself.
                    const auto payload = co_await supervision::run_diagnostics(state);
                    co_return Value(payload.summary);
                  }});
  dispatcher.add(privacy_settings_command("open_screen_recording_settings", state,
                                          supervision::PrivacyPane::ScreenRecording));
  dispatcher.add(privacy_settings_command("open_accessibility_settings", state,
                                          supervision::PrivacyPane::Accessibility));
}

}  // namespace virelant::desktop_shell

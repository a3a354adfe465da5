// The fixture of the tests that drive the real window: `virelant-desktop
// --runner` as a created user in a session of its own and a network
// namespace, signed in through its page against the scripted account
// service, the page read and clicked with test_page_eval, and a recording
// xdg-open first on PATH.
#pragma once

#include <fstream>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/mock_account_service.hpp"
#include "tests/support/wait.hpp"

namespace virelant::desktop_e2e {

// The window checks the account service's certificate against the test CA.
[[maybe_unused]] inline const bool kWindowTrustsTestCa = (install_test_ca_environment(), true);

// A selector or text as a JavaScript string literal.
inline std::string js(const std::string& text) { return json(text).dump(); }

class PanelWindow : public DesktopAsUser {
 protected:
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = MockAccountService::start(ns_->name());
    ASSERT_TRUE(started) << started.error();
    mock_.emplace(std::move(*started));
    testkit::account_fixtures::answer_agreeably(*mock_);
    // xdg-open records its argument count and arguments, one call a line.
    as_user("mkdir -p \"$1\" && printf %s \"$2\" > \"$1/xdg-open\" && chmod 755 \"$1/xdg-open\"",
            {bin().string(),
             "#!/bin/sh\nprintf '%s' \"$#\" >> \"$HOME/opened\"\n"
             "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$HOME/opened\"; done\n"
             "echo >> \"$HOME/opened\"\n"});
  }

  fs::path bin() const { return user_->home() / "bin"; }

  // The runner, signed in through its sign-in screen, once the main
  // screens show. The page's alert() is recorded rather than shown.
  Desktop start_signed_in() {
    const auto env = session_env({
        {"TZ", "UTC"},
        {"VIRELANT_ACCOUNT_ORIGIN", mock_->origin()},
        {"PATH", bin().string() + ":" + user_->environment().at("PATH")},
    });
    auto child = ChildProcess::start(
        user_->options(TestUser::in_session({desktop().string(), "--runner"}), env, ns_->name()));
    if (!child) throw std::runtime_error(child.error());
    Desktop d(std::move(*child));
    const bool form = await(d,
                            "window.alert = () => { window.alerted = true; };"
                            "return document.getElementById('sign-in-email') !== null;",
                            60s);
    if (!form) {
      ADD_FAILURE() << "no sign-in screen; " << stderr_of(d);
      return d;
    }
    const ordered typed = eval(d,
                               "const input = document.getElementById('sign-in-email');"
                               "input.value = 'owner@example.com';"
                               "input.dispatchEvent(new Event('input', {bubbles: true}));"
                               "input.form.requestSubmit();"
                               "return true;");
    EXPECT_EQ(typed["ok"], true) << typed.dump();
    EXPECT_TRUE(await(d, "return document.querySelector('[data-page=access]') !== null;"))
        << text_of(d, "body");
    return d;
  }

  static std::string stderr_of(Desktop& d) {
    std::string err;
    for (const auto& line : d.process().stderr_lines()) err += line + "\n";
    return err;
  }

  // The page's answer to an async function body.
  static ordered eval(Desktop& d, const std::string& script) {
    return d.call("test_page_eval", {{"script", script}});
  }
  // Until the script answers true.
  static bool await(Desktop& d, const std::string& script, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return eval(d, script)["ok"] == true; }, limit);
  }
  // The text of the first element `selector` finds, "" without one.
  static std::string text_of(Desktop& d, const std::string& selector) {
    const ordered text =
        eval(d, "const e = document.querySelector(" + js(selector) + "); return e ? e.textContent : '';");
    return text["ok"].is_string() ? text["ok"].get<std::string>() : "";
  }
  static bool shows(Desktop& d, const std::string& selector, const std::string& text) {
    return wait_until([&] { return text_of(d, selector) == text; }, 30s);
  }
  // Clicks the enabled button under `scope` labelled `label` (any label when
  // empty), once there is one.
  static bool click(Desktop& d, const std::string& scope, const std::string& label = "") {
    return await(d, "const b = [...document.querySelectorAll(" + js(scope + " button") + ")].find(" +
                        "(e) => !e.disabled && (" + js(label) + " === '' || e.textContent === " + js(label) +
                        ")); if (!b) return false; b.click(); return true;");
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(user_->home() / "opened");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<MockAccountService> mock_;
};

}  // namespace virelant::desktop_e2e

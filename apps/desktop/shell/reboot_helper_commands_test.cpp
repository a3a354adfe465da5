// The reboot helper's four commands over the fake login-item layer.
#include "apps/desktop/shell/reboot_helper_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/login_items/fake_login_items.hpp"

namespace virelant::desktop_shell {
namespace {

namespace items = platform::login_items;
using items::FakeItem;
using items::Item;

// Each test gets a fresh fixture, so the fake's call counters start from zero. Nothing here runs
// io_; it only supplies the executor the dispatcher needs, so it is declared before dispatcher_.
class RebootHelperCommands : public testing::Test {
 protected:
  // The members are built before this body runs, so fake_ is ready here although it is declared
  // last.
  RebootHelperCommands() { add_reboot_helper_commands(dispatcher_, fake_); }

  // The callback stores into a local, so the answer must arrive before dispatch returns. A command
  // that posted its work to io_ would leave got empty and fail the second expectation.
  CommandResult call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    std::optional<CommandResult> got;
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [&](CommandResult r) { got = std::move(r); }));
    EXPECT_TRUE(got) << name << " answers on the calling thread";
    // With no answer, an error value stands in, so a test fails on its comparison instead of
    // reading an empty optional.
    return got.value_or(std::unexpected(Value("no answer")));
  }

  boost::asio::io_context io_;
  CommandDispatcher dispatcher_{io_.get_executor()};
  std::shared_ptr<items::FakeLoginItems> fake_ = std::make_shared<items::FakeLoginItems>();
};

TEST_F(RebootHelperCommands, StatusCodesGiveTheirWordsAndMessages) {
  const struct {
    std::uint32_t code;
    const char* answer;
  } cases[] = {
      {0, R"({"status":"helper_not_registered","message":"Remote Reboot helper is not registered."})"},
      {1,
       R"({"status":"registered","message":"Registered with macOS. The Agent checks XPC readiness before each reboot request."})"},
      {2,
       "{\"status\":\"requires_approval\",\"message\":\"Approval is required in System Settings \u2192 Login "
       "Items.\"}"},
      {3,
       R"({"status":"helper_not_found","message":"The bundled Remote Reboot helper was not found. Reinstall the signed Virelant app, then explicitly register the helper again."})"},
      {4, R"({"status":"error","message":"Remote Reboot helper status could not be read."})"},
      {7, R"({"status":"error","message":"Remote Reboot helper status could not be read."})"},
  };
  for (const auto& c : cases) {
    // The fields go by position: the current status code, the code a successful register moves to,
    // then the failure texts of register and of unregister, where nullopt means success.
    fake_->set(Item::RebootDaemon, {c.code, 1, std::nullopt, std::nullopt});
    // Comparing the dumped text pins the key order as well, status before message. Codes 4 and 7
    // both lie past the table and must give the same answer.
    EXPECT_EQ(call("get_reboot_helper_status").value().dump(), c.answer) << c.code;
  }
}

TEST_F(RebootHelperCommands, RegisterNeedsConsentEveryTimeAndPassesFailuresOn) {
  fake_->set(Item::RebootDaemon, {1, 1, std::nullopt, std::nullopt});
  // A false consent is a well-formed argument, so it gets the consent sentence and not an argument
  // error. The helper being registered already (code 1) does not lift the rule.
  EXPECT_EQ(call("register_reboot_helper", {{"consent", false}}).error(),
            Value("Explicit consent is required to register the privileged Reboot Helper."));
  EXPECT_EQ(fake_->register_calls(Item::RebootDaemon), 0);
  // A missing consent, the string "true" and the number 1 are all refused: nothing is converted to
  // a boolean.
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"consent", "true"}}, nlohmann::json{{"consent", 1}}}) {
    EXPECT_TRUE(
        call("register_reboot_helper", args).error().get<std::string>().starts_with("Missing argument") ||
        call("register_reboot_helper", args).error().get<std::string>().starts_with("Invalid argument"))
        << args.dump();
  }
  // The counter still at zero shows that the refusals came before the login-item layer was
  // reached.
  EXPECT_EQ(fake_->register_calls(Item::RebootDaemon), 0);

  const struct {
    FakeItem item;
    CommandResult result;
  } cases[] = {
      {{0, 1, std::nullopt, std::nullopt}, call("get_reboot_helper_status").value()},
      {{0, 2, std::nullopt, std::nullopt},
       Value::parse(
           "{\"status\":\"requires_approval\",\"message\":\"Approval is required in System Settings \u2192 "
           "Login Items.\"}")},
      {{0, 1, "", std::nullopt}, std::unexpected(Value("ServiceManagement operation failed"))},
      {{0, 1, "Not authorized.", std::nullopt}, std::unexpected(Value("Not authorized."))},
  };
  // The first row's answer was read while the helper was registered.
  for (const auto& c : cases) {
    // Every row starts again from code 0. In the second row register moves the code to 2, and the
    // answer must describe that new code. An empty failure text is still a failure and gets the
    // general sentence.
    fake_->set(Item::RebootDaemon, c.item);
    EXPECT_EQ(call("register_reboot_helper", {{"consent", true}}), c.result);
  }
}

TEST_F(RebootHelperCommands, UnregisterSkipsTheLayerWhenNotRegistered) {
  // No item was set, so this runs on the fake's initial state, which reads as not registered; the
  // command answers success without calling unregister.
  EXPECT_EQ(call("unregister_reboot_helper").value().dump(),
            R"({"status":"helper_not_registered","message":"Remote Reboot helper is not registered."})");
  EXPECT_EQ(fake_->unregister_calls(Item::RebootDaemon), 0);

  fake_->set(Item::RebootDaemon, {1, 1, std::nullopt, "busy"});
  EXPECT_EQ(call("unregister_reboot_helper"), CommandResult(std::unexpected(Value("busy"))));
  fake_->set(Item::RebootDaemon, {2, 1, std::nullopt, ""});
  EXPECT_EQ(call("unregister_reboot_helper"),
            CommandResult(std::unexpected(Value("ServiceManagement operation failed"))));
  fake_->set(Item::RebootDaemon, {1, 1, std::nullopt, std::nullopt});
  EXPECT_EQ(call("unregister_reboot_helper").value()["status"], "helper_not_registered");
  // The three calls are the "busy" failure, the failure with an empty text and the success. The
  // fake counts failed calls too, while the early answer at the top added none.
  EXPECT_EQ(fake_->unregister_calls(Item::RebootDaemon), 3);

  EXPECT_EQ(call("open_reboot_helper_settings").value(), Value(nullptr));
  EXPECT_EQ(fake_->open_settings_calls(), 1);
}

// Registering and unregistering change at once: met by the quit before
// they start, they are refused and the registration stays; before it, they
// make their change and answer done.
TEST_F(RebootHelperCommands, TheRegistrationMeetsTheQuitBeforeItChanges) {
  // before is the code set ahead of the command, after the one expected when it is let through: 0
  // to 1 for register, 1 to 0 for unregister.
  const struct {
    const char* command;
    nlohmann::json args;
    std::uint32_t before, after;
  } cases[] = {
      {"register_reboot_helper", {{"consent", true}}, 0, 1},
      {"unregister_reboot_helper", nlohmann::json::object(), 1, 0},
  };
  for (const bool quit_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.command << (quit_first ? ", after the quit" : ", before it"));
      fake_->set(Item::RebootDaemon, {c.before, 1, std::nullopt, std::nullopt});
      if (quit_first) (void)dispatcher_.begin_quit();
      const CommandResult answer = call(c.command, c.args);
      // Ending the quit opens the dispatcher again, so the second pass can run on the same one.
      dispatcher_.end_quit();
      if (quit_first) {
        EXPECT_EQ(answer, CommandResult(std::unexpect, Value("Virelant is quitting.")));
      } else {
        EXPECT_TRUE(answer) << answer.error().dump();
      }
      // Read from the fake and not through a command, so this checks the registration itself: a
      // refused register must leave 0, a completed one 1.
      EXPECT_EQ(fake_->status(Item::RebootDaemon), quit_first ? c.before : c.after);
    }
  }
}

}  // namespace
}  // namespace virelant::desktop_shell

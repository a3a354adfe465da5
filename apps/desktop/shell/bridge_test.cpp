/*
 * Checks the bridge without a web view: address tables go through the asset lookup and the
 * navigation tests, and JSON messages go through a real dispatcher to be compared with the exact
 * reply text. The fixture registers small main-thread commands and counts the bodies that ran, so
 * a test can tell a refused call from one that was executed and then answered with an error.
 */
#include "apps/desktop/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace virelant::desktop_shell {
namespace {

TEST(PanelAsset, ServesOnlyTheAppHostsFiles) {
  static constexpr EmbeddedAsset kAssets[] = {
      {"index.html", "text/html", "<html>"},
      {"assets/app.js", "text/javascript", "js"},
  };
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> path;
  };
  // The path with two dots is expected to miss although index.html exists: the lookup compares
  // text and does not resolve folders. The last two rows differ from a served address only in host
  // or scheme.
  const Case cases[] = {
      {"virelant://app/", "index.html"},
      {"virelant://app/index.html", "index.html"},
      {"virelant://app/assets/app.js", "assets/app.js"},
      {"virelant://app/assets/app.js?v=1#x", "assets/app.js"},
      {"virelant://app/missing.js", std::nullopt},
      {"virelant://app/../index.html", std::nullopt},
      {"virelant://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto asset = panel_asset(c.uri, kAssets);
    // Fatal on purpose: past it both sides are known to hold a value or both to be empty, so the
    // expected path can be read whenever an asset came back.
    ASSERT_EQ(asset.has_value(), c.path.has_value()) << c.uri;
    if (asset) {
      EXPECT_EQ(asset->path, *c.path) << c.uri;
    }
  }
}

TEST(Navigation, OnlyWebLinksLeaveAndOnlyPanelPagesLoad) {
  struct Case {
    std::string_view uri;
    bool web_link;
    bool panel_page;
  };
  // Upper-case HTTP counts as a web link, while httpx does not, since the prefix includes the
  // colon and slashes. Rows with two false values neither leave the window nor load in it.
  const Case cases[] = {
      {"https://virelant.example/download", true, false},
      {"HTTP://127.0.0.1:8080/", true, false},
      {"virelant://app/index.html", false, true},
      {"virelant://evil/index.html", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,<b>x</b>", false, false},
      {"httpx://example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_link(c.uri), c.web_link) << c.uri;
    EXPECT_EQ(is_panel_page(c.uri), c.panel_page) << c.uri;
  }
}

class PageCall : public ::testing::Test {
 protected:
  PageCall() : dispatcher_(io_.get_executor()) {
    dispatcher_.add({"echo",
                     Thread::Main,
                     {{"text", ArgType::Text}},
                     [this](const nlohmann::json& args) -> CommandResult {
                       ++ran_;
                       return Value(args["text"]);
                     }});
    dispatcher_.add({"refuse", Thread::Main, {}, [](const nlohmann::json&) -> CommandResult {
                       Value error = Value::object();
                       error["category"] = "state";
                       error["message"] = "No.";
                       return std::unexpected(error);
                     }});
    // Registered for real, so that its unknown command reply proves the name was held back before
    // the dispatcher, not that the command was absent.
    dispatcher_.add({"test_secret", Thread::Main, {}, [this](const nlohmann::json&) -> CommandResult {
                       ++ran_;
                       return Value(nullptr);
                     }});
  }

  std::string call(std::string_view message) {
    std::vector<std::string> replies;
    handle_page_call(dispatcher_, message, [&](std::string reply) { replies.push_back(std::move(reply)); });
    // Runs whatever the call left on the context before the replies are counted. A context that
    // ran out of work stays stopped, so without the restart the next call's run would return at
    // once.
    io_.run();
    io_.restart();
    EXPECT_EQ(replies.size(), 1u) << message;
    return replies.empty() ? std::string() : replies.front();
  }

  // Declared before the dispatcher, which takes its executor on construction; members are built in
  // this order and destroyed in reverse.
  boost::asio::io_context io_;
  CommandDispatcher dispatcher_;
  int ran_ = 0;
};

TEST_F(PageCall, AnswersOkOrErrAndKeepsTestCommandsFromThePage) {
  struct Case {
    std::string_view message;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"name":"plugin:app|version"})", R"({"ok":"0.1.0"})"},
      {R"({"name":"echo","args":{"text":"<img src=x>"}})", R"({"ok":"<img src=x>"})"},
      {R"({"name":"refuse","args":{}})", R"({"err":{"category":"state","message":"No."}})"},
      {R"({"name":"nope","args":{}})", R"({"err":"Unknown command `nope`."})"},
      {R"({"name":"","args":{}})", R"({"err":"Unknown command ``."})"},
      {R"({"name":"test_secret","args":{}})", R"({"err":"Unknown command `test_secret`."})"},
      {R"({"name":42})", R"({"err":"Malformed command call."})"},
      {R"(not json)", R"({"err":"Malformed command call."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.message), c.reply) << c.message;
  EXPECT_EQ(ran_, 1) << "only the one fitting echo ran";

  // Nesting past the reader's limit is a malformed call, however deep; the
  // next call is answered as ever.
  for (const std::size_t depth : {std::size_t{129}, std::size_t{40'000}, std::size_t{1'000'000}}) {
    // The depth counts the arrays alone; the call and its args add two more levels around them.
    // The brackets are balanced, so the text is well formed and only its nesting can be the reason
    // for the refusal.
    const std::string deep = R"({"name":"echo","args":{"text":"x","more":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}}";
    EXPECT_EQ(call(deep), R"({"err":"Malformed command call."})") << depth;
    EXPECT_EQ(call(R"({"name":"echo","args":{"text":"next"}})"), R"({"ok":"next"})") << depth;
  }
  // One echo from the table and one after each of the three deep messages make 4; the deep ones
  // ran nothing.
  EXPECT_EQ(ran_, 4);

  // Unfitting arguments are refused before the body runs.
  const auto refused = nlohmann::json::parse(call(R"({"name":"echo","args":{"text":5}})"));
  // Only the kind of reply is checked, not its wording; the unchanged count shows that the body
  // did not run.
  EXPECT_TRUE(refused.contains("err"));
  EXPECT_EQ(ran_, 4);
}

}  // namespace
}  // namespace virelant::desktop_shell

// Caret following beside an application of the accessibility bus that
// answers what no toolkit would (rogue_atspi_app.py): an application object
// with 2^31 - 1 children, all the same inactive window, and a text field
// whose numbers lie at the ends of the 32-bit range. Whatever it answers,
// and when it dies, the agent keeps following the other applications'
// fields, keeps no core busy and keeps serving images, status and signals.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testkit::caret_inside;
using testkit::caret_until;
using testkit::click_on;
using testkit::next_of_type;
using testkit::WsClient;

// A session on the shared X display with its accessibility switch on.
struct Desktop {
  std::optional<testkit::AccessibilitySession> session;
};

// Empty when the machine cannot run the session (the reason in `why`).
std::optional<Desktop> start_desktop(std::string* why) {
  auto xvfb = testkit::Xvfb::shared();
  if (!xvfb) return *why = xvfb.error(), std::nullopt;
  auto session = testkit::AccessibilitySession::start((*xvfb)->display());
  if (!session) return *why = session.error(), std::nullopt;
  if (!session->set_enabled(true))
    return *why = "the accessibility switch could not be turned on", std::nullopt;
  return Desktop{std::move(*session)};
}

#define DESKTOP_OR_SKIP(var)                  \
  std::string why_##var;                      \
  auto var##_opt = start_desktop(&why_##var); \
  if (!var##_opt) GTEST_SKIP() << why_##var;  \
  Desktop& var = *var##_opt

testing::AssertionResult take_control(WsClient& ws) {
  if (!ws.send_text(R"({"type":"request_control"})")) return testing::AssertionFailure() << "send failed";
  for (;;) {
    auto presence = next_of_type(ws, "presence_update", 5s);
    if (!presence) return testing::AssertionFailure() << "control was never granted";
    if (!(*presence)["controllerSessionId"].is_null()) break;
  }
  std::this_thread::sleep_for(500ms);  // the first frame
  return testing::AssertionSuccess();
}

bool start_watch(WsClient& ws, const std::string& token) {
  return ws.send_text(json{{"type", "caret_watch_start"}, {"watchToken", token}}.dump()).has_value();
}

// Takes control and starts the caret watch `token`.
testing::AssertionResult watch_caret(WsClient& ws, const std::string& token) {
  if (auto taken = take_control(ws); !taken) return taken;
  if (!start_watch(ws, token)) return testing::AssertionFailure() << "send failed";
  return testing::AssertionSuccess();
}

bool status_answers(testkit::LocalAgent& agent) {
  auto r = testkit::http_request("127.0.0.1", agent.port(), "GET", "/api/status");
  return r && r->status == 200;
}

// A Viewer that joins now gets its first image.
bool image_arrives(testkit::LocalAgent& agent) {
  auto ws = agent.connect_viewer();
  return ws && ws->wait_for_message([](const testkit::WsMessage& m) { return m.binary; }, 15s).has_value();
}

// Images, status and SIGTERM as ever.
void expect_the_agent_unaffected(testkit::LocalAgent& agent) {
  EXPECT_TRUE(image_arrives(agent));
  EXPECT_TRUE(status_answers(agent));
  ASSERT_TRUE(agent.process().send_signal(SIGTERM));
  EXPECT_EQ(agent.process().wait_exit(20s), testkit::ExitStatus::exited(0));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Clicks the entry; true once its caret is reported.
bool entry_followed_after_click(WsClient& ws, const testkit::TextWindow& window, int tap_id) {
  const auto clicked_at = Clock::now();
  if (!ws.send_text(click_on(window.entry, tap_id))) return false;
  if (!caret_until(ws, [&](const json& u) { return caret_inside(u, window.entry); })) return false;
  std::printf("entry followed %.2f s after its click\n", seconds(Clock::now() - clicked_at));
  return true;
}

// The agent on the desktop's buses, and a Viewer of it.
#define AGENT_AND_VIEWER(desktop, agent, ws)                                                    \
  LOCAL_AGENT_OR_SKIP(agent, {{"DBUS_SESSION_BUS_ADDRESS", (desktop).session->bus_address()}}); \
  auto ws##_opt = agent.connect_viewer();                                                       \
  ASSERT_TRUE(ws##_opt);                                                                        \
  WsClient& ws = *ws##_opt

// The application is there from the first watch, walked by nobody to the
// end of its children, then killed: no question waits on it, the agent
// idles once it is gone, and a GTK entry focused afterwards is followed.
TEST(CaretRogueAppE2e, EndlessChildrenNeitherStallCaretFollowingNorKeepACoreBusy) {
  DESKTOP_OR_SKIP(desktop);
  auto rogue = testkit::RogueAtspiApp::start(*desktop.session, INT_MAX);
  ASSERT_TRUE(rogue) << rogue.error();
  AGENT_AND_VIEWER(desktop, agent, ctl);

  ASSERT_TRUE(watch_caret(ctl, "w0"));
  auto first = next_of_type(ctl, "caret_update", 10s);
  ASSERT_TRUE(first) << "the first watch was never answered";
  EXPECT_EQ((*first)["source"], "unavailable");
  // Later watches and inputs are answered too, while the application lives.
  for (const std::string token : {"w1", "w2", "w3"}) {
    ASSERT_TRUE(start_watch(ctl, token));
    EXPECT_TRUE(caret_until(
        ctl, [&](const json& u) { return u.value("token", "") == token; }, 5s))
        << token;
  }
  EXPECT_TRUE(image_arrives(agent));
  EXPECT_TRUE(status_answers(agent));
  const auto children_asked = rogue->calls("GetChildAtIndex");
  EXPECT_LT(children_asked, 5000) << "its children were walked on and on";

  // Killed: the agent, still asked for the caret twice a second, idles.
  ASSERT_TRUE(rogue->process().kill(0ms));
  const pid_t pid = agent.process().pid();
  const auto cpu_before = testkit::cpu_time(pid);
  const auto killed_at = Clock::now();
  while (Clock::now() - killed_at < 10s) {
    ASSERT_TRUE(ctl.send_text(R"({"type":"keydown","key":"Shift"})"));
    std::this_thread::sleep_for(500ms);
  }
  const auto cpu_after = testkit::cpu_time(pid);
  ASSERT_TRUE(cpu_before && cpu_after);
  const double share = seconds(*cpu_after - *cpu_before) / seconds(Clock::now() - killed_at);
  std::printf("agent CPU after the kill: %.1f %% of a core; %lld children asked for\n", share * 100,
              static_cast<long long>(children_asked));
  // A spinning search takes a whole core; images of a still screen take little.
  EXPECT_LT(share, 0.25);

  // A GTK entry focused now is followed at once.
  auto window = desktop.session->show_text_window();
  ASSERT_TRUE(window) << window.error();
  EXPECT_TRUE(entry_followed_after_click(ctl, *window, 1))
      << "the entry focused after the application died was never followed";
  expect_the_agent_unaffected(agent);
}

// With the application on the bus behind a GTK window, the agent follows
// the window's entry; the application claims the focus, the window goes
// inactive, and the application drops the focus again: then nothing is
// focused, and the entry clicked again is followed at once.
TEST(CaretRogueAppE2e, AnotherApplicationDroppingItsFocusLeavesCaretFollowingWorking) {
  DESKTOP_OR_SKIP(desktop);
  auto window = desktop.session->show_text_window();
  ASSERT_TRUE(window) << window.error();
  auto rogue = testkit::RogueAtspiApp::start(*desktop.session, INT_MAX);
  ASSERT_TRUE(rogue) << rogue.error();
  AGENT_AND_VIEWER(desktop, agent, ctl);
  ASSERT_TRUE(take_control(ctl));
  // Focused before the agent looks: found by asking the active windows.
  ASSERT_TRUE(ctl.send_text(click_on(window->entry, 1)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(start_watch(ctl, "w1"));
  ASSERT_TRUE(caret_until(ctl, [&](const json& u) { return caret_inside(u, window->entry); }));

  // Its field has the focus now; not editable, it is asked for its parents.
  ASSERT_TRUE(rogue->command({{"field", {{"editable", false}}}, {"focus", true}}));
  EXPECT_TRUE(caret_until(ctl, [](const json& u) { return u.value("reason", "") == "no_editable_caret"; }));
  // Without a window manager the pointer leaving the window takes its focus.
  ASSERT_TRUE(ctl.send_text(R"({"type":"mousemove","x":1800,"y":1000})"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(rogue->command({{"focus", false}}));
  // Asked again and again, past the next searches for a focused element,
  // it answers each time that nothing is.
  for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
    auto answer = caret_until(
        ctl, [](const json&) { return true; }, 3s);
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_EQ(answer->value("reason", ""), "no_focus") << answer->dump();
  }

  EXPECT_TRUE(entry_followed_after_click(ctl, *window, 2)) << "the entry was not followed again";
  expect_the_agent_unaffected(agent);
}

// A focused field whose numbers are at the ends of the 32-bit range, or
// contradict each other: each is refused, the caret comes from what remains
// sound, and the agent lives on.
TEST(CaretRogueAppE2e, FieldNumbersAtTheEndsOfTheRangeAreRefused) {
  DESKTOP_OR_SKIP(desktop);
  auto rogue = testkit::RogueAtspiApp::start(*desktop.session, 1);
  ASSERT_TRUE(rogue) << rogue.error();
  AGENT_AND_VIEWER(desktop, agent, ctl);
  ASSERT_TRUE(watch_caret(ctl, "w0"));
  // Focus is announced once the agent listens.
  ASSERT_TRUE(next_of_type(ctl, "caret_update", 10s));

  const json sound = {{"caret", 2},
                      {"characters", 5},
                      {"line", {0, 5}},
                      {"selections", 0},
                      {"selection", nullptr},
                      {"extents", {300, 200, 2, 18}},
                      {"range_extents", {280, 200, 60, 18}}};
  const testkit::ScreenBox caret_box{300, 200, 2, 18};
  struct Case {
    const char* what;
    json field;
    const char* reason;  // nullptr: the caret at caret_box
  };
  const Case cases[] = {
      {"line from the lowest to the highest offset", {{"line", {INT_MIN, INT_MAX}}}, nullptr},
      {"line ending before it starts", {{"line", {4, 1}}}, nullptr},
      {"line of negative offsets", {{"line", {-5, -1}}}, nullptr},
      {"selection from the lowest to the highest offset",
       {{"selections", 1}, {"selection", {INT_MIN, INT_MAX}}},
       nullptr},
      {"selection count at the top", {{"selections", INT_MAX}, {"selection", {INT_MAX, INT_MIN}}}, nullptr},
      {"caret and count at the top", {{"caret", INT_MAX}, {"characters", INT_MAX}}, nullptr},
      {"character count below zero", {{"characters", INT_MIN}}, nullptr},
      {"boxes whose far edges pass the top",
       {{"extents", {INT_MAX, INT_MAX, INT_MAX, INT_MAX}}, {"range_extents", {INT_MAX, 1, INT_MAX, INT_MAX}}},
       "no_bounds"},
      {"boxes of negative size",
       {{"extents", {300, 200, INT_MIN, INT_MIN}}, {"range_extents", {280, 200, -60, -18}}},
       "no_bounds"},
      {"caret before the start", {{"caret", INT_MIN}}, "no_editable_caret"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json field = sound;
    field.update(c.field);
    ASSERT_TRUE(rogue->command({{"field", field}, {"focus", true}}));
    const std::string token = "case" + std::to_string(++n);
    ASSERT_TRUE(start_watch(ctl, token));
    auto update = caret_until(
        ctl, [&](const json& u) { return u["token"] == token && u.value("reason", "") != "no_focus"; });
    ASSERT_TRUE(update) << "no answer: the agent " << (agent.process().running() ? "lives" : "died");
    if (c.reason) {
      EXPECT_EQ((*update)["source"], "unavailable") << update->dump();
      EXPECT_EQ((*update)["reason"], c.reason) << update->dump();
    } else {
      EXPECT_TRUE(caret_inside(*update, caret_box)) << update->dump();
    }
  }
  expect_the_agent_unaffected(agent);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

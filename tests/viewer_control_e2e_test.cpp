// Viewers on `/ws` of a Local-mode agent under a private X display: control
// hand-off and kicks, input reaching the X server, held keys released,
// clipboard sync with other X clients, and caret watching.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/testkit.hpp"

// Last: Xlib's macros collide with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::caret_inside;
using testkit::caret_until;
using testkit::click_on;
using testkit::LocalAgent;
using testkit::next_of_type;
using testkit::own_id;
using testkit::WsClient;

#define VIEWER(var, agent)                             \
  std::string why_##var;                               \
  auto var##_opt = (agent).connect_viewer(&why_##var); \
  ASSERT_TRUE(var##_opt) << why_##var;                 \
  WsClient& var = *var##_opt

bool lists(const json& presence, const std::string& id) {
  for (const auto& s : presence["sessions"])
    if (s.value("id", "") == id) return true;
  return false;
}

// The next presence update that satisfies `pred`.
std::optional<json> presence_where(WsClient& ws, const std::function<bool(const json&)>& pred,
                                   std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = next_of_type(
        ws, "presence_update",
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!p) return std::nullopt;
    if (pred(*p)) return p;
  }
  return std::nullopt;
}

// The next clipboard update with a revision newer than `seen`, which it then
// holds. A Viewer that connects while the text changes can get one revision
// twice: from the broadcast it subscribed to before its opening messages, and
// as the current text among those messages. Viewers order updates by
// revision, so the repeat is skipped here too.
std::optional<json> next_clipboard_revision(WsClient& ws, std::uint64_t& seen) {
  while (auto update = next_of_type(ws, "clipboard_update")) {
    const auto revision = update->value("revision", std::uint64_t{0});
    if (revision > seen) {
      seen = revision;
      return update;
    }
  }
  return std::nullopt;
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The next text message; image updates are skipped.
std::optional<testkit::WsMessage> next_text(WsClient& ws, std::chrono::milliseconds timeout) {
  return ws.wait_for_message([](const testkit::WsMessage& m) { return !m.binary; }, timeout);
}

bool have_program(const std::string& name) { return !run("command -v " + name + " 2>/dev/null").empty(); }

// A test's own client of the agent's X display.
struct XClient {
  Display* dpy = nullptr;
  explicit XClient(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy) XCloseDisplay(dpy);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  std::pair<int, int> pointer() const {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  bool key_down(KeySym sym) const {
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  }
};

// The agent drops a move that comes sooner than one interval after the last
// one it took. Each move is waited for until the pointer shows it, then for
// one interval more, so the next always comes late enough; a coarse limit
// makes a move sent too soon fail at once, not once in thousands of runs.
constexpr int kMovesPerSecond = 20;
constexpr auto kMoveInterval = std::chrono::milliseconds(1000 / kMovesPerSecond);
const std::pair<const std::string, std::string> kMoveRate{"VIRELANT_RATE_LIMIT_MOUSE_MOVE_PER_SECOND",
                                                          std::to_string(kMovesPerSecond)};

bool move_and_wait(WsClient& ws, const XClient& x, const std::string& message, std::pair<int, int> want) {
  if (!ws.send_text(message)) return false;
  if (!testkit::wait_until([&] { return x.pointer() == want; }, 5s, 20ms)) return false;
  std::this_thread::sleep_for(kMoveInterval);
  return true;
}

TEST(ViewerControlE2e, ControlHandOffKickAndSilentRefusals) {
  LOCAL_AGENT_OR_SKIP(agent);
  VIEWER(a, agent);
  const std::string a_id = own_id(a);
  VIEWER(b, agent);
  const std::string b_id = own_id(b);
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  ASSERT_TRUE(presence_where(a, [&](const json& p) { return lists(p, b_id); }));

  // B asks for control with nobody in control: granted at once.
  ASSERT_TRUE(b.send_text(R"({"type":"request_control"})"));
  auto granted = presence_where(b, [&](const json& p) { return p["controllerSessionId"] == b_id; });
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["adminSessionId"], a_id);
  ASSERT_TRUE(presence_where(a, [&](const json& p) { return p["controllerSessionId"] == b_id; }));

  // Refused control messages produce no frame at all, to anybody.
  ASSERT_TRUE(b.send_text(R"({"type":"kick_session","targetSessionId":")" + a_id + "\"}"));
  ASSERT_TRUE(b.send_text(R"({"type":"approve_control_request","targetSessionId":")" + a_id + "\"}"));
  ASSERT_TRUE(a.send_text(R"({"type":"kick_session","targetSessionId":""})"));
  ASSERT_TRUE(b.send_text("{not json"));
  // (Image updates may flow meanwhile; only text would be an answer.)
  auto b_text = next_text(b, 700ms);
  EXPECT_FALSE(b_text) << b_text->data;
  auto a_text = next_text(a, 100ms);
  EXPECT_FALSE(a_text) << a_text->data;
  EXPECT_TRUE(agent.wait_for_log("Rejected kick_session from non-admin"));
  EXPECT_TRUE(agent.wait_for_log("Rejected approve_control_request from non-admin"));
  EXPECT_TRUE(agent.wait_for_log("Rejected kick_session: missing targetSessionId"));

  // The Admin kicks B: A sees the roster without B, then the kick. B's
  // authority is revoked by the kick itself, so its socket closes with 4001
  // (whatever it had not yet been sent is dropped).
  ASSERT_TRUE(a.send_text(R"({"type":"kick_session","targetSessionId":")" + b_id + "\"}"));
  auto without = next_of_type(a, "presence_update");
  ASSERT_TRUE(without);
  EXPECT_FALSE(lists(*without, b_id)) << without->dump();
  auto kicked = next_of_type(a, "session_kicked");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->dump(), R"({"targetSessionId":")" + b_id + R"(","type":"session_kicked"})");
  auto closed = b.wait_closed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4001);
  EXPECT_TRUE(agent.wait_for_log("Kick action completed"));
}

TEST(ViewerControlE2e, ControllerInputReachesTheXServer) {
  LOCAL_AGENT_OR_SKIP(agent, {{"VIRELANT_INPUT_DEBUG", "1"}, kMoveRate});
  XClient x(agent.display());
  ASSERT_NE(x.dpy, nullptr);
  VIEWER(admin, agent);
  own_id(admin);
  VIEWER(ctl, agent);
  own_id(ctl);
  ASSERT_TRUE(ctl.send_text(R"({"type":"request_control"})"));
  ASSERT_TRUE(presence_where(ctl, [](const json& p) { return !p["controllerSessionId"].is_null(); }));

  // A window of ours with the keyboard focus, to see the keys arrive.
  Window win = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(x.dpy, win, KeyPressMask | KeyReleaseMask);
  XMapRaised(x.dpy, win);
  XSync(x.dpy, False);
  XSetInputFocus(x.dpy, win, RevertToParent, CurrentTime);
  XSync(x.dpy, False);

  // The idle Admin's move is refused and logged; the pointer stays.
  ASSERT_TRUE(move_and_wait(ctl, x, R"({"type":"mousemove","x":10,"y":10})", {10, 10}));
  ASSERT_TRUE(admin.send_text(R"({"type":"mousemove","x":300,"y":200})"));
  EXPECT_TRUE(agent.wait_for_log("Rejected mousemove from session \""));
  EXPECT_TRUE(agent.logs().find(": not controller") != std::string::npos);
  EXPECT_EQ(x.pointer(), std::make_pair(10, 10));

  // The Controller's move lands where xdotool sees it.
  ASSERT_TRUE(move_and_wait(ctl, x, R"({"type":"mousemove","x":123,"y":77})", {123, 77}));
  if (have_program("xdotool")) {
    const auto where = run("DISPLAY=" + agent.display() + " xdotool getmouselocation");
    EXPECT_NE(where.find("x:123 y:77"), std::string::npos) << where;
  }

  // Keys reach the focused window; typed text never reaches the log.
  ASSERT_TRUE(ctl.send_text(R"({"type":"keydown","key":"q"})"));
  ASSERT_TRUE(ctl.send_text(R"({"type":"keyup","key":"q"})"));
  ASSERT_TRUE(ctl.send_text(R"({"type":"textInput","text":"zebra-secret-7"})"));
  bool pressed_q = false;
  int presses = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && (!pressed_q || presses < 2)) {
    while (XPending(x.dpy) > 0) {
      XEvent ev;
      XNextEvent(x.dpy, &ev);
      if (ev.type != KeyPress) continue;
      ++presses;
      if (XLookupKeysym(&ev.xkey, 0) == XK_q) pressed_q = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(pressed_q);
  EXPECT_GE(presses, 2);  // "q" and typed characters

  // Click diagnostics are written under VIRELANT_INPUT_DEBUG=1.
  ASSERT_TRUE(ctl.send_text(R"({"type":"mouseClick","x":50,"y":60,"button":"left"})"));
  EXPECT_TRUE(agent.wait_for_log("Agent input diagnostic"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.logs().find("zebra-secret-7"), std::string::npos);
  XDestroyWindow(x.dpy, win);
}

TEST(ViewerControlE2e, HeldShiftIsReleasedOnReleaseAndOnDisconnect) {
  LOCAL_AGENT_OR_SKIP(agent);
  XClient x(agent.display());
  ASSERT_NE(x.dpy, nullptr);
  VIEWER(admin, agent);
  own_id(admin);

  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "release_control");
    VIEWER(ctl, agent);
    own_id(ctl);
    ASSERT_TRUE(ctl.send_text(R"({"type":"request_control"})"));
    ASSERT_TRUE(presence_where(ctl, [](const json& p) { return !p["controllerSessionId"].is_null(); }));
    ASSERT_TRUE(ctl.send_text(R"({"type":"keydown","key":"Shift"})"));
    ASSERT_TRUE(testkit::wait_until([&] { return x.key_down(XK_Shift_L); }, 5s, 20ms));
    if (disconnect) {
      (void)ctl.close();
    } else {
      ASSERT_TRUE(ctl.send_text(R"({"type":"release_control"})"));
    }
    EXPECT_TRUE(testkit::wait_until([&] { return !x.key_down(XK_Shift_L); }, 5s, 20ms));
    if (!disconnect) (void)ctl.close();
  }
}

// A Viewer that holds control, with its first presence update taken.
#define CONTROLLER(var, agent)                                 \
  VIEWER(var, agent);                                          \
  own_id(var);                                                 \
  ASSERT_TRUE(var.send_text(R"({"type":"request_control"})")); \
  ASSERT_TRUE(presence_where(var, [](const json& p) { return !p["controllerSessionId"].is_null(); }))

TEST(ViewerControlE2e, FarOffPointsAreHeldToTheScreenEdge) {
  LOCAL_AGENT_OR_SKIP(agent, {kMoveRate});
  XClient x(agent.display());
  ASSERT_NE(x.dpy, nullptr);
  const int width = DisplayWidth(x.dpy, DefaultScreen(x.dpy));
  const int height = DisplayHeight(x.dpy, DefaultScreen(x.dpy));
  CONTROLLER(ctl, agent);
  // Valid coordinates beyond 16 bits (or beyond the signed 16-bit range)
  // used to wrap around to the left edge.
  const struct {
    const char* message;
    std::pair<int, int> want;
  } cases[] = {
      {R"({"type":"mousemove","x":100000,"y":20})", {width - 1, 20}},
      {R"({"type":"mousemove","x":5,"y":5})", {5, 5}},
      {R"({"type":"mousemove","x":40000,"y":30})", {width - 1, 30}},
      {R"({"type":"mousemove","x":15,"y":100000})", {15, height - 1}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(move_and_wait(ctl, x, c.message, c.want))
        << c.message << " -> " << x.pointer().first << "," << x.pointer().second;
  }
}

TEST(ViewerControlE2e, AClickThatDoesNotParseIsTracedAsRejected) {
  LOCAL_AGENT_OR_SKIP(agent, {{"VIRELANT_INPUT_DEBUG", "1"}});
  CONTROLLER(ctl, agent);
  ASSERT_TRUE(ctl.send_text(R"({"type":"mouseClick","x":1,"y":2,"button":5})"));
  EXPECT_TRUE(agent.wait_for_log(R"(stage="parsing" outcome="rejected")"));
  EXPECT_TRUE(agent.wait_for_log(R"(stage="final" outcome="parse_rejected")"));
  const auto logs = agent.logs();
  const auto line = logs.substr(logs.find(R"(stage="parsing")") - 200, 400);
  EXPECT_NE(line.find("x=Some(1.0) y=Some(2.0)"), std::string::npos) << line;
}

TEST(ViewerControlE2e, SigtermWithAHeldKeyReleasesItAndLogsNoError) {
  LOCAL_AGENT_OR_SKIP(agent);
  XClient x(agent.display());
  ASSERT_NE(x.dpy, nullptr);
  CONTROLLER(ctl, agent);
  ASSERT_TRUE(ctl.send_text(R"({"type":"keydown","key":"Shift"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return x.key_down(XK_Shift_L); }, 5s, 20ms));

  ASSERT_TRUE(agent.process().send_signal(SIGTERM));
  const auto status = agent.process().wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, testkit::ExitStatus::exited(0));
  EXPECT_FALSE(x.key_down(XK_Shift_L));
  const auto logs = agent.logs();
  EXPECT_NE(logs.find("da_agent_stopping"), std::string::npos) << "the shutdown sequence ran";
  EXPECT_EQ(logs.find(" ERROR "), std::string::npos) << logs;
}

TEST(ViewerControlE2e, ClipboardFollowsTheXClipboard) {
  if (!have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
  LOCAL_AGENT_OR_SKIP(agent, {{"VIRELANT_CLIPBOARD_POLL_MS", "50"}});
  VIEWER(admin, agent);
  own_id(admin);
  VIEWER(idle, agent);
  own_id(idle);
  const std::string env = "DISPLAY=" + agent.display() + " ";

  // Text put on the X clipboard reaches every Viewer.
  run("printf 'from-x-client' | " + env + "xclip -selection clipboard -i -loops 0 >/dev/null 2>&1 &");
  std::uint64_t admin_seen = 0;
  std::uint64_t idle_seen = 0;
  for (auto [ws, seen] : {std::pair{&admin, &admin_seen}, std::pair{&idle, &idle_seen}}) {
    auto update = next_clipboard_revision(*ws, *seen);
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["text"], "from-x-client");
  }

  // The Admin's write lands on the X clipboard and is announced once, as the
  // next revision.
  ASSERT_TRUE(admin.send_text(R"({"type":"clipboard_set","text":"hello"})"));
  for (auto [ws, seen] : {std::pair{&admin, &admin_seen}, std::pair{&idle, &idle_seen}}) {
    const auto before = *seen;
    auto update = next_clipboard_revision(*ws, *seen);
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["text"], "hello");
    EXPECT_EQ(*seen, before + 1);
  }
  EXPECT_EQ(run(env + "timeout 5 xclip -selection clipboard -o"), "hello");
  EXPECT_FALSE(next_of_type(admin, "clipboard_update", 600ms));

  // Refusals reach only the writer.
  ASSERT_TRUE(idle.send_text(R"({"type":"clipboard_set","text":"nope"})"));
  auto refused = next_text(idle, 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      refused->data,
      R"({"code":"unauthorized","message":"Only Admin or Controller can write the target clipboard","type":"clipboard_error"})");
  std::this_thread::sleep_for(60ms);  // past the clipboard interval
  ASSERT_TRUE(admin.send_text(R"({"type":"clipboard_set"})"));
  auto missing = next_text(admin, 5s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->data, R"({"code":"malformed","message":"Missing text","type":"clipboard_error"})");
  EXPECT_EQ(run(env + "timeout 5 xclip -selection clipboard -o"), "hello");
}

TEST(ViewerControlE2e, CaretWatchAnswersPermissionUnavailable) {
  // No session bus, whatever the test's own environment has.
  LOCAL_AGENT_OR_SKIP(agent, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/virelant-bus"}});
  VIEWER(ctl, agent);
  own_id(ctl);
  ASSERT_TRUE(ctl.send_text(R"({"type":"request_control"})"));
  ASSERT_TRUE(presence_where(ctl, [](const json& p) { return !p["controllerSessionId"].is_null(); }));
  // The first frame must exist before a caret can be placed on it.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ctl.send_text(R"({"type":"caret_watch_start","watchToken":"w1"})"));
  auto update = next_of_type(ctl, "caret_update", 10s);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["token"], "w1");
  EXPECT_EQ((*update)["source"], "unavailable");
  EXPECT_EQ((*update)["reason"], "permission");
  EXPECT_EQ((*update)["trigger"], "watch_start");
}

// With the session's accessibility switch on, the Controller's watch gets
// the caret of the focused field on the screen image, following clicks and
// typing; a password field answers "secure"; the switch turned off,
// "permission".
TEST(ViewerControlE2e, CaretFollowsTheFocusedFieldOverTheAccessibilityBus) {
  auto xvfb = testkit::Xvfb::shared();
  if (!xvfb) GTEST_SKIP() << xvfb.error();
  auto session = testkit::AccessibilitySession::start((*xvfb)->display());
  if (!session) GTEST_SKIP() << session.error();
  ASSERT_TRUE(session->set_enabled(true));
  auto window = session->show_text_window();
  ASSERT_TRUE(window) << window.error();
  LOCAL_AGENT_OR_SKIP(agent, {{"DBUS_SESSION_BUS_ADDRESS", session->bus_address()}});
  VIEWER(ctl, agent);
  own_id(ctl);
  ASSERT_TRUE(ctl.send_text(R"({"type":"request_control"})"));
  ASSERT_TRUE(presence_where(ctl, [](const json& p) { return !p["controllerSessionId"].is_null(); }));
  std::this_thread::sleep_for(500ms);  // the first frame
  ASSERT_TRUE(ctl.send_text(R"({"type":"caret_watch_start","watchToken":"w1"})"));
  ASSERT_TRUE(next_of_type(ctl, "caret_update", 10s));

  // A click focuses the entry; its caret is inside it, one line high.
  ASSERT_TRUE(ctl.send_text(click_on(window->entry, 1)));
  auto clicked = caret_until(ctl, [&](const json& u) { return caret_inside(u, window->entry); });
  ASSERT_TRUE(clicked) << "no caret in the entry at " << window->entry.x << "," << window->entry.y;
  EXPECT_EQ((*clicked)["multiline"], false);
  EXPECT_GT((*clicked)["height"].get<double>(), 5);
  EXPECT_LT((*clicked)["height"].get<double>(), window->entry.height);
  EXPECT_EQ((*clicked)["sourceWidth"], 1920);

  // Typing moves it right.
  double x = (*clicked)["x"].get<double>();
  for (const char* typed : {"abc", "defgh"}) {
    ASSERT_TRUE(ctl.send_text(json{{"type", "textInput"}, {"text", typed}}.dump()));
    auto moved =
        caret_until(ctl, [&](const json& u) { return caret_inside(u, window->entry) && u["x"] > x + 10; });
    ASSERT_TRUE(moved) << "the caret stayed at " << x << " after typing " << typed;
    EXPECT_EQ((*moved)["trigger"], "input");
    x = (*moved)["x"].get<double>();
  }

  // The text view, on its second line: multiline, with the line's height.
  ASSERT_TRUE(ctl.send_text(click_on(window->text, 2)));
  ASSERT_TRUE(ctl.send_text(R"({"type":"textInput","text":"one"})"));
  ASSERT_TRUE(ctl.send_text(R"({"type":"keydown","key":"Enter"})"));
  ASSERT_TRUE(ctl.send_text(R"({"type":"keyup","key":"Enter"})"));
  ASSERT_TRUE(ctl.send_text(R"({"type":"textInput","text":"two"})"));
  auto multiline = caret_until(
      ctl, [&](const json& u) { return caret_inside(u, window->text) && u["multiline"] == true; });
  ASSERT_TRUE(multiline) << "no multiline caret in the text view";
  ASSERT_TRUE(multiline->contains("lineHeight"));
  EXPECT_GT((*multiline)["lineHeight"].get<double>(), 5);
  EXPECT_GT((*multiline)["y"].get<double>(), window->text.y + (*multiline)["lineHeight"].get<double>() / 2);

  // A password field tells nothing of its caret, not even on a click.
  ASSERT_TRUE(ctl.send_text(click_on(window->password, 3)));
  auto secure = caret_until(ctl, [](const json& u) { return u.value("reason", "") == "secure"; });
  ASSERT_TRUE(secure);
  EXPECT_EQ((*secure)["source"], "unavailable");
  EXPECT_FALSE(secure->contains("x"));

  ASSERT_TRUE(session->set_enabled(false));
  auto off = caret_until(ctl, [](const json& u) { return u.value("reason", "") == "permission"; });
  ASSERT_TRUE(off) << "the switch turned off still answers";
  EXPECT_EQ((*off)["source"], "unavailable");
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

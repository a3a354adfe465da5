// Privacy Screen and Block Target Input on a real agent under the test's
// private X display: the first events of a new Viewer, the local screen
// going black while the Viewer still sees the window beneath and the
// pointer above it, the overlay program's own end, the routes' refusals and
// the SIGUSR2 toggle.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <dirent.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/testkit.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::HttpHeaders;

constexpr const char* kHost = "100.64.1.7";
constexpr std::uint16_t kPort = 19826;
// The red window, in screen pixels.
constexpr int kRedX = 200, kRedY = 150, kRedW = 600, kRedH = 400;

testkit::HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                              const std::string& body = {}) {
  auto r = testkit::http_request(kHost, kPort, method, target, headers, body, 15s);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  return r ? *r : testkit::HttpResponse{};
}

// The pointer the test sets (a 16-pixel square, hot spot 2,3) and the screen
// point it rests on during the test, over the red window.
constexpr int kPointerX = kRedX + 100, kPointerY = kRedY + 80;
// A point well inside the square.
constexpr int kPointerCentreX = kPointerX + 6, kPointerCentreY = kPointerY + 5;

// The pixel at screen point (px, py), the red window's centre unless said,
// in a full image update, as 0xRRGGBB: the first that shows `wanted` within
// 10 s, else the last seen (updates already on their way may predate the
// latest change).
std::optional<std::uint32_t> viewer_sees(testkit::WsClient& ws, std::uint32_t wanted,
                                         int px = kRedX + kRedW / 2, int py = kRedY + kRedH / 2) {
  std::optional<std::uint32_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(ws.send_text(R"({"type":"image_update_reset"})"));
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.wait_for_message([](const testkit::WsMessage& msg) { return msg.binary; }, 5s);
    if (!m) break;
    const auto update = testkit::parse_image_update(*m);
    if (!update) continue;
    EXPECT_TRUE(ws.send_text(
        nlohmann::json{{"type", "image_update_displayed"}, {"generation", update->generation}}.dump()));
    if (update->patch) continue;  // only full updates are decoded
    const auto image = testkit::decode_jpeg(update->jpeg);
    if (!image) return std::nullopt;
    seen = image->snapped(px * image->width / 1920, py * image->height / 1080);
    if (*seen == wanted) break;
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ws.send_text(R"({"type":"image_update_reset"})"));
  }
  return seen;
}

// What a new Viewer hears of both features before anything else of theirs.
void expect_first_events(testkit::WsClient& ws) {
  auto privacy = testkit::next_of_type(ws, "privacy_screen_update");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->dump(), R"({"state":"off","type":"privacy_screen_update"})");
  auto block = testkit::next_of_type(ws, "input_block_update");
  ASSERT_TRUE(block);
  EXPECT_EQ(
      block->dump(),
      R"({"event":null,"last_error":null,"revision":0,"state":"inactive","type":"input_block_update"})");
}

// The pixel at the red window's centre on the screen itself.
std::uint32_t screen_shows(Display* dpy) {
  XImage* img =
      XGetImage(dpy, DefaultRootWindow(dpy), kRedX + kRedW / 2, kRedY + kRedH / 2, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xDEADBEEF;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(img, 0, 0) & 0xFFFFFF);
  XDestroyImage(img);
  return pixel;
}

// The overlay programs started by `agent`.
std::vector<pid_t> overlay_programs(pid_t agent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "virelant-privacy-overlay-host") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid == agent) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether `signal` waits in `pid`'s shared pending set (sent, not yet taken).
bool pending_in(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("ShdPnd:")) continue;
    return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;
}

// `count` SIGUSR2s about 2.3 ms apart, as a script flooding the agent would
// send them. `each_taken`: each only once the agent took the one before,
// so that the kernel merges none of them (it keeps one pending at most).
void flood(pid_t pid, int count, bool each_taken) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (each_taken && pending_in(pid, SIGUSR2)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "signal " << i << " was never taken";
      std::this_thread::sleep_for(50us);
    }
    std::this_thread::sleep_for(2300us);
  }
}

// The SIGUSR2 lines of the agent's log: how many signals they answered in
// all, how many toggles completed, and the state the last toggle left.
struct ToggleLog {
  std::uint64_t signals = 0;
  std::uint64_t toggles = 0;
  std::string state;
};
ToggleLog toggle_log(const std::string& logs) {
  static const std::regex answered(R"(\[privacy-screen\] SIGUSR2 toggle.* signals=([0-9]+))");
  static const std::regex completed(R"(SIGUSR2 toggle completed state=([a-z]+))");
  ToggleLog out;
  std::istringstream in(logs);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, answered)) out.signals += std::stoull(m[1]);
    if (std::regex_search(line, m, completed)) {
      out.state = m[1];
      ++out.toggles;
    }
  }
  return out;
}

TEST(PrivacyScreenE2e, OverlayHidesTheScreenButNotTheViewersImage) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-priv", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;

  auto x = testkit::Xvfb::shared();
  ASSERT_TRUE(x);
  Display* dpy = XOpenDisplay((*x)->display().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0xFF0000;
  const Window red = XCreateWindow(dpy, DefaultRootWindow(dpy), kRedX, kRedY, kRedW, kRedH, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, red);
  XSync(dpy, False);
  auto pointer = testkit::TestPointer::open((*x)->display());
  ASSERT_TRUE(pointer) << pointer.error();
  pointer->set_square(16, 2, 3, 0xFF00FF);
  pointer->move_to(kPointerX, kPointerY);

  auto ran = t.ns.run_inside([&] {
    auto paired = request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                          nlohmann::json{{"code", t.code}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    const HttpHeaders bearer = {{"Authorization", "Bearer " + token}};

    auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", t.origin()}});
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text(nlohmann::json{{"type", "session_auth"}, {"token", token}}.dump()));
    ASSERT_TRUE(testkit::next_of_type(*ws, "session_auth_ok"));
    expect_first_events(*ws);

    // Refusals before anything is switched.
    EXPECT_EQ(request("GET", "/api/privacy-screen").status, 401);
    EXPECT_EQ(request("POST", "/api/input-block/enable").status, 401);
    EXPECT_EQ(screen_shows(dpy), 0xFF0000u);
    EXPECT_EQ(viewer_sees(*ws, 0xFF0000u), 0xFF0000u);

    // On: the screen is black, the Viewer still sees the red window.
    auto on = request("POST", "/api/privacy-screen/enable", bearer);
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.body, R"({"state":"on"})");
    EXPECT_EQ(testkit::next_of_type(*ws, "privacy_screen_update")->value("state", ""), "on");
    EXPECT_EQ(screen_shows(dpy), 0u) << "the overlay covers the local screen";
    EXPECT_EQ(viewer_sees(*ws, 0xFF0000u), 0xFF0000u) << "the Viewer sees beneath the overlay";
    EXPECT_EQ(viewer_sees(*ws, 0xFF00FFu, kPointerCentreX, kPointerCentreY), 0xFF00FFu)
        << "the pointer above the composed desktop";
    EXPECT_EQ(overlay_programs(t.agent.pid()).size(), 1u);
    // A change beneath the overlay reaches the Viewer, not the screen.
    XSetWindowBackground(dpy, red, 0x00FF00);
    XClearWindow(dpy, red);
    XSync(dpy, False);
    EXPECT_EQ(viewer_sees(*ws, 0x00FF00u), 0x00FF00u);
    EXPECT_EQ(screen_shows(dpy), 0u);
    XSetWindowBackground(dpy, red, 0xFF0000);
    XClearWindow(dpy, red);
    XSync(dpy, False);

    // Off: the overlay is gone.
    auto off = request("POST", "/api/privacy-screen/disable", bearer);
    EXPECT_EQ(off.body, R"({"state":"off"})");
    EXPECT_EQ(testkit::next_of_type(*ws, "privacy_screen_update")->value("state", ""), "off");
    EXPECT_EQ(screen_shows(dpy), 0xFF0000u);
    EXPECT_TRUE(overlay_programs(t.agent.pid()).empty());

    // The overlay program killed while on: Viewers hear "off".
    ASSERT_EQ(request("POST", "/api/privacy-screen/enable", bearer).status, 200);
    EXPECT_EQ(testkit::next_of_type(*ws, "privacy_screen_update")->value("state", ""), "on");
    const auto programs = overlay_programs(t.agent.pid());
    ASSERT_EQ(programs.size(), 1u);
    ::kill(programs[0], SIGKILL);
    auto ended = testkit::next_of_type(*ws, "privacy_screen_update", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->value("state", ""), "off");
    EXPECT_EQ(request("GET", "/api/privacy-screen", bearer).body, R"({"state":"off"})");

    // Block Target Input: the Admin switches it (Xvfb has no device to grab).
    auto blocked = request("POST", "/api/input-block/enable", bearer);
    ASSERT_EQ(blocked.status, 200) << blocked.body;
    EXPECT_EQ(blocked.json().value("state", ""), "active");
    EXPECT_EQ(testkit::next_of_type(*ws, "input_block_update")->value("state", ""), "active");
    EXPECT_EQ(request("POST", "/api/input-block/disable", bearer).json().value("state", ""), "inactive");

    // SIGUSR2 toggles it locally.
    ASSERT_TRUE(t.agent.send_signal(SIGUSR2));
    EXPECT_TRUE(t.agent.wait_for_stderr_line("[privacy-screen] SIGUSR2 toggle completed", 15s));
    EXPECT_EQ(testkit::next_of_type(*ws, "privacy_screen_update", 10s)->value("state", ""), "on");
    EXPECT_EQ(screen_shows(dpy), 0u);
    ASSERT_TRUE(t.agent.send_signal(SIGUSR2));
    EXPECT_EQ(testkit::next_of_type(*ws, "privacy_screen_update", 10s)->value("state", ""), "off");
    EXPECT_EQ(screen_shows(dpy), 0xFF0000u);
  });
  EXPECT_TRUE(ran.has_value());
  XDestroyWindow(dpy, red);
  XCloseDisplay(dpy);
}

TEST(PrivacyScreenE2e, StartsOffAndSaysSoToEveryNewViewer) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why);
  if (!agent) GTEST_SKIP() << why;
  EXPECT_TRUE(agent->wait_for_log("[input-block] initial_state=inactive runtime_only=true"));
  EXPECT_TRUE(agent->wait_for_log("[privacy-screen] initial_state=Off runtime_only=true"));
  // Both stay connected: the last Viewer leaving reconciles the block, which
  // advances its revision.
  std::vector<testkit::WsClient> viewers;
  for (int viewer = 0; viewer < 2; ++viewer) {
    auto ws = agent->connect_viewer(&why);
    ASSERT_TRUE(ws) << why;
    expect_first_events(*ws);
    viewers.push_back(std::move(*ws));
  }
}

TEST(PrivacyScreenE2e, MissingOverlayProgramMakesEveryEnableFail) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why, {{"VIRELANT_PRIVACY_OVERLAY_HOST", "/nonexistent/overlay"}});
  if (!agent) GTEST_SKIP() << why;
  const std::string reason = "VIRELANT_PRIVACY_OVERLAY_HOST does not point to a file: /nonexistent/overlay";
  EXPECT_TRUE(agent->wait_for_log("[privacy-screen] unavailable: " + reason));
  ASSERT_TRUE(agent->process().send_signal(SIGUSR2));
  EXPECT_TRUE(
      agent->process().wait_for_stderr_line("[privacy-screen] SIGUSR2 toggle failed: " + reason, 15s));
}

// A SIGUSR2 flood while two Viewers are connected: the signals taken while a
// toggle runs are answered as one toggle after it, so the flood is answered
// as soon as it ends (not one toggle per signal long after) and the state is
// the one the toggles taken leave; a switch-off ends the toggles in its way
// without an error, and a stop in the middle of a flood switches nothing on
// again after its own switch-off.
TEST(PrivacyScreenE2e, ASigusr2FloodIsAnsweredAsItEndsAndAStopEndsIt) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why);
  if (!agent) GTEST_SKIP() << why;
  std::vector<testkit::WsClient> viewers;
  for (int viewer = 0; viewer < 2; ++viewer) {
    auto ws = agent->connect_viewer(&why);
    ASSERT_TRUE(ws) << why;
    viewers.push_back(std::move(*ws));
  }
  const pid_t pid = agent->process().pid();

  constexpr int kTaken = 1001;
  flood(pid, kTaken, true);
  ASSERT_TRUE(testkit::wait_until([&] { return toggle_log(agent->logs()).signals >= kTaken; }, 60s, 50ms))
      << "answered " << toggle_log(agent->logs()).signals << " of " << kTaken;
  const ToggleLog answered = toggle_log(agent->logs());
  EXPECT_EQ(answered.signals, static_cast<std::uint64_t>(kTaken));
  ASSERT_GT(answered.toggles, 0u);
  const bool on = answered.toggles % 2 == 1;
  EXPECT_EQ(answered.state, on ? "on" : "off");
  EXPECT_EQ(overlay_programs(pid).size(), on ? 1u : 0u);

  flood(pid, 1000, false);
  ASSERT_TRUE(agent->process().send_signal(SIGTERM));
  EXPECT_EQ(agent->process().wait_exit(60s), testkit::ExitStatus::exited(0));
  const std::string logs = agent->logs();
  std::istringstream in(logs);
  std::string line;
  bool stopping = false;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
    if (line.find("Privacy Screen disable requested reason=agent_shutdown") != std::string::npos)
      stopping = true;
    if (stopping) {
      EXPECT_EQ(line.find("Privacy Screen enable requested"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(stopping);
  for (const auto& err : agent->process().stderr_lines()) {
    EXPECT_EQ(err.find("SIGUSR2 toggle failed"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

/*
 * Tests caret reporting layer by layer: the JSON text, building a request from a frame and the
 * display list, the click fallback, the check that a connection may receive carets, and the
 * session with its worker thread. The session tests run a real worker against a fake
 * Accessibility, a fake clock and a sink that records replies. Gates hold the worker at a known
 * call, and a later request that gets answered proves that earlier ones were dropped and not just
 * slow. The session fixture extends the roster fixture, so it starts with "ctrl" in control.
 */
#include "server/live/caret.hpp"

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/accessibility/accessibility.hpp"
#include "platform/accessibility/fake_accessibility.hpp"
#include "platform/displays/display_system.hpp"
#include "platform/displays/fake_display_system.hpp"
#include "server/core/app_state.hpp"
#include "server/media/displays.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/session/roster_lock.hpp"

namespace virelant::live::caret {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::accessibility::FakeAccessibility;

constexpr double kCaretNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the "caret_update" text ----

TEST(CaretUpdateJson, KeyOrderAndOptionalKeys) {
  // The numbers show the rounding on the wire: 10.125 becomes 10.13, 15.999 becomes 16.0 and
  // -0.125 becomes -0.13, while whole values keep their ".0". With no tap id and no reason set,
  // neither key appears.
  CaretUpdate measured{.token = "w1",
                       .request_id = 7,
                       .trigger = CaretTrigger::Input,
                       .source = CaretSource::Caret,
                       .x = 10.125,
                       .y = 20,
                       .width = 1,
                       .height = 15.999,
                       .line_height = -0.125,
                       .multiline = true,
                       .display_id = 3,
                       .source_width = 1920,
                       .source_height = 1080};
  // The token holds a quote and a backslash, which must come out escaped. The request id is the
  // largest 64-bit unsigned value, so passing it through a double or a signed type would change
  // the text.
  CaretUpdate unavailable{.token = "w\"\\",
                          .request_id = 18446744073709551615u,
                          .trigger = CaretTrigger::Tap,
                          .tap_id = 9,
                          .source = CaretSource::Unavailable,
                          .reason = CaretReason::Permission,
                          .display_id = 1,
                          .source_width = 100,
                          .source_height = 50};
  // A tap id of 0 is still a tap id: the key depends on the value being present, not on it being
  // non-zero.
  CaretUpdate tap{.token = "t",
                  .request_id = 2,
                  .trigger = CaretTrigger::Tap,
                  .tap_id = 0,
                  .source = CaretSource::Tap,
                  .x = 3.5,
                  .y = 4,
                  .width = 1,
                  .height = 1,
                  .display_id = 0,
                  .source_width = 10,
                  .source_height = 10};
  // The display fields are left at their defaults and still appear, as zeros. Only optional fields
  // may drop out of the text.
  CaretUpdate watch_start{.token = "s",
                          .request_id = 0,
                          .trigger = CaretTrigger::WatchStart,
                          .source = CaretSource::Unavailable,
                          .reason = CaretReason::NoLineHeight};
  const std::vector<std::pair<CaretUpdate, std::string>> cases = {
      {measured,
       R"({"type":"caret_update","token":"w1","requestId":7,"trigger":"input","source":"caret","x":10.13,"y":20.0,)"
       R"("width":1.0,"height":16.0,"lineHeight":-0.13,"multiline":true,"displayId":3,"sourceWidth":1920,)"
       R"("sourceHeight":1080})"},
      {unavailable,
       R"({"type":"caret_update","token":"w\"\\","requestId":18446744073709551615,"trigger":"tap","tapId":9,)"
       R"("source":"unavailable","reason":"permission","multiline":false,"displayId":1,"sourceWidth":100,)"
       R"("sourceHeight":50})"},
      {tap,
       R"({"type":"caret_update","token":"t","requestId":2,"trigger":"tap","tapId":0,"source":"tap","x":3.5,)"
       R"("y":4.0,"width":1.0,"height":1.0,"multiline":false,"displayId":0,"sourceWidth":10,"sourceHeight":10})"},
      {watch_start,
       R"({"type":"caret_update","token":"s","requestId":0,"trigger":"watch_start","source":"unavailable",)"
       R"("reason":"no_line_height","multiline":false,"displayId":0,"sourceWidth":0,"sourceHeight":0})"},
  };
  // Whole strings are compared, so the order of the keys counts as well as their values.
  for (const auto& [update, text] : cases) EXPECT_EQ(update.to_json(), text);
}

// ---- building requests ----

class BuildCaretRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Display 7 lies left of and above the main one and has two pixels per point, display 8 has no
    // size, and display 9 is the main one with one pixel per point. The fake must be filled before
    // the refresh.
    auto system = std::make_shared<platform::displays::FakeDisplaySystem>();
    system->set_displays({
        {.id = 7, .bounds = {-1440, -100, 1440, 900}, .pixels_wide = 2880, .pixels_high = 1800},
        {.id = 8, .bounds = {0, 0, 0, 0}, .pixels_wide = 0, .pixels_high = 0},
        {.id = 9, .bounds = {0, 0, 1920, 1080}, .pixels_wide = 1920, .pixels_high = 1080},
    });
    system->set_main_display(9);
    state_->displays = std::make_shared<media::DisplayCoordinator>(system);
    ASSERT_TRUE(state_->displays->refresh());
  }

  // Makes a frame with just a display id and a size. An empty display id stands for a frame whose
  // display is not known.
  static media::FrameWatchValue frame(std::optional<std::uint32_t> display, std::uint32_t width,
                                      std::uint32_t height) {
    auto captured = std::make_shared<media::CapturedFrame>();
    captured->width = width;
    captured->height = height;
    auto f = std::make_shared<media::CapturedScreenFrame>();
    f->display = display;
    f->frame = captured;
    return f;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(BuildCaretRequestTest, DescribesTheCapturedDisplay) {
  // The origin and size come from the display list in points, here 1440 x 900, while the source
  // size comes from the frame, here 2880 x 1800. Using one for the other would show in this
  // comparison.
  auto r = build_caret_request(*state_, frame(7, 2880, 1800), "tok", 12, CaretTrigger::WatchStart,
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CaretRequest{.trigger = CaretTrigger::WatchStart,
                              .watch_token = "tok",
                              .request_id = 12,
                              .display_origin_x = -1440,
                              .display_origin_y = -100,
                              .display_width = 1440,
                              .display_height = 900,
                              .display_id = 7,
                              .source_width = 2880,
                              .source_height = 1800}));
}

TEST_F(BuildCaretRequestTest, NothingWithoutAUsableFrameOrDisplay) {
  // Each row lacks one thing. The two display rows use a good 100 x 100 frame, so only the display
  // can be the cause of the refusal.
  const std::vector<std::pair<std::string, media::FrameWatchValue>> cases = {
      {"no frame", nullptr},
      {"frame without display", frame(std::nullopt, 100, 100)},
      {"zero width", frame(7, 0, 100)},
      {"zero height", frame(7, 100, 0)},
      {"unlisted display", frame(42, 100, 100)},
      {"zero-size display", frame(8, 100, 100)},
  };
  for (const auto& [name, latest] : cases) {
    EXPECT_FALSE(
        build_caret_request(*state_, latest, "t", 1, CaretTrigger::Input, std::nullopt, std::nullopt))
        << name;
  }
  // A state whose display coordinator was not set gives no request either.
  AppState without_displays;
  EXPECT_FALSE(build_caret_request(without_displays, frame(7, 100, 100), "t", 1, CaretTrigger::Input,
                                   std::nullopt, std::nullopt));
}

TEST_F(BuildCaretRequestTest, KeepsOnlyTapPositionsInsideTheImage) {
  using P = std::pair<double, double>;
  // Positions are in image pixels, and the far edges are outside: 1919.5 fits an image 1920 wide,
  // 1920 does not. NaN and infinity are dropped as well.
  const std::vector<std::pair<P, bool>> cases = {
      {{0, 0}, true},          {{1919.5, 1079.9}, true},
      {{-0.1, 5}, false},      {{5, -1}, false},
      {{1920, 5}, false},      {{5, 1080}, false},
      {{kCaretNaN, 5}, false}, {{5, std::numeric_limits<double>::infinity()}, false},
  };
  for (const auto& [position, kept] : cases) {
    auto r = build_caret_request(*state_, frame(9, 1920, 1080), "t", 1, CaretTrigger::Tap, 5, position);
    // A bad position does not spoil the request: it is still built and keeps its tap id, and only
    // the position is missing.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tap_id, std::optional<std::uint64_t>(5));
    EXPECT_EQ(r->tap_position.has_value(), kept) << position.first << "," << position.second;
  }
  // Only a click carries its tap.
  auto input = build_caret_request(*state_, frame(9, 1920, 1080), "t", 1, CaretTrigger::Input, 5, P{1, 1});
  // Tap id 5 and a valid position were passed in, but the trigger is typing, so both must be gone.
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->tap_id);
  EXPECT_FALSE(input->tap_position);
}

// ---- the fallback ----

CaretRequest request_for(CaretTrigger trigger, std::uint64_t id, std::string token = "w1",
                         std::optional<std::uint64_t> tap_id = std::nullopt,
                         std::optional<std::pair<double, double>> tap_position = std::nullopt) {
  // Fills the request directly, without build_caret_request, so tests can use positions outside
  // the image or a position on a typing request. The display is 1000 x 500 points and the image
  // 2000 x 1000 pixels, a scale of 2 both ways.
  return CaretRequest{.trigger = trigger,
                      .tap_id = tap_id,
                      .tap_position = tap_position,
                      .watch_token = std::move(token),
                      .request_id = id,
                      .display_origin_x = 0,
                      .display_origin_y = 0,
                      .display_width = 1000,
                      .display_height = 500,
                      .display_id = 4,
                      .source_width = 2000,
                      .source_height = 1000};
}

TEST(FallbackOrUnavailable, Table) {
  // The used_before field is the state of the once-only flag when the function is called.
  struct Case {
    std::string name;
    CaretRequest request;
    CaretReason reason;
    bool used_before;
    CaretSource source;
  };
  const auto tap = request_for(CaretTrigger::Tap, 1, "w1", 3, std::pair{12.5, 40.0});
  // The first five rows share one good click and vary only the reason or the flag, so those alone
  // decide the outcome. The later rows keep a reason that does not forbid the fallback and spoil
  // the click instead.
  const std::vector<Case> cases = {
      {"click on a non-text control", tap, CaretReason::NoEditableCaret, false, CaretSource::Tap},
      {"without trust a click still falls back", tap, CaretReason::Permission, false, CaretSource::Tap},
      {"only once per worker", tap, CaretReason::NoEditableCaret, true, CaretSource::Unavailable},
      {"never for a secure field", tap, CaretReason::Secure, false, CaretSource::Unavailable},
      {"never for another display", tap, CaretReason::Offscreen, false, CaretSource::Unavailable},
      {"click without a position", request_for(CaretTrigger::Tap, 1, "w1", 3), CaretReason::NoFocus, false,
       CaretSource::Unavailable},
      {"position outside the image", request_for(CaretTrigger::Tap, 1, "w1", 3, std::pair{2000.0, 1.0}),
       CaretReason::NoFocus, false, CaretSource::Unavailable},
      {"typing", request_for(CaretTrigger::Input, 1, "w1", std::nullopt, std::pair{1.0, 1.0}),
       CaretReason::NoFocus, false, CaretSource::Unavailable},
      {"watch start", request_for(CaretTrigger::WatchStart, 1), CaretReason::NoBounds, false,
       CaretSource::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the function takes the flag by reference and sets it when it uses the
    // fallback.
    bool used = c.used_before;
    const CaretUpdate u = fallback_or_unavailable(c.request, c.reason, used);
    EXPECT_EQ(u.source, c.source);
    EXPECT_EQ(u.token, c.request.watch_token);
    EXPECT_EQ(u.tap_id, c.request.tap_id);
    EXPECT_EQ(u.display_id, 4u);
    EXPECT_FALSE(u.multiline);
    EXPECT_FALSE(u.line_height);
    // A fallback is a caret of 1 x 1 pixel at the click, without a reason, and it uses up the
    // flag.
    if (c.source == CaretSource::Tap) {
      EXPECT_TRUE(used);
      EXPECT_FALSE(u.reason);
      EXPECT_EQ(u.x, 12.5);
      EXPECT_EQ(u.y, 40.0);
      EXPECT_EQ(u.width, 1.0);
      EXPECT_EQ(u.height, 1.0);
    } else {
      // An unavailable answer must leave the flag as it was, so a click that could not use the
      // fallback does not spend it for a later one.
      EXPECT_EQ(used, c.used_before);
      EXPECT_EQ(u.reason, c.reason);
      EXPECT_FALSE(u.x || u.y || u.width || u.height);
    }
  }
}

// ---- authorization ----

class CaretRosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The live state has to be installed first, because the calls below take the roster from it.
    // Both sessions are added, but only "ctrl" takes control.
    session::install_live_state(state_, session::PresenceConfig{});
    connection_ = *session::lock_roster(*state_)->add_session("ctrl", std::nullopt);
    viewer_ = *session::lock_roster(*state_)->add_session("viewer", std::nullopt);
    ASSERT_TRUE(session::lock_roster(*state_)->take_vacant_control("ctrl"));
  }

  // Uses the roster lock because worker hooks call this as well as the test thread. The handle
  // lives to the end of the function, so nothing called from here may lock the roster again.
  void set_controller(bool controller) {
    auto roster = session::lock_roster(*state_);
    if (controller) {
      ASSERT_TRUE(roster->take_vacant_control("ctrl"));
    } else {
      ASSERT_TRUE(roster->release_control("ctrl"));
    }
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  // The ids that add_session returned. The check wants the id together with the session name, so a
  // right name with a wrong id is refused.
  std::uint64_t connection_ = 0;
  std::uint64_t viewer_ = 0;
};

// Spoils one condition at a time and restores it before the next, so each refusal has a single
// cause. The checks in between that succeed show that the restoring worked.
TEST_F(CaretRosterTest, OnlyTheControllersOwnLiveConnection) {
  EXPECT_TRUE(authorized(*state_, "ctrl", connection_));
  EXPECT_FALSE(authorized(*state_, "ctrl", connection_ + 100));  // an older connection of the session
  EXPECT_FALSE(authorized(*state_, "viewer", viewer_));
  EXPECT_FALSE(authorized(*state_, "", 0));

  // The session is still found in the roster here; the removed flag alone must be enough to refuse
  // it.
  session::lock_roster(*state_)->find("ctrl")->removed = true;
  EXPECT_FALSE(authorized(*state_, "ctrl", connection_));
  session::lock_roster(*state_)->find("ctrl")->removed = false;

  set_controller(false);
  EXPECT_FALSE(authorized(*state_, "ctrl", connection_));
  set_controller(true);
  EXPECT_TRUE(authorized(*state_, "ctrl", connection_));

  // Comes last for this state because it is not undone. The connection and its control are
  // otherwise in order.
  session::lock_roster(*state_)->quarantined = true;
  EXPECT_FALSE(authorized(*state_, "ctrl", connection_));

  // A state without an installed roster must refuse, not fail.
  AppState no_roster;
  EXPECT_FALSE(authorized(no_roster, "ctrl", connection_));
}

// ---- the session and its worker ----

// The connection's reply queue as the worker sees it.
struct Replies {
  // Guards the texts, which the worker adds to while the test reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  // Returns false after 10 seconds, so a stuck worker fails the test instead of hanging it. It
  // asks for at least the given count, so extra replies must be caught by comparing the ids.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return texts.size() >= count; });
  }
  // Hands out a copy, so callers can look through the replies without holding the lock.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
  // (requestId, token) of each reply.
  std::vector<std::pair<std::uint64_t, std::string>> ids() {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& t : snapshot()) {
      auto j = nlohmann::json::parse(t);
      out.emplace_back(j.at("requestId").get<std::uint64_t>(), j.at("token").get<std::string>());
    }
    return out;
  }
};

// A latch that holds the calling thread until released.
struct Gate {
  // Guards both flags. Once set they stay set, so it does not matter whether the test or the
  // worker arrives first, and a gate opened beforehand lets the caller straight through.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // Reports the arrival before waiting, so the test knows that the thread is inside. The wait has
  // no time limit, so a gate that was not opened must be released sooner or later.
  void enter() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // The limit of 10 seconds covers a worker that does not get as far as the gate.
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// A clock that moves only when the worker sleeps or the test says so.
struct FakePacing {
  std::mutex mutex;
  // Starts an hour past the clock's epoch, well away from a default time point.
  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<Clock::duration> sleeps;
  // Called on the worker's thread after a sleep is recorded, which lets a test act in the middle
  // of the worker's wait.
  std::function<void(Clock::duration)> on_sleep;

  void set_on_sleep(std::function<void(Clock::duration)> hook) {
    std::lock_guard lock(mutex);
    on_sleep = std::move(hook);
  }
  // Moves the time without recording a sleep, so the recorded list holds only the waits the worker
  // asked for.
  void advance(Clock::duration d) {
    std::lock_guard lock(mutex);
    now += d;
  }
  std::vector<Clock::duration> recorded() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

// Runs a real session and worker on fakes. The worker is detached, so what it uses is held by
// shared pointers and captured by value, not reached through the fixture.
class CaretSessionTest : public CaretRosterTest {
 protected:
  void SetUp() override {
    CaretRosterTest::SetUp();
    // The caret is at (100, 50) with a size of 0 x 16 points. Widened to 1 and scaled by 2, it
    // should be reported at (200, 100) with a size of 2 x 32 pixels.
    FakeAccessibility::Node field{.role = "AXTextField",
                                  .selected_range = platform::accessibility::TextRange{3, 0},
                                  .bounds = {{{3, 0}, platform::accessibility::Rect{100, 50, 0, 16}}}};
    ax_->set_node(1, std::move(field));
    ax_->set_focused(1);
  }

  void TearDown() override {
    // Comes before ending the session: a worker still held in the gate would keep its sink, and
    // the wait in end_session would run out and fail.
    if (gate_) gate_->release();
    end_session();
  }

  CaretWorkerOptions options() {
    CaretWorkerOptions o;
    o.accessibility = ax_;
    o.now = [p = pacing_] {
      std::lock_guard lock(p->mutex);
      return p->now;
    };
    // Returns without really waiting: it records the duration and moves the fake clock on by the
    // same amount.
    o.sleep = [p = pacing_](Clock::duration d) {
      std::function<void(Clock::duration)> hook;
      {
        std::lock_guard lock(p->mutex);
        p->sleeps.push_back(d);
        p->now += d;
        // Copied under the lock and called after it is released. A hook that used this pacing
        // object while the lock was held would block its own thread.
        hook = p->on_sleep;
      }
      if (hook) hook(d);
    };
    return o;
  }

  ReplySink sink() {
    // Capturing worker_alive_ ties its reference count to the sink: while some copy of the sink
    // exists, the count stays above zero.
    return [replies = replies_, alive = worker_alive_](std::string text) {
      std::lock_guard lock(replies->mutex);
      replies->texts.push_back(std::move(text));
      replies->changed.notify_all();
      return true;
    };
  }

  void start(std::string token = "w1", std::optional<std::uint64_t> connection = std::nullopt) {
    // Without an explicit connection it uses the one the roster knows for "ctrl". Another number
    // makes a session that is not authorized.
    session_ = CaretSession::start(sink(), state_, "ctrl", connection.value_or(connection_), std::move(token),
                                   options());
    ASSERT_TRUE(session_->is_alive());
  }

  // Ends the session and waits until its detached worker has let go of the
  // reply sink, so that nothing outlives the test.
  void end_session() {
    session_.reset();
    // The fixture's own reference must go before the wait, or the count could not reach zero. The
    // loop allows 1000 * 10 ms, about 10 seconds. A second call, as from TearDown, finds
    // everything gone and returns at once.
    std::weak_ptr<int> alive = worker_alive_;
    worker_alive_.reset();
    for (int i = 0; i < 1000 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(alive.expired());
  }

  // Holds the worker inside its next query until the gate is released.
  void hold_next_query() {
    gate_ = std::make_shared<Gate>();
    // Blocks on the first "trusted" call, which is how query_focused_caret begins; the exchange
    // lets later queries through. The flag sits behind a shared pointer because an atomic cannot
    // be copied, and the lambda holding it could not be either.
    ax_->set_hook([gate = gate_, first = std::make_shared<std::atomic<bool>>(true)](std::string_view call) {
      if (call == "trusted" && first->exchange(false)) gate->enter();
    });
  }

  // The worker handles requests in order: once this one is answered,
  // everything sent before it has been answered or dropped.
  void sentinel(std::uint64_t id, std::string token = "w1") {
    // Waits for one more reply than there are now, so earlier requests that will be answered must
    // have been waited for already. Otherwise one of those replies would end the wait too soon.
    const std::size_t before = replies_->snapshot().size();
    session_->request(request_for(CaretTrigger::WatchStart, id, std::move(token)));
    ASSERT_TRUE(replies_->wait_for(before + 1));
  }

  std::shared_ptr<FakeAccessibility> ax_ = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakePacing> pacing_ = std::make_shared<FakePacing>();
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  // The value means nothing; only the reference count is used, to see when the worker has let go.
  std::shared_ptr<int> worker_alive_ = std::make_shared<int>(0);
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<CaretSession> session_;
};

using Ids = std::vector<std::pair<std::uint64_t, std::string>>;

TEST_F(CaretSessionTest, AnswersTheMeasuredCaretInSourcePixels) {
  start();
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(replies_->wait_for(1));
  // Traced through both steps: x = 100 * 2, y = 50 * 2, the width 0 is widened to 1 point and
  // becomes 2 pixels, and the height 16 becomes 32. There is no line box, so the line height
  // equals the caret height.
  EXPECT_EQ(
      replies_->snapshot()[0],
      R"({"type":"caret_update","token":"w1","requestId":1,"trigger":"watch_start","source":"caret",)"
      R"("x":200.0,"y":100.0,"width":2.0,"height":32.0,"lineHeight":32.0,"multiline":false,"displayId":4,)"
      R"("sourceWidth":2000,"sourceHeight":1000})");
  // A watch start waits for the screen to settle first.
  EXPECT_EQ(pacing_->recorded(), std::vector<Clock::duration>{50ms});
  EXPECT_EQ(ax_->messaging_timeout(), 0.2);
}

TEST_F(CaretSessionTest, DropsRequestsOfAnotherWatch) {
  start("w1");
  EXPECT_EQ(session_->token(), "w1");
  // The token differs from the session's, so this request must vanish without a reply. Only the
  // sentinel's answer may be recorded.
  session_->request(request_for(CaretTrigger::WatchStart, 1, "other"));
  sentinel(2);
  EXPECT_EQ(replies_->ids(), (Ids{{2, "w1"}}));
}

TEST_F(CaretSessionTest, CoalescesInputIntoTheNewestRequest) {
  start();
  hold_next_query();
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  // From here the worker is busy with request 1, so the three inputs below meet while waiting and
  // only the last survives.
  ASSERT_TRUE(gate_->wait_entered());
  session_->request(request_for(CaretTrigger::Input, 2));
  session_->request(request_for(CaretTrigger::Input, 3));
  session_->request(request_for(CaretTrigger::Input, 4));
  gate_->release();
  ASSERT_TRUE(replies_->wait_for(2));
  // Requests 2 and 3 would have to be answered before this one if they were still waiting, so
  // their absence from the list proves they were dropped.
  sentinel(5);
  EXPECT_EQ(replies_->ids(), (Ids{{1, "w1"}, {4, "w1"}, {5, "w1"}}));
}

TEST_F(CaretSessionTest, InputNeverDisplacesAWaitingClickOrWatchStart) {
  start();
  hold_next_query();
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(gate_->wait_entered());
  session_->request(request_for(CaretTrigger::Tap, 2, "w1", 7));
  // The click already waiting wins over this later input, so 3 is missing from the replies.
  session_->request(request_for(CaretTrigger::Input, 3));
  gate_->release();
  ASSERT_TRUE(replies_->wait_for(2));
  sentinel(4);
  EXPECT_EQ(replies_->ids(), (Ids{{1, "w1"}, {2, "w1"}, {4, "w1"}}));
  // A click replaces a waiting input.
  hold_next_query();
  session_->request(request_for(CaretTrigger::WatchStart, 5));
  ASSERT_TRUE(gate_->wait_entered());
  session_->request(request_for(CaretTrigger::Input, 6));
  // This time the input came first, and the click takes its place, so 6 is missing from the
  // replies.
  session_->request(request_for(CaretTrigger::Tap, 7, "w1", 8));
  gate_->release();
  // The total is 5: requests 1, 2 and 4 from the first half, then 5 and 7.
  ASSERT_TRUE(replies_->wait_for(5));
  sentinel(8);
  EXPECT_EQ(replies_->ids(), (Ids{{1, "w1"}, {2, "w1"}, {4, "w1"}, {5, "w1"}, {7, "w1"}, {8, "w1"}}));
}

TEST_F(CaretSessionTest, SpacesInputQueriesAndAnswersTheNewestAfterTheWait) {
  start();
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(replies_->wait_for(1));

  // 30 ms after the last query: wait the remaining 60 ms, then answer what
  // arrived meanwhile instead.
  pacing_->advance(30ms);
  // The hook runs while the worker sleeps and sends a newer input, so request() must be usable at
  // that moment. Request 2 then gives way to request 3.
  pacing_->set_on_sleep([this](Clock::duration) { session_->request(request_for(CaretTrigger::Input, 3)); });
  session_->request(request_for(CaretTrigger::Input, 2));
  ASSERT_TRUE(replies_->wait_for(2));
  pacing_->set_on_sleep(nullptr);
  EXPECT_EQ(pacing_->recorded(), (std::vector<Clock::duration>{50ms, 60ms}));

  // Past the spacing: no wait at all.
  pacing_->advance(90ms);
  // The clock has moved 90 ms since the last query, the full spacing, so the list of waits must
  // not grow.
  session_->request(request_for(CaretTrigger::Input, 4));
  ASSERT_TRUE(replies_->wait_for(3));
  EXPECT_EQ(pacing_->recorded(), (std::vector<Clock::duration>{50ms, 60ms}));
  EXPECT_EQ(replies_->ids(), (Ids{{1, "w1"}, {3, "w1"}, {4, "w1"}}));
}

TEST_F(CaretSessionTest, RekeyDropsThePendingRequest) {
  start("a");
  hold_next_query();
  session_->request(request_for(CaretTrigger::WatchStart, 1, "a"));
  ASSERT_TRUE(gate_->wait_entered());
  session_->request(request_for(CaretTrigger::WatchStart, 2, "a"));
  // Request 2 is still waiting under the old token and must be discarded by the change. Request 1
  // is already in the worker's hands and is not affected.
  EXPECT_TRUE(session_->rekey("b"));
  EXPECT_EQ(session_->token(), "b");
  session_->request(request_for(CaretTrigger::WatchStart, 3, "a"));  // the old watch's
  gate_->release();
  ASSERT_TRUE(replies_->wait_for(1));
  sentinel(4, "b");
  // The answer already being prepared keeps the old token.
  EXPECT_EQ(replies_->ids(), (Ids{{1, "a"}, {4, "b"}}));
}

TEST_F(CaretSessionTest, UnauthorizedConnectionGetsNothing) {
  start("w1", connection_ + 100);  // not the roster's connection of this session
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  session_->request(request_for(CaretTrigger::Tap, 2, "w1", 1, std::pair{1.0, 1.0}));
  // No reply is expected, so there is nothing to wait on. A fixed pause in real time gives the
  // worker a chance to do something wrong.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(replies_->snapshot().empty());
  // An empty call list shows that the connection is checked before Accessibility is touched, even
  // for a click with a position.
  EXPECT_TRUE(ax_->calls().empty());  // not even asked
}

TEST_F(CaretSessionTest, ControlLostDuringTheQueryDropsTheAnswer) {
  start();
  auto queried = std::make_shared<Gate>();
  // Opened in advance, so enter() only marks that the query got this far and does not hold the
  // worker.
  queried->open = true;
  // Takes control away in the middle of the first query, after the check that let it start. The
  // answer can then be stopped only by a second check before it is sent.
  ax_->set_hook([this, queried, first = std::make_shared<std::atomic<bool>>(true)](std::string_view call) {
    if (call == "AXFocusedUIElement" && first->exchange(false)) {
      set_controller(false);
      queried->enter();
    }
  });
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(queried->wait_entered());
  // Control comes back only once the next request is under way, after the
  // first answer was judged.
  pacing_->set_on_sleep([this](Clock::duration d) {
    // The clock has not moved since the first query, so the input waits the full 90 ms spacing,
    // and that wait is the signal to give control back. The 50 ms wait of a watch start does not
    // match.
    if (d == 90ms) set_controller(true);
  });
  session_->request(request_for(CaretTrigger::Input, 2));
  ASSERT_TRUE(replies_->wait_for(1));
  // Request 2 is answered, so its authorization is judged after the spacing wait. Request 1 must
  // be missing although its query ran.
  EXPECT_EQ(replies_->ids(), (Ids{{2, "w1"}}));
}

TEST_F(CaretSessionTest, TapFallbackOnceThenUnavailable) {
  // With nothing focused each query ends in no_focus, a reason that allows the click fallback.
  ax_->set_focused(std::nullopt);
  start();
  session_->request(request_for(CaretTrigger::Tap, 1, "w1", 11, std::pair{30.0, 40.0}));
  ASSERT_TRUE(replies_->wait_for(1));
  session_->request(request_for(CaretTrigger::Tap, 2, "w1", 12, std::pair{30.0, 40.0}));
  ASSERT_TRUE(replies_->wait_for(2));
  const auto texts = replies_->snapshot();
  // The click position is already in image pixels, so 30 and 40 appear as they are, without the
  // scale of 2.
  EXPECT_EQ(
      texts[0],
      R"({"type":"caret_update","token":"w1","requestId":1,"trigger":"tap","tapId":11,"source":"tap",)"
      R"("x":30.0,"y":40.0,"width":1.0,"height":1.0,"multiline":false,"displayId":4,"sourceWidth":2000,)"
      R"("sourceHeight":1000})");
  // The second click is as good as the first, but the worker has spent its one fallback, so the
  // reason from the query is reported.
  EXPECT_EQ(
      texts[1],
      R"({"type":"caret_update","token":"w1","requestId":2,"trigger":"tap","tapId":12,)"
      R"("source":"unavailable","reason":"no_focus","multiline":false,"displayId":4,"sourceWidth":2000,)"
      R"("sourceHeight":1000})");
}

TEST_F(CaretSessionTest, SystemAccessibilityAnswersPermission) {
  // This system's Accessibility, through the plain start, in a process
  // whose session bus does not exist, whatever the test's own session is.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/virelant-session-bus", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // No options are passed, so neither the fake Accessibility nor the fake clock takes part.
  session_ = CaretSession::start(sink(), state_, "ctrl", connection_, "w1");
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(replies_->wait_for(1));
  EXPECT_EQ(
      replies_->snapshot()[0],
      R"({"type":"caret_update","token":"w1","requestId":1,"trigger":"watch_start","source":"unavailable",)"
      R"("reason":"permission","multiline":false,"displayId":4,"sourceWidth":2000,"sourceHeight":1000})");
}

TEST_F(CaretSessionTest, EndedSessionSendsNothingMore) {
  start();
  hold_next_query();
  session_->request(request_for(CaretTrigger::WatchStart, 1));
  ASSERT_TRUE(gate_->wait_entered());
  EXPECT_TRUE(session_->is_alive());
  // Ends the session while the worker is held inside its query. This must not wait for the worker,
  // because the gate opens only on the next line and the test would hang.
  session_.reset();
  gate_->release();
  end_session();  // waits for the worker to finish
  // The query was allowed to finish, but its answer must be thrown away because the session was
  // gone by then.
  EXPECT_TRUE(replies_->snapshot().empty());
}

}  // namespace
}  // namespace virelant::live::caret

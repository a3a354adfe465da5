/*
 * Tests the display routes end to end: requests pass through a real router into a coordinator
 * backed by a fake display system, and a fake capture supervisor on its own thread answers the
 * resulting switch messages. The fixture starts with displays 10 and 20, 10 being active, and two
 * joined sessions. Most route tests install a FakeCapture first, because its constructor replaces
 * the capture channel in the shared AppState. They then compare three things: the HTTP answer, the
 * coordinator's active display and the ids the capture was asked for. A few tests exercise id
 * parsing, the JSON records and the switch permit alone.
 */
#include "server/live/displays_api.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/displays/fake_display_system.hpp"
#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/http/testing.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/log.hpp"

namespace virelant::live::displays {
namespace {

using namespace std::chrono_literals;
using media::DisplayReply;
using platform::displays::FakeDisplaySystem;

// Stands in for the capture supervisor: serves SetDisplay messages one at a
// time with whatever `policy` answers; nothing from the policy means the
// request is held unanswered.
class FakeCapture {
 public:
  using Policy = std::function<std::optional<DisplayReply>(std::uint32_t)>;

  // Replaces the sender in `state`, so the newest FakeCapture is the one that gets the messages.
  // The thread starts last because serve() reads receiver_ at once.
  FakeCapture(AppState& state, Policy policy) : policy_(std::move(policy)) {
    auto channel = media::capture_control_channel();
    state.capture_control = std::move(channel.first);
    receiver_ = std::move(channel.second);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  // Returns a copy under the lock, since the serving thread may be appending at the same moment.
  std::vector<std::uint32_t> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The 10 ms limit lets the loop notice a stop request while no message arrives; without it
      // the joining destructor could hang.
      auto message = receiver_.recv_blocking(10ms);
      if (!message) continue;
      auto& set_display = std::get<media::SetDisplay>(*message);
      {
        // Recorded before the reply goes out, so a test that already has its HTTP answer also
        // finds the request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(set_display.display_id);
      }
      if (auto reply = policy_(set_display.display_id)) {
        (void)set_display.reply.send(std::move(*reply));
      } else {
        // Keeping the sender alive makes the request look pending. Destroying it would instead
        // test a dropped reply channel, which SwitchCaptureDisplayReportsEachOutcome covers
        // separately.
        held_.push_back(std::move(set_display.reply));
      }
    }
  }

  Policy policy_;
  async::ChannelReceiver<media::CaptureControl> receiver_;
  std::vector<async::OneshotSender<DisplayReply>> held_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> requests_;
  std::jthread thread_;  // last: stops before the rest goes
};

// A capture that always confirms exactly the display it was asked for.
FakeCapture::Policy follows() {
  return [](std::uint32_t id) -> std::optional<DisplayReply> { return id; };
}

constexpr std::uint32_t kFirst = 10;
constexpr std::uint32_t kSecond = 20;

// The complete list answer while display 10 is active. It is compared as text, so key order and
// the ids being strings both count.
constexpr std::string_view kListedBody =
    R"({"active_display_id":"10","displays":[)"
    R"({"id":"10","name":"Monitor 1","width":1920,"height":1080,"is_primary":true},)"
    R"({"id":"20","name":"Monitor 2","width":1280,"height":720,"is_primary":false}]})";

class DisplaysApi : public ::testing::Test {
 protected:
  void SetUp() override {
    system_->set_displays(
        {{kFirst, {0, 0, 1920, 1080}, 1920, 1080, false}, {kSecond, {1920, 0, 1280, 720}, 1280, 720, false}});
    // The main display becomes the active one on the first refresh, which is why the tests expect
    // 10 before anything is selected.
    system_->set_main_display(kFirst);
    state_->displays = std::make_shared<media::DisplayCoordinator>(system_);
    ASSERT_TRUE(state_->displays->refresh());
    session::install_live_state(state_, session::PresenceConfig{});
    set_mode(AccessMode::Tailscale);

    // Join order matters: the tests rely on the first session being the Admin and the second
    // holding no role.
    admin_ = join();
    idle_ = join();
  }

  // Builds a new router on each change of mode, so requests after the call never go through one
  // built for the previous mode.
  void set_mode(AccessMode mode) {
    state_->access_mode = mode;
    state_->mode_requires_pairing = mode != AccessMode::Local;
    router_ = agent::build_router_for_ingress(state_, {}, "/nonexistent-web-folder", 1 << 20,
                                              request_security::RequestIngress::MainListener);
  }

  // A paired Viewer with a /ws connection in the roster.
  std::string join() {
    std::string token = create_session(*state_).token;
    EXPECT_TRUE(session::lock_roster(*state_)->add_session(token, std::nullopt).has_value());
    return token;
  }

  static http::Request get_request(const std::string& token) {
    http::Headers headers;
    // An empty token leaves the header out altogether, which is how the tests make a request
    // without a session.
    if (!token.empty()) headers.add("authorization", "Bearer " + token);
    return http::Request::make(http::Method::Get, "/api/displays", std::move(headers));
  }
  static http::Request post_request(const std::string& token, std::string body) {
    http::Headers headers{{"content-type", "application/json"}};
    if (!token.empty()) headers.add("authorization", "Bearer " + token);
    return http::Request::make(http::Method::Post, "/api/displays/active", std::move(headers),
                               std::move(body));
  }
  static std::string select_body(std::string_view id) { return nlohmann::json{{"display_id", id}}.dump(); }

  http::Response get(const std::string& token) { return http::testing::handle(*router_, get_request(token)); }
  http::Response select(const std::string& token, std::string_view id) {
    return http::testing::handle(*router_, post_request(token, select_body(id)));
  }

  // Reads the coordinator directly, so a test can tell a real change from one that only shows in
  // the response body.
  std::optional<std::uint32_t> active() const { return state_->displays->snapshot()->active_display_id; }

  std::shared_ptr<FakeDisplaySystem> system_ = std::make_shared<FakeDisplaySystem>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<const http::Router> router_;
  std::string admin_;
  std::string idle_;
};

// Matches the body as text, so "code" has to come before "error" and no further key may appear.
void expect_error(const http::Response& r, std::uint16_t status, std::string_view code,
                  std::string_view error) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body_text(), nlohmann::ordered_json({{"code", code}, {"error", error}}).dump());
}

TEST(DisplayIdParsing, AcceptsOnlyPlainUnsigned32BitDecimals) {
  // 4294967295 is the largest 32-bit value and passes; 4294967296 is one too many, and the twenty
  // nines would overflow 64 bits as well. Leading zeros are fine ("007" gives 7), but spaces, a
  // second sign, hex, exponents and non-ASCII bytes are refused.
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"2", 2},
      {"+2", 2},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"+0", 0},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"+", {}},
      {"++2", {}},
      {"-1", {}},
      {" 2", {}},
      {"2 ", {}},
      {"0x10", {}},
      {"1e3", {}},
      {"\xd9\xa3", {}},
  };
  // The text is printed in quotes so that a failing empty or space-padded case can be recognised.
  for (const auto& c : cases) EXPECT_EQ(parse_display_id(c.text), c.id) << '"' << c.text << '"';
}

TEST(DisplaysRecords, KeepDeclaredKeyOrderAndNullForNoActiveDisplay) {
  // No active display is set, so the key must still appear, with null as its value. The numeric id
  // 7 must come out as the string "7".
  media::DisplayStateSnapshot snapshot;
  snapshot.displays.push_back({"Monitor 1", 7, 800, 600, 1, 1, 0, 0, true, false});
  EXPECT_EQ(DisplaysResponse::from_snapshot(snapshot).to_json().dump(),
            R"({"active_display_id":null,"displays":[)"
            R"({"id":"7","name":"Monitor 1","width":800,"height":600,"is_primary":true}]})");
  EXPECT_EQ(DisplaysResponse::from_snapshot({}).to_json().dump(),
            R"({"active_display_id":null,"displays":[]})");
}

TEST(DisplaySwitchPermitTest, OneHolderAtATime) {
  DisplaySwitchPermit permit;
  {
    auto held = permit.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(permit.try_acquire());
    // Moving empties the source's owner pointer, so from here only `moved` gives the permit back.
    auto moved = std::move(*held);
    held.reset();  // the moved-from holder releases nothing
    EXPECT_FALSE(permit.try_acquire());
  }
  // `moved` went out of scope above, which freed the permit. The temporary taken here is released
  // at the end of the statement, so acquire() on the next line does not have to wait.
  EXPECT_TRUE(permit.try_acquire());
  auto again = http::testing::run_sync(permit.acquire());
  EXPECT_FALSE(permit.try_acquire());
}

TEST_F(DisplaysApi, LocalModeRefusesBothRoutesEvenWithAValidToken) {
  FakeCapture capture(*state_, follows());
  set_mode(AccessMode::Local);
  // Tries no token and then a token that is valid in the other mode; both must get the same 401.
  for (const std::string& token : {std::string(), admin_}) {
    expect_error(get(token), 401, "UNAUTHORIZED", "Authentication required");
    expect_error(select(token, "20"), 401, "UNAUTHORIZED", "Authentication required");
  }
  // Neither route may reach the capture when it refuses, not even the list, which normally asks it
  // to follow.
  EXPECT_TRUE(capture.requests().empty());
  EXPECT_EQ(active(), kFirst);
}

// Pins the order of the checks: session (401), id syntax (400), role (403), then availability
// (404). Several cases break two rules at once to show which wins: the idle viewer gets 400 for
// "abc" but 403 for "999", so it never learns whether 999 exists.
TEST_F(DisplaysApi, SelectionRefusalsComeInOrder) {
  FakeCapture capture(*state_, follows());
  const struct {
    const char* what;
    std::string token;
    std::string_view id;
    std::uint16_t status;
    std::string_view code;
    std::string_view error;
  } cases[] = {
      {"no session, bad id", "", "abc", 401, "UNAUTHORIZED", "Authentication required"},
      {"unknown token", "not-a-session", "abc", 401, "UNAUTHORIZED", "Authentication required"},
      {"idle viewer, bad id", idle_, "abc", 400, "DISPLAY_NOT_FOUND", "The requested display ID is invalid"},
      {"admin, bad id", admin_, "abc", 400, "DISPLAY_NOT_FOUND", "The requested display ID is invalid"},
      {"admin, negative id", admin_, "-1", 400, "DISPLAY_NOT_FOUND", "The requested display ID is invalid"},
      {"admin, out of range", admin_, "4294967296", 400, "DISPLAY_NOT_FOUND",
       "The requested display ID is invalid"},
      {"idle viewer, listed id", idle_, "20", 403, "DISPLAY_FORBIDDEN",
       "Only Admin or Controller sessions may change the active display"},
      {"idle viewer, unknown id", idle_, "999", 403, "DISPLAY_FORBIDDEN",
       "Only Admin or Controller sessions may change the active display"},
      {"admin, unknown id", admin_, "999", 404, "DISPLAY_NOT_FOUND",
       "The requested display is not currently available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(select(c.token, c.id), c.status, c.code, c.error);
  }
  // Checked once after the loop, as no refused case may have moved the display or asked the
  // capture.
  EXPECT_EQ(active(), kFirst);
  EXPECT_TRUE(capture.requests().empty());
}

TEST_F(DisplaysApi, SelectionBodyIsCheckedByTheFrameworkFirst) {
  FakeCapture capture(*state_, follows());
  // Sends no token on purpose: a 422, 400 or 413 instead of 401 shows that the body is checked
  // before the session.
  const auto send = [&](std::string body) {
    return http::testing::handle(*router_, post_request("", std::move(body)));
  };
  // The id must be a JSON string; a number or a missing key is well-formed JSON of the wrong
  // shape, hence 422 and not 400.
  EXPECT_EQ(send(R"({"display_id":20})").status, 422);
  EXPECT_EQ(send(R"({})").status, 422);
  EXPECT_EQ(send("not json").status, 400);
  // 1,025 bytes: over the route's own limit.
  std::string padded = R"({"display_id":"20","pad":")";
  // The opening text is 26 bytes and the closing quote and brace are 2, so 997 filler characters
  // make 1,025, one over kSelectBodyLimit.
  padded += std::string(1025 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 1025u);
  EXPECT_EQ(send(padded).status, 413);
  auto plain = post_request(admin_, select_body("20"));
  plain.headers().set("content-type", "text/plain");
  EXPECT_EQ(http::testing::handle(*router_, std::move(plain)).status, 415);
}

TEST_F(DisplaysApi, ListAnswersTheDisplaysAndTheCaptureFollowsTheActiveOne) {
  FakeCapture capture(*state_, follows());
  const auto r = get(idle_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body_text(), kListedBody);
  // Merely listing sends the active display to the capture, even for a session that may not
  // select.
  EXPECT_EQ(capture.requests(), std::vector<std::uint32_t>{kFirst});
}

TEST_F(DisplaysApi, ListReconcilesAnUnpluggedActiveDisplay) {
  FakeCapture capture(*state_, follows());
  ASSERT_EQ(select(admin_, "20").status, 200);
  // Unplugs display 20, the active one. The next list has to fall back to 10 and move the capture
  // too, so the requests read 20, then 10.
  system_->set_displays({{kFirst, {0, 0, 1920, 1080}, 1920, 1080, false}});
  const auto r = get(idle_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body_text()).at("active_display_id"), "10");
  EXPECT_EQ(capture.requests(), (std::vector<std::uint32_t>{kSecond, kFirst}));
}

// A capture error during a list is only logged; the caller still gets the full 200 answer.
TEST_F(DisplaysApi, ListAnswersEvenWhenTheCaptureCannotFollow) {
  FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> {
    return std::unexpected(std::string("no such output"));
  });
  logging::ScopedLogCapture logs;
  const auto r = get(idle_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), kListedBody);
  EXPECT_TRUE(
      logs.contains("[displays] capture could not follow reconciled active display 10: no such output"));
}

// A failing list call and a successful but empty list give the same 503, and neither reaches the
// capture.
TEST_F(DisplaysApi, ListFailuresAreUnavailable) {
  FakeCapture capture(*state_, follows());
  system_->set_list_status(1000);
  expect_error(get(idle_), 503, "DISPLAY_UNAVAILABLE", "Display discovery is currently unavailable");
  system_->set_list_status(0);
  system_->set_displays({});
  expect_error(get(idle_), 503, "DISPLAY_UNAVAILABLE", "Display discovery is currently unavailable");
  EXPECT_TRUE(capture.requests().empty());
}

TEST_F(DisplaysApi, AdminAndControllerMaySelect) {
  FakeCapture capture(*state_, follows());
  const std::string controller = join();
  // Control has to be vacant for this to succeed, which holds because no session in the fixture
  // takes it.
  ASSERT_TRUE(session::lock_roster(*state_)->take_vacant_control(controller));

  // The "+" is accepted on input, yet the answer carries the id in its plain form, "20".
  auto r = select(controller, "+20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body_text()).at("active_display_id"), "20");
  // The Admin still may while someone else is the Controller.
  r = select(admin_, "10");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), kListedBody);
  EXPECT_EQ(active(), kFirst);
  EXPECT_EQ(capture.requests(), (std::vector<std::uint32_t>{kSecond, kFirst}));
}

TEST_F(DisplaysApi, CaptureRefusalRevertsTheActiveDisplay) {
  FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> {
    return std::unexpected(std::string("output gone"));
  });
  logging::ScopedLogCapture logs;
  // The capture's own error text stays out of the response, which has a fixed message. The active
  // display must be back at 10 afterwards.
  expect_error(select(admin_, "20"), 503, "DISPLAY_SWITCH_FAILED",
               "The target could not switch capture to the requested display");
  EXPECT_EQ(active(), kFirst);
  EXPECT_TRUE(logs.contains("Capture switch failed; reverting active display"));
}

TEST_F(DisplaysApi, CaptureFallbackBecomesTheActiveDisplay) {
  // Asked for 20, this capture confirms 10. That counts as success, and the coordinator must take
  // over the display really in use.
  FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> { return kFirst; });
  logging::ScopedLogCapture logs;
  const auto r = select(admin_, "20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), kListedBody);
  EXPECT_EQ(active(), kFirst);
  EXPECT_TRUE(logs.contains("[displays] requested display 20 fell back to 10; reconciling"));
}

TEST_F(DisplaysApi, SilentCaptureTimesOutAndReverts) {
  FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> { return std::nullopt; });
  // A separate router with a 50 ms reply limit, so the test need not sit through the default one.
  // It shares state_ and so the permit that is already there.
  http::Router quick;
  mount_display_routes(quick, state_, 50ms);
  const auto r = http::testing::handle(quick, post_request(admin_, select_body("20")));
  expect_error(r, 503, "DISPLAY_SWITCH_FAILED",
               "The target could not switch capture to the requested display");
  EXPECT_EQ(active(), kFirst);
}

TEST_F(DisplaysApi, EndedCaptureFailsTheSwitch) {
  {
    // Only the sender is moved out; the receiver dies with `channel` at the end of the block.
    auto channel = media::capture_control_channel();
    state_->capture_control = std::move(channel.first);
  }  // the receiver is gone: the supervisor has ended
  expect_error(select(admin_, "20"), 503, "DISPLAY_SWITCH_FAILED",
               "The target could not switch capture to the requested display");
  EXPECT_EQ(active(), kFirst);
}

TEST_F(DisplaysApi, SwitchCaptureDisplayReportsEachOutcome) {
  // The 2 s default is only an upper bound for the cases that get an answer; the silent case
  // passes a shorter limit.
  const auto run = [&](std::chrono::milliseconds limit = 2s) {
    return http::testing::run_sync(switch_capture_display(state_, kSecond, limit));
  };
  {
    FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> { return kFirst; });
    // The result is the display the capture reports, 10, and not the requested 20.
    EXPECT_EQ(run(), kFirst);
    EXPECT_EQ(capture.requests(), std::vector<std::uint32_t>{kSecond});
  }
  {
    FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> {
      return std::unexpected(std::string("output gone"));
    });
    // The capture's error text comes through unchanged here; it is the select route that replaces
    // it with a general message.
    EXPECT_EQ(run(), std::unexpected(std::string("output gone")));
  }
  {
    FakeCapture capture(*state_, [](std::uint32_t) -> std::optional<DisplayReply> { return std::nullopt; });
    const auto r = run(30ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("display switch timed out: ")) << r.error();
  }
  {
    // The request is taken but its reply channel dropped unanswered.
    auto channel = media::capture_control_channel();
    state_->capture_control = std::move(channel.first);
    // Taking the message and discarding it destroys its reply sender. The thread is declared after
    // `channel`, so it is joined before the channel it refers to goes away.
    std::jthread dropper([&] { (void)channel.second.recv_blocking(2s); });
    const auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("display switch timed out: ")) << r.error();
  }
  {
    auto channel = media::capture_control_channel();
    state_->capture_control = std::move(channel.first);
    // Closed before anything is sent, so the request cannot be delivered, and the error differs
    // from the one for a lost reply.
    channel.second.close();
    EXPECT_EQ(run(), std::unexpected(std::string("screen capture task is not available")));
  }
}

TEST_F(DisplaysApi, SelectionWaitsForTheSwitchPermit) {
  FakeCapture capture(*state_, follows());
  // Takes the permit as a competing selection would, so the request below has to wait for it.
  auto held = state_->display_switch_permit->try_acquire();
  ASSERT_TRUE(held);

  boost::asio::io_context io;
  // The router and the request are passed as parameters, not captures, because the coroutine frame
  // keeps parameters while the temporary lambda is gone after this statement.
  auto answer = boost::asio::co_spawn(
      io,
      [](std::shared_ptr<const http::Router> router,
         http::Request req) -> boost::asio::awaitable<http::Response> {
        co_return co_await router->handle(req);
      }(router_, post_request(admin_, select_body("20"))),
      boost::asio::use_future);
  // Runs the loop on another thread so that this one can watch the future. Being declared after
  // `io`, the thread is joined before the context is destroyed.
  std::jthread runner([&io] { io.run(); });

  // Still no answer after 100 ms shows that the selection is waiting and has not been refused for
  // a busy permit.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(active(), kFirst);  // nothing changed while another selection holds the permit
  // Frees the permit, after which the waiting selection must finish by itself.
  held.reset();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(active(), kSecond);
}

}  // namespace
}  // namespace virelant::live::displays

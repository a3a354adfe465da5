/*
 * Sends requests through a real router with a fake helper and fake hooks, and checks the answers,
 * the events and the calls that each step makes. The coordinator reads its time from the fixture,
 * so rate limits are tested by moving now_, while the 350 ms dispatch delay passes in real time.
 * post returns after the spawned dispatch has run, so a test sets the fakes before the call and
 * can read counts and events right after it.
 */
#include "server/device/reboot_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/device/reboot_coordinator.hpp"
#include "server/http/testing.hpp"
#include "server/session/roster_lock.hpp"

namespace virelant::device::reboot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both results start as success, since a default-constructed std::expected<void> holds a value.
// The call count and time are atomic because restart_machine runs as a task that may be on another
// thread; the plain fields must be set before a request is posted.
class FakeRebootHelper : public RebootHelper {
 public:
  HelperResult status_result;
  HelperResult restart_result;
  std::atomic<int> restart_calls{0};
  // Raw ticks of Clock since its epoch; the test of the delay turns them back into a time_point.
  std::atomic<Clock::time_point::rep> restart_at{0};
  bool status_throws = false;
  bool restart_throws = false;

  HelperResult status() override {
    if (status_throws) throw std::runtime_error("helper task broke");
    return status_result;
  }
  HelperResult restart_machine() override {
    // Time and count are recorded ahead of the throw, so a task that breaks still counts as a
    // call.
    restart_at = Clock::now().time_since_epoch().count();
    ++restart_calls;
    if (restart_throws) throw std::runtime_error("helper task broke");
    return restart_result;
  }
};

class FakeHooks : public RestartHooks {
 public:
  // Starts as the one outcome the route lets through: no error and the state "off".
  PrivacyScreenOutcome privacy{std::nullopt, "off"};
  std::expected<void, std::string> input{};
  int privacy_calls = 0;
  int input_calls = 0;
  std::vector<std::string> confirmed;
  bool privacy_throws = false;
  bool input_throws = false;

  PrivacyScreenOutcome privacy_screen_off() override {
    ++privacy_calls;
    if (privacy_throws) throw std::runtime_error("overlay task broke");
    return privacy;
  }
  std::expected<void, std::string> input_block_off() override {
    ++input_calls;
    if (input_throws) throw std::runtime_error("tap task broke");
    return input;
  }
  std::expected<void, std::string> confirm_dispatch(std::string_view id) override {
    // Stores a copy, because the view may not outlive the call.
    confirmed.emplace_back(id);
    return {};
  }
};

class RebootRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->reboot_helper = helper_;
    state_->restart_hooks = hooks_;
    // The lambda reads now_ through this, so changing the member between two requests moves the
    // coordinator's time.
    state_->reboot_coordinator = std::make_shared<RebootCoordinator>([this] { return now_; }, 350ms);
    session::install_live_state(state_, session::PresenceConfig{});
    state_->access_mode = AccessMode::Tailscale;
    state_->mode_requires_pairing = true;
    router_ = agent::build_router_for_ingress(state_, {}, "/nonexistent-web-folder", 1 << 20,
                                              request_security::RequestIngress::MainListener);
    // The order matters: the first session to join is the Admin, the second is not, and the tests
    // rely on both.
    admin_ = join();
    viewer_ = join();
    // Subscribed before a test posts anything, so drain_events can see the events of each request.
    events_.emplace(state_->viewer_events.subscribe());
  }

  // A token needs both steps: create_session makes it one that authenticates, and add_session
  // gives it the roster entry that the Admin check looks up.
  std::string join() {
    std::string token = create_session(*state_).token;
    EXPECT_TRUE(session::lock_roster(*state_)->add_session(token, std::nullopt).has_value());
    return token;
  }

  http::Response post(const std::string& token, std::string body, std::string path = "/system/reboot") {
    http::Headers headers{{"content-type", "application/json"}};
    // With an empty token no authorization header is sent, which is how the tests post without a
    // session.
    if (!token.empty()) headers.add("authorization", "Bearer " + token);
    return http::testing::handle(
        *router_, http::Request::make(http::Method::Post, path, std::move(headers), std::move(body)));
  }

  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    // Takes what has already arrived without waiting, and uses it up, so a second call returns
    // only newer events.
    for (auto r = events_->try_recv(); r; r = events_->try_recv()) {
      const std::string& text = *r;
      // "system_rest" is the common start of system_restarting and system_restart_failed; other
      // events are dropped so that they cannot upset the counts.
      if (text.find("\"system_rest") != std::string::npos) out.push_back(text);
    }
    return out;
  }

  Clock::time_point now_ = Clock::now();
  std::shared_ptr<FakeRebootHelper> helper_ = std::make_shared<FakeRebootHelper>();
  std::shared_ptr<FakeHooks> hooks_ = std::make_shared<FakeHooks>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<const http::Router> router_;
  // Optional because the receiver exists only after SetUp has subscribed.
  std::optional<async::BroadcastReceiver<std::string>> events_;
  std::string admin_;
  std::string viewer_;
};

void expect_reboot_error(const http::Response& r, std::uint16_t status, std::string_view code,
                         std::string_view error) {
  EXPECT_EQ(r.status, status) << r.body_text();
  // ordered_json keeps "code" ahead of "error", and the whole text is compared, so an additional
  // field would fail here too.
  EXPECT_EQ(r.body_text(), nlohmann::ordered_json({{"code", code}, {"error", error}}).dump());
}

TEST(SystemRebootRequestParse, AcceptsObjectArrayOrNothing) {
  const struct {
    std::string_view body;
    std::optional<bool> reconnect;  // none: refused
  } cases[] = {
      {"", false},
      {"{}", false},
      {R"({"reconnect":false})", false},
      {R"({"reconnect":true})", true},
      {"[]", false},
      {"[true]", true},
      {"[false]", false},
      {R"({"reconnect":false,"x":1})", {}},
      {R"({"reconnect":true,"reconnect":true})", {}},
      {R"({"reconnect":"yes"})", {}},
      {"[true,false]", {}},
      {"[1]", {}},
      {"true", {}},
      {"{", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = SystemRebootRequest::parse(c.body);
    // Ends the test when only one side has a value, so *c.reconnect below is not read while empty.
    ASSERT_EQ(parsed.has_value(), c.reconnect.has_value()) << c.body;
    if (parsed) {
      EXPECT_EQ(parsed->reconnect, *c.reconnect) << c.body;
    }
  }
}

TEST_F(RebootRoute, AnswersItsChecksInOrder) {
  // A bad body is refused before the session is looked at.
  expect_reboot_error(post("", "{\"x\":1}"), 400, "REBOOT_INVALID_REQUEST", "Malformed restart request");
  // An empty body is valid, so this request gets one check further and stops at the missing
  // session.
  expect_reboot_error(post("", ""), 401, "REBOOT_NOT_AUTHORIZED", "Authentication required");
  // Not the Admin, even when asking for reconnect.
  expect_reboot_error(post(viewer_, R"({"reconnect":true})"), 403, "REBOOT_NOT_AUTHORIZED",
                      "Only the Admin may request Remote Reboot");
  // The array form reaches the same reconnect check as the object, and does so before the helper
  // is asked.
  const auto deferred = post(admin_, "[true]");
  expect_reboot_error(deferred, 403, "F08_DEFERRED",
                      "Automatic reboot and reconnect is unavailable in this release");
  EXPECT_EQ(deferred.headers.get("cache-control"), "no-store");

  const struct {
    HelperError error;
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
  } helper_cases[] = {
      {HelperError::NotReady, 503, "REBOOT_HELPER_NOT_READY", "Remote Reboot helper is not ready"},
      {HelperError::ApprovalRequired, 503, "REBOOT_APPROVAL_REQUIRED",
       "Remote Reboot helper requires local approval"},
      {HelperError::Unavailable, 503, "REBOOT_HELPER_UNAVAILABLE", "Remote Reboot helper is unavailable"},
      {HelperError::PermissionDenied, 403, "REBOOT_PERMISSION_DENIED", "macOS denied the restart request"},
      {HelperError::RequestFailed, 502, "REBOOT_REQUEST_FAILED", "Remote Reboot request failed"},
  };
  // Five requests from one session while the clock stands still, and none gets 429: a helper
  // refusal returns before begin is called.
  for (const auto& c : helper_cases) {
    helper_->status_result = std::unexpected(c.error);
    expect_reboot_error(post(admin_, ""), c.status, c.code, c.message);
  }
  // No helper at all reads as unavailable; none of this made a restart pending.
  state_->reboot_helper = nullptr;
  expect_reboot_error(post(admin_, ""), 503, "REBOOT_HELPER_UNAVAILABLE",
                      "Remote Reboot helper is unavailable");
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());
  EXPECT_EQ(hooks_->privacy_calls, 0);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(RebootRoute, AcceptsThenDispatchesOnceAfterTheDelayThenRefusesMore) {
  const auto before = Clock::now();
  // handle() returns once the io_context ran out of work: the dispatch included.
  const auto accepted = post(admin_, R"({"reconnect":false})");
  ASSERT_EQ(accepted.status, 202) << accepted.body_text();
  EXPECT_EQ(accepted.headers.get("cache-control"), "no-store");
  const auto body = nlohmann::json::parse(accepted.body_text());
  const std::string id = body.at("operation_id");
  EXPECT_EQ(id.size(), 32u);
  // nlohmann::json sorts its keys, so "operation_id" comes before "status" in the expected text.
  EXPECT_EQ(accepted.body_text(), nlohmann::json({{"operation_id", id}, {"status", "accepted"}}).dump());

  EXPECT_EQ(helper_->restart_calls, 1);
  // The span starts before the request and so includes the handling as well; it can only be longer
  // than the delay, which is why just a lower bound is checked.
  EXPECT_GE(Clock::time_point(Clock::duration(helper_->restart_at.load())) - before, 350ms);
  EXPECT_EQ(hooks_->privacy_calls, 1);
  EXPECT_EQ(hooks_->input_calls, 1);
  EXPECT_EQ(hooks_->confirmed, std::vector<std::string>{id});
  // A single event: an accepted restart sends nothing after system_restarting.
  EXPECT_EQ(drain_events(),
            std::vector<std::string>{R"({"operation_id":")" + id + R"(","type":"system_restarting"})"});

  // Pending until the agent ends, for everyone.
  now_ += 1h;
  // An hour is far beyond the 30 seconds, so the 409 comes from the slot that is still taken and
  // not from the rate limit.
  expect_reboot_error(post(admin_, ""), 409, "REBOOT_ALREADY_PENDING", "A restart is already pending");
  EXPECT_EQ(helper_->restart_calls, 1);
}

TEST_F(RebootRoute, FailedDispatchTellsEveryViewerAndClearsThePendingRestart) {
  helper_->restart_result = std::unexpected(HelperError::PermissionDenied);
  const auto accepted = post(admin_, "");
  ASSERT_EQ(accepted.status, 202);
  const std::string id = nlohmann::json::parse(accepted.body_text()).at("operation_id");
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{R"({"operation_id":")" + id + R"(","type":"system_restarting"})",
                                      R"({"code":"REBOOT_PERMISSION_DENIED","operation_id":")" + id +
                                          R"(","type":"system_restart_failed"})"}));
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());
  // Confirmation belongs to a restart the helper accepted; a refused one must not mark the stored
  // intent as dispatched.
  EXPECT_TRUE(hooks_->confirmed.empty());

  // The same session waits 30 seconds from its accepted request.
  now_ += 29s;
  // The slot is free again, so the session's timestamp is what refuses here: 29 of the 30 seconds
  // have passed.
  expect_reboot_error(post(admin_, ""), 429, "REBOOT_RATE_LIMITED",
                      "Remote Reboot was requested too recently");
  // 29 + 1 = 30, and a request at exactly 30 seconds is accepted.
  now_ += 1s;
  helper_->restart_result = {};
  EXPECT_EQ(post(admin_, "").status, 202);
}

TEST_F(RebootRoute, PrivacyScreenMustReachOffAndInputBlockIsBestEffort) {
  hooks_->privacy = {std::string("overlay stuck"), "on"};
  expect_reboot_error(post(admin_, ""), 503, "PRIVACY_SCREEN_DISABLE_FAILED",
                      "Privacy Screen could not be disabled before restart");
  // No error text, but a state other than "off"; this alone must stop the restart.
  hooks_->privacy = {std::nullopt, "disabling"};
  // The attempt above failed after begin had accepted it, so the session has to wait out its
  // interval before the next case can reach the hooks.
  now_ += 30s;
  expect_reboot_error(post(admin_, ""), 503, "PRIVACY_SCREEN_DISABLE_FAILED",
                      "Privacy Screen could not be disabled before restart");
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());
  EXPECT_EQ(helper_->restart_calls, 0);
  // The input hook comes after Privacy Screen in the route, so zero calls show that both attempts
  // stopped there.
  EXPECT_EQ(hooks_->input_calls, 0);
  // Ten seconds later the session is still rate limited.
  now_ += 10s;
  hooks_->privacy = {std::nullopt, "off"};
  expect_reboot_error(post(admin_, ""), 429, "REBOOT_RATE_LIMITED",
                      "Remote Reboot was requested too recently");

  // The last accepted begin is now 10 + 30 = 40 seconds back, past the limit.
  now_ += 30s;
  hooks_->input = std::unexpected(std::string("tap gone"));
  EXPECT_EQ(post(admin_, "").status, 202);
  EXPECT_EQ(helper_->restart_calls, 1);
}

TEST_F(RebootRoute, FailedTasksAnswerAsTheirStepSays) {
  helper_->status_throws = true;
  expect_reboot_error(post(admin_, ""), 503, "REBOOT_HELPER_UNAVAILABLE",
                      "Remote Reboot helper is unavailable");
  helper_->status_throws = false;
  hooks_->privacy_throws = true;
  // Posted at the same clock time as the request before and still not rate limited, because the
  // broken status task ended that one ahead of begin.
  expect_reboot_error(post(admin_, ""), 503, "PRIVACY_SCREEN_DISABLE_FAILED",
                      "Privacy Screen could not be disabled before restart");
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());

  // Block Target Input never stops the restart; a broken restart task is a failed request.
  hooks_->privacy_throws = false;
  hooks_->input_throws = true;
  helper_->restart_result = std::unexpected(HelperError::NotReady);
  now_ += 30s;
  // Starts the count of two below from an empty receiver.
  drain_events();
  const auto accepted = post(admin_, "");
  ASSERT_EQ(accepted.status, 202);
  EXPECT_EQ(helper_->restart_calls, 1);
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());
  // One system_restarting and one system_restart_failed; the broken input task adds no event of
  // its own.
  EXPECT_EQ(drain_events().size(), 2u);
  helper_->restart_throws = true;
  now_ += 30s;
  const auto again = post(admin_, "");
  ASSERT_EQ(again.status, 202);
  const std::string id = nlohmann::json::parse(again.body_text()).at("operation_id");
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  // restart_result still holds NotReady, but the throw comes first, so the event carries the code
  // of RequestFailed.
  EXPECT_EQ(events[1], R"({"code":"REBOOT_REQUEST_FAILED","operation_id":")" + id +
                           R"(","type":"system_restart_failed"})");
  EXPECT_FALSE(state_->reboot_coordinator->pending_operation());
}

TEST_F(RebootRoute, RedeemIsDeferredOrInvalidForDirectAccess) {
  const std::string body = R"({"operation_id":"op","target_id":"t","ticket":"x"})";
  // Sent without a token: the redeem handler does not look at a session.
  const auto deferred = post("", body, "/api/reboot/reconnect/redeem");
  expect_reboot_error(deferred, 403, "F08_DEFERRED",
                      "Automatic reboot and reconnect is unavailable in this release");
  EXPECT_EQ(deferred.headers.get("cache-control"), "no-store");
  // The array form, read by position, passes the body check and gets the same deferred 403.
  EXPECT_EQ(post("", R"(["op","t","x"])", "/api/reboot/reconnect/redeem").status, 403);

  // Refused by the framework before either answer.
  EXPECT_EQ(post("", R"({"operation_id":"op","target_id":"t"})", "/api/reboot/reconnect/redeem").status, 422);
  EXPECT_EQ(post("", R"({"operation_id":"op","target_id":"t","ticket":"x","more":1})",
                 "/api/reboot/reconnect/redeem")
                .status,
            422);
  EXPECT_EQ(post("", R"({"operation_id":"op","operation_id":"op","target_id":"t","ticket":"x"})",
                 "/api/reboot/reconnect/redeem")
                .status,
            422);
  // Text that is not JSON gets 400, whereas JSON with a missing, unknown or repeated key gets 422.
  EXPECT_EQ(post("", "{", "/api/reboot/reconnect/redeem").status, 400);
  // The 5000 letters alone exceed kRedeemBodyLimit of 4096; the body is otherwise well formed, so
  // its size is what gets it refused.
  const std::string big =
      R"({"operation_id":")" + std::string(5000, 'a') + R"(","target_id":"t","ticket":"x"})";
  EXPECT_EQ(post("", big, "/api/reboot/reconnect/redeem").status, 413);
  const auto get = http::testing::handle(
      *router_, http::Request::make(http::Method::Get, "/api/reboot/reconnect/redeem", http::Headers{}));
  EXPECT_EQ(get.status, 405);

  // Direct Access requests: through a Direct Access authority, or with an entrance authorization.
  const ReconnectRedeemRequest request{"op", "t", "x"};
  // From here the handler is called directly, so that the test can choose the security context
  // itself.
  for (const auto authority : {request_security::RequestAuthority::ActiveEndpoint,
                               request_security::RequestAuthority::InactiveEnrollmentEndpoint}) {
    request_security::RequestSecurityContext security;
    security.authority = authority;
    expect_reboot_error(reconnect_redeem_handler(*state_, security, {}, request), 401,
                        "RECONNECT_TICKET_INVALID", "Reconnect ticket is invalid");
  }
  request_security::RequestSecurityContext entrance;
  // Sets only the entrance flag and leaves the authority at its default.
  entrance.entrance.authorized = true;
  const auto invalid = reconnect_redeem_handler(*state_, entrance, {}, request);
  expect_reboot_error(invalid, 401, "RECONNECT_TICKET_INVALID", "Reconnect ticket is invalid");
  EXPECT_EQ(invalid.headers.get("cache-control"), "no-store");
  request_security::RequestSecurityContext probe;
  // StagedProbe is not one of the authorities the handler lists, so it gets the deferred answer
  // like an ordinary request.
  probe.authority = request_security::RequestAuthority::StagedProbe;
  EXPECT_EQ(reconnect_redeem_handler(*state_, probe, {}, request).status, 403);
}

}  // namespace
}  // namespace virelant::device::reboot

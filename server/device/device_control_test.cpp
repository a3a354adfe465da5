// Block Target Input and Privacy Screen: the state machines, the
// coordinators' events and revisions, the fail-open paths, and the routes'
// answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/input_block/fake_input_gate.hpp"
#include "server/agent/router.hpp"
#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/device/input_block.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/http/testing.hpp"
#include "server/session/roster_lock.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using device::input_block::InputBlockCoordinator;
using device::input_block::InputBlockManager;
using device::privacy_screen::PrivacyScreenCoordinator;
using device::privacy_screen::PrivacyScreenDisableReason;
using device::privacy_screen::VoidResult;
using platform::input_block::FakeInputGate;
using platform::input_block::NativeBlockEvent;

// Takes what is queued now and does not wait. Each call consumes the events, so a second drain
// shows only what was sent in between, which the tests use to prove that nothing new came.
std::vector<std::string> drain(async::BroadcastReceiver<std::string>& rx) {
  std::vector<std::string> out;
  for (auto r = rx.try_recv(); r; r = rx.try_recv()) out.push_back(*r);
  return out;
}

// ---- Block Target Input ----

struct BlockFixture {
  // The control handle is fetched before the gate is moved into the manager, after which the test
  // has no other way to reach it.
  BlockFixture() {
    auto gate = std::make_unique<FakeInputGate>();
    control = gate->control();
    coordinator =
        std::make_shared<InputBlockCoordinator>(events, std::make_unique<InputBlockManager>(std::move(gate)));
  }
  async::BroadcastSender<std::string> events = async::broadcast_channel<std::string>(32).first;
  // Member initialisers run before the constructor body, so this receiver is subscribed before the
  // coordinator exists and misses none of its events. It must stay declared after events.
  async::BroadcastReceiver<std::string> rx = events.subscribe();
  std::shared_ptr<platform::input_block::FakeGateControl> control;
  std::shared_ptr<InputBlockCoordinator> coordinator;
};

// Four reconciles, two with the wish on and two with it off, must give four events and revisions 1
// to 4, although only the first and third change anything natively.
TEST(InputBlock, ReconcileFollowsTheWishAndEveryCallAdvancesTheRevision) {
  BlockFixture f;
  EXPECT_EQ(
      f.coordinator->status_event_json(),
      R"({"event":null,"last_error":null,"revision":0,"state":"inactive","type":"input_block_update"})");
  // Setting the wish does nothing by itself; reconcile() compares it with the actual state and
  // acts.
  f.coordinator->desired = true;
  ASSERT_TRUE(f.coordinator->reconcile());
  ASSERT_TRUE(f.coordinator->reconcile());  // enabling twice builds no second blocker
  EXPECT_EQ(f.control->sessions_built(), 1);
  EXPECT_TRUE(f.control->blocking());
  f.coordinator->desired = false;
  ASSERT_TRUE(f.coordinator->reconcile());
  ASSERT_TRUE(f.coordinator->reconcile());  // disabling while inactive still reports
  EXPECT_FALSE(f.control->blocking());
  const auto sent = drain(f.rx);
  ASSERT_EQ(sent.size(), 4u);
  // The second enable found blocking already on and still counted, hence revision 2 with the state
  // unchanged.
  EXPECT_EQ(sent[1],
            R"({"event":null,"last_error":null,"revision":2,"state":"active","type":"input_block_update"})");
  EXPECT_EQ(
      sent[3],
      R"({"event":null,"last_error":null,"revision":4,"state":"inactive","type":"input_block_update"})");
  // The HTTP answer carries the same revision as the last event, so a client can tell which of the
  // two is newer. Its fields keep the order state, last_error, revision, while the event's keys
  // are sorted.
  EXPECT_EQ(f.coordinator->status_response().to_json().dump(),
            R"({"state":"inactive","last_error":null,"revision":4})");
}

TEST(InputBlock, EnableFailureLeavesInactiveWithTheErrorUntilTheNextSuccess) {
  BlockFixture f;
  f.control->set_install_error("could not grab input device \"kbd\"");
  f.coordinator->desired = true;
  auto r = f.coordinator->reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not grab input device \"kbd\"");
  // The failed attempt also sends an event and uses up revision 1, so Viewers learn of the error
  // without asking.
  EXPECT_EQ(
      drain(f.rx).back(),
      R"({"event":null,"last_error":"could not grab input device \"kbd\"","revision":1,"state":"inactive","type":"input_block_update"})");
  f.control->set_install_error(std::nullopt);
  // The wish is still on after the failure, so a plain reconcile tries again, and its success
  // clears the stored error.
  ASSERT_TRUE(f.coordinator->reconcile());
  EXPECT_FALSE(f.coordinator->status().last_error);
}

// Both events must end the block and withdraw the wish, but they differ in the report: the local
// escape is deliberate and leaves last_error null, while a blocker failure fills in a default
// text, as no detail is passed.
TEST(InputBlock, NativeEventsFailOpenOnceAndStaleOnesChangeNothing) {
  struct Case {
    NativeBlockEvent event;
    const char* json;
  } cases[] = {
      {NativeBlockEvent::EmergencyLocalEscape,
       R"({"event":"emergency_local_escape","last_error":null,"revision":2,"state":"inactive","type":"input_block_update"})"},
      {NativeBlockEvent::UnexpectedBlockerFailure,
       R"({"event":"unexpected_blocker_failure","last_error":"native tap failure","revision":2,"state":"inactive","type":"input_block_update"})"},
  };
  for (const auto& c : cases) {
    BlockFixture f;
    f.coordinator->desired = true;
    ASSERT_TRUE(f.coordinator->reconcile());
    // Identifies the blocking session that is running now. It is kept past that session's end to
    // play a late report from it.
    const auto old_live = f.control->live();
    ASSERT_TRUE(f.coordinator->observe_native_event(c.event, std::nullopt, old_live));
    // If the wish stayed on, the next reconcile would block the local user's input again right
    // after the escape.
    EXPECT_FALSE(f.coordinator->desired.load());
    EXPECT_FALSE(f.control->blocking());
    // Enabling took revision 1 and the native event revision 2.
    EXPECT_EQ(drain(f.rx).back(), c.json);
    // The retired session's late report is dropped.
    EXPECT_FALSE(f.coordinator->observe_native_event(c.event, std::nullopt, old_live));
    EXPECT_TRUE(drain(f.rx).empty());
    // A later reconcile does not switch blocking on again.
    ASSERT_TRUE(f.coordinator->reconcile());
    EXPECT_FALSE(f.control->blocking());
  }
}

// Here no test code hands the event to the coordinator: it has to travel from the gate to the
// coordinator through what start_input_block() sets up.
TEST(InputBlock, MonitorThreadTurnsTheBlockersOwnFailOpenIntoAnEvent) {
  async::BroadcastSender<std::string> events = async::broadcast_channel<std::string>(32).first;
  auto rx = events.subscribe();
  auto gate = std::make_unique<FakeInputGate>();
  auto control = gate->control();
  auto coordinator = device::input_block::start_input_block(events, std::move(gate));
  coordinator->desired = true;
  ASSERT_TRUE(coordinator->reconcile());
  (void)drain(rx);
  // Raises the event from the gate's side, as a real blocker would when it lets go by itself.
  control->fail_open(NativeBlockEvent::EmergencyLocalEscape);
  std::string got;
  // The event arrives from another thread, so this polls for up to 500 rounds of 5 ms, about 2.5
  // seconds, and stops at the first one.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    auto items = drain(rx);
    if (!items.empty()) got = items.back();
    std::this_thread::sleep_for(5ms);
  }
  // If nothing arrived, got is empty and parse() throws, which fails the test.
  EXPECT_EQ(nlohmann::json::parse(got)["event"], "emergency_local_escape");
  EXPECT_EQ(coordinator->status().state, device::input_block::InputBlockState::Inactive);
}

// The wish flips to off while the native enable runs: the enable's result
// is dropped and the block ends inactive.
TEST(InputBlock, WishWithdrawnDuringEnableEndsInactive) {
  struct FlippingGate final : platform::input_block::InputGate {
    std::atomic<bool>* desired = nullptr;
    bool installed = false;
    std::expected<void, std::string> install() override {
      // Withdraws the wish from inside install(), which puts the change exactly in the middle of
      // the enable without a second thread or any timing.
      desired->store(false);
      installed = true;
      return {};
    }
    void uninstall() override { installed = false; }
    std::shared_ptr<platform::input_block::NativeEventQueue> take_event_receiver() override {
      return nullptr;
    }
  };
  async::BroadcastSender<std::string> events = async::broadcast_channel<std::string>(4).first;
  auto gate = std::make_unique<FlippingGate>();
  // Stays valid for the whole test, as the gate is owned through the manager by the coordinator
  // below.
  auto* raw = gate.get();
  InputBlockCoordinator coordinator(events, std::make_unique<InputBlockManager>(std::move(gate)));
  // Can be set only now, because the wish is a member of the coordinator, which needs the gate to
  // be built first.
  raw->desired = &coordinator.desired;
  coordinator.desired = true;
  auto r = coordinator.reconcile();
  // A withdrawn wish is not an error: reconcile succeeds, reports Inactive, and the gate has been
  // uninstalled again.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, device::input_block::InputBlockState::Inactive);
  EXPECT_FALSE(raw->installed);
}

// ---- Privacy Screen ----

struct OverlayLog {
  // Guards the counters and lists, since enable and disable run on separate threads in one test.
  // The error texts and the hook are set by the test beforehand.
  std::mutex mutex;
  int staged = 0;
  int shown = 0;
  int stopped = 0;
  // One entry for each accepted call. An empty entry means the exclusion was cleared.
  std::vector<std::vector<std::uint32_t>> exclusions;
  std::optional<std::string> stage_error;
  std::optional<std::string> show_error;
  std::optional<std::string> exclusion_error;
  // Called at the start of stage(), before the mutex is taken, so it may block without holding up
  // the other fakes.
  std::function<void()> during_stage;
};

// Stands in for a running overlay program and writes what happens to it into the shared log, which
// outlives it.
class FakeSession final : public device::privacy_screen::OverlaySession {
 public:
  explicit FakeSession(std::shared_ptr<OverlayLog> log) : log_(std::move(log)) {}
  // A session that is merely dropped on a failure path still counts as stopped.
  ~FakeSession() override { (void)stop(); }
  std::vector<std::uint32_t> window_ids() const override { return {101, 102}; }
  std::uint64_t display_count() const override { return 2; }
  VoidResult show() override {
    std::lock_guard lock(log_->mutex);
    // Counted before the scripted error is returned, so a failed show is counted too.
    ++log_->shown;
    if (log_->show_error) return std::unexpected(*log_->show_error);
    return {};
  }
  VoidResult stop() override {
    // An explicit stop() followed by the destructor counts once, which lets the tests expect
    // exactly one stop per session.
    if (stopped_) return {};
    stopped_ = true;
    std::lock_guard lock(log_->mutex);
    ++log_->stopped;
    return {};
  }

 private:
  std::shared_ptr<OverlayLog> log_;
  bool stopped_ = false;
};

class FakeFactory final : public device::privacy_screen::OverlayFactory {
 public:
  explicit FakeFactory(std::shared_ptr<OverlayLog> log) : log_(std::move(log)) {}
  std::expected<std::unique_ptr<device::privacy_screen::OverlaySession>, std::string> stage() override {
    // Runs outside the lock, since a test may hold the enable here while another thread works.
    if (log_->during_stage) log_->during_stage();
    std::lock_guard lock(log_->mutex);
    // A failed stage is counted but yields no session, so the stopped count stays at 0 in that
    // case.
    ++log_->staged;
    if (log_->stage_error) return std::unexpected(*log_->stage_error);
    return std::make_unique<FakeSession>(log_);
  }

 private:
  std::shared_ptr<OverlayLog> log_;
};

class FakeExclusion final : public device::privacy_screen::CaptureExclusion {
 public:
  explicit FakeExclusion(std::shared_ptr<OverlayLog> log) : log_(std::move(log)) {}
  VoidResult set_excluded_window_ids(const std::vector<std::uint32_t>& ids) override {
    std::lock_guard lock(log_->mutex);
    // Only a non-empty list can fail. Clearing always works and is recorded, so the tests can
    // check that cleanup ran even after a failed exclusion; the refused list itself is not
    // recorded.
    if (!ids.empty() && log_->exclusion_error) return std::unexpected(*log_->exclusion_error);
    log_->exclusions.push_back(ids);
    return {};
  }

 private:
  std::shared_ptr<OverlayLog> log_;
};

struct PrivacyFixture {
  PrivacyFixture() {
    // Factory and exclusion share one log, so a test sees the effects of both in one place.
    coordinator = std::make_shared<PrivacyScreenCoordinator>(
        events, std::make_unique<device::privacy_screen::PrivacyScreenManager>(
                    std::make_unique<FakeFactory>(log), std::make_unique<FakeExclusion>(log)));
  }
  // Consumes the queued events, so a test calls it once, at the end, to compare the whole
  // sequence.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : drain(rx)) out.push_back(nlohmann::json::parse(e)["state"]);
    return out;
  }
  std::shared_ptr<OverlayLog> log = std::make_shared<OverlayLog>();
  async::BroadcastSender<std::string> events = async::broadcast_channel<std::string>(32).first;
  async::BroadcastReceiver<std::string> rx = events.subscribe();
  std::shared_ptr<PrivacyScreenCoordinator> coordinator;
};

TEST(PrivacyScreen, EnableExcludesBeforeShowingAndDisableUndoesBoth) {
  PrivacyFixture f;
  EXPECT_EQ(device::privacy_screen::privacy_screen_event("off"),
            R"({"state":"off","type":"privacy_screen_update"})");
  ASSERT_EQ(f.coordinator->enable("diagnostic"), "on");
  // The second enable answers "on" and sends an event, but stages nothing: the counts below stay
  // at one program and one exclusion.
  ASSERT_EQ(f.coordinator->enable("diagnostic"), "on");  // no second program
  EXPECT_EQ(f.log->staged, 1);
  ASSERT_EQ(f.log->exclusions.size(), 1u);
  // The ids are those of the fake session's two windows, so the exclusion was built from the
  // staged overlay.
  EXPECT_EQ(f.log->exclusions[0], (std::vector<std::uint32_t>{101, 102}));
  ASSERT_EQ(f.coordinator->disable(PrivacyScreenDisableReason::RemoteRequest, "admin"), "off");
  // Switching off twice is fine as well: it answers "off" again and the stop count remains 1.
  ASSERT_EQ(f.coordinator->disable(PrivacyScreenDisableReason::RemoteRequest, std::nullopt), "off");
  EXPECT_EQ(f.log->stopped, 1);
  EXPECT_TRUE(f.log->exclusions.back().empty());
  // Four calls, four events: the repeated ones are reported too.
  EXPECT_EQ(f.states(), (std::vector<std::string>{"on", "on", "off", "off"}));
}

// Each case breaks one step of the enable and expects the same end state. Only the stopped count
// differs: 0 when staging failed and there was no session, 1 when a session existed and had to be
// ended.
TEST(PrivacyScreen, FailedStepsLeaveOffWithTheProgramStoppedAndExclusionCleared) {
  struct Case {
    const char* name;
    std::function<void(OverlayLog&)> arrange;
    std::string error;
    int stopped;
  } cases[] = {
      {"stage", [](OverlayLog& l) { l.stage_error = "Privacy Screen helper handshake timed out"; },
       "Privacy Screen helper handshake timed out", 0},
      {"exclusion",
       [](OverlayLog& l) { l.exclusion_error = "Privacy Screen requires the ScreenCaptureKit backend"; },
       "could not exclude Privacy Screen windows: Privacy Screen requires the ScreenCaptureKit backend", 1},
      {"show", [](OverlayLog& l) { l.show_error = "Privacy Screen helper rejected SHOW: NO"; },
       "could not reveal Privacy Screen safely: Privacy Screen helper rejected SHOW: NO", 1},
  };
  for (const auto& c : cases) {
    PrivacyFixture f;
    c.arrange(*f.log);
    auto r = f.coordinator->enable("admin");
    ASSERT_FALSE(r) << c.name;
    // Staging errors pass through unchanged, while exclusion and show errors get a prefix that
    // names the failed step.
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(f.coordinator->status(), "off") << c.name;
    EXPECT_EQ(f.log->stopped, c.stopped) << c.name;
    // Holds for the staging case too: the exclusion is cleared even though none had been set.
    ASSERT_FALSE(f.log->exclusions.empty()) << c.name;
    EXPECT_TRUE(f.log->exclusions.back().empty()) << c.name;
    // A failed enable sends exactly one event, and it says "off"; "on" must never be announced.
    EXPECT_EQ(f.states(), std::vector<std::string>{"off"}) << c.name;
  }
}

// Freezes an enable in the staging step, starts a disable, and lets the enable go on only once the
// disable is known to be under way.
TEST(PrivacyScreen, DisableDuringEnableRollsTheEnableBack) {
  PrivacyFixture f;
  std::promise<void> staging;
  std::promise<void> go_on;
  // A shared future, because the hook is stored in a std::function, which needs a copyable
  // callable, and a plain future cannot be copied.
  auto go = go_on.get_future().share();
  f.log->during_stage = [&, go] {
    staging.set_value();
    go.wait();
  };
  auto enabling = std::async(std::launch::async, [&] { return f.coordinator->enable("admin"); });
  // Makes sure the enable is already inside stage() before the disable starts; otherwise the
  // disable could finish first and there would be nothing to roll back.
  staging.get_future().wait();
  auto disabling = std::async(std::launch::async, [&] {
    return f.coordinator->disable(PrivacyScreenDisableReason::RemoteRequest, "controller");
  });
  // The disable has bumped the generation before it queues for the lock.
  while (f.coordinator->intent_generation() == 0) std::this_thread::sleep_for(1ms);
  // From here the enable finishes staging, finds the generation changed and must give up instead
  // of showing the overlay.
  go_on.set_value();
  auto enabled = enabling.get();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), device::privacy_screen::kEnableRevoked);
  EXPECT_EQ(disabling.get(), "off");
  // One "off" from the enable that was rolled back and one from the disable. An "on" in between
  // would mean the overlay had been announced although it was already unwanted.
  EXPECT_EQ(f.states(), (std::vector<std::string>{"off", "off"}));
}

TEST(PrivacyScreen, OverlayEndingByItselfReportsOffAndUnavailableRefusesEnables) {
  PrivacyFixture f;
  ASSERT_TRUE(f.coordinator->enable("admin"));
  // The overlay ended on the target's side, without a disable call. The coordinator must still
  // clear the exclusion and tell the Viewers.
  ASSERT_EQ(f.coordinator->local_recovery_observed(), "off");
  EXPECT_TRUE(f.log->exclusions.back().empty());
  EXPECT_EQ(f.states(), (std::vector<std::string>{"on", "off"}));

  // Where no Privacy Screen can be had, enabling gives the stored reason, but switching off still
  // answers "off", so callers need no special case.
  PrivacyScreenCoordinator unavailable(
      f.events, std::make_unique<device::privacy_screen::UnavailablePrivacyScreen>("missing"));
  EXPECT_EQ(unavailable.enable("diagnostic").error(), "missing");
  EXPECT_EQ(unavailable.disable(PrivacyScreenDisableReason::Diagnostic, std::nullopt), "off");
}

// After a quarantine, and after the switch-off for the agent's shutdown,
// nothing enables again: no overlay program starts, the state stays off.
TEST(PrivacyScreen, QuarantineAndShutdownEndEveryLaterEnable) {
  const struct {
    const char* name;
    std::function<void(PrivacyScreenCoordinator&)> end;
  } cases[] = {
      {"quarantine", [](PrivacyScreenCoordinator& c) { c.revoke_enabling(); }},
      {"shutdown",
       [](PrivacyScreenCoordinator& c) {
         // An ASSERT inside a lambda returns from the lambda only, so the checks after c.end()
         // still run.
         ASSERT_EQ(c.disable(PrivacyScreenDisableReason::AgentShutdown, std::nullopt), "off");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivacyFixture f;
    // An ordinary disable comes first to show that it does not revoke enabling; only the two
    // endings in the table do.
    ASSERT_EQ(f.coordinator->disable(PrivacyScreenDisableReason::Diagnostic, std::nullopt), "off");
    EXPECT_FALSE(f.coordinator->enabling_revoked());
    c.end(*f.coordinator);
    EXPECT_TRUE(f.coordinator->enabling_revoked());
    EXPECT_EQ(f.coordinator->enable("diagnostic").error(), device::privacy_screen::kEnableRevoked);
    EXPECT_EQ(f.coordinator->status(), "off");
    // The enable must be refused before staging, not rolled back after it.
    EXPECT_EQ(f.log->staged, 0);
  }
}

// ---- Routes ----

class DeviceRoutes : public ::testing::Test {
 protected:
  // Builds the real router over a fresh state with faked devices, so requests pass through
  // authentication, role check and coordinator as in the agent.
  void SetUp() override {
    session::install_live_state(state_, session::PresenceConfig{});
    state_->access_mode = AccessMode::Tailscale;
    state_->mode_requires_pairing = true;
    auto gate = std::make_unique<FakeInputGate>();
    gate_ = gate->control();
    state_->input_block = std::make_shared<InputBlockCoordinator>(
        state_->viewer_events, std::make_unique<InputBlockManager>(std::move(gate)));
    state_->privacy_screen = std::make_shared<PrivacyScreenCoordinator>(
        state_->viewer_events,
        std::make_unique<device::privacy_screen::PrivacyScreenManager>(
            std::make_unique<FakeFactory>(log_), std::make_unique<FakeExclusion>(log_)));
    router_ = agent::build_router_for_ingress(state_, {}, "/nonexistent-web-folder", 1 << 20,
                                              request_security::RequestIngress::MainListener);
    // The order matters: the tests use the first to join as the Admin, while the second holds
    // neither the Admin nor the Controller role.
    admin_ = join();
    idle_ = join();
  }

  // Makes both a login session, which the bearer token is checked against, and a roster entry,
  // which gives the session its place among the connected Viewers.
  std::string join() {
    std::string token = create_session(*state_).token;
    EXPECT_TRUE(session::lock_roster(*state_)->add_session(token, std::nullopt).has_value());
    return token;
  }

  http::Response call(http::Method method, const std::string& path, const std::string& token) {
    http::Headers headers;
    // An empty token sends no header at all, which is how the tests make an unauthenticated
    // request.
    if (!token.empty()) headers.add("authorization", "Bearer " + token);
    return http::testing::handle(*router_, http::Request::make(method, path, std::move(headers)));
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<platform::input_block::FakeGateControl> gate_;
  std::shared_ptr<OverlayLog> log_ = std::make_shared<OverlayLog>();
  std::shared_ptr<const http::Router> router_;
  std::string admin_;
  std::string idle_;
};

void expect_error(const http::Response& r, std::uint16_t status, std::string_view code,
                  std::string_view error) {
  EXPECT_EQ(r.status, status);
  // Compares the whole body, so an extra field fails the test. The ordered type keeps code before
  // error; the plain one would sort the keys.
  EXPECT_EQ(r.body_text(), nlohmann::ordered_json({{"code", code}, {"error", error}}).dump());
}

TEST_F(DeviceRoutes, InputBlockAnswers) {
  using http::Method;
  for (const char* path : {"/api/input-block", "/api/input-block/enable", "/api/input-block/disable"}) {
    // The bare path is the read; the enable and disable paths are posts. All three must refuse a
    // request without a token.
    const auto method = std::string_view(path) == "/api/input-block" ? Method::Get : Method::Post;
    expect_error(call(method, path, ""), 401, "UNAUTHORIZED", "Authentication required");
  }
  // Reading needs only a valid session, not a role.
  auto read = call(Method::Get, "/api/input-block", idle_);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body_text(), R"({"state":"inactive","last_error":null,"revision":0})");
  expect_error(call(Method::Post, "/api/input-block/enable", idle_), 403, "INPUT_BLOCK_FORBIDDEN",
               "Only the current Admin may change Block Target Input");
  // The refusal must come before the wish is touched, or a later reconcile would carry out the
  // forbidden request.
  EXPECT_FALSE(state_->input_block->desired.load());

  auto on = call(Method::Post, "/api/input-block/enable", admin_);
  // Revision 1 shows that the refused requests before it never reached the coordinator.
  EXPECT_EQ(on.body_text(), R"({"state":"active","last_error":null,"revision":1})");
  EXPECT_TRUE(gate_->blocking());

  // While this answers true even the Admin's disable is refused, and the block stays on.
  state_->restart_pending = [] { return true; };
  expect_error(call(Method::Post, "/api/input-block/disable", admin_), 409, "INPUT_BLOCK_REBOOT_PENDING",
               "Block Target Input cannot change while a restart is pending");
  state_->restart_pending = nullptr;
  // Only 2, so the refused disable did not advance the revision.
  EXPECT_EQ(call(Method::Post, "/api/input-block/disable", admin_).body_text(),
            R"({"state":"inactive","last_error":null,"revision":2})");

  gate_->set_install_error("XInput 2 missing");
  // The client gets a general message, while the native cause is kept in the coordinator's status,
  // as the last check shows.
  expect_error(call(Method::Post, "/api/input-block/enable", admin_), 503, "INPUT_BLOCK_ENABLE_FAILED",
               "Block Target Input could not be enabled");
  EXPECT_EQ(state_->input_block->status().last_error, "XInput 2 missing");
}

TEST_F(DeviceRoutes, PrivacyScreenAnswers) {
  using http::Method;
  for (const char* path :
       {"/api/privacy-screen", "/api/privacy-screen/enable", "/api/privacy-screen/disable"}) {
    const auto method = std::string_view(path) == "/api/privacy-screen" ? Method::Get : Method::Post;
    expect_error(call(method, path, ""), 401, "UNAUTHORIZED", "Authentication required");
  }
  EXPECT_EQ(call(Method::Get, "/api/privacy-screen", idle_).body_text(), R"({"state":"off"})");
  expect_error(call(Method::Post, "/api/privacy-screen/enable", idle_), 403, "FORBIDDEN",
               "Only Admin or Controller may change Privacy Screen");
  // The refused request must not have started an overlay program even briefly.
  EXPECT_EQ(log_->staged, 0);
  EXPECT_EQ(call(Method::Post, "/api/privacy-screen/enable", admin_).body_text(), R"({"state":"on"})");
  EXPECT_EQ(call(Method::Post, "/api/privacy-screen/disable", admin_).body_text(), R"({"state":"off"})");

  // The text holds a local path, and the expected answer below must not repeat it.
  log_->stage_error = "Privacy Screen helper is not installed next to the Agent: /x";
  expect_error(call(Method::Post, "/api/privacy-screen/enable", admin_), 503, "NATIVE_OPERATION_FAILED",
               "Privacy Screen operation could not be completed");

  // The Admin's connection was revoked: no enable.
  log_->stage_error.reset();
  // The session and its roster entry stay, only the authority is revoked, so the answer is 403
  // with its own code rather than 401.
  session::lock_roster(*state_)->find(admin_)->authority->revoke_with_scope(false);
  expect_error(call(Method::Post, "/api/privacy-screen/enable", admin_), 403, "AUTHORIZATION_REVOKED",
               "Privacy Screen authorization was revoked");
  EXPECT_EQ(state_->privacy_screen->status(), "off");
}

// Three steps: wish off, wish on with valid sessions, wish on with expired ones. Only the last may
// withdraw the wish.
TEST_F(DeviceRoutes, FailOpenOnlyWhenNoConnectedViewerHoldsAValidSession) {
  EXPECT_FALSE(
      device::input_block::request_input_block_fail_open_if_no_authenticated_sessions(*state_, false));
  state_->input_block->desired = true;
  EXPECT_FALSE(
      device::input_block::request_input_block_fail_open_if_no_authenticated_sessions(*state_, true));
  // Two Viewers with valid sessions are still on the roster, so the wish must survive the call.
  EXPECT_TRUE(state_->input_block->desired.load());
  {
    // Both sessions passed their absolute lifetime.
    std::lock_guard lock(state_->sessions.mutex);
    // Moves the creation time back by 24 * 365 hours, one year, instead of waiting. The inner
    // block gives the mutex back before the next call looks at the sessions.
    for (auto& [token, info] : state_->sessions.sessions) info.created_at -= std::chrono::hours(24 * 365);
  }
  // The roster entries are still there, so being connected is not enough: without a valid session
  // behind them the block is given up.
  EXPECT_TRUE(device::input_block::request_input_block_fail_open_if_no_authenticated_sessions(*state_, true));
  EXPECT_FALSE(state_->input_block->desired.load());
}

}  // namespace
}  // namespace virelant

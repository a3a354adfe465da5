/*
 * Drives the /ws route from outside, with real WebSocket clients against servers on the loopback
 * address, and checks close codes, message order and the roster left behind. LiveSocketTest runs
 * two servers over one AppState on four threads, while the clients make blocking calls from the
 * test's own threads. Tests often read up to a known message before they act, because the server
 * works concurrently and a broadcast sent too early could miss a Viewer. Two tests need no server:
 * one for the rate limits, one for the sender's wake-up.
 */
#include "server/live/ws_handler.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/clipboard/fake_clipboard_backend.hpp"
#include "server/agent/router.hpp"
#include "server/agent/test_stream_state.hpp"
#include "server/core/app_state.hpp"
#include "server/core/pre_auth_rate_limit.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/http/server.hpp"
#include "server/live/clipboard.hpp"
#include "server/live/socket_session.hpp"
#include "server/media/capture_health.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/uuid.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Ws = beast::websocket::stream<tcp::socket>;
using namespace std::chrono_literals;

// Rates become intervals: 3 per second gives 1 s / 3, cut to 333333 microseconds, and a rate of 0
// counts as 1 per second, hence 1 s. The mouse-move rate is not set here, so its 1 ms is the
// default. The variables belong to the whole process and are unset again for later tests.
TEST(RateLimitConfig, IntervalsFromEnvironment) {
  ::setenv("VIRELANT_RATE_LIMIT_CLICK_PER_SECOND", "0", 1);
  ::setenv("VIRELANT_RATE_LIMIT_SCROLL_PER_SECOND", "3", 1);
  ::setenv("VIRELANT_RATE_LIMIT_KEYBOARD_PER_SECOND", "0", 1);
  const auto c = rate_limit_config_from_env();
  ::unsetenv("VIRELANT_RATE_LIMIT_CLICK_PER_SECOND");
  ::unsetenv("VIRELANT_RATE_LIMIT_SCROLL_PER_SECOND");
  ::unsetenv("VIRELANT_RATE_LIMIT_KEYBOARD_PER_SECOND");
  EXPECT_EQ(c.click_interval, 1s);
  EXPECT_EQ(c.scroll_interval, 333'333us);
  EXPECT_EQ(c.keyboard_per_second, 1u);
  EXPECT_EQ(c.mouse_move_interval, 1ms);
}

// The sender's select: a producer on another thread pushes items and pokes
// the waker; every item must be seen without a wake-up being lost.
TEST(SenderSelect, NoWakeUpIsLost) {
  net::io_context io;
  session::ConnectionWaker waker;
  std::atomic<int> produced{0};
  constexpr int kItems = 20000;
  int consumed = 0;
  auto consumer = [&]() -> net::awaitable<void> {
    // Compares counts rather than counting wake-ups, so several notifications merged into one
    // still yield every item.
    auto poll = [&]() -> std::optional<SenderSource> {
      if (consumed < produced.load()) return SenderSource::Reply;
      return std::nullopt;
    };
    while (consumed < kItems) {
      // Only the waker can end the wait.
      co_await select_next_source(waker, poll);
      ++consumed;
    }
  };
  auto done = net::co_spawn(io, consumer(), net::use_future);
  std::jthread producer([&] {
    // The item is counted before the notification; the other way round, the consumer could wake,
    // find nothing and sleep through the item. The occasional yield lets the consumer catch up and
    // wait again, so that both the busy and the sleeping path are used.
    for (int i = 0; i < kItems; ++i) {
      produced.fetch_add(1);
      waker.notify();
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  // Returns early once the consumer has finished. A lost wake-up would leave it waiting for good,
  // and the time limit turns that into a failure instead of a hang. The consumer runs on this
  // thread, so consumed can be a plain int.
  io.run_for(60s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "consumer stalled at " << consumed;
  EXPECT_EQ(consumed, kItems);
}

// Gives each test a fresh AppState served on two ports: port_ has the full router with its
// security checks, quick_port_ has only /ws with a 300 ms authentication window. Both ports are
// picked by the system, so tests can run side by side.
class LiveSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before start(), which copies stop_rx_ into each server's coroutine.
    std::tie(stop_tx_, stop_rx_) = async::watch_channel(false);
    state_->mode_requires_pairing = true;
    state_->access_mode = AccessMode::Tailscale;
    session::install_live_state(state_, session::PresenceConfig{});
    state_->capture_health = std::make_shared<const media::CaptureHealth>();
    agent::test_stream_state::install(*state_);
    request_security::SecurityConfig security;
    // Matches the Host text that open() sends in its handshake. The port in it is only part of the
    // name; the real connection goes to port_.
    security.allowed_hosts = {"localhost:19826"};
    security.allowed_origins = {"http://localhost:19826"};
    auto real = agent::build_router_for_ingress(state_, security, "/nonexistent",
                                                agent::upload_body_limit(50ull << 20, 5),
                                                request_security::RequestIngress::MainListener);
    start(real, port_);
    // The same /ws behind the same stack but with a short authentication
    // window, for the silent-client case.
    auto quick = std::make_shared<http::Router>();
    mount_live_routes(*quick, state_, LiveRouteOptions{.auth_deadline = 300ms});
    // This router does not get the security stack, so the layer supplies a default
    // RequestSecurityContext. Without one, /ws answers 500 before any upgrade.
    quick->layer([](http::Request& req, http::Next next) -> net::awaitable<http::Response> {
      req.extensions().insert(request_security::RequestSecurityContext{});
      co_return co_await next(req);
    });
    start(quick, quick_port_);
    // Started last, so nothing is served until both servers are set up.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void start(std::shared_ptr<const http::Router> router, std::uint16_t& port) {
    // Port 0 lets the system choose a free port, which is read back for the clients.
    auto server = http::HttpServer::bind_address(io_.get_executor(), net::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(server);
    port = server->local_port();
    // The coroutine's lambda holds the server through this pointer, since start() returns long
    // before serving ends.
    auto holder = std::make_shared<http::HttpServer>(std::move(*server));
    net::co_spawn(
        io_,
        [holder, router, stop = stop_rx_]() -> net::awaitable<void> {
          co_await holder->serve(router, async::wait_until_true(stop));
        },
        net::detached);
  }

  void TearDown() override {
    stop_tx_.send(true);
    // Stops the loops without waiting for open connections to finish. The joins come next, so no
    // thread still runs handlers when the members are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
    // A closing session's native call (the Privacy Screen's) may still be on
    // the blocking pool; it hands its result to io_, which must outlive it.
    (void)async::default_blocking_pool().wait_idle(5000ms);
  }

  std::unique_ptr<Ws> open(std::uint16_t port) {
    auto ws = std::make_unique<Ws>(client_io_);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws->handshake("localhost:19826", "/ws");
    return ws;
  }

  // Pastes its arguments in unescaped: the token must need no JSON escaping, and screen must
  // itself be valid JSON, such as {"kind":"recovery"}.
  static std::string auth(const std::string& token, const std::string& screen = "") {
    std::string text = R"({"type":"session_auth","token":")" + token + "\"";
    if (!screen.empty()) text += R"(,"screenConnection":)" + screen;
    return text + "}";
  }

  static std::string read_text(Ws& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Reads until the server closes; the close code and reason and the
  // number of messages that came first.
  static std::tuple<int, std::string, int> read_close(Ws& ws) {
    int messages = 0;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      // Any read error ends the loop, but the code and reason carry meaning only if the server
      // sent a close frame. There is no time limit, so a server that never closes blocks the test
      // here.
      if (ec) return {ws.reason().code, std::string(ws.reason().reason.c_str()), messages};
      ++messages;
    }
  }

  // Reads presence updates until one satisfies `pred`.
  static nlohmann::json await_presence(Ws& ws, const std::function<bool(const nlohmann::json&)>& pred) {
    for (;;) {
      auto j = nlohmann::json::parse(read_text(ws));
      if (j["type"] == "presence_update" && pred(j)) return j;
    }
  }

  // An authenticated Viewer whose own first snapshot has come: from then on
  // its stream receives every broadcast.
  std::unique_ptr<Ws> open_viewer(const std::string& token) {
    auto ws = open(port_);
    ws->write(net::buffer(auth(token)));
    // The first message is the session_auth_ok answer; the snapshot follows it.
    read_text(*ws);
    await_presence(*ws, [](const auto&) { return true; });
    return ws;
  }

  // The next `count` clipboard errors, passing over everything else.
  static std::vector<std::string> clipboard_errors(Ws& ws, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto text = read_text(ws);
      if (text.find(R"("type":"clipboard_error")") != std::string::npos) out.push_back(std::move(text));
    }
    return out;
  }

  // The roster lock lasts only for this expression, so polling through wait_for leaves the server
  // free to change the roster between looks.
  std::size_t roster_size() { return session::lock_roster(*state_)->sessions.size(); }

  // Tries 500 times, 10 ms apart, so about 5 s, then once more so that a change during the last
  // sleep still counts.
  bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  net::io_context io_;
  // Never run: the clients use only blocking calls, which need the context for their sockets but
  // no thread in it.
  net::io_context client_io_;
  // Both servers wait on it from the io threads: a timer shared by two of
  // them would be waited on from two threads at once.
  async::WatchSender<bool> stop_tx_;
  async::WatchReceiver<bool> stop_rx_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::uint16_t quick_port_ = 0;
};

// The handshake succeeds and the client then writes nothing, so the 300 ms window runs out. The
// count of 0 shows that neither an answer nor a snapshot came before the close.
TEST_F(LiveSocketTest, SilentClientGetsOnly1008) {
  auto ws = open(quick_port_);
  const auto closed = read_close(*ws);
  EXPECT_EQ(std::get<0>(closed), 1008);
  EXPECT_EQ(std::get<1>(closed), "Authentication failed");
  EXPECT_EQ(std::get<2>(closed), 0);
}

TEST_F(LiveSocketTest, BadFirstMessagesClose1008) {
  const auto token = create_session(*state_).token;
  struct Case {
    const char* name;
    std::string text;
    bool binary;
  };
  // Each case has one defect, so the refusal can be put down to it. The oversize text is a valid
  // message padded with spaces to 4097 bytes, one more than 4096; the last case has a good token
  // but a recovery without its revision.
  const std::vector<Case> cases = {
      {"binary", auth(token), true},
      {"oversize", auth(token) + std::string(4097 - auth(token).size(), ' '), false},
      {"unknown token", auth("not-a-token"), false},
      {"bad screenConnection", auth(token, R"({"kind":"recovery"})"), false},
  };
  for (const auto& c : cases) {
    auto ws = open(port_);
    ws->binary(c.binary);
    ws->write(net::buffer(c.text));
    const auto closed = read_close(*ws);
    EXPECT_EQ(std::get<0>(closed), 1008) << c.name;
    EXPECT_EQ(std::get<1>(closed), "Authentication failed") << c.name;
    EXPECT_EQ(std::get<2>(closed), 0) << c.name;
  }
  // Needs no waiting: all these connections are refused before registration, so no entry was ever
  // made.
  EXPECT_EQ(roster_size(), 0u);
  EXPECT_FALSE(state_->pre_auth_limiter->remembered(rate_limit::Scope::Free, "127.0.0.1"))
      << "a failed authentication is not remembered";
}

// Follows one session through four connections: accepted, refused as a duplicate, accepted as a
// recovery, refused for an outdated revision. The last three depend on the revision read from the
// first answer.
TEST_F(LiveSocketTest, AuthOkThenOwnSnapshotAndLeaseRules) {
  const auto token = create_session(*state_).token;
  auto ws = open(port_);
  ws->write(net::buffer(auth(token)));
  const auto ok = read_text(*ws);
  EXPECT_TRUE(state_->pre_auth_limiter->remembered(rate_limit::Scope::Free, "127.0.0.1"))
      << "the address a session authenticated from is a returning Viewer's";
  // Exactly {"screenLeaseRevision":"<uuid v7>","type":"session_auth_ok"}.
  const std::string head = R"({"screenLeaseRevision":")";
  const std::string tail = R"(","type":"session_auth_ok"})";
  // The length is asserted first because the substr calls below cut at fixed places: the head, 36
  // characters of UUID, then the tail.
  ASSERT_EQ(ok.size(), head.size() + 36 + tail.size()) << ok;
  ASSERT_EQ(ok.substr(0, head.size()), head);
  ASSERT_EQ(ok.substr(head.size() + 36), tail);
  const auto uuid_text = ok.substr(head.size(), 36);
  EXPECT_TRUE(base::parse_uuid(uuid_text)) << uuid_text;
  // Index 14 is the version digit: 8 characters, a dash, 4 characters and a dash come before it.
  EXPECT_EQ(uuid_text[14], '7');
  EXPECT_EQ(base::parse_uuid(uuid_text)->to_string(), uuid_text) << "lower-case form";
  const auto revision = nlohmann::json::parse(ok)["screenLeaseRevision"].get<std::string>();
  const auto snapshot = nlohmann::json::parse(read_text(*ws));
  ASSERT_EQ(snapshot["type"], "presence_update");
  ASSERT_EQ(snapshot["sessions"].size(), 1u);
  EXPECT_EQ(snapshot["sessions"][0]["isCurrent"], true);
  EXPECT_EQ(snapshot["sessions"][0]["isAdmin"], true);
  EXPECT_EQ(snapshot["adminSessionId"], snapshot["sessions"][0]["id"]);

  // The same session again without a screen lease: refused.
  auto again = open(port_);
  again->write(net::buffer(auth(token)));
  auto closed = read_close(*again);
  // The code is 4002 here and for the replaced connection below; only the reason tells a refused
  // registration from a revoked connection.
  EXPECT_EQ(std::get<0>(closed), 4002);
  EXPECT_EQ(std::get<1>(closed), "Screen registration rejected");

  // Recovery with the current revision replaces the first connection, which
  // is closed as superseded.
  auto recovered = open(port_);
  recovered->write(net::buffer(auth(token, R"({"kind":"recovery","revision":")" + revision + "\"}")));
  EXPECT_NE(read_text(*recovered).find("session_auth_ok"), std::string::npos);
  // The first connection may still have presence updates queued, which read_close passes over on
  // its way to the close.
  closed = read_close(*ws);
  EXPECT_EQ(std::get<0>(closed), 4002);
  EXPECT_EQ(std::get<1>(closed), "Screen connection revoked");

  // The old revision is stale now.
  auto stale = open(port_);
  stale->write(net::buffer(auth(token, R"({"kind":"recovery","revision":")" + revision + "\"}")));
  EXPECT_EQ(std::get<0>(read_close(*stale)), 4002);
  // The one entry left belongs to the recovered connection, which is still open.
  EXPECT_EQ(roster_size(), 1u);
}

TEST_F(LiveSocketTest, ViewersSeeEachOtherAndAdminPassesOn) {
  logging::ScopedLogCapture log;
  const auto first_token = create_session(*state_).token;
  const auto second_token = create_session(*state_).token;
  auto first = open(port_);
  first->write(net::buffer(auth(first_token)));
  read_text(*first);
  const auto own = await_presence(*first, [](const auto&) { return true; });
  const auto first_id = own["sessions"][0]["id"];
  auto second = open(port_);
  second->write(net::buffer(auth(second_token)));
  read_text(*second);
  // The first Viewer's earlier snapshot listed only itself, so waiting for two entries picks out
  // an update sent after the second one joined.
  const auto seen = await_presence(*first, [](const auto& j) { return j["sessions"].size() == 2; });
  EXPECT_EQ(seen["sessions"][1]["isCurrent"], false);
  const auto second_id = seen["sessions"][1]["id"];

  first->close(beast::websocket::close_code::normal);
  const auto after = await_presence(*second, [](const auto& j) { return j["sessions"].size() == 1; });
  EXPECT_EQ(after["adminSessionId"], second_id);
  EXPECT_EQ(after["sessions"][0]["isAdmin"], true);
  // Polled, since the client can see the presence update before the log line is written. The check
  // after it does not wait, so it relies on the disconnect being logged no later than the
  // reassignment.
  EXPECT_TRUE(wait_for([&] { return log.contains("Admin reassigned to "); }));
  EXPECT_TRUE(log.contains("Admin disconnected: "));
}

TEST_F(LiveSocketTest, KickClosesTheTargetOnly) {
  const auto admin_token = create_session(*state_).token;
  const auto other_token = create_session(*state_).token;
  // Before its own snapshot, the admin's stream may not be subscribed yet
  // and the broadcasts below would pass it by.
  auto admin = open_viewer(admin_token);
  auto other = open(port_);
  other->write(net::buffer(auth(other_token)));
  read_text(*other);
  // With both in the roster, the admin, who joined first, is entry 0 and the target entry 1.
  const auto own = await_presence(*other, [](const auto& j) { return j["sessions"].size() == 2; });
  const auto other_id = own["sessions"][1]["id"].get<std::string>();
  // The roster lock is a temporary that ends with this statement, before the broadcasts start. The
  // test calls the roster directly, so it also has to send the presence update and the kicked
  // message itself.
  auto kicked = session::lock_roster(*state_)->kick_session(admin_token, other_id);
  ASSERT_TRUE(kicked);
  session::broadcast_presence(*state_);
  session::broadcast_raw(*state_, session::session_kicked_message(other_id));
  const auto closed = read_close(*other);
  EXPECT_EQ(std::get<0>(closed), 4001);
  EXPECT_EQ(roster_size(), 1u);
  // The broadcast without the kicked entry (not the admin's own snapshot).
  await_presence(*admin, [](const auto& j) {
    return j["sessions"].size() == 1 && j["sessions"][0]["isCurrent"] == false;
  });
}

// Holds a connection's opening between its entry in the roster and the
// start of its tasks: the opening reads the Privacy Screen state there.
class HeldStatusRead final : public device::privacy_screen::PrivacyScreenCore {
 public:
  // Blocks only while armed, and reports its arrival through entered_ first. The wait gives up
  // mutex_, so arm(), wait_entered() and release() can go on from the test's thread.
  device::privacy_screen::PrivacyScreenState status() const override {
    std::unique_lock lock(mutex_);
    if (armed_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !armed_; });
    }
    return device::privacy_screen::PrivacyScreenState::Off;
  }
  device::privacy_screen::VoidResult enable() override { return {}; }
  device::privacy_screen::VoidResult disable() override { return {}; }
  device::privacy_screen::VoidResult overlay_exited() override { return {}; }

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Gives up after 10 s and returns false, so an opening that never reads the state fails the test
  // instead of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return entered_; });
  }
  // Clears armed_ for good, so later status reads pass straight through.
  void release() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool armed_ = false;
  mutable bool entered_ = false;
};

TEST_F(LiveSocketTest, KickBeforeTheConnectionsTasksStartStillClosesIt) {
  auto core = std::make_unique<HeldStatusRead>();
  // The coordinator takes ownership of the core below; this pointer stays usable because state_
  // keeps the coordinator.
  auto* held = core.get();
  state_->privacy_screen = std::make_shared<device::privacy_screen::PrivacyScreenCoordinator>(
      state_->viewer_events, std::move(core));
  const auto admin_token = create_session(*state_).token;
  const auto other_token = create_session(*state_).token;
  auto admin = open_viewer(admin_token);

  // Armed only after the admin is connected; otherwise the admin's own opening would be held.
  held->arm();
  auto other = open(port_);
  other->write(net::buffer(auth(other_token)));
  read_text(*other);
  const auto own = await_presence(*other, [](const auto& j) { return j["sessions"].size() == 2; });
  ASSERT_TRUE(held->wait_entered());
  std::string other_id;
  // Finds the entry by isCurrent, as the snapshot marks the Viewer it was sent to.
  for (const auto& entry : own["sessions"])
    if (entry["isCurrent"] == true) other_id = entry["id"].get<std::string>();
  // Only stored here and asserted after release(): a failed assertion in between would leave the
  // test with the opening still held on an io thread.
  const bool kicked = session::lock_roster(*state_)->kick_session(admin_token, other_id).has_value();
  held->release();
  ASSERT_TRUE(kicked);
  // No kicked message is broadcast in this test, so the 4001 must come from the roster's record of
  // the kick.
  const auto closed = read_close(*other);
  EXPECT_EQ(std::get<0>(closed), 4001);
  EXPECT_TRUE(wait_for([&] { return roster_size() == 1; }));
}

// Messages past the inline parse line (clipboards of megabytes) are handled
// whole, each before the next is read, as small ones are: a Viewer's
// clipboard errors come back in the order of its messages.
TEST_F(LiveSocketTest, LargeMessagesKeepTheirPlace) {
  auto clipboard = std::make_shared<platform::clipboard::FakeClipboardBackend>();
  // Sets the limit to 8 MiB. The texts below lie on both sides of it: 9 MiB is refused, 6 MiB is
  // accepted.
  live::clipboard::install_clipboard_state(*state_, clipboard, 8u << 20);
  auto admin = open_viewer(create_session(*state_).token);
  auto other = open_viewer(create_session(*state_).token);
  const auto clipboard_set = [](const std::string& text) {
    return R"({"type":"clipboard_set","text":")" + text + "\"}";
  };
  const std::string missing_text = R"({"type":"clipboard_set"})";
  const std::string malformed = R"({"code":"malformed","message":"Missing text","type":"clipboard_error"})";

  // Unparseable: dropped without an answer. Too large: refused. Then a small one.
  admin->write(net::buffer(R"({"type":"clipboard_set","text":")" + std::string(1u << 20, 'u')));
  admin->write(net::buffer(clipboard_set(std::string(9u << 20, 'l'))));
  admin->write(net::buffer(missing_text));
  // Three messages but two errors. Had the first been answered, its error would take the first
  // place and the comparison would fail.
  EXPECT_EQ(
      clipboard_errors(*admin, 2),
      (std::vector<std::string>{
          R"({"code":"too_large","message":"Clipboard payload exceeds the maximum size","type":"clipboard_error"})",
          malformed}));

  // The large write is allowed only once the small message before it has
  // made this Viewer the Controller, and is done before the one after it.
  const std::string fits(6u << 20, 'f');
  // Wrapped in std::string because a buffer made straight from a literal would include its
  // terminating zero byte.
  other->write(net::buffer(std::string(R"({"type":"request_control"})")));
  other->write(net::buffer(clipboard_set(fits)));
  other->write(net::buffer(missing_text));
  // The first error to arrive is the one for the last message. A refusal of the 6 MiB write would
  // have come before it.
  EXPECT_EQ(clipboard_errors(*other, 1), std::vector<std::string>{malformed});
  // Can be checked without waiting, since the error just read shows that the message after the
  // write has been handled. The 9 MiB text must not appear here.
  EXPECT_EQ(clipboard->writes(), std::vector<std::string>{fits});
}

TEST_F(LiveSocketTest, ManyViewersComeAndGo) {
  constexpr int kThreads = 20;
  constexpr int kRounds = 10;  // 200 connections in all
  std::vector<std::string> tokens;
  for (int i = 0; i < kThreads * kRounds; ++i) tokens.push_back(create_session(*state_).token);
  std::atomic<int> accepted{0};
  {
    // The threads join at the end of this block, so accepted is final when it is read below.
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        net::io_context io;
        // Skipped or failed rounds are not reported here; they show up as a shortfall in accepted.
        for (int r = 0; r < kRounds; ++r) {
          Ws ws(io);
          beast::error_code ec;
          // The window-limited route: the main listener's pre-authentication
          // limit would refuse this many upgrades from one address.
          ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), quick_port_), ec);
          if (ec) continue;
          ws.handshake("localhost:19826", "/ws", ec);
          if (ec) continue;
          // Each thread has its own ten tokens, for example 30 to 39 for t = 3, so no session is
          // connected twice and none is refused as a duplicate.
          ws.write(net::buffer(auth(tokens[t * kRounds + r])), ec);
          beast::flat_buffer buffer;
          ws.read(buffer, ec);
          if (!ec && beast::buffers_to_string(buffer.data()).find("session_auth_ok") != std::string::npos)
            ++accepted;
          // Half the connections end with a close handshake and half by the socket going away; the
          // roster has to lose its entry either way.
          if (r % 2 == 0) ws.close(beast::websocket::close_code::going_away, ec);
          // Odd rounds just drop the socket.
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads * kRounds);
  // Polled because the server notices the dropped sockets only after the clients are gone.
  EXPECT_TRUE(wait_for([&] { return roster_size() == 0; }));
  auto guard = session::lock_roster(*state_);
  EXPECT_FALSE(guard->admin_session_id);
  EXPECT_TRUE(guard->pending_requests.empty());
  EXPECT_FALSE(session::roster_invariant_violation(*guard));
  // Taken while the roster lock is still held, so the order is roster first, then sessions.
  std::lock_guard lock(state_->sessions.mutex);
  // Only the connections are gone: all 200 sessions remain, each with the lease revision from its
  // registration.
  EXPECT_EQ(state_->sessions.sessions.size(), tokens.size());
  for (const auto& token : tokens) EXPECT_TRUE(state_->sessions.sessions.at(token).screen_lease_revision);
}

}  // namespace
}  // namespace virelant::live

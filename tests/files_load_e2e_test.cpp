// A busy Files client must not hold up the screen: while eight clients list a
// folder of 100,000 entries over and over, a Viewer's stream of a moving
// pointer keeps arriving and GET /api/status keeps answering. A Controller on
// a Tailscale address in a network namespace the test creates; without root
// or `ip` the test skips. The bounds are liveness bounds, far above what a
// loaded machine shows when nothing blocks the run time; the figures
// themselves are measured by bench/files_load.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.25";
constexpr int kEntries = 100'000;
constexpr int kListers = 8;
constexpr auto kLoad = 12s;
constexpr auto kMaxGap = 1000ms;
constexpr auto kMaxStatus = 500ms;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `count` empty files in a fresh folder `dir`.
void make_entries(const fs::path& dir, int count) {
  fs::create_directories(dir);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "entry-%06d.txt", i);
    const int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << name;
    ::close(f);
  }
  ::close(fd);
}

// The stream as the Viewer saw it: image updates taken, each acknowledged at
// once, and the longest wait for the next one.
struct StreamWatch {
  int updates = 0;
  Clock::duration longest_gap{};
  Clock::time_point last{};

  // Reads and acknowledges updates until `done()` or `until`, whichever
  // comes first (a null `done` waits for `until`).
  void follow(testkit::WsClient& ws, Clock::time_point until, const std::function<bool()>& done = {}) {
    while (Clock::now() < until && !(done && done())) {
      auto m = ws.wait_for_message([](const testkit::WsMessage& msg) { return msg.binary; }, 100ms);
      if (!m) continue;
      const auto update = testkit::parse_image_update(*m);
      ASSERT_TRUE(update) << "a binary message that is no image update";
      const auto now = Clock::now();
      if (updates > 0) longest_gap = std::max(longest_gap, now - last);
      last = now;
      ++updates;
      ASSERT_TRUE(
          ws.send_text(json{{"type", "image_update_displayed"}, {"generation", update->generation}}.dump()));
    }
    // The time since the last update counts too: a stream that stopped for good has its gap.
    if (updates > 0) longest_gap = std::max(longest_gap, Clock::now() - last);
  }
};

TEST(FilesLoadE2e, StreamAndStatusKeepGoingWhileEightClientsListAHugeFolder) {
  auto x = testkit::Xvfb::shared();
  if (!x) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-fload", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  auto& t = *started;
  make_entries(t.agent.home() / "Documents/big", kEntries);
  if (HasFatalFailure()) return;
  auto pointer = testkit::TestPointer::open((*x)->display());
  ASSERT_TRUE(pointer) << pointer.error();
  pointer->set_square(16, 0, 0, 0xFF00FF);

  auto ran = t.ns.run_inside([&] {
    auto paired = t.pair(t.code);
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string token = paired.json().value("session_token", "");
    auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}});
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", token}}.dump()));
    ASSERT_TRUE(testkit::next_of_type(*ws, "session_auth_ok"));
    ASSERT_TRUE(ws->send_text(R"({"type":"request_control"})"));
    const testkit::HttpHeaders auth{{"Authorization", "Bearer " + token}};
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          auto r = testkit::http_request(t.host, t.port, "GET", "/api/files/roots", auth);
          return r && r->status == 200;
        },
        10s, 50ms))
        << "never became the Controller";

    const testkit::HttpHeaders list_headers{{"Authorization", "Bearer " + token},
                                            {"Content-Type", "application/json"}};
    const std::string list_body = R"({"root":"documents","path":["big"]})";
    {
      auto listing =
          testkit::http_request(t.host, t.port, "POST", "/api/files/list", list_headers, list_body, 120s);
      ASSERT_TRUE(listing) << listing.error();
      ASSERT_EQ(listing->status, 200) << listing->body.substr(0, 300);
      ASSERT_EQ(listing->json().at("entries").size(), static_cast<std::size_t>(kEntries));
    }

    // The pointer goes round a circle, one step every 20 ms, until the end.
    std::jthread mover([p = std::move(*pointer)](const std::stop_token& stop) mutable {
      for (int i = 0; !stop.stop_requested(); ++i) {
        const double a = i * 2 * std::numbers::pi / 90;
        p.move_to(600 + static_cast<int>(200 * std::cos(a)), 500 + static_cast<int>(200 * std::sin(a)));
        std::this_thread::sleep_for(20ms);
      }
    });

    StreamWatch quiet;
    quiet.follow(*ws, Clock::now() + 3s);
    if (HasFatalFailure()) return;
    ASSERT_GE(quiet.updates, 10) << "the stream hardly moves without load";

    // The load: eight keep-alive clients listing until the end, and one
    // status request every 250 ms while it lasts. The listings that are
    // still running after it can take as long again on a busy machine, so
    // the poll slows to one a second then: the status route allows 120 a
    // minute, and 4 a second from start to finish would spend that in 30 s.
    const auto load_end = Clock::now() + kLoad;
    std::atomic<int> listers_done{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    const auto fail = [&](std::string what) {
      std::lock_guard lock(failures_lock);
      failures.push_back(std::move(what));
    };
    std::vector<int> listings(kListers, 0);
    std::vector<std::jthread> listers;
    for (int i = 0; i < kListers; ++i) {
      listers.emplace_back([&, i] {
        auto conn = testkit::HttpConnection::connect(t.host, t.port);
        if (!conn) {
          fail("connect: " + conn.error());
        } else {
          while (Clock::now() < load_end) {
            auto r = conn->request("POST", "/api/files/list", list_headers, list_body, 120s);
            if (!r || r->status != 200) {
              fail(r ? "list answered " + std::to_string(r->status) : r.error());
              break;
            }
            ++listings[i];
          }
        }
        ++listers_done;
      });
    }
    Clock::duration slowest_status{};
    int statuses = 0;
    std::jthread status_poller([&] {
      while (listers_done < kListers) {
        const auto asked = Clock::now();
        auto r = testkit::http_request(t.host, t.port, "GET", "/api/status", {}, {}, 30s);
        const auto took = Clock::now() - asked;
        if (!r || r->status != 200) {
          fail(r ? "status answered " + std::to_string(r->status) : r.error());
          return;
        }
        slowest_status = std::max(slowest_status, took);
        ++statuses;
        std::this_thread::sleep_until(asked + (asked < load_end ? 250ms : 1000ms));
      }
    });

    StreamWatch loaded;
    loaded.follow(*ws, load_end + 120s, [&] { return listers_done == kListers; });
    listers.clear();
    status_poller.join();
    mover.request_stop();
    mover.join();
    if (HasFatalFailure()) return;

    for (const auto& f : failures) ADD_FAILURE() << f;
    for (int i = 0; i < kListers; ++i) EXPECT_GE(listings[i], 1) << "client " << i << " listed nothing";
    EXPECT_GE(statuses, 10);
    const std::string figures =
        "updates " + std::to_string(loaded.updates) + " (" + std::to_string(quiet.updates) +
        " in 3 s without load), longest gap " + std::to_string(seconds(loaded.longest_gap)) + " s (" +
        std::to_string(seconds(quiet.longest_gap)) + " s without load), slowest status " +
        std::to_string(seconds(slowest_status)) + " s, listings per client " + [&] {
          std::string s;
          for (int n : listings) s += std::to_string(n) + " ";
          return s;
        }();
    EXPECT_LE(loaded.longest_gap, kMaxGap) << figures;
    EXPECT_LE(slowest_status, kMaxStatus) << figures;
    std::printf("%s\n", figures.c_str());
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

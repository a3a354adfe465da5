// From the Controller's input message as read from the socket (its text) to
// the synthesiser call, with 8 Viewers in the roster (target: p99 under 1 ms). The synthesiser stamps the
// instant it is called; run with the release preset.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <vector>

#include "platform/input/input_synthesis.hpp"
#include "server/core/app_state.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/live/socket_session.hpp"
#include "server/live/viewer_dispatch.hpp"
#include "server/session/roster_lock.hpp"

namespace {

using namespace virelant;
using Clock = std::chrono::steady_clock;

// Stands in for the real input device: every override ends in stamp(), so nothing is injected and
// only the time of the call is kept.
class StampingSynthesizer final : public platform::input::InputSynthesizer {
 public:
  // Holds just the latest call. A message that causes no call leaves the earlier time here, so the
  // latency is meaningful only if each message gets through to the synthesiser.
  Clock::time_point last;
  platform::input::SynthResult move_to(std::int32_t, std::int32_t) override { return stamp(); }
  platform::input::SynthResult button(platform::input::SynthButton, platform::input::Direction) override {
    return stamp();
  }
  platform::input::SynthResult button_at(platform::input::SynthButton, platform::input::Direction,
                                         std::int32_t, std::int32_t) override {
    return stamp();
  }
  platform::input::SynthResult scroll(platform::input::ScrollAxis, std::int32_t) override { return stamp(); }
  platform::input::SynthResult key(const platform::input::Key&, platform::input::Direction) override {
    return stamp();
  }
  platform::input::SynthResult text(std::string_view) override { return stamp(); }

 private:
  platform::input::SynthResult stamp() {
    last = Clock::now();
    return {};
  }
};

void BM_ControllerMoveToSynthesiser(benchmark::State& bench) {
  auto state = std::make_shared<AppState>();
  session::install_live_state(state, session::PresenceConfig{});
  auto synth = std::make_unique<StampingSynthesizer>();
  // Taken before the unique_ptr is moved away, to read the stamps later; it stays usable only
  // while the backend keeps the synthesiser alive.
  auto* stamping = synth.get();
  state->input_backend = *device::input::create_input_backend(nullptr, std::move(synth));
  std::uint64_t controller_id = 0;
  for (int i = 0; i < 8; ++i) {
    const auto id = *session::lock_roster(*state)->add_session("viewer" + std::to_string(i), std::nullopt);
    // This id, the token "viewer0" set as controller below and the token given to the connection
    // must all belong to the same session.
    if (i == 0) controller_id = id;
  }
  session::lock_roster(*state)->controller_session_id = "viewer0";
  boost::asio::io_context io;
  const auto limits = device::input::rate::RateLimits::from_per_second(1'000'000, 20, 100, 500, 60, 20);
  // Only the first half is moved out. The other stays in this local until the function returns,
  // and no one reads it here.
  auto queue = async::bounded_channel<std::string>(live::kReplyQueueCapacity);
  auto waker = std::make_shared<session::ConnectionWaker>();
  live::ViewerConnection conn(state, "viewer0", controller_id, false, limits,
                              live::ReplySender(std::move(queue.first), waker),
                              std::make_shared<live::ViewerStreamControl>(85, waker));
  std::vector<double> latencies_us;
  int n = 0;
  for (auto _ : bench) {
    // x runs from 0 to 999 and wraps, so consecutive messages never repeat a position. The text is
    // made before the start time is taken, which keeps formatting out of the latency.
    const std::string text = R"({"type":"mousemove","x":)" + std::to_string(n % 1000) + R"(,"y":5})";
    ++n;
    const auto start = Clock::now();
    auto fut =
        boost::asio::co_spawn(io, live::dispatch_viewer_message(conn, text, start), boost::asio::use_future);
    // Clears the stopped state left by the previous iteration; the coroutine already queued is
    // kept and runs in run().
    io.restart();
    io.run();
    // Rethrows anything the dispatch threw, so a failed iteration adds no sample.
    fut.get();
    // Ends at the stamp, leaving out work done after the synthesiser call.
    latencies_us.push_back(std::chrono::duration<double, std::micro>(stamping->last - start).count());
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    bench.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    // With 20000 sorted samples this is index 19800, and the median above is index 10000. Integer
    // division keeps both below the size, even for one sample.
    bench.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
}
BENCHMARK(BM_ControllerMoveToSynthesiser)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The lines clients cause: the cost of one message on the coalesced path,
// written and left out, the log's growth an hour under floods and a day
// under paced floods, replayed on a test clock (figures in README.md).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "shared/base/time.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/format.hpp"
#include "shared/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using virelant::base::ManualClock;
using virelant::logging::Field;
using virelant::logging::Level;
using virelant::logging::Origin;
using virelant::logging::Reason;
using virelant::logging::RepeatCoalescer;
using virelant::logging::Words;

// Formats every line as the agent's sink does and counts the bytes.
class CountingSink final : public virelant::logging::Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level level, std::string_view target, std::string_view message, std::string_view fields,
             Origin) override {
    bytes += virelant::logging::format_line(std::chrono::system_clock::now(), level, target, message, fields,
                                            false)
                 .size();
    ++lines;
  }
  void flush(int) override {}
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

struct Installed {
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<virelant::logging::Sink> previous = virelant::logging::install_sink(sink);
  ~Installed() { virelant::logging::install_sink(previous); }
};

constexpr Words kKinds[] = {"k00", "k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09", "k10",
                            "k11", "k12", "k13", "k14", "k15", "k16", "k17", "k18", "k19", "k20", "k21",
                            "k22", "k23", "k24", "k25", "k26", "k27", "k28", "k29", "k30", "k31", "k32",
                            "k33", "k34", "k35", "k36", "k37", "k38", "k39", "k40", "k41", "k42", "k43",
                            "k44", "k45", "k46", "k47", "k48", "k49", "k50", "k51", "k52", "k53", "k54",
                            "k55", "k56", "k57", "k58", "k59", "k60", "k61", "k62", "k63"};
constexpr std::size_t kKindCount = std::size(kKinds);

void refusal(RepeatCoalescer& c, std::size_t kind, const std::string& peer) {
  c.warn(Reason{"pre-auth rate-limited", kKinds[kind]},
         "Pre-auth request rate-limited: category=status peer=" + peer, {{"peer", peer}});
}

// One message: at a person's pace, so that every call finds a line left
// ("written": eight kinds in turn, each well within its hour's lines for
// the days the run simulates), or in a flood of one kind, left out and counted with the
// latest kept for the closing line ("left_out").
void BM_CoalescedLine(benchmark::State& state, std::chrono::microseconds apart, std::size_t kinds) {
  Installed installed;
  auto clock = std::make_shared<ManualClock>();
  RepeatCoalescer c(clock, RepeatCoalescer::kPersonPace, RepeatCoalescer::kAllKinds);
  const std::string peer = "100.64.1.23";
  std::size_t kind = 0;
  for (auto _ : state) {
    refusal(c, kind, peer);
    if (++kind == kinds) kind = 0;
    clock->advance(apart);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CoalescedLine, written, std::chrono::microseconds(400ms), 8);
BENCHMARK_CAPTURE(BM_CoalescedLine, left_out, std::chrono::microseconds(1), 1);

// The door alone: one line through logging::log to a sink that keeps
// nothing, from one thread and from four at once (the sinks are read on
// every line, under one lock).
class DiscardingSink final : public virelant::logging::Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level, std::string_view, std::string_view, std::string_view, Origin) override {}
  void flush(int) override {}
};

void BM_DoorToSink(benchmark::State& state) {
  static std::shared_ptr<virelant::logging::Sink> previous;
  if (state.thread_index() == 0)
    previous = virelant::logging::install_sink(std::make_shared<DiscardingSink>());
  for (auto _ : state) {
    virelant::logging::log(Level::Info, "bench", "A line", {{"peer", "100.64.1.23"}});
  }
  if (state.thread_index() == 0) virelant::logging::install_sink(std::move(previous));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoorToSink)->Threads(1)->Threads(4)->UseRealTime();

// An hour of floods on a test clock: `kinds` kinds at once, each sent
// `rate` times a second, continuously or in bursts that let the closing
// lines come (`burst_ms` of sending, then 1.1 s of quiet). Counters: the log's
// bytes and lines in the hour, and in its last ten minutes.
void BM_LogGrowthAnHour(benchmark::State& state) {
  const auto kinds = static_cast<std::size_t>(state.range(0));
  const auto rate = state.range(1);
  const auto burst_ms = state.range(2);
  std::uint64_t bytes = 0, lines = 0, last_bytes = 0, events = 0;
  for (auto _ : state) {
    Installed installed;
    auto clock = std::make_shared<ManualClock>();
    RepeatCoalescer c(clock, RepeatCoalescer::kPersonPace, RepeatCoalescer::kAllKinds);
    const auto step = std::chrono::microseconds(1'000'000 / rate);
    std::uint64_t at_fifty = 0;
    auto elapsed = 0us;
    auto sending = 0us;
    std::uint64_t n = 0;
    while (elapsed < 1h) {
      if (burst_ms > 0 && sending >= std::chrono::milliseconds(burst_ms)) {
        clock->advance(1100ms);
        elapsed += 1100ms;
        c.write_due();
        sending = 0us;
      }
      for (std::size_t k = 0; k < kinds; ++k) refusal(c, k % kKindCount, "100.64." + std::to_string(n % 250));
      ++n;
      clock->advance(step);
      elapsed += step;
      sending += step;
      if (at_fifty == 0 && elapsed >= 50min) at_fifty = installed.sink->bytes;
      if (n % 1000 == 0) c.write_due();
    }
    c.flush();
    bytes = installed.sink->bytes;
    lines = installed.sink->lines;
    last_bytes = bytes - at_fifty;
    events = n * kinds;
  }
  state.counters["log_MB_an_hour"] = static_cast<double>(bytes) / 1e6;
  state.counters["lines_an_hour"] = static_cast<double>(lines);
  state.counters["KB_last_10_min"] = static_cast<double>(last_bytes) / 1e3;
  state.counters["events"] = static_cast<double>(events);
}
// 64 kinds at 100 a second each; 64 kinds in bursts; one kind at 10,000 a second.
BENCHMARK(BM_LogGrowthAnHour)
    ->Args({64, 100, 0})
    ->Args({64, 100, 200})
    ->Args({1, 10000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A day of a paced flood on a test clock: `kinds` kinds in turn, `tenths`
// tenths of events a second in all, each with a 256-byte root (as a
// Controller's Files requests), every kind under its pace and all under the
// ceiling. Counters: the log's megabytes in the day, and in its last hour.
void BM_PacedFloodADay(benchmark::State& state) {
  const auto kinds = static_cast<std::size_t>(state.range(0));
  const auto step = std::chrono::microseconds(10'000'000 / state.range(1));
  const std::string root(256, 'r');
  std::uint64_t bytes = 0, last_hour = 0;
  for (auto _ : state) {
    Installed installed;
    auto clock = std::make_shared<ManualClock>();
    RepeatCoalescer c(clock, RepeatCoalescer::kPersonPace, RepeatCoalescer::kAllKinds);
    std::uint64_t at_23h = 0;
    std::size_t n = 0;
    for (auto elapsed = 0us; elapsed < 24h; elapsed += step) {
      c.info(Reason{"Files listed", kKinds[n % kinds]}, "Files list", {{"root", root}});
      ++n;
      clock->advance(step);
      if (at_23h == 0 && elapsed >= 23h) at_23h = installed.sink->bytes;
      if (n % 1000 == 0) c.write_due();
    }
    c.flush();
    bytes = installed.sink->bytes;
    last_hour = bytes - at_23h;
  }
  state.counters["log_MB_a_day"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB_last_hour"] = static_cast<double>(last_hour) / 1e6;
}
// 4 kinds at 9.5 a second; 40 kinds at 9.6 a second.
BENCHMARK(BM_PacedFloodADay)->Args({4, 95})->Args({40, 96})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "shared/log/coalesce.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace virelant::logging {
namespace {

using namespace std::chrono_literals;

struct Coalesced {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ScopedLogCapture capture;
  RepeatCoalescer coalescer;
  explicit Coalesced(RepeatCoalescer::Pace pace = RepeatCoalescer::kPersonPace,
                     std::size_t max_keys = RepeatCoalescer::kDefaultMaxKeys)
      : coalescer(clock, pace, max_keys) {}

  // "message|fields" of every line written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) out.push_back(l.message + "|" + l.fields);
    return out;
  }
  // The events the lines of `message` account for: each line plus its count.
  std::uint64_t told(std::string_view message) const {
    std::uint64_t n = 0;
    for (const auto& l : capture.lines()) {
      if (l.message != message) continue;
      n += 1;
      if (const auto at = l.fields.find(" suppressed="); at != std::string::npos)
        n += std::stoull(l.fields.substr(at + 12));
    }
    return n;
  }
};

TEST(RepeatCoalescer, APersonsPaceKeepsEveryLine) {
  struct Case {
    const char* name;
    int events;
    std::chrono::milliseconds apart;
  };
  const Case cases[] = {
      {"ten at once", 10, 0ms},
      {"a quick series", 12, 100ms},
      {"three a second for a minute", 180, 334ms},
      {"one a second for ten minutes", 600, 1000ms},
  };
  for (const auto& c : cases) {
    Coalesced k;
    for (int i = 0; i < c.events; ++i) {
      k.coalescer.warn("k", "refused", {{"n", std::to_string(i)}});
      k.clock->advance(c.apart);
    }
    const auto lines = k.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.events)) << c.name;
    for (int i = 0; i < c.events; ++i) EXPECT_EQ(lines[i], "refused| n=" + std::to_string(i)) << c.name;
  }
}

TEST(RepeatCoalescer, AFloodIsBoundedPerKeyAndItsCountsAddUp) {
  Coalesced c;
  // Eight keys, 1,400 events a second in all for 10 s.
  const std::string keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int i = 0; i < 14'000; ++i) {
    const auto& key = keys[i % 8];
    c.coalescer.warn(key, "refused " + key, {{"peer", "1.2.3.4"}});
    c.clock->advance(10'000us / 14);
  }
  // Ten at first, then three a second: at most 41 lines a key so far.
  const auto during = c.lines().size();
  EXPECT_LE(during, 8u * 41u);
  EXPECT_GE(during, 8u * 30u);

  // Quiet: every key tells its count by itself, once, a second after its
  // last event.
  c.clock->advance(900ms);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during);
  c.clock->advance(200ms);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during + 8);
  for (const auto& key : keys) EXPECT_EQ(c.told("refused " + key), 1'750u) << key;
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during + 8);
}

TEST(RepeatCoalescer, AQuietKeyTellsItsCountByItselfAndStartsAfresh) {
  Coalesced c;
  // 25 in 0.5 s: ten written, one more after a third of a second.
  for (int i = 0; i < 25; ++i) {
    c.coalescer.warn("shortcut", "Rejected blocked shortcut", {{"keys", "cmd+q"}});
    c.clock->advance(20ms);
  }
  ASSERT_EQ(c.lines().size(), 11u);
  EXPECT_EQ(c.lines()[10], "Rejected blocked shortcut| keys=cmd+q suppressed=7");
  c.clock->advance(970ms);  // 990 ms after the last
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), 11u);
  c.clock->advance(10ms);
  c.coalescer.write_due();
  ASSERT_EQ(c.lines().size(), 12u);
  // The last event, late, with the six others left out since line 11.
  EXPECT_EQ(c.lines()[11], "Rejected blocked shortcut| keys=cmd+q suppressed=6");
  EXPECT_EQ(c.told("Rejected blocked shortcut"), 25u);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), 12u);

  // Once the bucket is full again the key is forgotten.
  c.clock->advance(10s);
  c.coalescer.write_due();
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);
  c.coalescer.warn("shortcut", "Rejected blocked shortcut", {{"keys", "cmd+w"}});
  EXPECT_EQ(c.lines().back(), "Rejected blocked shortcut| keys=cmd+w");
}

TEST(RepeatCoalescer, DifferentKeysNeverHideEachOther) {
  Coalesced c;
  const std::vector<std::string> reasons = {"non-negative", "maximum", "missing", "button",
                                            "too long",     "empty",   "text",    "tab"};
  // Each reason flooded first, then all eight once more, 60 ms apart.
  for (const auto& r : reasons)
    for (int i = 0; i < 20; ++i) c.coalescer.warn(r, r, {{"type", "mouseClick"}});
  c.capture.clear();
  c.clock->advance(5s);
  for (const auto& r : reasons) {
    c.coalescer.warn(r, r, {{"type", "mouseClick"}});
    c.clock->advance(60ms);
  }
  for (const auto& r : reasons) EXPECT_EQ(c.told(r), 11u) << r;  // its own line plus the 10 left out
}

TEST(RepeatCoalescer, EveryPendingCountIsWrittenAtShutdown) {
  struct Case {
    const char* name;
    void (*stop)(Coalesced&);
  };
  const Case cases[] = {
      {"flush()", [](Coalesced& c) { c.coalescer.flush(); }},
      {"logging::flush()", [](Coalesced&) { logging::flush(); }},
  };
  for (const auto& s : cases) {
    Coalesced c;
    for (int i = 0; i < 15; ++i) c.coalescer.warn("k", "K", {{"n", std::to_string(i)}});
    EXPECT_EQ(c.told("K"), 10u) << s.name;
    s.stop(c);
    EXPECT_EQ(c.told("K"), 15u) << s.name;
    EXPECT_EQ(c.lines().back(), "K| n=14 suppressed=4") << s.name;
  }

  // And when the coalescer itself goes.
  ScopedLogCapture capture;
  {
    RepeatCoalescer c(std::make_shared<base::ManualClock>(), RepeatCoalescer::Pace{1, 1s, 1s});
    for (int i = 0; i < 3; ++i) c.warn("k", "K", {{"n", std::to_string(i)}});
  }
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].fields, " n=2 suppressed=1");
}

TEST(RepeatCoalescer, WithoutAnInjectedClockItsOwnThreadWritesTheClosingLine) {
  ScopedLogCapture capture;
  RepeatCoalescer c(nullptr, RepeatCoalescer::Pace{1, 1h, 50ms});
  c.warn("k", "K");
  c.warn("k", "K");
  c.warn("k", "K");
  for (int i = 0; i < 500 && capture.lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].fields, " suppressed=1");

  // Again after the thread has gone idle: one left out is written as it was.
  c.warn("k", "K", {{"n", "4"}});
  for (int i = 0; i < 500 && capture.lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(capture.lines().size(), 3u);
  EXPECT_EQ(capture.lines()[2].fields, " n=4");
}

TEST(RepeatCoalescer, TheIntervalFormWritesOneLineAnIntervalWithTheCount) {
  Coalesced c(RepeatCoalescer::Pace{1, 1s, 1s});
  // 1000 events spread over 2.5 s (one every 2.5 ms).
  for (int i = 0; i < 1000; ++i) {
    c.coalescer.warn("429:1.2.3.4", "refused", {{"peer", "1.2.3.4"}});
    c.clock->advance(2500us);
  }
  const std::vector<std::string> want = {
      "refused| peer=1.2.3.4",
      "refused| peer=1.2.3.4 suppressed=399",  // at 1.0 s
      "refused| peer=1.2.3.4 suppressed=399",  // at 2.0 s
  };
  EXPECT_EQ(c.lines(), want);
  c.clock->advance(1s);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().back(), "refused| peer=1.2.3.4 suppressed=198");
  EXPECT_EQ(c.told("refused"), 1000u);
}

TEST(RepeatCoalescer, RotatingKeysShareOneOverflowEntryWhenTheTableIsFull) {
  Coalesced c(RepeatCoalescer::Pace{1, 1s, 1s}, 4);
  for (int i = 0; i < 100; ++i) c.coalescer.warn("peer-" + std::to_string(i), "refused");
  // Four keys fill the table; the other 96 share the overflow entry: one line.
  EXPECT_EQ(c.lines().size(), 5u);
  EXPECT_LE(c.coalescer.tracked_keys(), 5u);
  c.coalescer.flush();
  EXPECT_EQ(c.lines().back(), "refused| suppressed=94");
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);
}

TEST(RepeatCoalescer, KeepsLevelAndTarget) {
  Coalesced c;
  c.coalescer.log(Level::Error, "virelant_server::x", "k", "broken", {{"n", "1"}});
  c.coalescer.info("i", "done");
  const auto lines = c.capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].target, "virelant_server::x");
  EXPECT_EQ(lines[0].fields, " n=1");
  EXPECT_EQ(lines[1].level, Level::Info);
  EXPECT_EQ(lines[1].target, kDefaultTarget);
}

}  // namespace
}  // namespace virelant::logging

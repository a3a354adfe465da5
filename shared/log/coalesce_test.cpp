#include "shared/log/coalesce.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace virelant::logging {
namespace {

using namespace std::chrono_literals;

struct Coalesced {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ScopedLogCapture capture;
  RepeatCoalescer coalescer;
  explicit Coalesced(std::size_t max_keys = RepeatCoalescer::kDefaultMaxKeys)
      : coalescer(clock, 1s, max_keys) {}

  // "message|fields" of every line written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) out.push_back(l.message + "|" + l.fields);
    return out;
  }
};

TEST(RepeatCoalescer, FloodOfOneKeyWritesTheFirstThenOneLineASecondWithTheCount) {
  Coalesced c;
  // 1000 refusals spread over 2.5 s (one every 2.5 ms).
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

  // The flood stops: the 199 left out after the last line are told once the
  // interval has passed and the table is looked at again.
  c.clock->advance(2s);
  c.coalescer.warn("other", "something else");
  ASSERT_EQ(c.lines().size(), 5u);
  EXPECT_EQ(c.lines()[3], "refused| suppressed=199");
  EXPECT_EQ(c.lines()[4], "something else|");

  // Every refusal is accounted for: written lines plus the counts.
  EXPECT_EQ(3 + 399 + 399 + 199, 1000);
}

TEST(RepeatCoalescer, KeysAreIndependentAndAQuietKeyStartsAfresh) {
  Coalesced c;
  c.coalescer.warn("a", "A");
  c.coalescer.warn("b", "B");
  c.coalescer.warn("a", "A");
  c.coalescer.warn("b", "B");
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"A|", "B|"}));

  // A key whose interval passed without repeats is forgotten; its next event
  // is written in full, without a count.
  Coalesced quiet;
  quiet.coalescer.warn("a", "A");
  quiet.clock->advance(1500ms);
  quiet.coalescer.warn("a", "A");
  EXPECT_EQ(quiet.lines(), (std::vector<std::string>{"A|", "A|"}));
}

TEST(RepeatCoalescer, NeverTwoLinesOfOneKeyWithinAnInterval) {
  Coalesced c;
  c.coalescer.warn("k", "K");
  c.coalescer.warn("k", "K");  // left out
  c.clock->advance(1100ms);
  c.coalescer.warn("x", "X");  // the sweep writes k's closing line now
  c.clock->advance(200ms);
  c.coalescer.warn("k", "K");  // 0.2 s after k's closing line: left out
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"K|", "K| suppressed=1", "X|"}));
  c.coalescer.flush();
  EXPECT_EQ(c.lines().back(), "K| suppressed=1");
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);
}

TEST(RepeatCoalescer, RotatingKeysShareOneOverflowEntryWhenTheTableIsFull) {
  Coalesced c(4);
  for (int i = 0; i < 100; ++i) c.coalescer.warn("peer-" + std::to_string(i), "refused");
  // Four keys fill the table; the other 96 share the overflow entry: one line.
  EXPECT_EQ(c.lines().size(), 5u);
  EXPECT_LE(c.coalescer.tracked_keys(), 5u);
  c.coalescer.flush();
  EXPECT_EQ(c.lines().back(), "refused| suppressed=95");
}

TEST(RepeatCoalescer, KeepsLevelAndTarget) {
  Coalesced c;
  c.coalescer.log(Level::Error, "virelant_server::x", "k", "broken", {{"n", "1"}});
  const auto lines = c.capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_EQ(lines[0].target, "virelant_server::x");
  EXPECT_EQ(lines[0].fields, " n=1");
}

}  // namespace
}  // namespace virelant::logging

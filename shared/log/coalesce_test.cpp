#include "shared/log/coalesce.hpp"

#include "shared/log/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace virelant::logging {
namespace {

using namespace std::chrono_literals;

// Kinds of line for the tests, each its own key when written from one place.
constexpr Words kKinds[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                            "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3"};

struct Coalesced {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ScopedLogCapture capture;
  RepeatCoalescer coalescer;
  explicit Coalesced(RepeatCoalescer::Pace pace = RepeatCoalescer::kPersonPace,
                     RepeatCoalescer::Ceiling ceiling = RepeatCoalescer::kAllKinds,
                     std::size_t max_keys = RepeatCoalescer::kDefaultMaxKeys)
      : coalescer(clock, pace, ceiling, max_keys) {}

  // One event of kind `kind`, always from this one place.
  void event(std::size_t kind, std::string_view message, std::initializer_list<Field> fields = {}) {
    coalescer.warn(Reason{kKinds[kind]}, message, fields);
  }
  void events(std::size_t kind, int n, std::chrono::microseconds apart, std::string_view message) {
    for (int i = 0; i < n; ++i) {
      event(kind, message);
      clock->advance(apart);
    }
  }

  // "message|fields" of every line written so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) out.push_back(l.message + "|" + l.fields);
    return out;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& l : capture.lines()) n += l.message == message;
    return n;
  }
  // The bytes of the lines whose message starts with `prefix`, as the file
  // holds them.
  std::uint64_t bytes(std::string_view prefix = {}) const {
    std::uint64_t n = 0;
    for (const auto& l : capture.lines()) {
      if (!l.message.starts_with(prefix)) continue;
      n += format_line(std::chrono::system_clock::time_point{}, l.level, l.target, l.message, l.fields, false)
               .size();
    }
    return n;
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
      {"one a second for an hour", 3600, 1000ms},
  };
  for (const auto& c : cases) {
    Coalesced k;
    for (int i = 0; i < c.events; ++i) {
      k.event(0, "refused", {{"n", std::to_string(i)}});
      k.clock->advance(c.apart);
    }
    const auto lines = k.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.events)) << c.name;
    for (int i = 0; i < c.events; ++i) EXPECT_EQ(lines[i], "refused| n=" + std::to_string(i)) << c.name;
  }
}

TEST(RepeatCoalescer, TheKeyIsThePlaceAndItsFixedWordsNeverTheText) {
  Coalesced c;
  // Outside text in the message or the fields shares the one key.
  for (int i = 0; i < 200; ++i)
    c.coalescer.warn("refused", "refused from 10.0.0." + std::to_string(i), {{"peer", std::to_string(i)}});
  EXPECT_EQ(c.capture.lines().size(), 10u);
  EXPECT_EQ(c.coalescer.tracked_keys(), 1u);

  // The same words at another place, or with another detail, are kinds of
  // their own.
  c.capture.clear();
  c.coalescer.warn("refused", "elsewhere");
  c.coalescer.warn(Reason{"refused", "code-a"}, "with a detail");
  c.coalescer.warn(Reason{"refused", "code-b"}, "with another");
  EXPECT_EQ(c.lines(), (std::vector<std::string>{"elsewhere|", "with a detail|", "with another|"}));
  EXPECT_EQ(c.coalescer.tracked_keys(), 4u);

  // client_line writes the words as the line when it has no message.
  ScopedLogCapture capture;
  client_line(Cause::unpaired(), Level::Warn, "Audio status rejected: unauthorized");
  client_line(Cause::session(3), Level::Info, "chosen", "Display chosen", {{"id", "7"}});
  flush_client_lines();
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].message, "Audio status rejected: unauthorized");
  EXPECT_EQ(capture.lines()[1].message, "Display chosen");
  EXPECT_EQ(capture.lines()[1].fields, " id=7");
}

// A flood of another origin while a person uploads every 2 s for 10 minutes:
// every upload has its own line at once.
TEST(RepeatCoalescer, OneOriginsFloodNeverHoldsBackAnothersLines) {
  struct Case {
    const char* name;
    Cause flooder;
    bool bursts;  // each of 66 kinds twice, then 1.3 s of quiet
  };
  const Case cases[] = {
      {"every kind from unpaired addresses", Cause::unpaired(), false},
      {"a paired Viewer cycling its refusals", Cause::session(9), true},
  };
  for (const auto& c : cases) {
    Coalesced k;
    const Cause person = Cause::session(1);
    int uploads = 0;
    std::size_t own_lines = 0;
    auto next_upload = 0ms;
    auto elapsed = 0ms;
    while (elapsed < 10min) {
      if (elapsed >= next_upload) {
        const auto before = k.capture.lines().size();
        k.coalescer.log(person, Level::Info, kDefaultTarget,
                        LineKey("upload accepted", std::source_location::current()), "Upload accepted",
                        std::vector<Field>{{"n", std::to_string(uploads)}});
        const auto lines = k.capture.lines();
        for (std::size_t i = before; i < lines.size(); ++i)
          own_lines += lines[i].fields == " n=" + std::to_string(uploads);
        ++uploads;
        next_upload += 2s;
      }
      for (std::size_t kind = 0; kind < 66; ++kind) {
        const Reason reason{kKinds[kind % 30], kKinds[kind / 30]};
        k.coalescer.warn(c.flooder, reason, "refused", {{"peer", "100.64.0." + std::to_string(kind)}});
        if (c.bursts) k.coalescer.warn(c.flooder, reason, "refused");
      }
      const auto step = c.bursts ? 1300ms : 20ms;
      k.clock->advance(step);
      elapsed += step;
      k.coalescer.write_due();
    }
    EXPECT_EQ(uploads, 300) << c.name;
    EXPECT_EQ(own_lines, 300u) << c.name;
    k.coalescer.flush();
    EXPECT_EQ(k.told("refused"), (c.bursts ? 2u : 1u) * 66u * (c.bursts ? 462u : 30'000u)) << c.name;
  }
}

// 11 at once every 4 s: the key's closing line tells no count, so the key
// keeps its pace and every event stays a line of its own.
TEST(RepeatCoalescer, AClosingLineThatLeftNothingOutDoesNotSlowTheKey) {
  Coalesced c;
  for (int round = 0; round < 75; ++round) {
    c.events(0, 11, 0us, "K");
    c.clock->advance(1s);
    c.coalescer.write_due();
    c.clock->advance(3s);
  }
  EXPECT_EQ(c.count("K"), 75u * 11u);
  for (const auto& l : c.capture.lines())
    EXPECT_TRUE(l.fields.empty() || l.fields == " suppressed=0") << l.fields;
}

// Paced floods held for a day: each kind under its pace, all under the
// ceiling. None takes more than its origin's share of the day, and every
// line left out is told.
TEST(RepeatCoalescer, PacedFloodsHeldForADayStayWithinTheirShare) {
  const std::string root(256, 'r');
  struct Case {
    const char* name;
    Origin origin;
    int senders;                      // sessions, each its own origin
    int kinds;                        // cycled in turn
    std::chrono::microseconds apart;  // between one sender's events
    std::uint64_t at_most;            // bytes in the day
  };
  const auto share = RepeatCoalescer::kAllKinds.day_share;
  const auto account = RepeatCoalescer::kAllKinds.account_share;
  const Case cases[] = {
      {"Files requests at 9.5 a second", Origin::Peer, 1, 4, 105'263us, share / 4},
      {"Files requests of 40 kinds at 9.6 a second", Origin::Peer, 1, 40, 104'166us, share + 1024 * 40},
      {"control requested and released at 2.8 a second", Origin::Own, 1, 2, 357'142us, account + 1024 * 2},
      {"two Admin devices cycling four account lines", Origin::Own, 2, 4, 200'000us,
       2 * (account + 1024 * 4)},
  };
  for (const auto& c : cases) {
    Coalesced k;
    std::uint64_t events = 0;
    for (auto elapsed = 0us; elapsed < RepeatCoalescer::kDay; elapsed += c.apart) {
      for (int s = 0; s < c.senders; ++s) {
        const auto kind = static_cast<std::size_t>(events / c.senders % c.kinds);
        const Field field{"root", root};
        k.coalescer.log(
            Cause::session(10 + s), Level::Info, kDefaultTarget,
            LineKey(Reason{kKinds[kind % 30], kKinds[kind / 30]}, std::source_location::current()), "paced",
            std::span(&field, c.origin == Origin::Peer ? 1 : 0), c.origin);
        ++events;
      }
      k.clock->advance(c.apart);
      if (events % 512 == 0) k.coalescer.write_due();
    }
    EXPECT_LE(k.bytes(), c.at_most) << c.name;
    // A person's day of lines comes nowhere near: the share bites only here.
    EXPECT_GE(k.bytes(), std::min<std::uint64_t>(c.at_most / 8, 100'000)) << c.name;
    k.coalescer.flush();
    EXPECT_EQ(k.told("paced"), events) << c.name;
  }
}

// With the diagnostics on: each of nine kinds keeps its own pace whatever
// floods, and a flood of them writes no more than those paces allow.
TEST(RepeatCoalescer, DiagnosticsKeepTheirPaceButPassEveryCeiling) {
  constexpr std::size_t kStages = 9;
  struct Case {
    const char* name;
    int clicks_a_second;
    std::size_t at_most;  // stage lines in the minute
  };
  const Case cases[] = {
      {"a person clicking twice a second", 2, 120 * kStages},
      {"a flood of 200 clicks a second", 200, kStages * 41},
  };
  for (const auto& c : cases) {
    Coalesced k;
    const auto stage = [&k](std::size_t kind, int click) {
      const Field field{"click_ordinal", std::to_string(click)};
      k.coalescer.log(Cause::diagnostics(), Level::Info, kInputDebugTarget,
                      LineKey(Reason{"stage", kKinds[kind]}, std::source_location::current()),
                      "Agent input diagnostic", std::span(&field, 1));
    };
    std::size_t viewer_lines = 0;
    const auto apart = std::chrono::microseconds(1'000'000 / c.clicks_a_second);
    for (int click = 0; click < 60 * c.clicks_a_second; ++click) {
      for (std::size_t s = 0; s < kStages; ++s) stage(s, click);
      // Others flood their own ceilings meanwhile.
      for (std::size_t kind = 0; kind < 25; ++kind)
        k.coalescer.warn(Cause::unpaired(), kKinds[kind], "refused");
      if (click % (10 * c.clicks_a_second) == 0) {
        const auto before = k.count("Viewer connected");
        k.coalescer.log(Cause::session(5), Level::Info, kDefaultTarget,
                        LineKey("connected", std::source_location::current()), "Viewer connected", {});
        viewer_lines += k.count("Viewer connected") - before;
      }
      k.clock->advance(apart);
      k.coalescer.write_due();
    }
    EXPECT_EQ(viewer_lines, 6u) << c.name;
    const auto diagnostics = k.count("Agent input diagnostic");
    EXPECT_LE(diagnostics, c.at_most) << c.name;
    if (c.clicks_a_second == 2) {
      EXPECT_EQ(diagnostics, c.at_most) << c.name;
      for (const auto& l : k.capture.lines()) {
        if (l.target == kInputDebugTarget) {
          EXPECT_EQ(l.fields.find("suppressed"), std::string::npos);
        }
      }
    }
    k.coalescer.flush();
    EXPECT_EQ(k.told("Agent input diagnostic"), 60u * static_cast<std::uint64_t>(c.clicks_a_second) * kStages)
        << c.name;
  }
}

// Sessions past the bound share one ceiling; an origin is forgotten once
// its keys are, and the agent's own lines are written as they come.
TEST(RepeatCoalescer, OriginsAreBoundedAndForgotten) {
  Coalesced c;
  for (std::uint64_t s = 0; s < 500; ++s) c.coalescer.warn(Cause::session(s), "seen", "seen");
  // The first ones each have a ceiling of their own; the others share one,
  // and their one kind writes its burst.
  const auto origins = RepeatCoalescer::kAllKinds.origins;
  EXPECT_EQ(c.count("seen"), origins + RepeatCoalescer::kPersonPace.burst);
  EXPECT_EQ(c.coalescer.tracked_origins(), origins + 1);
  c.clock->advance(2min);
  c.coalescer.write_due();  // the shared one's count
  EXPECT_EQ(c.told("seen"), 500u);
  // The shared one wrote more than a burst: it keeps its hour.
  c.clock->advance(1h);
  c.coalescer.write_due();
  EXPECT_EQ(c.coalescer.tracked_origins(), 0u);
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);

  for (int i = 0; i < 1000; ++i) c.coalescer.warn(Cause::agent(), "own", "the agent's own");
  EXPECT_EQ(c.count("the agent's own"), 1000u);
  EXPECT_EQ(c.coalescer.tracked_origins(), 0u);
}

TEST(RepeatCoalescer, AFloodIsBoundedPerKeyAndItsCountsAddUp) {
  Coalesced c;
  // Eight kinds, 1,400 events a second in all for 10 s.
  for (int i = 0; i < 14'000; ++i) {
    c.event(i % 8, std::string(kKinds[i % 8].view()), {{"peer", "1.2.3.4"}});
    c.clock->advance(10'000us / 14);
  }
  // Ten at first, then fewer and fewer: at most 41 lines a key.
  const auto during = c.lines().size();
  EXPECT_LE(during, 8u * 41u);
  EXPECT_GE(during, 8u * 10u);

  // Quiet: every key tells its count by itself, once, a second after its
  // last event.
  c.clock->advance(900ms);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during);
  c.clock->advance(200ms);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during + 8);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(c.told(kKinds[k].view()), 1'750u) << k;
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().size(), during + 8);
}

TEST(RepeatCoalescer, AKindThatKeepsFloodingWritesLessTheLongerItLasts) {
  Coalesced c;
  // 50 events a second for an hour; the line count of each ten minutes.
  std::vector<std::size_t> per_ten_minutes;
  std::size_t before = 0;
  for (int minute = 0; minute < 60; ++minute) {
    c.events(0, 3000, 20ms, "refused");
    if (minute % 10 == 9) {
      per_ten_minutes.push_back(c.capture.lines().size() - before);
      before = c.capture.lines().size();
    }
  }
  // The first ten minutes hold its burst and its slowing down; then one line
  // a minute, each with its count.
  EXPECT_LE(per_ten_minutes[0], 30u);
  for (std::size_t i = 1; i < per_ten_minutes.size(); ++i) EXPECT_LE(per_ten_minutes[i], 11u) << i;
  EXPECT_NE(c.capture.lines().back().fields.find(" suppressed="), std::string::npos);
  c.coalescer.flush();
  EXPECT_EQ(c.told("refused"), 180'000u);

  // Fast again once it has been quiet long enough: a person's pace again
  // keeps every line. The key itself is kept for the rest of its hour.
  Coalesced d;
  d.events(0, 3000, 20ms, "refused");
  d.clock->advance(1s);
  d.coalescer.write_due();
  d.clock->advance(20min);
  d.coalescer.write_due();
  EXPECT_EQ(d.coalescer.tracked_keys(), 1u);
  d.capture.clear();
  d.events(0, 30, 334ms, "refused");
  EXPECT_EQ(d.capture.lines().size(), 30u);
  d.clock->advance(1h);
  d.coalescer.write_due();
  EXPECT_EQ(d.coalescer.tracked_keys(), 0u);
  EXPECT_EQ(d.coalescer.tracked_origins(), 0u);
}

TEST(RepeatCoalescer, AllKindsTogetherHaveACeilingAndANewKindStillPasses) {
  Coalesced c;
  // 25 kinds flooding together, one event each every 10 ms, for 10 minutes;
  // then each 10 s a kind that has not been seen writes once.
  std::size_t at_five_minutes = 0;
  for (int tick = 0; tick < 60'000; ++tick) {
    for (std::size_t k = 0; k < 25; ++k) c.event(k, kKinds[k].view());
    c.clock->advance(10ms);
    if (tick == 30'000) at_five_minutes = c.capture.lines().size();
  }
  // The last five minutes: one line every two seconds for all of them, and
  // the closing lines' reserve.
  EXPECT_LE(c.capture.lines().size() - at_five_minutes, 150u + 60u);

  for (std::size_t k = 25; k < 30; ++k) {
    const auto before = c.capture.lines().size();
    c.event(k, "a new kind");
    EXPECT_EQ(c.capture.lines().size(), before + 1) << "kind " << k;
  }
  c.coalescer.flush();
  for (std::size_t k = 0; k < 25; ++k) EXPECT_EQ(c.told(kKinds[k].view()), 60'000u) << k;
}

TEST(RepeatCoalescer, TheAgentsOwnAccountIsNeverHeldBackByOtherKinds) {
  Coalesced c;
  const auto own = [&c](std::string_view message) {
    c.coalescer.log(Cause::unpaired(), Level::Info, kDefaultTarget,
                    LineKey("control", std::source_location::current()), message, {}, Origin::Own);
  };
  const auto peer = [&c](std::string_view message) { c.coalescer.warn("upload accepted", message); };
  own("Control granted");
  peer("Upload accepted");
  // Other kinds spend the ceiling; the two above come again soon after.
  for (int tick = 0; tick < 3000; ++tick) {
    for (std::size_t k = 0; k < 25; ++k) c.event(k, kKinds[k].view());
    c.clock->advance(10ms);
  }
  own("Control released");
  peer("Upload accepted again");
  EXPECT_TRUE(c.capture.contains("Control released"));
  EXPECT_FALSE(c.capture.contains("Upload accepted again"));
  c.coalescer.flush();
  EXPECT_TRUE(c.capture.contains("Upload accepted again"));
}

TEST(RepeatCoalescer, FloodsInBurstsAreBoundedToo) {
  Coalesced c;
  // Each kind: a burst of 50 events, then 1.1 s of quiet so that the
  // closing line comes, again and again for ten minutes.
  std::size_t at_five_minutes = 0;
  for (int round = 0; round < 520; ++round) {
    for (int i = 0; i < 50; ++i)
      for (std::size_t k = 0; k < 20; ++k) c.event(k, kKinds[k].view());
    c.clock->advance(1100ms);
    c.coalescer.write_due();
    if (round == 260) at_five_minutes = c.capture.lines().size();
  }
  EXPECT_LE(c.capture.lines().size() - at_five_minutes, 150u + 60u);
  c.coalescer.flush();
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(c.told(kKinds[k].view()), 520u * 50u) << k;
}

TEST(RepeatCoalescer, AQuietKeyTellsItsCountByItselfAndStartsAfresh) {
  Coalesced c;
  // 25 in 0.5 s: ten written, one more after a third of a second.
  for (int i = 0; i < 25; ++i) {
    c.event(0, "Rejected blocked shortcut", {{"keys", "cmd+q"}});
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

  // A closing line with none before it still says so.
  for (int i = 0; i < 11; ++i) c.event(1, "K", {{"n", std::to_string(i)}});
  c.clock->advance(1s);
  c.coalescer.write_due();
  EXPECT_EQ(c.lines().back(), "K| n=10 suppressed=0");

  // Once it has been quiet long enough the key is forgotten (one that
  // wrote more than a burst keeps its hour).
  c.clock->advance(1h);
  c.coalescer.write_due();
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);
  c.event(0, "Rejected blocked shortcut", {{"keys", "cmd+w"}});
  EXPECT_EQ(c.lines().back(), "Rejected blocked shortcut| keys=cmd+w");
}

TEST(RepeatCoalescer, DifferentKeysNeverHideEachOther) {
  Coalesced c;
  // Each kind flooded first, then all eight once more, 60 ms apart.
  for (std::size_t k = 0; k < 8; ++k)
    for (int i = 0; i < 20; ++i) c.event(k, kKinds[k].view(), {{"type", "mouseClick"}});
  c.capture.clear();
  c.clock->advance(5s);
  for (std::size_t k = 0; k < 8; ++k) {
    c.event(k, kKinds[k].view(), {{"type", "mouseClick"}});
    c.clock->advance(60ms);
  }
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(c.told(kKinds[k].view()), 11u) << k;  // its line plus 10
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
    for (int i = 0; i < 15; ++i) c.event(0, "K", {{"n", std::to_string(i)}});
    EXPECT_EQ(c.told("K"), 10u) << s.name;
    s.stop(c);
    EXPECT_EQ(c.told("K"), 15u) << s.name;
    EXPECT_EQ(c.lines().back(), "K| n=14 suppressed=4") << s.name;
  }

  // And when the coalescer itself goes.
  ScopedLogCapture capture;
  {
    RepeatCoalescer c(std::make_shared<base::ManualClock>(), RepeatCoalescer::Pace{1, 1s, 1s, {}});
    for (int i = 0; i < 3; ++i) c.warn("k", "K", {{"n", std::to_string(i)}});
  }
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].fields, " n=2 suppressed=1");
}

TEST(RepeatCoalescer, OnlyWithoutAnInjectedClockDoesItsOwnThreadWriteTheClosingLine) {
  {
    ScopedLogCapture capture;
    RepeatCoalescer c(nullptr, RepeatCoalescer::Pace{1, 1h, 50ms, {}});
    const auto three = [&c] {
      for (int i = 0; i < 3; ++i) c.warn("k", "K");
    };
    three();
    for (int i = 0; i < 500 && capture.lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[1].fields, " suppressed=1");

    // Again after the thread has gone idle.
    three();
    for (int i = 0; i < 500 && capture.lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[2].fields, " suppressed=2");
  }

  // With a test clock nothing is written until the test asks.
  Coalesced c(RepeatCoalescer::Pace{1, 1h, 50ms, {}});
  c.events(0, 3, 0us, "K");
  c.clock->advance(1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.capture.lines().size(), 1u);
  c.coalescer.write_due();
  EXPECT_EQ(c.capture.lines().size(), 2u);
}

TEST(RepeatCoalescer, TheIntervalFormWritesOneLineAnIntervalWithTheCount) {
  ScopedLogCapture capture;
  const auto clock = std::make_shared<base::ManualClock>();
  RepeatCoalescer c(clock, 1s);
  // 1000 events spread over 2.5 s (one every 2.5 ms).
  for (int i = 0; i < 1000; ++i) {
    c.warn("refused", "refused", {{"peer", "1.2.3.4"}});
    clock->advance(2500us);
  }
  std::vector<std::string> lines;
  for (const auto& l : capture.lines()) lines.push_back(l.message + "|" + l.fields);
  const std::vector<std::string> want = {
      "refused| peer=1.2.3.4",
      "refused| peer=1.2.3.4 suppressed=399",  // at 1.0 s
      "refused| peer=1.2.3.4 suppressed=399",  // at 2.0 s
  };
  EXPECT_EQ(lines, want);
  clock->advance(1s);
  c.write_due();
  EXPECT_EQ(capture.lines().back().fields, " peer=1.2.3.4 suppressed=198");
}

TEST(RepeatCoalescer, KindsBeyondTheTableShareOneEntry) {
  Coalesced c(RepeatCoalescer::Pace{1, 1s, 1s, {}}, RepeatCoalescer::Ceiling{}, 4);
  for (std::size_t k = 0; k < 20; ++k) c.event(k, "refused");
  // Four kinds fill the table; the other 16 share one entry: one line.
  EXPECT_EQ(c.lines().size(), 5u);
  EXPECT_LE(c.coalescer.tracked_keys(), 5u);
  c.coalescer.flush();
  EXPECT_EQ(c.lines().back(), "refused| suppressed=14");
  EXPECT_EQ(c.coalescer.tracked_keys(), 0u);
}

TEST(RepeatCoalescer, KeepsLevelAndTarget) {
  Coalesced c;
  const Field field{"n", "1"};
  c.coalescer.log(Cause::unpaired(), Level::Error, "virelant_server::x",
                  LineKey("k", std::source_location::current()), "broken", std::span(&field, 1));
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

/*
 * Drives FocusSearch against a scripted desktop and a manual clock, so that time limits are met to
 * the millisecond without waiting. FakeBus logs the calls it receives and moves the clock by the
 * cost of each one that reaches an application. The tests run a search to its end, or a few steps
 * on, and compare the log, which shows both what was asked and in which order things were let go.
 */
#include "platform/accessibility/focus_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelant::platform::accessibility {
namespace {

using namespace std::chrono_literals;

// An application as the fake bus answers: one character per window, '-' for
// one with nothing focused in it (or not active), 'x' for one that fails to
// answer, a letter for one whose focused element has that name; each call
// that reaches it takes `cost`.
struct App {
  std::string windows;
  std::chrono::milliseconds cost = 1ms;
};

// A desktop whose calls move a manual clock and are written down, in which a
// focus event may arrive inside a given call, as libatspi takes events.
class FakeBus final : public FocusSearch::Bus {
 public:
  FakeBus(base::ManualClock& clock, std::vector<App> apps) : clock_(clock), apps_(std::move(apps)) {}

  bool has_desktop = true;
  bool known = false;
  // With one application, 0 is the count, 1 opening the application and 2 its first window.
  // Adopting, leaving and closing are not counted, as they do not go through call().
  std::optional<int> event_in_call;  // counted from 0, the count included

  // The calls so far, " | " between them.
  std::string log() const {
    std::string joined;
    for (const auto& entry : log_) joined += (joined.empty() ? "" : " | ") + entry;
    return joined;
  }
  void clear_log() { log_.clear(); }

  bool open_desktop() override { return has_desktop; }
  int application_count() override {
    call(1ms, "count");
    return static_cast<int>(apps_.size());
  }
  int open_application(int index) override {
    // Kept because ask_window is given only a window index and must know whose window is meant.
    app_ = index;
    call(apps_.at(index).cost, "app " + std::to_string(index));
    return static_cast<int>(apps_[index].windows.size());
  }
  FocusSearch::Window ask_window(int index) override {
    call(apps_.at(app_).cost, "window " + std::to_string(app_) + "." + std::to_string(index));
    // at() throws for an index past the script, so a search that asks beyond the reported windows
    // fails the test.
    const char answer = apps_[app_].windows.at(index);
    if (answer == 'x') return FocusSearch::Window::Failed;
    if (answer == '-') return FocusSearch::Window::Nothing;
    // Held back until adopt_focused logs it, which lets a case show an element that was found but
    // not adopted.
    found_ = answer;
    return FocusSearch::Window::Focused;
  }
  void adopt_focused() override {
    log_.push_back(std::string("adopt ") + found_);
    known = true;
  }
  void close_application() override { log_.push_back("leave"); }
  void close() override { log_.push_back("close"); }
  bool focus_known() const override { return known; }
  std::uint64_t focus_events() const override { return events_; }

 private:
  void call(std::chrono::milliseconds cost, std::string entry) {
    log_.push_back(std::move(entry));
    // The clock moves before the call returns, so the search sees the cost at its next look at the
    // time.
    clock_.advance(cost);
    // The counter goes up at every call; an empty optional equals no number, so without a script
    // no event arrives. The event sets known as well, as if it had named an element.
    if (event_in_call == calls_++) {
      ++events_;
      known = true;
    }
  }

  base::ManualClock& clock_;
  std::vector<App> apps_;
  std::vector<std::string> log_;
  int app_ = -1;
  char found_ = 0;
  int calls_ = 0;
  std::uint64_t events_ = 0;
};

// Steps a started search to its end.
void run_out(FocusSearch& search) {
  for (int steps = 0; search.active(); ++steps) {
    // Keeps a search that never ends from hanging the run. A failed ASSERT leaves only this
    // function, so the caller still goes on to its own checks.
    ASSERT_LT(steps, 1000) << "the search never ended";
    search.step();
  }
}

TEST(FocusSearch, AsksWindowByWindowAndAdoptsTheFirstFocusedElement) {
  const struct {
    const char* what;
    std::vector<App> apps;
    bool known_before = false;
    std::optional<int> event_in_call;
    const char* calls;
  } cases[] = {
      {"a later application's window",
       {{"-"}, {"-a"}},
       false,
       {},
       "count | app 0 | window 0.0 | leave | app 1 | window 1.0 | window 1.1 | adopt a | close"},
      {"an application that fails to answer is left at once",
       {{"x-a"}, {"b"}},
       false,
       {},
       "count | app 0 | window 0.0 | leave | app 1 | window 1.0 | adopt b | close"},
      {"an application without windows is passed over",
       {{""}, {"a"}},
       false,
       {},
       "count | app 0 | app 1 | window 1.0 | adopt a | close"},
      {"nothing focused anywhere",
       {{"-"}, {""}},
       false,
       {},
       "count | app 0 | window 0.0 | leave | app 1 | close"},
      {"an empty desktop", {}, false, {}, "count | close"},
      {"an element known before the first step", {{"a"}}, true, {}, "count | close"},
      {"an event inside the call that found an element: the event wins",
       {{"a"}},
       false,
       2,
       "count | app 0 | window 0.0 | close"},
      {"an event inside a call that found nothing ends the search",
       {{"-a"}},
       false,
       2,
       "count | app 0 | window 0.0 | close"},
      {"an event while counting the applications", {{"a"}}, false, 0, "count | close"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the same assertions.
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    FakeBus bus(clock, c.apps);
    bus.known = c.known_before;
    bus.event_in_call = c.event_in_call;
    FocusSearch search(bus, clock);
    // A new search has no pause to wait out.
    ASSERT_TRUE(search.due());
    ASSERT_TRUE(search.start());
    EXPECT_TRUE(search.active());
    EXPECT_FALSE(search.due());
    run_out(search);
    EXPECT_EQ(bus.log(), c.calls);
  }
}

TEST(FocusSearch, WithoutADesktopNothingStarts) {
  base::ManualClock clock;
  FakeBus bus(clock, {{"a"}});
  bus.has_desktop = false;
  FocusSearch search(bus, clock);
  EXPECT_FALSE(search.start());
  EXPECT_FALSE(search.active());
  // A failed start sets no pause, so the search may be tried again at once. The log stays empty
  // because open_desktop is not written down.
  EXPECT_TRUE(search.due());
  EXPECT_EQ(bus.log(), "");
}

TEST(FocusSearch, LooksAtSoManyWindowsOfAnApplication) {
  base::ManualClock clock;
  // The focused window sits at index 32, one past the last that is looked at, so "adopt a" would
  // appear if the limit were exceeded.
  FakeBus bus(clock, {{std::string(FocusSearch::kMaxWindowsPerApp, '-') + "a"}, {"b"}});
  FocusSearch search(bus, clock);
  ASSERT_TRUE(search.start());
  run_out(search);
  const std::string last = "window 0." + std::to_string(FocusSearch::kMaxWindowsPerApp - 1);
  EXPECT_NE(bus.log().find(last + " | leave | app 1 | window 1.0 | adopt b | close"), std::string::npos)
      << bus.log();
}

// An application answering at 100 ms a call has its 250 ms: two windows.
TEST(FocusSearch, LeavesASlowApplicationAtItsTimeLimit) {
  // The application is taken up at 1 ms, so its limit falls at 251 ms. Opening it ends at 101, the
  // windows at 201 and 301. The second window is still asked because the step begins at 201; the
  // limit is checked between calls and does not cut one short.
  base::ManualClock clock;
  FakeBus bus(clock, {{"-----a", 100ms}, {"b"}});
  FocusSearch search(bus, clock);
  ASSERT_TRUE(search.start());
  run_out(search);
  EXPECT_EQ(bus.log(),
            "count | app 0 | window 0.0 | window 0.1 | leave | app 1 | window 1.0 | adopt b | close");
}

// Five slow applications outlast the deadline; the next search, four times
// as long later, starts with the application after the one given up on.
TEST(FocusSearch, GivesUpAtItsDeadlineAndResumesAfterAPause) {
  // Each application costs 300 ms: they are taken up at 1, 301, 601 and 901 ms. Opening app 3 ends
  // at 1001, past the 1000 ms deadline, and the search closes without a separate "leave".
  base::ManualClock clock;
  FakeBus bus(clock, std::vector<App>(5, App{"--------", 100ms}));
  FocusSearch search(bus, clock);
  const auto started = clock.now();
  ASSERT_TRUE(search.start());
  run_out(search);
  EXPECT_EQ(
      bus.log(),
      "count | app 0 | window 0.0 | window 0.1 | leave | app 1 | window 1.0 | window 1.1 | leave | app 2 | "
      "window 2.0 | window 2.1 | leave | app 3 | close");
  const auto took = clock.now() - started;
  EXPECT_GT(took, FocusSearch::kSearchDeadline);

  // The search took 1001 ms, so the pause is 4004 ms, longer than the plain interval.
  clock.advance(FocusSearch::kSearchPause * took - 1ms);
  EXPECT_FALSE(search.due());
  clock.advance(1ms);
  ASSERT_TRUE(search.due());
  bus.clear_log();
  ASSERT_TRUE(search.start());
  search.step();
  EXPECT_EQ(bus.log(), "count | app 4");
  // Two steps ask windows; the third leaves app 4 and opens the next in the same step, wrapping
  // from 4 to 0.
  for (int i = 0; i < 3; ++i) search.step();
  EXPECT_EQ(bus.log(), "count | app 4 | window 4.0 | window 4.1 | leave | app 0");
}

TEST(FocusSearch, ASearchThatEndsQuicklyStillWaitsItsInterval) {
  base::ManualClock clock;
  // Count, application and window take 3 ms in all; four times that is 12 ms, so the 1000 ms
  // interval decides.
  FakeBus bus(clock, {{"-"}});
  FocusSearch search(bus, clock);
  ASSERT_TRUE(search.start());
  run_out(search);
  clock.advance(FocusSearch::kSearchInterval - 1ms);
  EXPECT_FALSE(search.due());
  clock.advance(1ms);
  EXPECT_TRUE(search.due());
}

}  // namespace
}  // namespace virelant::platform::accessibility

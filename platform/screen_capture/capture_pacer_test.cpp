/*
 * Drives the pacer through scripted timelines on a hand-moved clock, so the expected waits are
 * exact and no test sleeps. A test lists rows of operations: time passing, events reported, a
 * decision expected from next(), and the outcome handed to done(). run() plays the rows one after
 * another and compares the decisions with the expected steps. Order matters within a row, because
 * the pacer carries its last grab, last frame and next look from one operation to the next.
 */
#include "platform/screen_capture/capture_pacer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace virelant::platform::screen_capture {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CapturePacer. Inside the unnamed namespace below it would not be found, and a failed comparison
// would lose these readable texts.
void PrintTo(const CapturePacer::Step& step, std::ostream* os) {
  switch (step.kind) {
    case CapturePacer::Step::Kind::Grab:
      *os << (step.whole ? "grab whole" : "grab damage");
      return;
    case CapturePacer::Step::Kind::Pointer:
      *os << "pointer";
      return;
    case CapturePacer::Step::Kind::Wait:
      // No timeout and a timeout of zero are different steps: the first waits for an event, the
      // second returns at once.
      if (step.timeout) {
        *os << "wait " << step.timeout->count() << " ns";
      } else {
        *os << "wait until woken";
      }
      return;
  }
}

namespace {

using namespace std::chrono_literals;
using Duration = CapturePacer::Duration;
using Step = CapturePacer::Step;
using Kind = Step::Kind;

// One thing that happens to the pacer, or one decision expected of it.
struct Op {
  // Selects which of the fields below run() reads: Advance uses `by`, Next uses `watching` and
  // `expected`, Done uses `outcome` and `moved`. The others ignore them all.
  enum class What { Advance, Damage, Shape, DeviceMove, Next, Done } what;
  Duration by{};
  bool watching = false;
  Step expected{};
  FrameOutcome outcome = FrameOutcome::Nothing;
  bool moved = false;
};

Op after(Duration d) { return {.what = Op::What::Advance, .by = d}; }
Op damage() { return {.what = Op::What::Damage}; }
Op shape() { return {.what = Op::What::Shape}; }
Op device_move() { return {.what = Op::What::DeviceMove}; }
Op expect(Step step, bool watching = false) {
  return {.what = Op::What::Next, .watching = watching, .expected = step};
}
// Belongs after the expect() whose Grab or Pointer step it completes. The pacer counts from the
// instant of that next(), so time advanced between the two would not shift the result.
Op done(FrameOutcome outcome, bool moved = false) {
  return {.what = Op::What::Done, .outcome = outcome, .moved = moved};
}

const Step kGrabWhole{.kind = Kind::Grab, .whole = true};
// Steps are compared field by field, so this does not match a grab of the whole screen.
const Step kGrab{.kind = Kind::Grab};
const Step kPointer{.kind = Kind::Pointer};
const Step kWaitUntilWoken{};
Step wait_for(Duration d) { return {.timeout = d}; }

struct Sequence {
  std::string name;
  std::vector<Op> ops;
  // Gives a grab spacing of 102 ms and a pointer slack of 6.25 ms; a row may end with its own
  // config instead.
  CapturePacer::Config config{.interval = 100ms};
};

void run(const std::vector<Sequence>& table) {
  for (const Sequence& row : table) {
    // A fresh clock and pacer for every row, so no row depends on the ones before it.
    base::ManualClock clock;
    CapturePacer pacer(clock, row.config);
    for (std::size_t i = 0; i < row.ops.size(); ++i) {
      const Op& op = row.ops[i];
      switch (op.what) {
        case Op::What::Advance:
          clock.advance(op.by);
          break;
        case Op::What::Damage:
          pacer.screen_changed();
          break;
        case Op::What::Shape:
          pacer.pointer_changed();
          break;
        case Op::What::DeviceMove:
          pacer.pointer_moved_by_device();
          break;
        case Op::What::Next:
          // The step number counts all operations of the row from zero, not just the expected
          // decisions. A mismatch does not stop the row, so the first one reported is the one to
          // look at; later ones may only follow from it.
          EXPECT_EQ(pacer.next(op.watching), op.expected) << row.name << ", step " << i;
          break;
        case Op::What::Done:
          pacer.done(op.outcome, op.moved);
          break;
      }
    }
  }
}

// At 10 frames a second: grabs 102 ms apart, pointer frames 100 ms apart
// and up to 6.25 ms early.
TEST(CapturePacer, GrabsComeOneSpacingAfterTheLastGrabThatFoundAChange) {
  // Waits are what is left of the 102 ms since the last Grabbed outcome: damage at 10 ms leaves
  // 92, and damage repeated up to 60 ms leaves 42. In the rows with Nothing or Delivered at 200
  // ms, the last grab stays at 0, so new damage is grabbed without a wait. Ended returns before
  // any instant is stored.
  run({
      {"the first grab is whole and at once, the next only the damage, a spacing later",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), expect(kWaitUntilWoken), after(10ms), damage(),
        expect(wait_for(92ms)), after(91ms), expect(wait_for(1ms)), after(1ms), expect(kGrab),
        done(FrameOutcome::Grabbed), damage(), expect(wait_for(102ms))}},
      {"a grab that found nothing starts no spacing",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(200ms), damage(), expect(kGrab),
        done(FrameOutcome::Nothing), after(1ms), damage(), expect(kGrab)}},
      {"a grab that only redrew the pointer starts no spacing either",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(200ms), damage(), expect(kGrab),
        done(FrameOutcome::Delivered, true), damage(), expect(kGrab)}},
      {"damage reported while the spacing runs is grabbed once, at its end",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), damage(), after(30ms), damage(), after(30ms),
        damage(), expect(wait_for(42ms)), after(42ms), expect(kGrab), done(FrameOutcome::Grabbed),
        expect(kWaitUntilWoken)}},
      {"a step that ended the stream changes nothing",
       {expect(kGrabWhole), done(FrameOutcome::Ended), damage(), expect(kGrab)}},
  });
}

TEST(CapturePacer, PointerFramesComeAnIntervalApartAndNeverHoldBackAGrab) {
  // A pointer frame may come 100 - 6.25 = 93.75 ms after the last frame, so a move at 50 ms waits
  // 43.75 ms. The click row advances 102 ms so that the grab spacing is already over; the pointer
  // frame then moves the last frame but not the last grab. In the last row both are due at 10 ms,
  // and the wait is 92 ms for the grab, not 83.75 ms for the pointer.
  run({
      {"a move soon after a frame waits for the interval less a sixteenth",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(50ms), device_move(),
        expect(wait_for(43750us)), after(43750us), expect(kPointer), done(FrameOutcome::Delivered, true),
        device_move(), expect(wait_for(93750us))}},
      {"a move a whole interval on is drawn at once",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(100ms), shape(), expect(kPointer),
        done(FrameOutcome::Delivered, true), expect(kWaitUntilWoken)}},
      {"a look that found the pointer unchanged delivers nothing and starts no interval",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(100ms), device_move(), expect(kPointer),
        done(FrameOutcome::Nothing), after(1ms), device_move(), expect(kPointer)}},
      {"the redraw after a click is grabbed at once, right after the pointer frame",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(102ms), device_move(), expect(kPointer),
        done(FrameOutcome::Delivered, true), damage(), expect(kGrab)}},
      {"while a grab is due the pointer waits for it and goes with it",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(10ms), device_move(), damage(),
        expect(wait_for(92ms)), after(92ms), expect(kGrab), done(FrameOutcome::Grabbed, true),
        expect(kWaitUntilWoken)}},
  });
}

TEST(CapturePacer, AWatchedPointerIsLookedForLessOftenWhileItRests) {
  const bool watched = true;
  // The look period starts at 100 ms and doubles after a look without movement, up to 250 ms: 200,
  // then 250, then 250 again. Movement sets it back to 100, and a reported move doubles only the
  // next wait. In the row with damage at 50 ms, the look falls due at 100 ms but the grab at 102
  // ms, so one grab serves both. With a 500 ms interval the cap is the interval itself, so the
  // period stays at 500.
  run({
      {"a resting pointer: looks 200 ms, then 250 ms apart",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed), expect(wait_for(200ms), watched),
        after(200ms), expect(kPointer, watched), done(FrameOutcome::Nothing),
        expect(wait_for(250ms), watched), after(250ms), expect(kPointer, watched),
        done(FrameOutcome::Nothing), expect(wait_for(250ms), watched)}},
      {"a look that finds it warped looks again one interval on",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed), after(200ms), expect(kPointer, watched),
        done(FrameOutcome::Delivered, true), expect(wait_for(100ms), watched), after(100ms),
        expect(kPointer, watched), done(FrameOutcome::Nothing), expect(wait_for(200ms), watched)}},
      {"after a move the server reported, the next look is two intervals on, and only the next",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed), after(100ms), device_move(),
        expect(kPointer, watched), done(FrameOutcome::Delivered, true), expect(wait_for(200ms), watched),
        after(200ms), expect(kPointer, watched), done(FrameOutcome::Delivered, true),
        expect(wait_for(100ms), watched)}},
      {"a grab is a look too",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed), after(150ms), damage(),
        expect(kGrab, watched), done(FrameOutcome::Grabbed, true), expect(wait_for(100ms), watched)}},
      {"a look that falls due while a grab waits out its spacing goes with the grab",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed, true), after(50ms), damage(), after(50ms),
        expect(wait_for(2ms), watched), after(2ms), expect(kGrab, watched), done(FrameOutcome::Grabbed),
        expect(wait_for(200ms), watched)}},
      {"unwatched, a resting pointer costs no wake-up",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), after(1s), expect(kWaitUntilWoken)}},
      {"at 2 frames a second the look never comes more often than once per interval",
       {expect(kGrabWhole, watched), done(FrameOutcome::Grabbed), expect(wait_for(500ms), watched),
        after(500ms), expect(kPointer, watched), done(FrameOutcome::Nothing),
        expect(wait_for(500ms), watched)},
       {.interval = 500ms}},
  });
}

TEST(CapturePacer, WithoutAWakeUpTheWaitEndsWithinASecond) {
  const CapturePacer::Config unwakeable{.interval = 100ms, .wakeable = false};
  // The one-second limit is only one candidate for the wait; the earliest wins, so a grab due in
  // 102 ms is not put off.
  run({
      {"a still screen", {expect(kGrabWhole), done(FrameOutcome::Grabbed), expect(wait_for(1s))}, unwakeable},
      {"a sooner grab",
       {expect(kGrabWhole), done(FrameOutcome::Grabbed), damage(), expect(wait_for(102ms))},
       unwakeable},
  });
}

TEST(CapturePacer, TheIntervalIsTheConfiguredMinimumAndAtLeastAMillisecond) {
  EXPECT_EQ(CapturePacer::interval_of(Duration(16'666'666)), Duration(16'666'666));
  EXPECT_EQ(CapturePacer::interval_of(100ms), 100ms);
  // 100 us lies below the floor of 1 ms, and so does zero, which would otherwise leave no spacing
  // between grabs.
  EXPECT_EQ(CapturePacer::interval_of(100us), 1ms);  // raised
  EXPECT_EQ(CapturePacer::interval_of(Duration(0)), 1ms);
}

}  // namespace
}  // namespace virelant::platform::screen_capture

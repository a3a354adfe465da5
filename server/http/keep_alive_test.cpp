/*
 * Runs KeepAlive through tables of timed steps on a hand-driven clock, so no test waits in real
 * time. Each row is a list of operations that advance the clock, report that the peer was heard,
 * or run a check and compare its action, next time and resulting state. Times for checks are
 * offsets from the start of the row, not from the step before.
 */
#include "server/http/keep_alive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelant::http {

namespace {

using namespace std::chrono_literals;
using Do = KeepAlive::Check::Do;
using State = KeepAlive::State;

// One thing that happens to the keep-alive, or one check and what it should ask.
struct Op {
  // Selects which of the fields below count; the comment beside each names the kind that uses it.
  enum class What { Advance, Heard, Check } what;
  std::chrono::milliseconds by{};    // Advance
  Do action = Do::Nothing;           // Check
  std::chrono::milliseconds next{};  // Check: counted from the start
  State then = State::Listening;     // Check
};

Op after(std::chrono::milliseconds d) { return {.what = Op::What::Advance, .by = d}; }
Op heard() { return {.what = Op::What::Heard}; }
Op check(Do action, std::chrono::milliseconds next, State then) {
  return {.what = Op::What::Check, .action = action, .next = next, .then = then};
}
// Leaves `next` at zero, since the loop does not compare it for a drop.
Op dropped() { return {.what = Op::What::Check, .action = Do::Drop, .then = State::Dropped}; }

struct Sequence {
  std::string name;
  std::vector<Op> ops;
};

// A limit of 400 ms: pinged after 200 ms of silence, dropped 200 ms after an unanswered ping.
TEST(KeepAlive, PingsAPeerSilentForHalfTheLimitAndDropsOneThatDoesNotAnswer) {
  // In the late-check row the ping goes out at 200 ms and the peer is heard at 250 ms. The check
  // at 5250 ms accepts that answer, but the peer has been silent again for over 200 ms, so it
  // pings anew and names 5450 ms. In the late-ping row the ping at 350 ms moves the deadline from
  // 400 to 550 ms.
  const std::vector<Sequence> table{
      {"the first check is half the limit after the start, and a peer heard meanwhile is left alone",
       {after(150ms), heard(), after(50ms), check(Do::Nothing, 350ms, State::Listening), after(100ms),
        heard(), after(50ms), check(Do::Nothing, 500ms, State::Listening)}},
      {"a silent peer is pinged at half the limit and dropped at the whole",
       {after(200ms), check(Do::Ping, 400ms, State::Pinged), after(199ms),
        check(Do::Nothing, 400ms, State::Pinged), after(1ms), dropped()}},
      {"a peer heard since the ping is kept however late the check runs",
       {after(200ms), check(Do::Ping, 400ms, State::Pinged), after(50ms), heard(), after(5s),
        check(Do::Ping, 5450ms, State::Pinged), after(100ms), heard(), after(100ms),
        check(Do::Nothing, 5550ms, State::Listening)}},
      {"an answer that comes just before the check counts",
       {after(200ms), check(Do::Ping, 400ms, State::Pinged), after(199ms), heard(), after(1ms),
        check(Do::Nothing, 599ms, State::Listening)}},
      {"a word heard at the instant of the ping answers it",
       {after(200ms), check(Do::Ping, 400ms, State::Pinged), heard(), after(200ms),
        check(Do::Ping, 600ms, State::Pinged)}},
      {"a ping sent late by a late check still gets half the limit to be answered",
       {after(350ms), check(Do::Ping, 550ms, State::Pinged), after(50ms),
        check(Do::Nothing, 550ms, State::Pinged), after(150ms), dropped()}},
      {"a dropped peer stays dropped whatever it says afterwards",
       {after(200ms), check(Do::Ping, 400ms, State::Pinged), after(200ms), dropped(), heard(), dropped()}},
  };
  for (const Sequence& row : table) {
    // A fresh clock and keep-alive per row, so no state carries over from one sequence to the
    // next.
    base::ManualClock clock;
    const auto start = clock.now();
    KeepAlive keep_alive(clock, 400ms);
    // Nothing has been heard yet, so the first check falls half of 400 ms after construction.
    EXPECT_EQ(keep_alive.first_check(), start + 200ms) << row.name;
    for (std::size_t i = 0; i < row.ops.size(); ++i) {
      const Op& op = row.ops[i];
      if (op.what == Op::What::Advance) {
        clock.advance(op.by);
      } else if (op.what == Op::What::Heard) {
        keep_alive.heard();
      } else {
        const KeepAlive::Check got = keep_alive.check();
        EXPECT_EQ(got.action, op.action) << row.name << ", step " << i;
        // No check follows a drop, so its time is not part of what is tested.
        if (op.action != Do::Drop) {
          EXPECT_EQ(std::chrono::nanoseconds(got.next - start).count(),
                    std::chrono::nanoseconds(op.next).count())
              << row.name << ", step " << i;
        }
        EXPECT_EQ(keep_alive.state(), op.then) << row.name << ", step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace virelant::http

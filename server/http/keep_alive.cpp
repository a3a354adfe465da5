#include "server/http/keep_alive.hpp"

#include <algorithm>

namespace virelant::http {

KeepAlive::KeepAlive(const base::Clock& clock, std::chrono::milliseconds limit)
    : clock_(clock), half_(limit / 2), heard_at_(clock.now()) {}

KeepAlive::Check KeepAlive::check() {
  const TimePoint now = clock_.now();
  if (state_ == State::Dropped) return {.action = Check::Do::Drop, .next = now};
  // Heard since the ping: it answered, however late this check runs.
  if (state_ == State::Pinged && heard_at_ >= pinged_at_) state_ = State::Listening;
  if (state_ == State::Listening) {
    if (heard_at_ + half_ > now) return {.action = Check::Do::Nothing, .next = heard_at_ + half_};
    state_ = State::Pinged;
    pinged_at_ = now;
    return {.action = Check::Do::Ping, .next = now + half_};
  }
  // Dropped once silent for the whole limit, and never sooner than half the
  // limit after the ping it has not answered.
  const TimePoint deadline = std::max(heard_at_ + 2 * half_, pinged_at_ + half_);
  if (now < deadline) return {.action = Check::Do::Nothing, .next = deadline};
  state_ = State::Dropped;
  return {.action = Check::Do::Drop, .next = now};
}

}  // namespace virelant::http

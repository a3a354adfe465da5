#pragma once
// The idle rule of one connection: a peer silent for half the limit is
// pinged, and one that has not answered is dropped. Plain state on the clock
// given to it; the connection feeds it what it hears and runs its checks,
// all on the connection's strand.
#include <chrono>

#include "shared/base/time.hpp"

namespace virelant::http {

class KeepAlive {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class State {
    Listening,  // no ping outstanding
    Pinged,     // pinged at `pinged_at_`, no word since
    Dropped,    // silent past the limit: the connection is to be closed
  };

  // What a check asks of the connection.
  struct Check {
    enum class Do {
      Nothing,  // check again at `next`
      Ping,     // ping the peer, then check again at `next`
      Drop,     // close the connection; no check follows
    };
    Do action = Do::Nothing;
    TimePoint next{};
    bool operator==(const Check&) const = default;
  };

  // Heard from now on, for a limit of `limit`.
  KeepAlive(const base::Clock& clock, std::chrono::milliseconds limit);

  // When the first check is due.
  TimePoint first_check() const { return heard_at_ + half_; }

  // The peer sent something (a message, part of one, a ping or a pong).
  void heard() { heard_at_ = clock_.now(); }

  // At or after the time the previous check (or `first_check`) named.
  Check check();

  State state() const { return state_; }

 private:
  const base::Clock& clock_;
  std::chrono::steady_clock::duration half_;
  State state_ = State::Listening;
  TimePoint heard_at_;
  TimePoint pinged_at_{};
};

}  // namespace virelant::http

#pragma once
// Signals that a program answers through handlers it installs later in its
// start. Held (blocked) from the first line of main, while it is the only
// thread, they stay blocked in every thread made after, so one that comes
// early waits instead of taking its default action (which ends the process
// for all of these). A thread of their own lets each through once its
// handler is in place and holds it again before the handler goes.
//
// A program that never calls hold() is left as it was: Release does nothing.
// Children must start with an empty signal mask (posix_spawnattr_setsigmask,
// or sigprocmask between fork and exec), as they must anyway; a supervisor
// may instead start a program with its held signals already blocked, which
// also covers the loader's time before hold(): one that comes then waits,
// pending, and a Release delivers it like any other.
#include <signal.h>

#include <array>
#include <initializer_list>
#include <span>

namespace virelant::base::held_signals {

// The signals the agent answers with handlers of its own, held from its
// first code; the desktop and the broker start it with them blocked.
inline constexpr std::array<int, 4> kAgentSignals{SIGTERM, SIGINT, SIGUSR1, SIGUSR2};

// Blocks `signals` in the calling thread. Call it first in main, before any
// other thread exists: every later thread inherits the block.
void hold(std::span<const int> signals);
inline void hold(std::initializer_list<int> signals) {
  hold(std::span<const int>(signals.begin(), signals.size()));
}

// While it lives, `signal` reaches its handler; one that came while it was
// held is delivered when it is made. Make it only once the handler is
// installed, and end it before the handler is removed: afterwards the signal
// is held again, and later ones wait undelivered. Releases of one signal
// count: it is held again when the last ends.
class Release {
 public:
  explicit Release(int signal);
  ~Release();
  Release(Release&& other) noexcept;
  Release& operator=(Release&&) = delete;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  int signal_ = 0;  // 0: nothing to hold again
};

}  // namespace virelant::base::held_signals

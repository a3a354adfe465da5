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
// or sigprocmask between fork and exec), as they must anyway.
#include <initializer_list>

namespace virelant::base::held_signals {

// Blocks `signals` in the calling thread. Call it first in main, before any
// other thread exists: every later thread inherits the block.
void hold(std::initializer_list<int> signals);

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

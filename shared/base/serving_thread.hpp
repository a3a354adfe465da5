#pragma once
// The run time's threads serve every connection, timer and hand-off of a
// program; a call there that waits on the disk holds all of them up. Each
// such thread carries a mark for as long as it serves:
//
//   {
//     const base::ServingThread serving;
//     io.run();
//   }
//
// and the file-system layer asserts, in debug and ci builds, that it is not
// called on a marked thread (compiled to nothing in release builds):
//
//   VIRELANT_ASSERT_OFF_SERVING_THREAD();
//
// The one exception is the agent's start-up, whose own steps read and
// write their files on the thread that runs them: a NotServingYet, which
// only its steps (agent::startup::OwnFileSteps) can make, holds that
// thread's mark off for one step and never across a wait, so that whatever
// the thread runs meanwhile (a background task, a connection) is checked.
#include <cassert>

namespace virelant::agent::startup {
class OwnFileSteps;
}  // namespace virelant::agent::startup

namespace virelant::base {

class ServingThreadTestAccess;

namespace detail {
inline thread_local bool serving_thread = false;
inline thread_local int held_off = 0;
}  // namespace detail

// True on a marked thread while no NotServingYet of its own holds the mark off.
inline bool on_serving_thread() noexcept { return detail::serving_thread && detail::held_off == 0; }

// Marks the constructing thread while it lives; marks nest.
class [[nodiscard]] ServingThread {
 public:
  ServingThread() noexcept : outer_(detail::serving_thread) { detail::serving_thread = true; }
  ~ServingThread() { detail::serving_thread = outer_; }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  bool outer_;
};

// Holds the constructing thread's mark off while it lives. It must end on
// that thread: within one step, never across a co_await.
class [[nodiscard]] NotServingYet {
 public:
  ~NotServingYet() {
    assert(own_ == &detail::held_off && "a NotServingYet ended on another thread than its own");
    --detail::held_off;
  }
  NotServingYet(const NotServingYet&) = delete;
  NotServingYet& operator=(const NotServingYet&) = delete;

 private:
  friend class agent::startup::OwnFileSteps;
  friend class ServingThreadTestAccess;
  NotServingYet() noexcept : own_(&detail::held_off) { ++detail::held_off; }

  const int* own_;
};

}  // namespace virelant::base

#define VIRELANT_ASSERT_OFF_SERVING_THREAD() \
  assert(!::virelant::base::on_serving_thread() && "file-system call on a run-time thread")

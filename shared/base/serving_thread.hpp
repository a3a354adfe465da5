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
#include <cassert>

namespace virelant::base {

namespace detail {
inline thread_local bool serving_thread = false;
}  // namespace detail

// True on a thread that serves a run time now.
inline bool on_serving_thread() noexcept { return detail::serving_thread; }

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

}  // namespace virelant::base

#define VIRELANT_ASSERT_OFF_SERVING_THREAD() \
  assert(!::virelant::base::on_serving_thread() && "file-system call on a run-time thread")

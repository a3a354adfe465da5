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
// A program's start-up and its shutdown, which run on those threads while
// nothing is served, hold the mark off with a NotServingYet while they
// read and write their files.
#include <atomic>
#include <cassert>

namespace virelant::base {

namespace detail {
inline thread_local bool serving_thread = false;
inline std::atomic<int> not_serving_yet{0};
}  // namespace detail

// True on a marked thread while no NotServingYet holds the mark off.
inline bool on_serving_thread() noexcept {
  return detail::serving_thread && detail::not_serving_yet.load(std::memory_order_relaxed) == 0;
}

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

// Holds every thread's mark off while it lives, on any thread (it may live
// in a coroutine that moves between them).
class [[nodiscard]] NotServingYet {
 public:
  NotServingYet() noexcept { detail::not_serving_yet.fetch_add(1, std::memory_order_relaxed); }
  ~NotServingYet() { detail::not_serving_yet.fetch_sub(1, std::memory_order_relaxed); }
  NotServingYet(const NotServingYet&) = delete;
  NotServingYet& operator=(const NotServingYet&) = delete;
};

}  // namespace virelant::base

#define VIRELANT_ASSERT_OFF_SERVING_THREAD() \
  assert(!::virelant::base::on_serving_thread() && "file-system call on a run-time thread")

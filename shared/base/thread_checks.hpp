#pragma once
// Who may call what, checked in debug and ci builds and compiled to nothing
// in release builds (NDEBUG).
//
// ThreadChecker: every call comes from one thread, the first one that asks
// (a capture thread, a back end's callback thread). detach() lets the next
// caller's thread become the owner (a restarted stream has a new thread).
//
// OverlapChecker: calls may come from different threads but never at the
// same time (one coroutine task, one strand: the run time resumes it on
// either of its threads). Each checked call holds a Scope for its duration;
// a Scope that finds another thread inside fails. It checks no more than
// that: calls from two strands, or two tasks, that happen to take turns pass
// (neither the run time nor a strand tells whose turn it is). A Scope must
// not be held across a co_await.
//
//   [[no_unique_address]] base::OverlapChecker consumer_;
//   void take() {
//     const auto scope = consumer_.scope();
//     ...
//   }
//
// A failed check aborts through assert(), naming the checker's file and line.
#include <cassert>
#include <thread>

#ifndef NDEBUG
#include <atomic>
#endif

namespace virelant::base {

#ifndef NDEBUG

class ThreadChecker {
 public:
  ThreadChecker() = default;
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the owning thread; the first caller becomes the owner.
  bool called_on_valid_thread() const {
    const auto self = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) return true;
    return expected == self;
  }
  void detach() { owner_.store(std::thread::id{}, std::memory_order_release); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

class OverlapChecker {
 public:
  class [[nodiscard]] Scope {
   public:
    explicit Scope(const OverlapChecker& checker) : checker_(checker) {
      const auto self = std::this_thread::get_id();
      std::thread::id expected{};
      nested_ = !checker_.inside_.compare_exchange_strong(expected, self, std::memory_order_acq_rel);
      // Either nobody was inside, or this very thread is (a checked call
      // that calls another one).
      assert((!nested_ || expected == self) && "called on two threads at once");
    }
    ~Scope() {
      if (!nested_) checker_.inside_.store(std::thread::id{}, std::memory_order_release);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const OverlapChecker& checker_;
    bool nested_ = false;
  };

  OverlapChecker() = default;
  OverlapChecker(const OverlapChecker&) = delete;
  OverlapChecker& operator=(const OverlapChecker&) = delete;

  Scope scope() const { return Scope(*this); }
  // True while no other thread is inside a Scope of this checker.
  bool no_other_thread_inside() const {
    const auto inside = inside_.load(std::memory_order_acquire);
    return inside == std::thread::id{} || inside == std::this_thread::get_id();
  }

 private:
  mutable std::atomic<std::thread::id> inside_{};
};

#else

class ThreadChecker {
 public:
  bool called_on_valid_thread() const { return true; }
  void detach() {}
};

class OverlapChecker {
 public:
  struct [[nodiscard]] Scope {
    ~Scope() {}  // keeps "unused variable" quiet at the call sites
  };
  Scope scope() const { return {}; }
  bool no_other_thread_inside() const { return true; }
};

#endif

}  // namespace virelant::base

// The owning thread check at a call site; nothing in release builds.
#define VIRELANT_CHECK_THREAD(checker) \
  assert((checker).called_on_valid_thread() && "called on the wrong thread")

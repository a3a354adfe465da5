/*
 * Adds up freed bytes and, once they reach the threshold, puts one trim on the blocking pool,
 * delayed if the last was too recent. freed() sets scheduled_ and run() clears it, so at most one
 * trim is waiting.
 */
#include "shared/async/heap_trimmer.hpp"

#include <malloc.h>

#include <utility>

#include "shared/async/blocking_pool.hpp"

namespace virelant::async {

HeapTrimmer::HeapTrimmer(BlockingPool& pool, Options options, std::function<void()> trim)
    : pool_(pool), options_(options), trim_(std::move(trim)) {}

void HeapTrimmer::freed(std::uint64_t bytes) {
  // fetch_add returns the old total, hence the second addition: with a threshold of 1000, three
  // frees of 400 pass at 1200.
  if (churn_.fetch_add(bytes, std::memory_order_relaxed) + bytes < options_.churn_bytes) return;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    if (scheduled_) return;
    scheduled_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (last_trim_ && now < *last_trim_ + options_.delay) {
      // Rounded up, so 0.4ms left becomes 1ms and the delay never falls short of the interval.
      wait = std::chrono::ceil<std::chrono::milliseconds>(*last_trim_ + options_.delay - now);
    }
  }
  pool_.schedule(wait, [this] { run(); });
}

void HeapTrimmer::run() {
  {
    // What was freed up to here is handed back by this trim; frees from now
    // on ask for the next one.
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    churn_.store(0, std::memory_order_relaxed);
    last_trim_ = std::chrono::steady_clock::now();
  }
  trim_();
  trims_.fetch_add(1, std::memory_order_relaxed);
}

HeapTrimmer& heap_trimmer() {
  static HeapTrimmer* const trimmer =
      new HeapTrimmer(default_blocking_pool(), HeapTrimmer::Options{}, [] { malloc_trim(0); });
  return *trimmer;
}

}  // namespace virelant::async

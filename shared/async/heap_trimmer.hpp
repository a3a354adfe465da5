#pragma once
// Gives freed heap memory back to the system, the one place in the agent
// that does. The C library keeps the pages that large answers, listings and
// frames leave free between its live blocks; a trim hands them back, but it
// walks the whole heap, so it runs on the blocking pool and at most once per
// interval, however many frees ask for it. A trim asked for after a quiet
// interval runs at once: a stream's peak stays where trims right after its
// large messages keep it.
//
//   async::heap_trimmer().freed(message.size());   // after a large message
//   async::heap_trimmer().heavy_work_ended();      // after a listing, a plan…
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace virelant::async {

class BlockingPool;

class HeapTrimmer {
 public:
  struct Options {
    // The least time between two trims: frees that come meanwhile share the
    // next one.
    std::chrono::milliseconds delay{250};
    // Bytes freed before a trim is worth its walk over the heap.
    std::uint64_t churn_bytes = 1 << 20;
  };

  HeapTrimmer(BlockingPool& pool, Options options, std::function<void()> trim);

  // `bytes` were freed (or are about to be, by the caller's end).
  void freed(std::uint64_t bytes);
  // Memory-heavy work has ended: a trim is due whatever it freed.
  void heavy_work_ended() { freed(options_.churn_bytes); }

  // Trims run so far.
  std::uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  void run();

  BlockingPool& pool_;
  const Options options_;
  const std::function<void()> trim_;
  std::atomic<std::uint64_t> churn_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::mutex mutex_;
  bool scheduled_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_trim_;
};

// The agent's trimmer (glibc's malloc_trim on the default blocking pool),
// created on first use and never destroyed.
HeapTrimmer& heap_trimmer();

}  // namespace virelant::async

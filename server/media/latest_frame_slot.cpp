/*
 * Publishing folds the damage of a still-waiting frame into the new one, swaps it into a single
 * mutex-guarded slot and then signals. Taking swaps the slot back to empty. The waiting coroutine
 * alternates between trying to take, checking for the close and sleeping.
 */
#include "server/media/latest_frame_slot.hpp"

#include <limits>

namespace virelant::media {

namespace {

std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  using Rep = std::chrono::nanoseconds::rep;
  Rep out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    out = b.count() < 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
  }
  return std::chrono::nanoseconds(out);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Folds the damage of `older` into `newer`, which is about to replace it.
void merge_older(CapturedFrame& newer, const CapturedFrame& older) {
  newer.damage_duration = saturating_add(newer.damage_duration, older.damage_duration);
  newer.native_dirty_rect_count =
      saturating_add(newer.native_dirty_rect_count, older.native_dirty_rect_count);
  // Rectangles of two frames can be joined only in one coordinate space and when both lists are
  // known. Otherwise the result is unknown, and stays so through further merges until a frame is
  // taken.
  if (newer.width == older.width && newer.height == older.height && newer.damage_valid &&
      older.damage_valid) {
    newer.damage.insert(newer.damage.end(), older.damage.begin(), older.damage.end());
  } else {
    newer.damage_valid = false;
    newer.damage.clear();
  }
}

}  // namespace

LatestFrameSlot::LatestFrameSlot(std::shared_ptr<CaptureBackendStats> stats) : stats_(std::move(stats)) {}

void LatestFrameSlot::publish(CapturedFrame frame) {
  const auto producer = producer_.scope();
  if (closed_.load(std::memory_order_acquire)) return;
  std::optional<std::shared_ptr<const CapturedFrame>> replaced;
  {
    std::lock_guard lock(mutex_);
    // Must come before the move below, which empties `frame`.
    if (pending_) merge_older(frame, **pending_);
    replaced = std::exchange(pending_, std::make_shared<const CapturedFrame>(std::move(frame)));
  }
  // The replaced frame's pixels are released here, outside the lock.
  if (replaced) {
    replaced.reset();
    stats_->slot_replaced.fetch_add(1, std::memory_order_relaxed);
  }
  notify_.notify_one();
}

void LatestFrameSlot::clear_pending() {
  const auto consumer = consumer_.scope();
  // Declared before the lock so that it is destroyed after it, releasing the pixels with the mutex
  // already free.
  std::optional<std::shared_ptr<const CapturedFrame>> taken;
  std::lock_guard lock(mutex_);
  taken = std::exchange(pending_, std::nullopt);
}

std::optional<std::shared_ptr<const CapturedFrame>> LatestFrameSlot::try_take() {
  const auto consumer = consumer_.scope();
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

boost::asio::awaitable<std::optional<std::shared_ptr<const CapturedFrame>>> LatestFrameSlot::latest_frame() {
  for (;;) {
    // Taking comes before the closed check, so a frame still waiting at the close is delivered
    // first.
    if (auto frame = try_take()) co_return frame;
    if (is_closed()) co_return std::nullopt;
    // The stored permit makes a publish between the take above and this wait
    // wake us at once, so it cannot be missed.
    co_await notify_.wait();
  }
}

void LatestFrameSlot::close() {
  // The flag is set before the wake-up, so a consumer woken by the close sees it.
  closed_.store(true, std::memory_order_release);
  notify_.close();
}

}  // namespace virelant::media

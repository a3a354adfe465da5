#pragma once
// Pixel buffers of the X11 capture's pointer whose memory goes back to the
// system as soon as they are released or shrink.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace virelant::platform::screen_capture::x11_capture {

// 32-bit pixels. Large buffers are mapped on their own (mmap), so that a
// huge pointer leaves nothing behind in the C library's heap once it is
// gone; a buffer far larger than asked for is given back and made anew.
class PixelStore {
 public:
  PixelStore() = default;
  PixelStore(PixelStore&& other) noexcept;
  PixelStore& operator=(PixelStore&& other) noexcept;
  PixelStore(const PixelStore&) = delete;
  PixelStore& operator=(const PixelStore&) = delete;
  ~PixelStore() { release(); }

  // Room for `count` pixels; what the buffer held before is not kept.
  // Null only when memory runs out (then the store is empty).
  std::uint32_t* resize(std::size_t count);
  void release();

  std::uint32_t* data() { return data_; }
  const std::uint32_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Bytes mapped by every store of the process now.
  static std::size_t mapped_bytes() { return mapped_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_here_ = false;
  static inline std::atomic<std::size_t> mapped_{0};
};

}  // namespace virelant::platform::screen_capture::x11_capture

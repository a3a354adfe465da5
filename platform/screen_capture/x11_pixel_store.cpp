// Pixel buffers mapped on their own when large, so that their memory goes back at once.
#include "platform/screen_capture/x11_pixel_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace virelant::platform::screen_capture::x11_capture {
namespace {

// From here on a buffer is a mapping of its own: 64 KiB.
constexpr std::size_t kMappedFrom = 16 * 1024;

}  // namespace

PixelStore::PixelStore(PixelStore&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_here_(std::exchange(other.mapped_here_, false)) {}

PixelStore& PixelStore::operator=(PixelStore&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_here_ = std::exchange(other.mapped_here_, false);
  }
  return *this;
}

std::uint32_t* PixelStore::resize(std::size_t count) {
  // Kept while it fits and is not more than four times too large.
  if (count <= capacity_ && capacity_ <= std::max(4 * count, kMappedFrom)) {
    size_ = count;
    return data_;
  }
  release();
  if (count == 0) return data_;
  if (count >= kMappedFrom) {
    void* p = ::mmap(nullptr, count * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    data_ = static_cast<std::uint32_t*>(p);
    mapped_here_ = true;
    mapped_.fetch_add(count * 4, std::memory_order_relaxed);
  } else {
    data_ = new (std::nothrow) std::uint32_t[count];
    if (!data_) return nullptr;
  }
  size_ = capacity_ = count;
  return data_;
}

void PixelStore::release() {
  if (data_) {
    if (mapped_here_) {
      ::munmap(data_, capacity_ * 4);
      mapped_.fetch_sub(capacity_ * 4, std::memory_order_relaxed);
    } else {
      delete[] data_;
    }
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_here_ = false;
}

}  // namespace virelant::platform::screen_capture::x11_capture

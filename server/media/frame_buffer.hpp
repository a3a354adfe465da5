#pragma once
// Pixel buffers that go back to their pool when the frame holding them is
// released, so a running capture allocates no pixel memory per frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace virelant::media {

class BufferPool;

// What a pooled buffer's bytes hold, kept while it waits in the pool: a
// producer that knows what changed since can bring a reused buffer up to
// date by copying only that. Zero `source`: unknown content.
struct ContentTag {
  std::uint64_t source = 0;
  std::uint64_t sequence = 0;
};

class FrameBuffer {
 public:
  FrameBuffer() = default;
  // A buffer that belongs to no pool.
  explicit FrameBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) { view_ = bytes_; }
  // Pixels that live elsewhere (a capture's own image) and stay valid and
  // unchanged while `owner` is held; they are only read.
  FrameBuffer(std::span<const std::uint8_t> pixels, std::shared_ptr<const void> owner)
      : view_(const_cast<std::uint8_t*>(pixels.data()), pixels.size()), owner_(std::move(owner)) {}
  FrameBuffer(FrameBuffer&& other) noexcept { *this = std::move(other); }
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer();

  std::uint8_t* data() { return view_.data(); }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  std::span<const std::uint8_t> span() const { return view_; }
  std::span<std::uint8_t> span() { return view_; }
  // True when the pixels are another's image, held rather than copied.
  bool borrowed() const { return owner_ != nullptr; }
  ContentTag content_tag() const { return tag_; }
  void set_content_tag(ContentTag tag) { tag_ = tag; }

 private:
  friend class BufferPool;
  struct PoolState;
  FrameBuffer(std::vector<std::uint8_t> bytes, ContentTag tag, std::weak_ptr<PoolState> pool)
      : bytes_(std::move(bytes)), view_(bytes_), tag_(tag), pool_(std::move(pool)) {}
  void give_back();

  std::vector<std::uint8_t> bytes_;
  std::span<std::uint8_t> view_;
  std::shared_ptr<const void> owner_;
  ContentTag tag_;
  std::weak_ptr<PoolState> pool_;
};

class BufferPool {
 public:
  // Keeps at most `max_idle` released buffers for reuse.
  explicit BufferPool(std::size_t max_idle = 4);
  // A buffer of exactly `size` bytes; its content is unspecified (see its
  // content tag). Of the idle buffers of that size, the one tagged last.
  FrameBuffer acquire(std::size_t size);
  std::size_t idle_count() const;

 private:
  std::shared_ptr<FrameBuffer::PoolState> state_;
};

struct FrameBuffer::PoolState {
  std::mutex mutex;
  struct Idle {
    std::vector<std::uint8_t> bytes;
    ContentTag tag;
  };
  std::vector<Idle> idle;
  std::size_t max_idle = 4;
};

}  // namespace virelant::media

#include "server/media/frame_buffer.hpp"

#include <utility>

namespace virelant::media {

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    view_ = std::exchange(other.view_, {});
    owner_ = std::move(other.owner_);
    tag_ = other.tag_;
    pool_ = std::move(other.pool_);
  }
  return *this;
}

FrameBuffer::~FrameBuffer() { give_back(); }

void FrameBuffer::give_back() {
  view_ = {};
  owner_.reset();
  auto pool = pool_.lock();
  pool_.reset();
  if (!pool || bytes_.capacity() == 0) return;
  std::lock_guard lock(pool->mutex);
  if (pool->idle.size() < pool->max_idle) pool->idle.push_back({std::move(bytes_), tag_});
}

BufferPool::BufferPool(std::size_t max_idle) : state_(std::make_shared<FrameBuffer::PoolState>()) {
  state_->max_idle = max_idle;
}

FrameBuffer BufferPool::acquire(std::size_t size) {
  std::vector<std::uint8_t> bytes;
  ContentTag tag;
  {
    std::lock_guard lock(state_->mutex);
    // Prefer a buffer that already has the size (resizing it is free), and
    // of those the newest content (least to bring up to date).
    auto best = state_->idle.end();
    for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
      if (it->bytes.size() != size) continue;
      if (best == state_->idle.end() || it->tag.sequence > best->tag.sequence) best = it;
    }
    if (best != state_->idle.end()) {
      bytes = std::move(best->bytes);
      tag = best->tag;
      state_->idle.erase(best);
    } else if (!state_->idle.empty()) {
      // Another size (display switch): drop the stale buffers.
      state_->idle.clear();
    }
  }
  bytes.resize(size);
  return FrameBuffer(std::move(bytes), tag, state_);
}

std::size_t BufferPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace virelant::media

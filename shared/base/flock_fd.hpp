#pragma once
// A descriptor that holds an exclusive flock, unlocked before it is closed.
// A child being spawned by another thread holds a copy of every descriptor
// until its exec closes it; a close alone would leave the lock with that
// copy for a moment, and the next take of the lock in this process would
// find it held. An unlock ends the lock for every copy of the descriptor.
#include <sys/file.h>

#include <utility>

#include "shared/base/unique_fd.hpp"

namespace virelant::base {

class FlockFd {
 public:
  FlockFd() = default;
  explicit FlockFd(UniqueFd fd) : fd_(std::move(fd)) {}
  FlockFd(FlockFd&&) noexcept = default;
  FlockFd& operator=(FlockFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~FlockFd() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void reset() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }

 private:
  UniqueFd fd_;
};

}  // namespace virelant::base

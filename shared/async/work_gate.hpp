#pragma once
// Admits at most `capacity` pieces of work at once; the others wait their
// turn in the order they asked, and none is refused.
//
//   auto permit = co_await gate.enter();
//   ... the work, holding the permit (it may be moved to another thread) ...
//
// The permit gives the place back when it is destroyed or released, on any
// thread. A waiter whose coroutine is cancelled gives up its turn, and the
// next one moves up.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace virelant::async {

class WorkGate {
 public:
  struct Shared;

  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const noexcept { return shared_ != nullptr; }
    void release();

   private:
    friend class WorkGate;
    explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  explicit WorkGate(std::size_t capacity);

  // Waits for a place. Cancellable (operation_aborted is thrown).
  boost::asio::awaitable<Permit> enter();

  std::size_t capacity() const noexcept;
  // Work holding a permit now, and waiters not yet admitted.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace virelant::async

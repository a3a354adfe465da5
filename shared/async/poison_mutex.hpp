#pragma once
// A mutex that owns the value it protects and remembers a holder that failed.
//
// When a guard is released while the stack unwinds from an exception thrown
// after the guard was taken, the value may be half-updated: the mutex becomes
// poisoned. Later holders still get the lock, and learn about it from
// was_poisoned(); whoever repairs the value calls clear_poison().
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace virelant::async {

template <class T>
class PoisonMutex;

template <class T>
class [[nodiscard]] PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_(other.exceptions_),
        was_poisoned_(other.was_poisoned_) {}
  PoisonGuard& operator=(PoisonGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      lock_ = std::move(other.lock_);
      exceptions_ = other.exceptions_;
      was_poisoned_ = other.was_poisoned_;
    }
    return *this;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() { release(); }

  T& operator*() const noexcept { return owner_->value_; }
  T* operator->() const noexcept { return &owner_->value_; }
  T& get() const noexcept { return owner_->value_; }

  // Whether the mutex was already poisoned when this guard took it.
  bool was_poisoned() const noexcept { return was_poisoned_; }

  // Marks the mutex poisoned now, as a failing holder would.
  void poison() noexcept { owner_->poisoned_.store(true, std::memory_order_release); }

 private:
  friend class PoisonMutex<T>;

  PoisonGuard(PoisonMutex<T>& owner, std::unique_lock<std::mutex> lock) noexcept
      : owner_(&owner),
        lock_(std::move(lock)),
        exceptions_(std::uncaught_exceptions()),
        was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

  void release() noexcept {
    if (owner_ == nullptr) return;
    // More exceptions in flight than when the lock was taken: this holder is
    // being unwound by a failure.
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    lock_.unlock();
    owner_ = nullptr;
  }

  PoisonMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  bool was_poisoned_;
};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  PoisonGuard<T> lock() { return PoisonGuard<T>(*this, std::unique_lock(mutex_)); }

  std::optional<PoisonGuard<T>> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return PoisonGuard<T>(*this, std::move(lock));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  friend class PoisonGuard<T>;

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace virelant::async

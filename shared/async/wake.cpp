/*
 * Turns a timer's expiry into Waker::notify(), while due() answers from the deadline and armed
 * flag kept beside it.
 */
#include "shared/async/wake.hpp"

#include <boost/asio/steady_timer.hpp>

namespace virelant::async {

struct WakeTimer::Impl {
  Impl(const boost::asio::any_io_executor& executor, std::shared_ptr<Waker> w)
      : timer(executor), waker(std::move(w)) {}
  boost::asio::steady_timer timer;
  std::shared_ptr<Waker> waker;
};

WakeTimer::WakeTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<Waker> waker)
    : impl_(std::make_unique<Impl>(executor, std::move(waker))) {}

WakeTimer::~WakeTimer() = default;

void WakeTimer::wake_at(Clock::time_point deadline) {
  deadline_ = deadline;
  armed_ = true;
  // Re-arming cancels the wait before, whose handler sees the error.
  impl_->timer.expires_at(deadline);
  // Capturing the shared_ptr itself keeps the waker alive for a handler that runs after the
  // WakeTimer is gone.
  impl_->timer.async_wait([waker = impl_->waker](const boost::system::error_code& ec) {
    if (!ec) waker->notify();
  });
}

void WakeTimer::disarm() {
  // An expiry already queued may still poke; due() then says false.
  armed_ = false;
  impl_->timer.cancel();
}

}  // namespace virelant::async

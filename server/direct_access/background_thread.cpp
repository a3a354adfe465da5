/*
 * Runs a body on its own named thread and completes a shared future once the body has returned.
 * stop() waits on that future because std::thread::join takes no time limit, then joins or
 * detaches. finished() polls the same future without waiting.
 */
#include "server/direct_access/background_thread.hpp"

#include <pthread.h>

namespace virelant::direct_access {

BackgroundThread::BackgroundThread(std::string name, std::function<void(std::stop_token)> body) {
  std::promise<void> done;
  finished_ = done.get_future().share();
  thread_ = std::thread([name = std::move(name), body = std::move(body), token = stop_.get_token(),
                         done = std::move(done)]() mutable {
    // Linux names are at most 15 bytes.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    body(token);
    done.set_value();
  });
}

BackgroundThread& BackgroundThread::operator=(BackgroundThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the present thread is joined
    // or detached first.
    stop();
    stop_ = std::move(other.stop_);
    finished_ = std::move(other.finished_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void BackgroundThread::stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  if (finished_.wait_for(wait) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool BackgroundThread::finished() const {
  return finished_.valid() && finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace virelant::direct_access

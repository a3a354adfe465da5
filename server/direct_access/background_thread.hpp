#pragma once
// A named thread for the desktop channels' loops. Dropping it asks the loop
// to stop and waits a moment; a loop still busy then (a verification can
// take seconds) is left to finish on its own, so shutdown is never held up.
// The loop must own, by value or shared pointer, everything it touches.
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

namespace virelant::direct_access {

class BackgroundThread {
 public:
  BackgroundThread() = default;
  BackgroundThread(std::string name, std::function<void(std::stop_token)> body);
  BackgroundThread(BackgroundThread&&) noexcept = default;
  BackgroundThread& operator=(BackgroundThread&& other) noexcept;
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;
  ~BackgroundThread() { stop(); }

  // Asks the loop to stop; joins it when it ends within `wait`.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
  // The loop has returned.
  bool finished() const;

 private:
  std::stop_source stop_;
  std::shared_future<void> finished_;
  std::thread thread_;
};

}  // namespace virelant::direct_access

#pragma once
// The desktop's asynchronous run time: one io_context served by two threads,
// and the last steps of its end. Whatever its handlers and coroutine frames
// refer to must outlive finish(): the front ends, the dispatcher and the
// state stay until it has returned true.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace virelant::desktop_shell {

class DesktopRunTime {
 public:
  DesktopRunTime();
  // finish() when it has not run; a run time it had to keep stays.
  ~DesktopRunTime();
  DesktopRunTime(const DesktopRunTime&) = delete;
  DesktopRunTime& operator=(const DesktopRunTime&) = delete;

  boost::asio::any_io_executor executor() const { return executor_; }

  // Stops the threads and joins them; waits at most `limit` for the blocking
  // pool to hand back every call's result; then destroys the io_context with
  // the handlers and coroutine frames it still holds, while what they refer
  // to still lives. False when a blocking call outlived the limit: the
  // io_context is kept, and it and all its frames refer to must then last
  // until the process ends.
  bool finish(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  boost::asio::any_io_executor executor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
  bool kept_ = false;
};

}  // namespace virelant::desktop_shell

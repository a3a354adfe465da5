#include "apps/desktop/shell/run_time.hpp"

#include "shared/async/blocking_pool.hpp"

namespace virelant::desktop_shell {

DesktopRunTime::DesktopRunTime()
    : io_(std::make_unique<boost::asio::io_context>()),
      executor_(io_->get_executor()),
      work_(boost::asio::make_work_guard(*io_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

namespace {
// Only when no exit sequence ran finish() (the start-up failed before it):
// no quit has set a budget, so this is the fallback bound on the blocking
// pool's last calls.
constexpr std::chrono::seconds kUnfinishedLimit{5};
}  // namespace

DesktopRunTime::~DesktopRunTime() {
  if (!finished_) (void)finish(kUnfinishedLimit);
}

bool DesktopRunTime::finish(std::chrono::milliseconds limit) {
  if (finished_) return !kept_;
  finished_ = true;
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // A call still on the pool hands its result to this io_context and refers
  // to its coroutine's frame.
  if (!async::default_blocking_pool().wait_idle(limit)) {
    (void)io_.release();
    kept_ = true;
    return false;
  }
  io_.reset();
  return true;
}

}  // namespace virelant::desktop_shell

#include "server/files/route_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/core/app_state.hpp"

namespace virelant::files {
namespace {

namespace net = boost::asio;

TEST(HeavyWork, AWaiterWhoseClientLeftOrWhoseServerStopsDoesNoWork) {
  net::io_context io;
  auto state = std::make_shared<AppState>();
  ensure_heavy_work_gate(*state);
  ASSERT_EQ(state->heavy_work->capacity(), kHeavyWorkCapacity);
  // Every place taken, so that all four requests wait.
  std::vector<async::WorkGate::Permit> taken;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        for (std::size_t i = 0; i < kHeavyWorkCapacity; ++i)
          taken.push_back(co_await state->heavy_work->enter());
      },
      net::detached);
  io.run();

  std::mutex mutex;
  std::vector<int> ran;
  std::vector<int> answered;
  bool left = false;
  std::stop_source stopping;
  std::vector<RequestLink> links(4);
  links[1].gone = [&left] { return left; };
  links[2].stop = stopping.get_token();
  for (int i = 0; i < 4; ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          auto work = [&, i] {
            std::lock_guard lock(mutex);
            ran.push_back(i);
            return i;
          };
          auto done =
              co_await run_heavy_files_work(*state, links[static_cast<std::size_t>(i)], std::move(work));
          if (done) answered.push_back(**done);
        },
        net::detached);
  }
  io.restart();
  io.poll();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(state->heavy_work->waiting(), 4u);
  // The client of the second leaves and the server stops the third while
  // they wait; their turns come and go without work.
  left = true;
  stopping.request_stop();
  taken.clear();
  io.restart();
  io.run();
  std::sort(ran.begin(), ran.end());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 3}));
  EXPECT_EQ(answered, (std::vector<int>{0, 3}));
  EXPECT_EQ(state->heavy_work->running(), 0u);
  EXPECT_EQ(state->heavy_work->waiting(), 0u);
}

}  // namespace
}  // namespace virelant::files

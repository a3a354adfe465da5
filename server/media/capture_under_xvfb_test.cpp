// The whole capture road on a private X display: back-end selection, the
// X11 stand-ins, the supervisor and its log lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/x11/test_xvfb.hpp"
#include "server/media/capture_supervisor.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct CaptureRun {
  asio::io_context io;
  std::thread thread;
  std::future<void> done;
  std::optional<async::WatchSender<bool>> stop;
  std::optional<async::WatchReceiver<media::FrameWatchValue>> frames;

  explicit CaptureRun(std::optional<CaptureBackendPreference> preference) {
    auto [stop_tx, stop_rx] = async::watch_channel<bool>(false);
    auto [control_tx, control_rx] = capture_control_channel();
    auto [frames_tx, frames_rx] = media::frame_watch_channel();
    stop.emplace(stop_tx);
    frames.emplace(frames_rx);
    control_ = std::make_unique<async::ChannelSender<CaptureControl>>(control_tx);
    ScreenCaptureLoopInputs inputs{
        .target_fps = 10,
        .health = media::CaptureHealth(),
        .frames = frames_tx,
        .metrics = nullptr,
        .journal = std::make_shared<media::image_updates::SharedDamageJournal>(),
        .stop = std::move(stop_rx),
        .control = std::move(control_rx),
        .preference = preference,
    };
    done = asio::co_spawn(io, screen_capture_loop(std::move(inputs)), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~CaptureRun() {
    stop->send(true);
    done.wait_for(10s);
    io.stop();
    thread.join();
  }

  media::FrameWatchValue first_frame() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto f = frames->borrow()) return f;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // Raises the stop signal; true when the supervisor ended within 5 s.
  bool stops_in_time() {
    stop->send(true);
    return done.wait_for(5s) == std::future_status::ready;
  }

 private:
  std::unique_ptr<async::ChannelSender<CaptureControl>> control_;
};

TEST(CaptureUnderXvfb, X11BackendDeliversBgra) {
  VIRELANT_REQUIRE_XVFB();
  logging::ScopedLogCapture logs;
  CaptureRun run(CaptureBackendPreference::Auto);
  const auto frame = run.first_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_id, 1u);
  ASSERT_TRUE(frame->frame->bgra());
  EXPECT_EQ(frame->frame->width, 1920u);
  EXPECT_EQ(frame->frame->height, 1080u);
  EXPECT_TRUE(frame->display.has_value());
  EXPECT_TRUE(logs.contains("[screen-capture] backend=screencapturekit"));
  EXPECT_TRUE(logs.contains("[screen-capture] active=screencapturekit size=1920x1080 pixel_format=BGRA"));
  EXPECT_TRUE(run.stops_in_time());
  EXPECT_TRUE(logs.contains("[screen-capture] backend=screencapturekit stopped"));
}

TEST(CaptureUnderXvfb, LegacyFromTheEnvironmentDeliversJpeg) {
  VIRELANT_REQUIRE_XVFB();
  logging::ScopedLogCapture logs;
  setenv("VIRELANT_CAPTURE_BACKEND", " Legacy ", 1);
  CaptureRun run(std::nullopt);
  const auto frame = run.first_frame();
  unsetenv("VIRELANT_CAPTURE_BACKEND");
  ASSERT_TRUE(frame) << "the screenshot program beside the test binary produced no frame";
  ASSERT_TRUE(frame->frame->jpeg());
  EXPECT_EQ(frame->frame->width, 1920u);
  EXPECT_FALSE(frame->display.has_value());
  EXPECT_TRUE(logs.contains("[screen-capture] backend=legacy"));
  EXPECT_TRUE(logs.contains("[screen-capture] active=legacy size=0x0 pixel_format=jpeg"));
  EXPECT_FALSE(logs.contains("initialization_failed"));
  EXPECT_TRUE(run.stops_in_time());
  EXPECT_TRUE(logs.contains("[screen-capture] backend=legacy stopped"));
}

}  // namespace
}  // namespace virelant::media

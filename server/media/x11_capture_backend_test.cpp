#include "server/media/x11_capture_backend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/screen_capture/fake_screen_capture.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

namespace screen = platform::screen_capture;
using screen::DirtyRect;

TEST(ConvertDirtyRects, SnapsOutwardsClipsOrInvalidates) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<std::vector<DirtyRect>> in;
    bool valid;
    std::vector<DamageRect> out;
  };
  const std::vector<Case> cases = {
      {"fractional", std::vector<DirtyRect>{{10.4, 5.6, 20.2, 3.1}}, true, {{10, 5, 21, 4}}},
      {"clipped to the frame", std::vector<DirtyRect>{{90, -5, 50, 10}}, true, {{90, 0, 10, 5}}},
      {"wholly outside", std::vector<DirtyRect>{{0, 0, 5, 5}, {150, 0, 5, 5}}, false, {}},
      {"zero width", std::vector<DirtyRect>{{0, 0, 0, 5}}, false, {}},
      {"NaN", std::vector<DirtyRect>{{nan, 0, 5, 5}}, false, {}},
      {"infinite", std::vector<DirtyRect>{{0, 0, std::numeric_limits<double>::infinity(), 5}}, false, {}},
      {"empty report means unchanged", std::vector<DirtyRect>{}, true, {}},
      {"missing attachment", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    const auto got = convert_dirty_rects(c.in, 100, 100);
    EXPECT_EQ(got.valid, c.valid) << c.name;
    EXPECT_EQ(got.rects, c.out) << c.name;
    EXPECT_EQ(got.native_dirty_rect_count, c.valid ? c.out.size() : 0u) << c.name;
  }
}

class X11CaptureBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<screen::FakeScreenCaptureService>();
    screen::FakeScreenCaptureService::Script script;
    script.content = screen::ShareableContent{{{7, 1512, 982}, {3, 1920, 1080}}, {{9}, {11}}};
    script.main_display = 3;
    service_->set_script(script);
    stats_ = std::make_shared<CaptureBackendStats>();
    slot_ = std::make_shared<LatestFrameSlot>(stats_);
    backend_ = std::make_unique<X11CaptureBackend>(12, service_);
  }

  void script(const std::function<void(screen::FakeScreenCaptureService::Script&)>& edit) {
    auto s = service_->script();
    edit(s);
    service_->set_script(s);
  }

  static screen::SampleBuffer sample(std::shared_ptr<screen::PixelBuffer> image,
                                     std::optional<int> status = 0,
                                     std::optional<std::vector<DirtyRect>> dirty = std::vector<DirtyRect>{}) {
    screen::SampleBuffer s;
    s.frame_status = status;
    s.image = std::move(image);
    s.dirty_rects = std::move(dirty);
    return s;
  }

  std::shared_ptr<screen::FakeScreenCaptureService> service_;
  std::shared_ptr<CaptureBackendStats> stats_;
  std::shared_ptr<LatestFrameSlot> slot_;
  std::unique_ptr<X11CaptureBackend> backend_;
  logging::ScopedLogCapture logs_;
};

TEST_F(X11CaptureBackendTest, StartsOnTheMainDisplayWithTheConfiguration) {
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_EQ(backend_->capture_display_id(), 3u);
  const auto status = backend_->status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.width, 1920u);
  EXPECT_EQ(status.height, 1080u);
  EXPECT_EQ(status.pixel_format, "BGRA");
  const auto record = service_->record();
  ASSERT_EQ(record.configurations.size(), 1u);
  const auto& config = record.configurations[0];
  EXPECT_EQ(config.width, 1920u);
  EXPECT_EQ(config.minimum_frame_interval, std::chrono::nanoseconds(1'000'000'000 / 12));
  EXPECT_EQ(config.queue_depth, 2u);
  EXPECT_TRUE(config.shows_cursor);
  EXPECT_EQ(config.pixel_format, screen::PixelFormat::Bgra);

  ASSERT_TRUE(backend_->start(slot_)) << "already started";
  EXPECT_EQ(service_->record().streams_created, 1);
}

TEST_F(X11CaptureBackendTest, NoFrameRateAsksForOneFrameASecond) {
  X11CaptureBackend backend(0, service_);
  ASSERT_TRUE(backend.start(slot_));
  EXPECT_EQ(service_->record().configurations.at(0).minimum_frame_interval, std::chrono::seconds(1));
  (void)backend.stop();
}

TEST_F(X11CaptureBackendTest, ViewersStreamingWatchesThePointerAcrossRestarts) {
  backend_->set_viewers_streaming(true);  // before any stream exists
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_EQ(service_->record().pointer_watch, std::vector<bool>{true});
  backend_->set_viewers_streaming(false);
  ASSERT_TRUE(backend_->stop());
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_EQ(service_->record().pointer_watch, (std::vector<bool>{true, false, false}))
      << "the new stream too";
}

TEST_F(X11CaptureBackendTest, DesiredDisplayThatVanishedFallsBackToMain) {
  backend_->set_desired_display(42);
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_EQ(backend_->capture_display_id(), 3u);
  EXPECT_TRUE(logs_.contains("[screen-capture] requested display 42 no longer exists; falling back"));

  ASSERT_TRUE(backend_->stop());
  backend_->set_desired_display(7);
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_EQ(backend_->capture_display_id(), 7u);
  EXPECT_EQ(backend_->status().width, 1512u);
}

TEST_F(X11CaptureBackendTest, StartFailuresLeaveTheStatusAlone) {
  const std::string settings = "System Settings \u2192 Privacy & Security \u2192 Screen Recording";
  EXPECT_EQ(kScreenRecordingHint.size(), 76u);
  struct Case {
    const char* name;
    std::function<void(screen::FakeScreenCaptureService::Script&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content fails, permission granted", [](auto& s) { s.content = std::unexpected(std::string("E1")); },
       "ScreenCaptureKit could not enumerate displays: E1."},
      {"content fails, permission missing",
       [](auto& s) {
         s.content = std::unexpected(std::string("E1"));
         s.access_granted = false;
       },
       "ScreenCaptureKit could not enumerate displays: E1." + std::string(kScreenRecordingHint)},
      {"no displays", [](auto& s) { s.content = screen::ShareableContent{}; },
       "ScreenCaptureKit found no displays to capture"},
      {"output refused", [](auto& s) { s.refuse_output = true; },
       "ScreenCaptureKit rejected the screen output handler"},
      {"start fails", [](auto& s) { s.start_error = "denied"; },
       "ScreenCaptureKit failed to start: denied. Grant Screen Recording access in " + settings},
  };
  for (const auto& c : cases) {
    SetUp();
    script(c.edit);
    const auto started = backend_->start(slot_);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    const auto status = backend_->status();
    EXPECT_FALSE(status.running) << c.name;
    EXPECT_FALSE(status.last_error) << c.name;
    EXPECT_EQ(status.width, 0u) << c.name;
    EXPECT_FALSE(backend_->capture_display_id()) << c.name;
  }
}

TEST_F(X11CaptureBackendTest, FrameCallbackCopiesPixelsAndDamage) {
  ASSERT_TRUE(backend_->start(slot_));
  auto image = screen::MemoryPixelBuffer::filled(100, 50, 0x10203040, 16);
  ASSERT_TRUE(service_->deliver(sample(image, 0, std::vector<DirtyRect>{{10.4, 5.6, 20.2, 3.1}})));
  const auto frame = slot_->try_take();
  ASSERT_TRUE(frame);
  const CapturedFrame& f = **frame;
  ASSERT_TRUE(f.bgra());
  EXPECT_EQ(f.width, 100u);
  EXPECT_EQ(f.height, 50u);
  EXPECT_EQ(f.bgra()->bytes_per_row, 416u);
  EXPECT_EQ(f.bgra()->bytes.size(), 416u * 50);
  EXPECT_EQ(f.bgra()->bytes.data()[0], 0x10);
  EXPECT_EQ(f.bgra()->bytes.data()[2], 0x30);
  EXPECT_TRUE(f.damage_valid);
  EXPECT_EQ(f.damage, (std::vector<DamageRect>{{10, 5, 21, 4}}));
  EXPECT_EQ(f.native_dirty_rect_count, 1u);
  EXPECT_GT(f.wall_ms, 0u);
  EXPECT_EQ(stats_->frames_delivered.load(), 1u);
  EXPECT_EQ(stats_->callback_samples.load(), 1u);
  EXPECT_EQ(backend_->status().width, 100u);

  // Status "started" and an unknown status are frames; a missing attachment invalidates the damage.
  ASSERT_TRUE(service_->deliver(sample(image, 4, std::nullopt)));
  EXPECT_FALSE((*slot_->try_take())->damage_valid);
  ASSERT_TRUE(service_->deliver(sample(image, std::nullopt)));
  ASSERT_TRUE(service_->deliver(sample(image, 99)));
  EXPECT_EQ(stats_->frames_delivered.load(), 4u);
}

// An image that changes in place between frames, as a capture mirror does.
class MutableImage final : public screen::PixelBuffer {
 public:
  MutableImage(std::size_t w, std::size_t h, std::size_t stride)
      : w_(w), h_(h), stride_(stride), bytes_(stride * h) {}
  screen::PixelFormat pixel_format() const override { return screen::PixelFormat::Bgra; }
  bool lock_read_only() override { return true; }
  void unlock() override {}
  std::size_t width() const override { return w_; }
  std::size_t height() const override { return h_; }
  std::size_t bytes_per_row() const override { return stride_; }
  const std::uint8_t* base_address() const override { return bytes_.data(); }
  std::size_t data_size() const override { return bytes_.size(); }
  void paint(const DamageRect& r, std::uint8_t value) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(y * stride_ + 4ull * r.x), 4ull * r.width,
                  value);
    }
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::size_t w_, h_, stride_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(X11CaptureBackendTest, ReusedBuffersCopyOnlyTheDamageYetHoldTheWholeFrame) {
  // Pooled buffers come back holding older frames and are brought up to date
  // from the damage since; every frame must still equal the image.
  ASSERT_TRUE(backend_->start(slot_));
  auto image = std::make_shared<MutableImage>(64, 32, 64 * 4 + 16);
  image->paint({0, 0, 64, 32}, 0x11);
  std::vector<std::pair<std::shared_ptr<const CapturedFrame>, std::vector<std::uint8_t>>> held;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const DamageRect r{(i * 7) % 50, (i * 5) % 24, 3 + i % 11, 2 + i % 7};
    image->paint(r, static_cast<std::uint8_t>(0x20 + i));
    std::optional<std::vector<DirtyRect>> dirty =
        std::vector<DirtyRect>{{double(r.x), double(r.y), double(r.width), double(r.height)}};
    if (i % 13 == 12) {
      // A change reported without damage, and one seen in a sample that is
      // not a frame: the next copy must not trust the history.
      dirty = std::nullopt;
    } else if (i % 17 == 16) {
      image->paint({0, 30, 64, 2}, 0x77);
      ASSERT_TRUE(service_->deliver(sample(image, 1)));  // idle: dropped
    }
    ASSERT_TRUE(service_->deliver(sample(image, 0, dirty)));
    auto frame = slot_->try_take();
    ASSERT_TRUE(frame);
    const auto got = (*frame)->bgra()->bytes.span();
    ASSERT_TRUE(std::equal(got.begin(), got.end(), image->bytes().begin(), image->bytes().end()))
        << "frame " << i;
    // Hold a varying number of frames, so buffers come back from different ages.
    held.emplace_back(*frame, image->bytes());
    if (held.size() > 1 + i % 4)
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(i % 3 + 1));
  }
  // Later copies never wrote into a frame still held.
  for (const auto& [f, expected] : held) {
    const auto got = f->bgra()->bytes.span();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
  }
}

// An image the stream never writes while it is held, as a capture that
// hands out its own frames.
class RetainableImage final : public screen::PixelBuffer {
 public:
  RetainableImage(std::size_t w, std::size_t h, std::uint8_t fill) : w_(w), h_(h), bytes_(w * h * 4, fill) {}
  bool retainable() const override { return true; }
  screen::PixelFormat pixel_format() const override { return screen::PixelFormat::Bgra; }
  bool lock_read_only() override {
    ++locks;
    return true;
  }
  void unlock() override { ++unlocks; }
  std::size_t width() const override { return w_; }
  std::size_t height() const override { return h_; }
  std::size_t bytes_per_row() const override { return w_ * 4; }
  const std::uint8_t* base_address() const override { return bytes_.data(); }
  std::size_t data_size() const override { return bytes_.size(); }
  int locks = 0, unlocks = 0;

 private:
  std::size_t w_, h_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(X11CaptureBackendTest, RetainableImagesAreHeldNotCopiedAndCopiesAfterThemAreWhole) {
  ASSERT_TRUE(backend_->start(slot_));
  auto copied = std::make_shared<MutableImage>(64, 32, 64 * 4);
  copied->paint({0, 0, 64, 32}, 0x11);
  ASSERT_TRUE(service_->deliver(sample(copied, 0, std::vector<DirtyRect>{{0, 0, 64, 32}})));
  ASSERT_TRUE(slot_->try_take());  // its buffer goes back to the pool

  // The screen changes while a held image is delivered: its damage is not
  // in the copies' history.
  auto held = std::make_shared<RetainableImage>(64, 32, 0x22);
  copied->paint({8, 8, 16, 16}, 0x22);
  ASSERT_TRUE(service_->deliver(sample(held, 0, std::vector<DirtyRect>{{8, 8, 16, 16}})));
  auto frame = slot_->try_take();
  ASSERT_TRUE(frame);
  EXPECT_TRUE((*frame)->bgra()->bytes.borrowed());
  EXPECT_EQ((*frame)->bgra()->bytes.data(), held->base_address()) << "no copy";
  EXPECT_EQ((*frame)->bgra()->bytes.size(), held->data_size());
  EXPECT_EQ((*frame)->damage, (std::vector<DamageRect>{{8, 8, 16, 16}}));
  EXPECT_EQ(held->locks, 1);
  EXPECT_EQ(held->unlocks, 0) << "locked while a frame holds it";
  frame->reset();
  EXPECT_EQ(held->unlocks, 1);

  // A copy of a small change must still bring the reused buffer up to date
  // with the change it never saw.
  copied->paint({40, 2, 4, 4}, 0x33);
  ASSERT_TRUE(service_->deliver(sample(copied, 0, std::vector<DirtyRect>{{40, 2, 4, 4}})));
  frame = slot_->try_take();
  ASSERT_TRUE(frame);
  EXPECT_FALSE((*frame)->bgra()->bytes.borrowed());
  const auto got = (*frame)->bgra()->bytes.span();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), copied->bytes().begin(), copied->bytes().end()));
}

TEST_F(X11CaptureBackendTest, SamplesThatAreNotFramesAreDroppedOrCounted) {
  ASSERT_TRUE(backend_->start(slot_));
  auto image = screen::MemoryPixelBuffer::filled(4, 4, 0);
  for (const int quiet : {1, 2, 3, 5}) ASSERT_TRUE(service_->deliver(sample(image, quiet)));
  auto audio = sample(image);
  audio.type = screen::SampleType::Audio;
  ASSERT_TRUE(service_->deliver(std::move(audio)));
  EXPECT_EQ(stats_->callback_failures.load(), 0u);
  EXPECT_EQ(stats_->frames_delivered.load(), 0u);

  auto locked = screen::MemoryPixelBuffer::filled(4, 4, 0);
  locked->fail_lock = true;
  auto other_format = std::make_shared<screen::MemoryPixelBuffer>(4, 4, 16, std::vector<std::uint8_t>(64),
                                                                  screen::PixelFormat::Other);
  auto short_stride = std::make_shared<screen::MemoryPixelBuffer>(4, 4, 12, std::vector<std::uint8_t>(64));
  auto short_data = std::make_shared<screen::MemoryPixelBuffer>(4, 4, 16, std::vector<std::uint8_t>(60));
  auto empty = std::make_shared<screen::MemoryPixelBuffer>(0, 4, 16, std::vector<std::uint8_t>(64));
  for (auto bad : std::vector<std::shared_ptr<screen::PixelBuffer>>{nullptr, locked, other_format,
                                                                    short_stride, short_data, empty}) {
    ASSERT_TRUE(service_->deliver(sample(bad)));
  }
  EXPECT_EQ(stats_->callback_failures.load(), 6u);
  EXPECT_FALSE(slot_->try_take());
}

TEST_F(X11CaptureBackendTest, StreamFailureIsRecordedAndStopsFrames) {
  ASSERT_TRUE(backend_->start(slot_));
  ASSERT_TRUE(service_->fail_stream("display went away"));
  const std::string message =
      "ScreenCaptureKit stream stopped: display went away. Verify Screen Recording permission in System "
      "Settings "
      "\u2192 Privacy & Security \u2192 Screen Recording.";
  const auto status = backend_->status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.last_error, message);
  EXPECT_TRUE(logs_.contains("[screen-capture] backend=screencapturekit error=\"" + message + "\""));
  ASSERT_TRUE(service_->deliver(sample(screen::MemoryPixelBuffer::filled(4, 4, 0))));
  EXPECT_FALSE(slot_->try_take()) << "no frame once the stream failed";

  script([](auto& s) { s.stop_error = "busy"; });
  const auto stopped = backend_->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "ScreenCaptureKit failed to stop cleanly: busy");
  EXPECT_TRUE(backend_->stop()) << "nothing left to stop";
}

TEST_F(X11CaptureBackendTest, PrivacyExclusion) {
  const auto before = backend_->set_privacy_excluded_window_ids({9});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "ScreenCaptureKit stream is not running");

  ASSERT_TRUE(backend_->start(slot_));
  ASSERT_TRUE(backend_->set_privacy_excluded_window_ids({9, 9}));
  EXPECT_EQ(backend_->excluded_window_ids(), (std::vector<std::uint32_t>{9, 9}));
  EXPECT_TRUE(logs_.contains("[privacy-screen] capture_excluded_window_count=1"));
  EXPECT_EQ(service_->record().filters.back().excluded_window_ids, (std::vector<std::uint32_t>{9}));

  const auto missing = backend_->set_privacy_excluded_window_ids({40, 5, 5, 9, 12});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ScreenCaptureKit could not find overlay window IDs [5, 12, 40]");
  EXPECT_EQ(backend_->excluded_window_ids(), (std::vector<std::uint32_t>{9, 9})) << "kept on failure";

  script([](auto& s) { s.filter_error = "nope"; });
  EXPECT_EQ(backend_->set_privacy_excluded_window_ids({}).error(),
            "ScreenCaptureKit rejected Privacy Screen exclusion: nope");
  script([](auto& s) {
    s.filter_error.reset();
    s.content = std::unexpected(std::string("gone"));
  });
  EXPECT_EQ(backend_->set_privacy_excluded_window_ids({}).error(),
            "could not enumerate windows for exclusion: gone");

  // A restart excludes what the last successful update accepted, and warns
  // when some of those windows are gone.
  script([](auto& s) { s.content = screen::ShareableContent{{{3, 1920, 1080}}, {{11}}}; });
  ASSERT_TRUE(backend_->stop());
  ASSERT_TRUE(backend_->start(slot_));
  EXPECT_TRUE(logs_.contains("[privacy-screen] some overlay windows were not found after capture restart"));
  EXPECT_TRUE(service_->record().filters.back().excluded_window_ids.empty());
}

}  // namespace
}  // namespace virelant::media

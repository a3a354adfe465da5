#include "server/media/shared_encoder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace virelant::media::image_updates {
namespace {

std::shared_ptr<const screen_capture::CapturedFrame> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  auto frame = std::make_shared<screen_capture::CapturedFrame>();
  frame->width = w;
  frame->height = h;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  frame->data = screen_capture::BgraData{screen_capture::FrameBuffer(std::move(pixels)), w * 4};
  return frame;
}

ImageUpdateJob full_job(std::shared_ptr<const screen_capture::CapturedFrame> frame, std::uint8_t quality) {
  ImageUpdateJob job;
  job.frame = std::move(frame);
  job.quality = quality;
  job.output_width = job.frame->width;
  job.output_height = job.frame->height;
  return job;
}

TEST(SharedImageEncoder, SameJobEncodesOnceAcrossViewers) {
  SharedImageEncoder encoder;
  const auto frame = noise_frame(320, 200, 1);
  std::vector<SharedImageEncoder::Result> results(8);
  std::vector<std::thread> viewers;
  for (std::size_t i = 0; i < results.size(); ++i)
    viewers.emplace_back([&, i] { results[i] = encoder.encode(full_job(frame, 80)); });
  for (auto& t : viewers) t.join();
  EXPECT_EQ(encoder.encodes(), 1u);
  ASSERT_TRUE(results[0] && results[0]->has_value());
  for (const auto& r : results) EXPECT_EQ(r.get(), results[0].get());
  EXPECT_EQ((*results[0])->jpeg, encode_image_update_now(full_job(frame, 80))->jpeg);
}

TEST(SharedImageEncoder, AnyDifferenceIsAnotherEncode) {
  SharedImageEncoder encoder;
  const auto frame = noise_frame(320, 200, 1);
  auto patch = full_job(frame, 80);
  patch.patch = true;
  patch.part = {0, 0, 64, 64};
  auto other_part = patch;
  other_part.part = {64, 0, 64, 64};
  const ImageUpdateJob jobs[] = {full_job(frame, 80), full_job(frame, 70), full_job(noise_frame(320, 200, 1), 80),
                                 patch, other_part};
  for (const auto& job : jobs) ASSERT_TRUE(encoder.encode(job)->has_value());
  EXPECT_EQ(encoder.encodes(), std::size(jobs));
  ASSERT_TRUE(encoder.encode(patch)->has_value());
  EXPECT_EQ(encoder.encodes(), std::size(jobs));
}

TEST(SharedImageEncoder, AFreedFrameIsNeverMistakenForANewOne) {
  SharedImageEncoder encoder(2);
  {
    const auto first = noise_frame(64, 64, 1);
    ASSERT_TRUE(encoder.encode(full_job(first, 80))->has_value());
  }
  // Whatever address the next frame gets, the remembered one has expired.
  const auto second = noise_frame(64, 64, 2);
  const auto result = encoder.encode(full_job(second, 80));
  EXPECT_EQ(encoder.encodes(), 2u);
  EXPECT_EQ((*result)->jpeg, encode_image_update_now(full_job(second, 80))->jpeg);
}

}  // namespace
}  // namespace virelant::media::image_updates

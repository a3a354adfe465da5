/*
 * Checks that equal jobs share one encode and one result object, that any difference in the job or
 * the frame's identity causes another encode, and that results are dropped with their frames. Most
 * checks compare encodes() with the number of distinct jobs and compare result pointers rather
 * than bytes. The waiting test holds the journal's mutex to freeze one encode halfway, then
 * watches an io_context thread stay free.
 */
#include "server/media/shared_encoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace virelant::media::image_updates {
namespace {

// Fills a BGRA frame with xorshift noise. The same seed gives the same pixels in a separate
// object, which lets a test tell frame identity from frame content. A zero state would stay zero;
// seeds 1 and 2 start at 2654435762 and 1013904227.
std::shared_ptr<const media::CapturedFrame> noise_frame(std::uint32_t w, std::uint32_t h,
                                                        std::uint32_t seed) {
  auto frame = std::make_shared<media::CapturedFrame>();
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
  frame->data = media::BgraData{media::FrameBuffer(std::move(pixels)), w * 4};
  return frame;
}

ImageUpdateJob full_job(std::shared_ptr<const media::CapturedFrame> frame, std::uint8_t quality) {
  ImageUpdateJob job;
  job.frame = std::move(frame);
  job.quality = quality;
  // The size is read through job.frame because the parameter has been moved from.
  job.output_width = job.frame->width;
  job.output_height = job.frame->height;
  return job;
}

TEST(SharedImageEncoder, SameJobEncodesOnceAcrossViewers) {
  SharedImageEncoder encoder;
  const auto frame = noise_frame(320, 200, 1);
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<SharedImageEncoder::Result> results(8);
  std::vector<std::thread> viewers;
  for (std::size_t i = 0; i < results.size(); ++i)
    viewers.emplace_back([&, i] { results[i] = encoder.encode(full_job(frame, 80)); });
  for (auto& t : viewers) t.join();
  EXPECT_EQ(encoder.encodes(), 1u);
  ASSERT_TRUE(results[0] && results[0]->has_value());
  // Pointer equality shows that the viewers share one object, not eight equal JPEGs.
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
  // The third job has the same pixels as the first but another frame object, so it counts as
  // different. The array keeps that frame alive.
  const ImageUpdateJob jobs[] = {full_job(frame, 80), full_job(frame, 70),
                                 full_job(noise_frame(320, 200, 1), 80), patch, other_part};
  for (const auto& job : jobs) ASSERT_TRUE(encoder.encode(job)->has_value());
  EXPECT_EQ(encoder.encodes(), std::size(jobs));
  // All five entries fit in the default capacity and their frames still live, so asking for the
  // patch again adds no encode.
  ASSERT_TRUE(encoder.encode(patch)->has_value());
  EXPECT_EQ(encoder.encodes(), std::size(jobs));
}

TEST(SharedImageEncoder, AFreedFrameIsNeverMistakenForANewOne) {
  // Room for both jobs, so the first entry is not pushed out by capacity; only its expired frame
  // can keep it from matching.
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

TEST(SharedImageEncoder, AResultGoesWithItsFrameAndStaysSharedWhileItLives) {
  SharedImageEncoder encoder(4);
  std::weak_ptr<SharedImageEncoder::Result::element_type> gone;
  {
    const auto first = noise_frame(64, 64, 1);
    // The returned pointer dies with this statement, which leaves the encoder's entry as the only
    // owner of the result.
    gone = encoder.encode(full_job(first, 80));
  }
  const auto second = noise_frame(64, 64, 2);
  // Registering this job also erases the entry of the expired first frame, and that releases its
  // result.
  std::weak_ptr<SharedImageEncoder::Result::element_type> kept = encoder.encode(full_job(second, 80));
  // Room for four results, but nobody can ask for the first frame's again.
  EXPECT_TRUE(gone.expired());
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(encoder.encode(full_job(second, 80)), kept.lock());
  EXPECT_EQ(encoder.encodes(), 2u);
}

ImageUpdateJob patch_job(std::shared_ptr<const media::CapturedFrame> frame, std::uint64_t frame_id) {
  auto job = full_job(std::move(frame), 80);
  job.patch = true;
  job.part = {0, 0, 128, 128};  // enough blocks for the patch cache
  job.frame_id = frame_id;
  return job;
}

// A run-time thread that asks for a job another caller is encoding awaits
// it: the thread goes on with other work meanwhile, and the job is encoded
// once. The other caller is held inside its encode, where a patch asks the
// damage journal what changed since the frame its kept data belongs to.
TEST(SharedImageEncoder, AJobBeingEncodedElsewhereIsAwaitedNotBlockedOn) {
  auto journal = std::make_shared<SharedDamageJournal>();
  {
    std::lock_guard lock(journal->mutex);
    // The first entry has no rectangles; the second reports one 8 by 8 change at the origin.
    journal->journal.push({{}, 0, true, std::nullopt, 1, 320, 200});
    journal->journal.push({{{0, 0, 8, 8}}, 1, true, std::nullopt, 2, 320, 200});
  }
  SharedImageEncoder encoder(16, journal);
  // The cache keeps a part's data from the second part of its shape on.
  ASSERT_TRUE(encoder.encode(patch_job(noise_frame(320, 200, 1), 1))->has_value());
  ASSERT_TRUE(encoder.encode(patch_job(noise_frame(320, 200, 1), 1))->has_value());
  const auto job = patch_job(noise_frame(320, 200, 2), 2);

  // While this is held, the `since` callback of the third encode blocks on the journal, so that
  // job stays unfinished.
  std::unique_lock held(journal->mutex);
  SharedImageEncoder::Result first;
  // encodes() rises when a job is registered, so once the loop below sees 3, encode_here is bound
  // to find this job's entry and wait on it.
  std::thread other([&] { first = encoder.encode(job); });
  while (encoder.encodes() < 3) std::this_thread::yield();

  boost::asio::io_context io;
  auto awaited = boost::asio::co_spawn(io, encoder.encode_here(job), boost::asio::use_future);
  std::atomic<bool> thread_free{false};
  // Queued behind the coroutine on the only thread that runs io, so it runs only if the coroutine
  // gives the thread up.
  boost::asio::post(io, [&] { thread_free = true; });
  std::thread run_time([&] { io.run(); });
  // Bounded at 1000 sleeps of 10 ms, about ten seconds, so a blocked thread fails the test instead
  // of hanging this loop.
  for (int i = 0; i < 1000 && !thread_free; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(thread_free) << "the run-time thread waited for the other caller";
  // The journal is still locked, so the awaited job cannot have finished yet.
  EXPECT_NE(awaited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Must come before the joins: the other caller needs this mutex to finish, and the coroutine
  // needs that caller's result.
  held.unlock();
  other.join();
  run_time.join();
  const auto result = awaited.get();
  EXPECT_EQ(result.get(), first.get());
  EXPECT_EQ(encoder.encodes(), 3u);
  ASSERT_TRUE(result->has_value());
}

#ifndef NDEBUG
// Built only where assert is active. The pattern matches the text inside the assertion in encode,
// so rewording that message affects this test.
TEST(SharedImageEncoderDeathTest, TheBlockingEncodeRefusesARunTimeThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedImageEncoder encoder;
        boost::asio::io_context io;
        boost::asio::post(io, [&] { (void)encoder.encode(full_job(noise_frame(16, 16, 1), 80)); });
        io.run();
      },
      "blocking pool");
}
#endif

}  // namespace
}  // namespace virelant::media::image_updates

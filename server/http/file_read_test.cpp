#include "server/http/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/http/testing.hpp"
#include "shared/base/serving_thread.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::http {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the test, not in a memory file system, so that pages can leave the cache.
    path_ = fs::current_path() / ("virelant-file-read-" + std::to_string(::getpid()));
    std::ofstream(path_, std::ios::binary) << data_;
    fd_ = base::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }
  void TearDown() override { fs::remove(path_); }

  const std::string data_ = std::string(200 * 1024, 'a') + "end";
  fs::path path_;
  base::UniqueFd fd_;
};

// Both ways read the whole file, and a file shorter than asked gives what
// it holds.
TEST_F(FileReadTest, ReadsWhatTheFileHolds) {
  for (const auto wait : {ReadWait::May, ReadWait::CachedOnly}) {
    auto whole = read_from_start(fd_.get(), data_.size(), wait);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, data_);
    auto asked_more = read_from_start(fd_.get(), data_.size() + 10, wait);
    ASSERT_TRUE(asked_more);
    EXPECT_EQ(*asked_more, data_);
  }
  EXPECT_EQ(read_from_start(-1, 4, ReadWait::May).error(), ReadStop::Failed);
}

// Pages that left the cache: the cached read stops and never gives part of
// the file as all of it; the pool's read then gives it whole.
TEST_F(FileReadTest, ACachedReadStopsWhereTheDeviceWouldBeRead) {
  ASSERT_EQ(::fdatasync(fd_.get()), 0);
  ASSERT_EQ(::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  const auto cached = read_from_start(fd_.get(), data_.size(), ReadWait::CachedOnly);
  // A file system that keeps every page in memory answers in full.
  if (cached) {
    EXPECT_EQ(*cached, data_);
  } else {
    EXPECT_EQ(cached.error(), ReadStop::WouldWait);
  }
  auto read = read_from_start(fd_.get(), data_.size(), ReadWait::May);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, data_);
}

// The caches' answer is kept where they have one; otherwise the step runs
// again on the pool (never on the serving thread, which debug builds
// check), and its answer is the one given.
TEST(FromCachesElsePool, AsksThePoolOnlyWhereTheCachesHaveNoAnswer) {
  for (const bool cached : {true, false}) {
    std::vector<ReadWait> asked;
    auto step = [&asked, cached](ReadWait wait) -> std::optional<int> {
      asked.push_back(wait);
      if (wait == ReadWait::May) {
        VIRELANT_ASSERT_OFF_SERVING_THREAD();
        return 2;
      }
      return cached ? std::optional<int>(1) : std::nullopt;
    };
    const base::ServingThread serving;
    const int answer = testing::run_sync(from_caches_else_pool(std::move(step)));
    EXPECT_EQ(answer, cached ? 1 : 2);
    const std::vector<ReadWait> expected =
        cached ? std::vector{ReadWait::CachedOnly} : std::vector{ReadWait::CachedOnly, ReadWait::May};
    EXPECT_EQ(asked, expected);
  }
}

}  // namespace
}  // namespace virelant::http

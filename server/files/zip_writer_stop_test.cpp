// An archive build that a shutdown cuts short stops at the next entry
// instead of running to the end of the archive.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string>

#include "server/files/zip_writer.hpp"

namespace virelant::files {
namespace {

struct MemFd {
  explicit MemFd(const std::string& bytes) : fd(::memfd_create("zip-stop-test", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
  }
  ~MemFd() { ::close(fd); }
  int fd;
};

TEST(ZipWriterStop, NothingIsAddedOnceTheStopIsRaised) {
  MemFd archive("");
  MemFd source(std::string(4u << 20, 's'));
  std::stop_source stop;
  ZipWriter zip(archive.fd, stop.get_token());
  ASSERT_TRUE(zip.add_folder("before"));
  stop.request_stop();

  const auto folder = zip.add_folder("after");
  const auto file = zip.add_file("big", source.fd);
  for (const auto* refused : {&folder, &file}) {
    ASSERT_FALSE(*refused);
    EXPECT_NE(refused->error().display().find(std::strerror(ECANCELED)), std::string::npos)
        << refused->error().display();
  }
  EXPECT_EQ(::lseek(source.fd, 0, SEEK_CUR), 0) << "the file was read";
}

}  // namespace
}  // namespace virelant::files

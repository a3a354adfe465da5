#include "server/http/file_read.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/serving_thread.hpp"

namespace virelant::http {

std::expected<std::string, ReadStop> read_from_start(int fd, std::size_t size, ReadWait wait) {
  if (wait == ReadWait::May) VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // RWF_NOWAIT: EAGAIN instead of reading the device.
  const int flags = wait == ReadWait::CachedOnly ? RWF_NOWAIT : 0;
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    iovec piece{data.data() + done, size - done};
    const auto n = ::preadv2(fd, &piece, 1, static_cast<off_t>(done), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A file system without RWF_NOWAIT says so; the pool reads it then.
      const bool would_wait = flags != 0 && (errno == EAGAIN || errno == EOPNOTSUPP);
      return std::unexpected(would_wait ? ReadStop::WouldWait : ReadStop::Failed);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace virelant::http

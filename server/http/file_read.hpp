#pragma once
// Reading a small file whole, either where any read may wait (the blocking
// pool) or on a serving thread from the page cache alone: a file the last
// requests brought into memory is answered without a trip to the pool.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "shared/async/blocking_pool.hpp"

namespace virelant::http {

enum class ReadWait {
  May,         // the blocking pool
  CachedOnly,  // anywhere: stops where the device would be read
};

enum class ReadStop {
  WouldWait,  // CachedOnly met data the page cache does not hold
  Failed,
};

// Files up to this size are read whole where they are looked up and go out
// in the same write as the header; larger ones are sent from their
// descriptor on the pool.
inline constexpr std::size_t kReadWholeLimit = 256 * 1024;

// Up to `size` bytes from the start of `fd`, fewer when the file ends first.
std::expected<std::string, ReadStop> read_from_start(int fd, std::size_t size, ReadWait wait);

// A step's answer from the kernel's caches on this thread, else from the
// blocking pool: `step(ReadWait::CachedOnly)` gives none where a call would
// wait on the device, and `step(ReadWait::May)`, which always answers, then
// runs on the pool. The step must give one answer both ways.
template <class Step>
auto from_caches_else_pool(Step step)
    -> boost::asio::awaitable<typename std::invoke_result_t<Step&, ReadWait>::value_type> {
  if (auto answer = step(ReadWait::CachedOnly)) co_return std::move(*answer);
  auto on_pool = [&step] { return *step(ReadWait::May); };
  co_return co_await async::run_blocking(std::move(on_pool));
}

}  // namespace virelant::http

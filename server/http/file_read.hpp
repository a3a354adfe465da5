#pragma once
// Reading a small file whole, either where any read may wait (the blocking
// pool) or on a serving thread from the page cache alone: a file the last
// requests brought into memory is answered without a trip to the pool.
#include <cstddef>
#include <expected>
#include <string>

namespace virelant::http {

enum class ReadWait {
  May,         // the blocking pool
  CachedOnly,  // anywhere: stops where the device would be read
};

enum class ReadStop {
  WouldWait,  // CachedOnly met data the page cache does not hold
  Failed,
};

// Up to `size` bytes from the start of `fd`, fewer when the file ends first.
std::expected<std::string, ReadStop> read_from_start(int fd, std::size_t size, ReadWait wait);

}  // namespace virelant::http

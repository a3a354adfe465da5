#pragma once
// A ZIP archive written straight to an open file: every entry stored
// uncompressed, dated 1980-01-01 00:00, with Unix modes 0755 (folders) and
// 0644 (files), names in UTF-8 (flagged only when not plain ASCII), and the
// ZIP64 end records and offsets only where the entry count passes 65,535 or
// an offset passes 4 GiB. A single entry may not pass 4 GiB.
//
// Memory stays flat: one fixed buffer for the data, and one small record
// per entry for the central directory.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/files/file_service.hpp"

namespace virelant::files {

class ZipWriter {
 public:
  // Writes from the file's current position, which must be its start; the
  // descriptor stays the caller's. Once `stop` is raised, adding fails with
  // ECANCELED, also in the middle of a file.
  explicit ZipWriter(int fd, std::stop_token stop = {});

  // `name` without the trailing "/", which the entry gets.
  FileResult<void> add_folder(std::string_view name);
  // Copies `source` from its current position to its end into a new entry.
  FileResult<void> add_file(std::string_view name, int source);
  // The central directory and end records; the archive's length.
  FileResult<std::uint64_t> finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint64_t offset = 0;
    bool folder = false;
  };

  FileResult<void> begin_entry(std::string name, bool folder);
  FileResult<void> flush();
  FileResult<void> append(const void* data, std::size_t size);
  // Rewrites bytes already written (in the buffer or on disk).
  FileResult<void> patch(std::uint64_t offset, const void* data, std::size_t size);

  int fd_;
  std::stop_token stop_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t flushed_ = 0;  // bytes on disk before the buffer
  std::vector<Central> entries_;
  std::unordered_set<std::string> names_;
};

}  // namespace virelant::files

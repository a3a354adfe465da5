/*
 * Builds a ZIP archive in one forward pass through a fixed buffer, going back only to fill in a
 * file's checksum and sizes. begin_entry writes a local header with zeros in those fields and
 * remembers the entry; add_file reads the data straight into the buffer and then patches the
 * header. finish writes the central directory from the remembered entries, so it comes last.
 * Positions are counted as flushed_ + used_, which is why the descriptor must start at offset
 * zero.
 */
#include "server/files/zip_writer.hpp"
#include "shared/base/serving_thread.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace virelant::files {
namespace {

template <class T>
using FsResult = std::expected<T, FsError>;

// Must stay larger than the longest local header, 30 bytes plus a 65,535-byte name, since
// begin_entry expects a header to fit an empty buffer.
constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// Unix host, format version 4.5 (the ZIP64 level).
constexpr std::uint16_t kMadeBy = (3 << 8) | 45;
constexpr std::uint16_t kNeedFile = 10;
constexpr std::uint16_t kNeedFolder = 20;
constexpr std::uint16_t kNeedZip64 = 45;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
// MS-DOS date 1980-01-01, time 00:00:00.
constexpr std::uint16_t kDosDate = 0x0021;
constexpr std::uint16_t kDosTime = 0;
// The Unix mode sits in the upper 16 bits of the attributes.
constexpr std::uint32_t kFolderAttributes = ((S_IFDIR | 0755u) << 16) | 0x10;  // with the MS-DOS folder bit
constexpr std::uint32_t kFileAttributes = (S_IFREG | 0644u) << 16;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

FileDomainError zip_error(std::string text) {
  return FileDomainError::io(FsError::invalid_data(std::move(text)));
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Little-endian fields into a small record.
class Record {
 public:
  Record& u16(std::uint64_t v) { return put(v, 2); }
  Record& u32(std::uint64_t v) { return put(v, 4); }
  Record& u64(std::uint64_t v) { return put(v, 8); }
  Record& bytes(std::string_view s) {
    data_.append(s);
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  // Lowest byte first: 0x04034b50 in four bytes becomes 50 4b 03 04. Higher bits that do not fit
  // are dropped, so callers check or clamp the range beforehand.
  Record& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string data_;
};

FsResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsError::os(errno));
    }
    // A write that takes nothing would loop forever, so it counts as an I/O error.
    if (n == 0) return std::unexpected(FsError::os(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ZipWriter::ZipWriter(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)), buffer_(kBufferSize) {}

FileResult<void> ZipWriter::flush() {
  if (used_ == 0) return {};
  if (auto ok = write_all(fd_, buffer_.data(), used_); !ok) return std::unexpected(from_fs_error(ok.error()));
  // Moving the count from used_ to flushed_ keeps their sum, the current archive offset, unchanged
  // by a flush.
  flushed_ += used_;
  used_ = 0;
  return {};
}

FileResult<void> ZipWriter::append(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (used_ == buffer_.size()) {
      if (auto ok = flush(); !ok) return ok;
    }
    const std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
  return {};
}

FileResult<void> ZipWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
  VIRELANT_ASSERT_OFF_SERVING_THREAD();
  // Bytes not yet flushed are changed in memory. With flushed_ at 1,000,000, offset 1,000,014 is
  // byte 14 of the buffer.
  if (offset >= flushed_) {
    std::memcpy(buffer_.data() + (offset - flushed_), data, size);
    return {};
  }
  // The header went out with an earlier flush; it lies wholly on disk since
  // headers are written before the data that fills the buffer.
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite leaves the descriptor's position alone, so the next flush still continues at the end
    // of the archive.
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_fs_error(FsError::os(errno)));
    }
    if (n == 0) return std::unexpected(from_fs_error(FsError::os(EIO)));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

FileResult<void> ZipWriter::begin_entry(std::string name, bool folder) {
  if (stop_.stop_requested()) return std::unexpected(from_fs_error(FsError::os(ECANCELED)));
  // The name length is a 16-bit field; for a folder the added slash counts as well.
  if (name.size() > kMax16) return std::unexpected(zip_error("invalid Zip archive: Filename too long"));
  // Folders are compared with their slash, so a file "a" and a folder "a" do not clash.
  if (!names_.insert(name).second)
    return std::unexpected(zip_error("invalid Zip archive: Duplicate filename"));
  Record local;
  local.u32(kLocalSignature)
      .u16(folder ? kNeedFolder : kNeedFile)
      .u16(is_ascii(name) ? 0 : kUtf8Flag)
      .u16(0)  // stored
      .u16(kDosTime)
      .u16(kDosDate)
      .u32(0)  // crc, sizes: set when the data is known
      .u32(0)
      .u32(0)
      .u16(name.size())
      .u16(0)
      .bytes(name);
  // A header is never split by a flush, so a later patch finds it whole.
  if (used_ + local.data().size() > buffer_.size()) {
    if (auto ok = flush(); !ok) return ok;
  }
  const std::uint64_t at = flushed_ + used_;
  if (auto ok = append(local.data().data(), local.data().size()); !ok) return ok;
  // The name is moved away only now, after the header and the set of names have taken their
  // copies.
  entries_.push_back(Central{std::move(name), 0, 0, at, folder});
  return {};
}

FileResult<void> ZipWriter::add_folder(std::string_view name) {
  return begin_entry(std::string(name) + "/", true);
}

FileResult<void> ZipWriter::add_file(std::string_view name, int source) {
  if (auto ok = begin_entry(std::string(name), false); !ok) return ok;
  // The reference holds through the copy because nothing is added to entries_ until this file is
  // done.
  Central& entry = entries_.back();
  std::uint64_t total = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    // Flushing a full buffer first leaves room for the read below, so a read of zero bytes can
    // only mean the end of the source. The stop is looked at here too, about once for each MiB
    // copied.
    if (used_ == buffer_.size()) {
      if (stop_.stop_requested()) return std::unexpected(from_fs_error(FsError::os(ECANCELED)));
      if (auto ok = flush(); !ok) return ok;
    }
    const ssize_t n = ::read(source, buffer_.data() + used_, buffer_.size() - used_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_fs_error(FsError::os(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Exactly 4,294,967,295 bytes still fit the 32-bit size field; one more is refused.
    if (total > kMax32) return std::unexpected(zip_error("Large file option has not been set"));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data() + used_), static_cast<uInt>(n));
    used_ += static_cast<std::size_t>(n);
  }
  entry.crc = static_cast<std::uint32_t>(crc);
  entry.size = static_cast<std::uint32_t>(total);
  Record sizes;
  sizes.u32(entry.crc).u32(entry.size).u32(entry.size);
  // The checksum starts 14 bytes into the header, after the 4-byte signature and five 2-byte
  // fields. The two sizes that follow it are equal because the data is stored as it is.
  return patch(entry.offset + 14, sizes.data().data(), sizes.data().size());
}

FileResult<std::uint64_t> ZipWriter::finish() {
  const std::uint64_t directory_start = flushed_ + used_;
  for (const auto& e : entries_) {
    // 0xFFFFFFFF in the offset field means that the real offset is in the extra field, so an entry
    // at exactly that offset needs the extra field as well.
    const bool far = e.offset >= kMax32;
    Record central;
    central.u32(kCentralSignature)
        .u16(kMadeBy)
        .u16(far ? kNeedZip64 : (e.folder ? kNeedFolder : kNeedFile))
        .u16(is_ascii(e.name) ? 0 : kUtf8Flag)
        .u16(0)
        .u16(kDosTime)
        .u16(kDosDate)
        .u32(e.crc)
        .u32(e.size)
        .u32(e.size)
        .u16(e.name.size())
        .u16(far ? 12 : 0)
        .u16(0)  // comment
        .u16(0)  // disk
        .u16(0)  // internal attributes
        .u32(e.folder ? kFolderAttributes : kFileAttributes)
        .u32(far ? kMax32 : e.offset)
        .bytes(e.name);
    // Two bytes of id, two of length and eight of offset make the 12 bytes announced above.
    if (far) central.u16(0x0001).u16(8).u64(e.offset);
    if (auto ok = append(central.data().data(), central.data().size()); !ok)
      return std::unexpected(ok.error());
  }
  const std::uint64_t directory_end = flushed_ + used_;
  const std::uint64_t directory_size = directory_end - directory_start;
  const std::uint64_t count = entries_.size();
  // One value too large for the plain end record is enough to need the ZIP64 records.
  const bool zip64 = count > kMax16 || directory_start >= kMax32 || directory_size >= kMax32;
  Record end;
  if (zip64) {
    // 44 is the length of what follows in this record: two 2-byte, two 4-byte and four 8-byte
    // fields.
    end.u32(kZip64EndSignature)
        .u64(44)
        .u16(kMadeBy)
        .u16(kNeedZip64)
        .u32(0)
        .u32(0)
        .u64(count)
        .u64(count)
        .u64(directory_size)
        .u64(directory_start);
    // The ZIP64 end record was placed right behind the directory, so the directory's end is where
    // the locator must point.
    end.u32(kZip64LocatorSignature).u32(0).u64(directory_end).u32(1);
  }
  // Values too large are clamped to the field's maximum, which sends readers to the ZIP64 record:
  // 70,000 entries are written here as 65,535.
  end.u32(kEndSignature)
      .u16(0)
      .u16(0)
      .u16(std::min(count, kMax16))
      .u16(std::min(count, kMax16))
      .u32(std::min(directory_size, kMax32))
      .u32(std::min(directory_start, kMax32))
      .u16(0);
  if (auto ok = append(end.data().data(), end.data().size()); !ok) return std::unexpected(ok.error());
  if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  // The buffer is empty after the last flush, so flushed_ alone is the archive's length.
  return flushed_;
}

}  // namespace virelant::files

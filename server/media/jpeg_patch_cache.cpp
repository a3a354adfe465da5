#include "server/media/jpeg_patch_cache.hpp"

#include <turbojpeg.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace virelant::screen_capture {
namespace {

// Below this many MCUs a whole encode costs about what the bookkeeping does.
constexpr std::uint32_t kMinMcus = 64;
// MCUs encoded per batch: bounds the scratch memory of a part that is mostly
// new (about 2.5 KiB an MCU across the gathered pixels, the encoder's output
// and the coefficients).
constexpr std::uint32_t kBatchMcus = 1024;
constexpr std::uint32_t kGatherColumns = 64;

// Zigzag position -> row-major position in an 8x8 block.
constexpr std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct HuffCodes {
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> size{};  // 0: the symbol has no code
};

// MSB-first bits into bytes, without stuffing: the kept data of an MCU.
class BitSink {
 public:
  explicit BitSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    acc_ = (acc_ << count) | (bits & ((1u << count) - 1));
    n_ += count;
    written_ += static_cast<std::uint32_t>(count);
    while (n_ >= 8) {
      n_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> n_));
    }
  }
  // The last partial byte, zero-padded; the bit count says where data ends.
  std::uint32_t finish() {
    if (n_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - n_)));
    n_ = 0;
    return written_;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  int n_ = 0;
  std::uint32_t written_ = 0;
};

// The entropy-coded segment: 0xFF is followed by a stuffed zero byte.
class StuffedWriter {
 public:
  explicit StuffedWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    acc_ = (acc_ << count) | (bits & ((1u << count) - 1));
    n_ += count;
    while (n_ >= 8) {
      n_ -= 8;
      const auto b = static_cast<std::uint8_t>(acc_ >> n_);
      out_.push_back(b);
      if (b == 0xFF) out_.push_back(0);
    }
  }
  void copy(const std::uint8_t* data, std::uint32_t bits) {
    const std::uint32_t whole = bits / 8;
    for (std::uint32_t i = 0; i < whole; ++i) put(data[i], 8);
    const int rest = static_cast<int>(bits % 8);
    if (rest) put(static_cast<std::uint32_t>(data[whole] >> (8 - rest)), rest);
  }
  // Pads the last byte with one bits, as the format asks.
  void finish() {
    if (n_ > 0) put((1u << (8 - n_)) - 1, 8 - n_);
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  int n_ = 0;
};

int magnitude_bits(int v) {
  const auto m = static_cast<unsigned>(v < 0 ? -v : v);
  return m == 0 ? 0 : 32 - __builtin_clz(m);
}

template <class Sink>
bool put_dc(Sink& sink, int diff, const HuffCodes& t) {
  const int nb = magnitude_bits(diff);
  if (nb > 11 || t.size[static_cast<std::size_t>(nb)] == 0) return false;
  sink.put(t.code[static_cast<std::size_t>(nb)], t.size[static_cast<std::size_t>(nb)]);
  if (nb) sink.put(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), nb);
  return true;
}

bool put_ac(BitSink& sink, const std::int16_t* block, const HuffCodes& t) {
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = block[kZigzag[static_cast<std::size_t>(k)]];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) {
      if (t.size[0xF0] == 0) return false;
      sink.put(t.code[0xF0], t.size[0xF0]);
    }
    const int nb = magnitude_bits(v);
    const auto symbol = static_cast<std::size_t>((run << 4) | nb);
    if (nb > 10 || t.size[symbol] == 0) return false;
    sink.put(t.code[symbol], t.size[symbol]);
    sink.put(static_cast<std::uint32_t>(v < 0 ? v - 1 : v), nb);
    run = 0;
  }
  if (run > 0) {
    if (t.size[0] == 0) return false;
    sink.put(t.code[0], t.size[0]);
  }
  return true;
}

// One MCU's data: per component the bits after the first block's DC
// difference, which depends on the MCU before it and is written at assembly.
struct McuData {
  std::uint64_t hash = 0;  // of the pixels the data encodes
  std::uint64_t seen = 0;  // of the pixels last seen here
  bool valid = false;
  std::array<std::int16_t, 3> dc_first{};
  std::array<std::int16_t, 3> dc_last{};
  std::array<std::uint32_t, 3> bits{};
  std::vector<std::uint8_t> data;  // three byte-aligned runs
};

struct GridKey {
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t phase_x = 0;
  std::uint32_t phase_y = 0;
  std::uint8_t quality = 0;
  bool operator==(const GridKey&) const = default;
};

// What a baseline JPEG of our encoder says about itself.
struct JpegTables {
  std::vector<std::uint8_t> header;  // SOI up to the first entropy-coded byte
  std::size_t height_at = 0;         // the frame header's height, then width
  std::array<HuffCodes, 4> dc{};
  std::array<HuffCodes, 4> ac{};
  std::array<std::uint8_t, 3> dc_table{};
  std::array<std::uint8_t, 3> ac_table{};
};

void build_codes(const std::uint8_t* counts, const std::uint8_t* symbols, HuffCodes& out) {
  out = HuffCodes{};
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < counts[length - 1]; ++i) {
      out.code[symbols[k]] = static_cast<std::uint16_t>(code++);
      out.size[symbols[k]] = static_cast<std::uint8_t>(length);
      ++k;
    }
    code <<= 1;
  }
}

std::optional<JpegTables> read_tables(std::span<const std::uint8_t> j, bool subsampled) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  JpegTables t;
  std::array<std::uint8_t, 3> ids{};
  bool have_frame = false;
  std::size_t pos = 2;
  while (pos + 4 <= j.size()) {
    if (j[pos] != 0xFF) return std::nullopt;
    const std::uint8_t marker = j[pos + 1];
    const std::size_t length = (static_cast<std::size_t>(j[pos + 2]) << 8) | j[pos + 3];
    if (length < 2 || pos + 2 + length > j.size()) return std::nullopt;
    const std::uint8_t* s = j.data() + pos + 4;
    const std::size_t n = length - 2;
    if (marker == 0xC0) {
      if (n != 6 + 3 * 3 || s[5] != 3) return std::nullopt;
      for (std::size_t c = 0; c < 3; ++c) {
        ids[c] = s[6 + 3 * c];
        const std::uint8_t sampling = s[7 + 3 * c];
        const std::uint8_t want = c == 0 && subsampled ? 0x22 : 0x11;
        if (sampling != want) return std::nullopt;
      }
      t.height_at = pos + 5;
      have_frame = true;
    } else if (marker == 0xC4) {
      std::size_t at = 0;
      while (at + 17 <= n) {
        const std::uint8_t cls = s[at] >> 4;
        const std::uint8_t id = s[at] & 0x0F;
        std::size_t total = 0;
        for (int i = 0; i < 16; ++i) total += s[at + 1 + i];
        if (cls > 1 || id > 3 || total > 256 || at + 17 + total > n) return std::nullopt;
        build_codes(s + at + 1, s + at + 17, cls == 0 ? t.dc[id] : t.ac[id]);
        at += 17 + total;
      }
    } else if (marker == 0xDD) {
      return std::nullopt;  // restart markers are not written here
    } else if (marker == 0xDA) {
      if (!have_frame || n < 1 || s[0] != 3 || n < 1 + 2 * 3) return std::nullopt;
      for (std::size_t c = 0; c < 3; ++c) {
        if (s[1 + 2 * c] != ids[c]) return std::nullopt;
        t.dc_table[c] = s[2 + 2 * c] >> 4;
        t.ac_table[c] = s[2 + 2 * c] & 0x0F;
        if (t.dc_table[c] > 3 || t.ac_table[c] > 3) return std::nullopt;
      }
      t.header.assign(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
      return t;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

struct JpegPatchCache::State {
  GridKey key;
  bool keyed = false;
  std::optional<GridKey> candidate;
  std::uint32_t grid_columns = 0;
  std::vector<McuData> grid;

  std::optional<JpegTables> tables;
  std::uint8_t tables_quality = 0;

  // Scratch of one part, kept to avoid reallocating.
  struct Todo {
    std::uint32_t x = 0;  // frame pixels
    std::uint32_t y = 0;
    std::uint32_t width = 0;  // less than the MCU on the part's right and bottom edges
    std::uint32_t height = 0;
    std::uint64_t hash = 0;
    McuData* target = nullptr;
    std::uint32_t luma_slot = 0;  // where it was gathered
    std::uint32_t chroma_slot = 0;
  };
  std::vector<Todo> todo;
  struct GatherSlot {
    std::uint32_t todo = 0;
    bool pairs = false;
  };
  std::vector<GatherSlot> slots;
  std::vector<McuData> edges;
  std::vector<const McuData*> layout;
  std::vector<std::uint8_t> gather;
  std::array<std::vector<std::int16_t>, 3> planes;
  std::array<std::uint32_t, 3> plane_blocks_wide{};

  tjhandle compressor = nullptr;
  tjhandle transformer = nullptr;
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_capacity = 0;

  ~State() {
    if (jpeg) tjFree(jpeg);
    if (compressor) tjDestroy(compressor);
    if (transformer) tjDestroy(transformer);
  }
};

JpegPatchCache::JpegPatchCache() : state_(std::make_unique<State>()) {}
JpegPatchCache::~JpegPatchCache() = default;

JpegPatchCache::Counters JpegPatchCache::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

namespace {

// Receives the coefficients of the gathered MCUs, one row of blocks a call.
int keep_coefficients(short* coeffs, tjregion array_region, tjregion plane_region, int component, int,
                      tjtransform* transform) {
  auto* planes = static_cast<std::pair<std::array<std::vector<std::int16_t>, 3>*,
                                       std::array<std::uint32_t, 3>*>*>(transform->data);
  if (component < 0 || component > 2 || array_region.w <= 0 || array_region.w % 8 || array_region.y % 8 ||
      array_region.h != 8 || plane_region.w != array_region.w || plane_region.h % 8)
    return -1;
  auto& plane = (*planes->first)[static_cast<std::size_t>(component)];
  const auto blocks_wide = static_cast<std::size_t>(plane_region.w / 8);
  const std::size_t size = blocks_wide * static_cast<std::size_t>(plane_region.h / 8) * 64;
  if (plane.size() != size) plane.resize(size);
  (*planes->second)[static_cast<std::size_t>(component)] = static_cast<std::uint32_t>(blocks_wide);
  const std::size_t at = static_cast<std::size_t>(array_region.y / 8) * blocks_wide * 64;
  if (at + blocks_wide * 64 > plane.size()) return -1;
  std::memcpy(plane.data() + at, coeffs, blocks_wide * 64 * sizeof(std::int16_t));
  return 0;
}

// An MCU from the coefficient planes, luma and chroma each from where it was
// gathered; `width`
// and `height` are its pixels inside the part.
struct Slot {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

bool build_mcu(McuData& m, const JpegTables& t, const std::array<std::vector<std::int16_t>, 3>& planes,
               const std::array<std::uint32_t, 3>& blocks_wide, Slot luma, Slot chroma, std::uint32_t width,
               std::uint32_t height, bool subsampled) {
  m.data.clear();
  std::array<std::int16_t, 64> dummy{};
  for (std::size_t c = 0; c < 3; ++c) {
    const std::uint32_t per = c == 0 && subsampled ? 2 : 1;
    const Slot at = c == 0 ? luma : chroma;
    const HuffCodes& dc = t.dc[t.dc_table[c]];
    const HuffCodes& ac = t.ac[t.ac_table[c]];
    BitSink sink(m.data);
    int previous = 0;
    for (std::uint32_t by = 0; by < per; ++by) {
      for (std::uint32_t bx = 0; bx < per; ++bx) {
        const std::size_t block =
            (static_cast<std::size_t>(at.y * per + by) * blocks_wide[c] + at.x * per + bx) * 64;
        if (block + 64 > planes[c].size()) return false;
        const std::int16_t* coefficients = planes[c].data() + block;
        // A luma block wholly past the part's edge is the encoder's dummy:
        // no AC, and the DC of the block before it.
        if (bx * 8 >= width || by * 8 >= height) {
          dummy[0] = static_cast<std::int16_t>(previous);
          coefficients = dummy.data();
        }
        if (by == 0 && bx == 0) {
          m.dc_first[c] = coefficients[0];
        } else if (!put_dc(sink, coefficients[0] - previous, dc)) {
          return false;
        }
        if (!put_ac(sink, coefficients, ac)) return false;
        previous = coefficients[0];
      }
    }
    m.dc_last[c] = static_cast<std::int16_t>(previous);
    m.bits[c] = sink.finish();
  }
  return true;
}

std::uint64_t hash_block(const std::uint8_t* top_left, std::size_t stride, std::uint32_t side) {
  std::uint64_t h = 0;
  for (std::uint32_t r = 0; r < side; ++r) h = XXH3_64bits_withSeed(top_left + r * stride, 4ull * side, h);
  return h;
}

}  // namespace

std::optional<std::expected<std::vector<std::uint8_t>, std::string>> JpegPatchCache::encode(
    std::span<const std::uint8_t> frame, std::size_t stride, std::uint32_t frame_width,
    std::uint32_t frame_height, const DamageRect& rect, std::uint8_t quality) {
  const bool subsampled = quality < 90;
  const std::uint32_t side = subsampled ? 16 : 8;
  if (rect.width == 0 || rect.height == 0 || rect.width > 65535 || rect.height > 65535 ||
      rect.x >= frame_width || rect.y >= frame_height || rect.width > frame_width - rect.x ||
      rect.height > frame_height - rect.y || stride < 4ull * frame_width ||
      frame.size() < (static_cast<std::size_t>(frame_height) - 1) * stride + 4ull * frame_width)
    return std::nullopt;
  const std::uint32_t columns = (rect.width + side - 1) / side;
  const std::uint32_t rows = (rect.height + side - 1) / side;
  const std::uint32_t total = columns * rows;
  if (total < kMinMcus) return std::nullopt;

  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  State& st = *state_;
  const auto decline = [&] {
    ++counters_.declined;
    return std::nullopt;
  };

  // A new grid is taken once two parts in a row ask for it; a corner that
  // moves with every part never pays for filling a grid.
  const GridKey key{frame_width, frame_height, rect.x % side, rect.y % side, quality};
  if (st.keyed && st.key == key) {
    st.candidate.reset();
  } else {
    if (!(st.candidate && *st.candidate == key)) {
      st.candidate = key;
      return decline();
    }
    st.candidate.reset();
    st.key = key;
    st.keyed = true;
    st.grid_columns = (frame_width - key.phase_x + side - 1) / side;
    const std::uint32_t grid_rows = (frame_height - key.phase_y + side - 1) / side;
    st.grid.resize(static_cast<std::size_t>(st.grid_columns) * grid_rows);
    for (McuData& m : st.grid) m.valid = false;
  }

  // Which MCUs changed since their data was kept.
  const std::uint8_t* origin = frame.data();
  const std::uint32_t gx0 = (rect.x - key.phase_x) / side;
  const std::uint32_t gy0 = (rect.y - key.phase_y) / side;
  st.todo.clear();
  st.edges.clear();
  st.edges.reserve(columns + rows);
  st.layout.assign(total, nullptr);
  std::uint32_t moving = 0;
  for (std::uint32_t j = 0; j < rows; ++j) {
    const std::uint32_t y = rect.y + j * side;
    const std::uint32_t h = std::min(side, rect.y + rect.height - y);
    for (std::uint32_t i = 0; i < columns; ++i) {
      const std::uint32_t x = rect.x + i * side;
      const std::uint32_t w = std::min(side, rect.x + rect.width - x);
      McuData* target = nullptr;
      if (w == side && h == side) {
        McuData& m = st.grid[static_cast<std::size_t>(gy0 + j) * st.grid_columns + gx0 + i];
        const std::uint64_t hash = hash_block(origin + static_cast<std::size_t>(y) * stride + 4ull * x, stride, side);
        if (m.valid && m.hash == hash) {
          m.seen = hash;
          st.layout[static_cast<std::size_t>(j) * columns + i] = &m;
          continue;
        }
        // Pixels that differ from both the kept data and the previous part
        // are moving; pixels that changed once and then stayed are encoded
        // and kept like new ones.
        if (m.valid && m.seen != hash) ++moving;
        m.seen = hash;
        target = &m;
        st.todo.push_back({x, y, w, h, hash, target});
        st.layout[static_cast<std::size_t>(j) * columns + i] = target;
        continue;
      } else {
        target = &st.edges.emplace_back();
      }
      st.layout[static_cast<std::size_t>(j) * columns + i] = target;
      st.todo.push_back({x, y, w, h, 0, target});
    }
  }

  // Mostly moving content is better encoded whole.
  if (moving * 2 > total) return decline();

  // Encode the changed MCUs side by side in one picture, then keep each
  // one's coefficients as entropy-coded data.
  if (!st.compressor) st.compressor = tjInitCompress();
  if (!st.transformer) st.transformer = tjInitTransform();
  if (!st.compressor || !st.transformer)
    return std::expected<std::vector<std::uint8_t>, std::string>(
        std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(nullptr)));
  const int sampling = subsampled ? TJSAMP_420 : TJSAMP_444;
  // Past a part's bottom edge the encoder repeats the last row of luma but
  // the last row of chroma, which for an even number of rows is the last
  // pair of pixel rows: such an MCU is gathered twice, once for each.
  const auto pairs_differ = [&](const State::Todo& t) { return subsampled && t.height < side && t.height % 2 == 0; };
  std::size_t next = 0;
  while (next < st.todo.size()) {
    st.slots.clear();
    std::size_t end = next;
    for (; end < st.todo.size() && st.slots.size() + 2 <= kBatchMcus; ++end) {
      State::Todo& t = st.todo[end];
      t.luma_slot = static_cast<std::uint32_t>(st.slots.size());
      st.slots.push_back({static_cast<std::uint32_t>(end), false});
      t.chroma_slot = t.luma_slot;
      if (pairs_differ(t)) {
        t.chroma_slot = static_cast<std::uint32_t>(st.slots.size());
        st.slots.push_back({static_cast<std::uint32_t>(end), true});
      }
    }
    const auto count = static_cast<std::uint32_t>(st.slots.size());
    const std::uint32_t gather_columns = std::min(count, kGatherColumns);
    const std::uint32_t gather_rows = (count + gather_columns - 1) / gather_columns;
    const std::uint32_t gw = gather_columns * side;
    const std::uint32_t gh = gather_rows * side;
    const std::size_t gstride = 4ull * gw;
    st.gather.assign(gstride * gh, 0);
    for (std::uint32_t k = 0; k < count; ++k) {
      const State::Todo& t = st.todo[st.slots[k].todo];
      std::uint8_t* dst = st.gather.data() + static_cast<std::size_t>(k / gather_columns) * side * gstride +
                          4ull * (k % gather_columns) * side;
      // Past the right edge the last column repeats, past the bottom the
      // last row (or the last pair of rows).
      const std::uint32_t repeat = st.slots[k].pairs ? 2 : 1;
      for (std::uint32_t r = 0; r < side; ++r) {
        std::uint8_t* row = dst + r * gstride;
        if (r >= t.height) {
          std::memcpy(row, dst + (t.height - repeat + (r - t.height) % repeat) * gstride, 4ull * side);
          continue;
        }
        std::memcpy(row, origin + static_cast<std::size_t>(t.y + r) * stride + 4ull * t.x, 4ull * t.width);
        for (std::uint32_t c = t.width; c < side; ++c) std::memcpy(row + 4ull * c, row + 4ull * (t.width - 1), 4);
      }
    }
    const unsigned long worst = tjBufSize(static_cast<int>(gw), static_cast<int>(gh), sampling);
    if (worst > st.jpeg_capacity) {
      if (st.jpeg) tjFree(st.jpeg);
      st.jpeg = tjAlloc(static_cast<int>(worst));
      st.jpeg_capacity = st.jpeg ? worst : 0;
    }
    unsigned long size = st.jpeg_capacity;
    if (!st.jpeg || tjCompress2(st.compressor, st.gather.data(), static_cast<int>(gw), static_cast<int>(gstride),
                                static_cast<int>(gh), TJPF_BGRX, &st.jpeg, &size, sampling, quality,
                                TJFLAG_NOREALLOC) != 0) {
      return std::expected<std::vector<std::uint8_t>, std::string>(
          std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(st.compressor)));
    }
    if (!st.tables || st.tables_quality != quality) {
      st.tables = read_tables(std::span<const std::uint8_t>(st.jpeg, size), subsampled);
      st.tables_quality = quality;
      if (!st.tables) return decline();
    }
    auto sink = std::make_pair(&st.planes, &st.plane_blocks_wide);
    tjtransform transform{};
    transform.op = TJXOP_NONE;
    transform.options = TJXOPT_NOOUTPUT;
    transform.data = &sink;
    transform.customFilter = keep_coefficients;
    unsigned char* none = nullptr;
    unsigned long none_size = 0;
    const int rc = tjTransform(st.transformer, st.jpeg, size, 1, &none, &none_size, &transform, 0);
    if (none) tjFree(none);
    if (rc != 0) {
      return std::expected<std::vector<std::uint8_t>, std::string>(
          std::unexpected(std::string("JPEG encode failed: ") + tjGetErrorStr2(st.transformer)));
    }
    for (; next < end; ++next) {
      const State::Todo& t = st.todo[next];
      McuData& m = *t.target;
      m.valid = false;
      m.hash = t.hash;
      const Slot luma{t.luma_slot % gather_columns, t.luma_slot / gather_columns};
      const Slot chroma{t.chroma_slot % gather_columns, t.chroma_slot / gather_columns};
      if (!build_mcu(m, *st.tables, st.planes, st.plane_blocks_wide, luma, chroma, t.width, t.height, subsampled))
        return decline();
      m.valid = true;
    }
  }
  if (!st.tables) return decline();

  // Headers of the part's own size, then every MCU's data in order.
  const JpegTables& t = *st.tables;
  std::size_t data_bytes = 0;
  for (const McuData* m : st.layout) data_bytes += m->data.size();
  std::vector<std::uint8_t> out;
  out.reserve(t.header.size() + data_bytes + data_bytes / 64 + 16);
  out = t.header;
  out[t.height_at] = static_cast<std::uint8_t>(rect.height >> 8);
  out[t.height_at + 1] = static_cast<std::uint8_t>(rect.height);
  out[t.height_at + 2] = static_cast<std::uint8_t>(rect.width >> 8);
  out[t.height_at + 3] = static_cast<std::uint8_t>(rect.width);
  StuffedWriter writer(out);
  std::array<int, 3> predicted{};
  for (const McuData* m : st.layout) {
    std::size_t at = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      if (!put_dc(writer, m->dc_first[c] - predicted[c], t.dc[t.dc_table[c]])) return decline();
      writer.copy(m->data.data() + at, m->bits[c]);
      at += (m->bits[c] + 7) / 8;
      predicted[c] = m->dc_last[c];
    }
  }
  writer.finish();
  out.push_back(0xFF);
  out.push_back(0xD9);

  ++counters_.parts;
  counters_.encoded_mcus += st.todo.size();
  counters_.kept_mcus += total - st.todo.size();
  return std::expected<std::vector<std::uint8_t>, std::string>(std::move(out));
}

}  // namespace virelant::screen_capture

#include "server/media/jpeg_patch_cache.hpp"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "server/media/jpeg_encoding.hpp"

namespace virelant::media {
namespace {

// Below this many MCUs a whole encode costs about what the bookkeeping does.
constexpr std::uint32_t kMinMcus = 64;
// MCUs encoded per batch: bounds the scratch memory of a part that is mostly
// new.
constexpr std::uint32_t kBatchMcus = 256;
constexpr std::uint32_t kGatherColumns = 64;

// One MCU's entropy-coded data. Every MCU of the parts made here is its own
// restart interval, so its data is whole bytes that depend on nothing else.
struct McuData {
  std::uint64_t hash = 0;     // of the pixels the data encodes
  std::uint64_t seen = 0;     // of the pixels last seen here
  std::uint64_t checked = 0;  // the frame at which the data last matched the pixels
  bool valid = false;
  std::vector<std::uint8_t> data;
};

struct GridKey {
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t phase_x = 0;
  std::uint32_t phase_y = 0;
  std::uint8_t quality = 0;
  bool operator==(const GridKey&) const = default;
};

// The headers of our encoder's output, up to the first entropy-coded byte.
struct JpegHeader {
  std::vector<std::uint8_t> bytes;
  std::size_t height_at = 0;  // the frame header's height, then width
};

// The headers of a picture made by `Compressor` (every MCU its own restart
// interval) and where its entropy-coded data starts.
std::optional<JpegHeader> read_header(std::span<const std::uint8_t> j, std::size_t* data_at) {
  const auto layout = jpeg_layout(j);
  if (!layout || layout->restart_interval != 1) return std::nullopt;
  *data_at = layout->data;
  return JpegHeader{
      std::vector<std::uint8_t>(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(layout->data)),
      layout->height_at};
}

// libjpeg reports errors by calling error_exit, which must not return.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// Output into a buffer sized for the worst case beforehand; running out of
// room is an error rather than a reallocation behind our back.
struct Destination {
  jpeg_destination_mgr pub;
  std::uint8_t* start = nullptr;
  std::size_t capacity = 0;
  std::size_t written = 0;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->start;
  d->pub.free_in_buffer = d->capacity;
}

boolean dest_full(j_compress_ptr cinfo) {
  cinfo->err->msg_code = JERR_BUFFER_SIZE;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  return FALSE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->written = d->capacity - d->pub.free_in_buffer;
}

// The compressor, kept between parts. Only plain data lives in the frames
// that a longjmp can leave.
struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Destination dest{};
  bool created = false;

  Compressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    if (setjmp(err.jump)) return;
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_full;
    dest.pub.term_destination = dest_term;
    cinfo.dest = &dest.pub;
    created = true;
  }
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // A BGRX picture whose sides are whole MCUs, every MCU its own restart
  // interval, with the settings of the whole-part encoder otherwise (same
  // quantisation, transform and sampling). The size written, or nothing.
  bool compress(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                std::uint8_t quality, bool subsampled, std::uint8_t* out, std::size_t capacity) {
    if (!created) return false;
    dest.start = out;
    dest.capacity = capacity;
    if (setjmp(err.jump)) {
      jpeg_abort_compress(&cinfo);
      return false;
    }
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;  // what TurboJPEG uses without TJFLAG_ACCURATEDCT
    cinfo.comp_info[0].h_samp_factor = subsampled ? 2 : 1;
    cinfo.comp_info[0].v_samp_factor = subsampled ? 2 : 1;
    for (int c = 1; c < 3; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = 1;
    jpeg_start_compress(&cinfo, TRUE);
    std::array<JSAMPROW, 16> rows{};
    while (cinfo.next_scanline < cinfo.image_height) {
      const std::uint32_t n = std::min<std::uint32_t>(16, cinfo.image_height - cinfo.next_scanline);
      for (std::uint32_t r = 0; r < n; ++r)
        rows[r] = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(cinfo.next_scanline + r) * stride);
      jpeg_write_scanlines(&cinfo, rows.data(), n);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
  std::size_t written() const { return dest.written; }
  std::string error() const { return err.message; }
};

template <std::uint32_t kSide>
std::uint64_t hash_side(const std::uint8_t* top_left, std::size_t stride) {
  // One call over a contiguous copy beats one call per row. The rows are
  // copied with plain vector moves: for short rows the compiler otherwise
  // picks a string move, whose start-up cost is most of the copy.
  alignas(16) std::array<std::uint8_t, kSide * kSide * 4> pixels;
  constexpr std::size_t kRow = 4ull * kSide;
  for (std::uint32_t r = 0; r < kSide; ++r) {
    const std::uint8_t* src = top_left + r * stride;
    std::uint8_t* dst = pixels.data() + r * kRow;
#if defined(__SSE2__)
    for (std::size_t b = 0; b < kRow; b += 16)
      _mm_store_si128(reinterpret_cast<__m128i*>(dst + b),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + b)));
#else
    std::memcpy(dst, src, kRow);
#endif
  }
  return XXH3_64bits(pixels.data(), pixels.size());
}

std::uint64_t hash_block(const std::uint8_t* top_left, std::size_t stride, std::uint32_t side) {
  return side == 16 ? hash_side<16>(top_left, stride) : hash_side<8>(top_left, stride);
}

}  // namespace

// One part being encoded: where it lies and the MCU grid it is cut into.
struct PartShape {
  const std::uint8_t* origin = nullptr;  // the frame's top-left pixel
  std::size_t stride = 0;
  DamageRect rect;
  std::uint8_t quality = 0;
  bool subsampled = false;
  std::uint32_t side = 0;  // MCU side in pixels
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t total = 0;
  std::uint64_t frame_id = 0;
};

enum class Batches { Done, Declined, Failed };

struct JpegPatchCache::State {
  GridKey key;
  bool keyed = false;
  std::optional<GridKey> candidate;
  std::uint32_t grid_columns = 0;
  std::vector<McuData> grid;

  std::optional<JpegHeader> header;
  std::uint8_t header_quality = 0;

  // The frame of the last part, when the caller named it.
  std::optional<std::uint64_t> last_frame;

  // Scratch of one part, kept to avoid reallocating.
  struct Todo {
    std::uint32_t x = 0;  // frame pixels
    std::uint32_t y = 0;
    std::uint32_t width = 0;  // less than the MCU on the part's right and bottom edges
    std::uint32_t height = 0;
    std::uint64_t hash = 0;
    McuData* target = nullptr;
  };
  std::vector<Todo> todo;
  std::vector<McuData> edges;
  std::vector<const McuData*> layout;
  std::vector<std::uint8_t> dirty;  // per MCU of the part: touched by damage since the last frame
  std::vector<std::uint8_t> gather;
  std::vector<std::uint8_t> encoded;
  Compressor compressor;

  // A new grid is taken once two parts in a row ask for it; a corner that
  // moves with every part never pays for filling a grid. False: not yet.
  bool take_grid(const GridKey& k, std::uint32_t side) {
    if (keyed && key == k) {
      candidate.reset();
      return true;
    }
    if (!(candidate && *candidate == k)) {
      candidate = k;
      return false;
    }
    candidate.reset();
    key = k;
    keyed = true;
    grid_columns = (k.frame_width - k.phase_x + side - 1) / side;
    const std::uint32_t grid_rows = (k.frame_height - k.phase_y + side - 1) / side;
    grid.resize(static_cast<std::size_t>(grid_columns) * grid_rows);
    for (McuData& m : grid) m.valid = false;
    last_frame.reset();
    return true;
  }

  // MCUs checked at the last part's frame and untouched by damage since
  // then still match their data: no need to hash them again. True when the
  // damage since then is known (and `dirty` marks it).
  bool mark_damage(const PartShape& part, const PatchFrameChanges* changes) {
    if (!changes || !last_frame || changes->frame_id < *last_frame) return false;
    std::optional<std::vector<DamageRect>> since;
    if (changes->frame_id == *last_frame) {
      since.emplace();
    } else if (changes->since) {
      since = changes->since(*last_frame);
    }
    if (!since) return false;
    const DamageRect& rect = part.rect;
    const std::uint32_t side = part.side;
    dirty.assign(part.total, 0);
    const std::uint64_t right = std::uint64_t{rect.x} + rect.width;
    const std::uint64_t bottom = std::uint64_t{rect.y} + rect.height;
    for (const DamageRect& d : *since) {
      const std::uint64_t x0 = std::max<std::uint64_t>(d.x, rect.x);
      const std::uint64_t y0 = std::max<std::uint64_t>(d.y, rect.y);
      const std::uint64_t x1 = std::min<std::uint64_t>(std::uint64_t{d.x} + d.width, right);
      const std::uint64_t y1 = std::min<std::uint64_t>(std::uint64_t{d.y} + d.height, bottom);
      if (x0 >= x1 || y0 >= y1) continue;
      const auto i0 = static_cast<std::uint32_t>((x0 - rect.x) / side);
      const auto i1 = static_cast<std::uint32_t>((x1 - 1 - rect.x) / side);
      for (auto j = static_cast<std::uint32_t>((y0 - rect.y) / side); j <= (y1 - 1 - rect.y) / side; ++j)
        std::memset(dirty.data() + static_cast<std::size_t>(j) * part.columns + i0, 1, i1 - i0 + 1);
    }
    return true;
  }

  // Which MCUs changed since their data was kept: those go to `todo`, every
  // MCU of the part to `layout`. Counts the MCUs whose pixels are moving
  // and those known unchanged without hashing.
  void sort_mcus(const PartShape& part, bool damage_known, std::uint32_t* moving, std::uint64_t* unhashed) {
    const DamageRect& rect = part.rect;
    const std::uint32_t side = part.side;
    const std::uint32_t gx0 = (rect.x - key.phase_x) / side;
    const std::uint32_t gy0 = (rect.y - key.phase_y) / side;
    todo.clear();
    edges.clear();
    edges.reserve(part.columns + part.rows);
    layout.assign(part.total, nullptr);
    for (std::uint32_t j = 0; j < part.rows; ++j) {
      const std::uint32_t y = rect.y + j * side;
      const std::uint32_t h = std::min(side, rect.y + rect.height - y);
      for (std::uint32_t i = 0; i < part.columns; ++i) {
        const std::uint32_t x = rect.x + i * side;
        const std::uint32_t w = std::min(side, rect.x + rect.width - x);
        const std::size_t at = static_cast<std::size_t>(j) * part.columns + i;
        if (w != side || h != side) {
          // A part's last column and row are cut by its edge; never kept.
          McuData& m = edges.emplace_back();
          layout[at] = &m;
          todo.push_back({x, y, w, h, 0, &m});
          continue;
        }
        McuData& m = grid[static_cast<std::size_t>(gy0 + j) * grid_columns + gx0 + i];
        layout[at] = &m;
        if (damage_known && m.valid && m.checked == *last_frame && !dirty[at]) {
          m.seen = m.hash;
          m.checked = part.frame_id;
          ++*unhashed;
          continue;
        }
        const std::uint64_t hash =
            hash_block(part.origin + static_cast<std::size_t>(y) * part.stride + 4ull * x, part.stride, side);
        if (m.valid && m.hash == hash) {
          m.seen = hash;
          m.checked = part.frame_id;
          continue;
        }
        // Pixels that differ from both the kept data and the previous part
        // are moving; pixels that changed once and then stayed are encoded
        // and kept like new ones.
        if (m.valid && m.seen != hash) ++*moving;
        m.seen = hash;
        todo.push_back({x, y, w, h, hash, &m});
      }
    }
  }

  // Copies `count` MCUs of `todo` from `first` into `gather`, side by side,
  // past a part's right edge repeating its last column as the encoder would.
  void gather_mcus(const PartShape& part, std::size_t first, std::uint32_t count,
                   std::uint32_t gather_columns, std::uint32_t gather_rows, std::size_t gstride) {
    const std::uint32_t side = part.side;
    for (std::uint32_t k = 0; k < gather_columns * gather_rows; ++k) {
      std::uint8_t* dst = gather.data() + static_cast<std::size_t>(k / gather_columns) * side * gstride +
                          4ull * (k % gather_columns) * side;
      if (k >= count) {  // encoded and dropped; kept blank
        for (std::uint32_t r = 0; r < side; ++r) std::memset(dst + r * gstride, 0, 4ull * side);
        continue;
      }
      const Todo& t = todo[first + k];
      for (std::uint32_t r = 0; r < t.height; ++r) {
        std::uint8_t* row = dst + r * gstride;
        std::memcpy(row, part.origin + static_cast<std::size_t>(t.y + r) * part.stride + 4ull * t.x,
                    4ull * t.width);
        for (std::uint32_t c = t.width; c < side; ++c)
          std::memcpy(row + 4ull * c, row + 4ull * (t.width - 1), 4);
      }
    }
  }

  // Splits one encoded picture at its restart markers (0xFF then 0xD0-0xD7;
  // a data 0xFF is followed by a zero byte) into the data of the `count`
  // MCUs of `todo` from `first`; the last run ends at the end of image.
  bool split_mcus(std::span<const std::uint8_t> jpeg, std::size_t data_at, std::size_t first,
                  std::uint32_t count, std::uint64_t frame_id) {
    std::size_t begin = data_at;
    std::uint32_t k = 0;
    for (std::size_t p = data_at; p + 1 < jpeg.size() && k < count;) {
      const void* ff = std::memchr(jpeg.data() + p, 0xFF, jpeg.size() - 1 - p);
      if (!ff) break;
      p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - jpeg.data());
      const std::uint8_t next = jpeg[p + 1];
      if (next == 0x00) {
        p += 2;
        continue;
      }
      if ((next & 0xF8) != 0xD0 && next != 0xD9) return false;
      const Todo& t = todo[first + k];
      McuData& m = *t.target;
      m.valid = false;  // until its data is whole again
      m.data.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(begin),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(p));
      m.hash = t.hash;
      m.checked = frame_id;
      m.valid = true;
      ++k;
      p += 2;
      begin = p;
      if (next == 0xD9) break;
    }
    return k == count;
  }

  // The MCUs to encode, side by side in one picture (a few, for many). The
  // MCUs of the part's last row, when it is cut short, go in a picture of
  // their own just as short, so that the encoder pads them below exactly as
  // it pads the part. Each picture's data splits at its restart markers into
  // one run of bytes per MCU.
  Batches encode_todo(const PartShape& part) {
    const std::uint32_t side = part.side;
    const auto short_row = static_cast<std::size_t>(
        std::stable_partition(todo.begin(), todo.end(), [&](const Todo& t) { return t.height == side; }) -
        todo.begin());
    for (std::size_t first = 0; first < todo.size();) {
      const bool last_row = first >= short_row;
      const std::size_t limit = last_row ? todo.size() : short_row;
      const auto count = static_cast<std::uint32_t>(
          last_row ? limit - first : std::min<std::size_t>(kBatchMcus, limit - first));
      const std::uint32_t gather_columns = last_row ? count : std::min(count, kGatherColumns);
      const std::uint32_t gather_rows = (count + gather_columns - 1) / gather_columns;
      const std::uint32_t tall = last_row ? todo[first].height : side;
      const std::uint32_t gw = gather_columns * side;
      const std::uint32_t gh = (gather_rows - 1) * side + tall;
      const std::size_t gstride = 4ull * gw;
      if (gather.size() < gstride * gh) gather.resize(gstride * gh);
      gather_mcus(part, first, count, gather_columns, gather_rows, gstride);
      // Worst case: about 6 bytes a pixel at any quality (coefficients at
      // full length), plus a marker and a padding byte per MCU, plus headers.
      const std::size_t capacity =
          static_cast<std::size_t>(gw) * gh * 6 + 8ull * gather_columns * gather_rows + 4096;
      if (encoded.size() < capacity) encoded.resize(capacity);
      if (!compressor.compress(gather.data(), gstride, gw, gh, part.quality, part.subsampled, encoded.data(),
                               capacity))
        return Batches::Failed;
      const std::span<const std::uint8_t> jpeg(encoded.data(), compressor.written());
      std::size_t data_at = 0;
      auto read = read_header(jpeg, &data_at);
      if (!read) return Batches::Declined;
      if (!header || header_quality != part.quality) {
        header = std::move(read);
        header_quality = part.quality;
      }
      if (!split_mcus(jpeg, data_at, first, count, part.frame_id)) return Batches::Declined;
      first += count;
    }
    return header ? Batches::Done : Batches::Declined;
  }

  // Headers of the part's own size, then every MCU's data with the restart
  // markers between them.
  std::vector<std::uint8_t> join(const PartShape& part) const {
    const JpegHeader& h = *header;
    const std::uint32_t total = part.total;
    std::size_t size = h.bytes.size() + 2 * static_cast<std::size_t>(total) + 2;
    for (const McuData* m : layout) size += m->data.size();
    std::vector<std::uint8_t> out(size);
    std::uint8_t* p = out.data();
    std::memcpy(p, h.bytes.data(), h.bytes.size());
    p[h.height_at] = static_cast<std::uint8_t>(part.rect.height >> 8);
    p[h.height_at + 1] = static_cast<std::uint8_t>(part.rect.height);
    p[h.height_at + 2] = static_cast<std::uint8_t>(part.rect.width >> 8);
    p[h.height_at + 3] = static_cast<std::uint8_t>(part.rect.width);
    p += h.bytes.size();
    for (std::uint32_t k = 0; k < total; ++k) {
      const auto& data = layout[k]->data;
      std::memcpy(p, data.data(), data.size());
      p += data.size();
      if (k + 1 < total) {
        *p++ = 0xFF;
        *p++ = static_cast<std::uint8_t>(0xD0 + k % 8);
      }
    }
    *p++ = 0xFF;
    *p++ = 0xD9;
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
  }
};

JpegPatchCache::JpegPatchCache() : state_(std::make_unique<State>()) {}
JpegPatchCache::~JpegPatchCache() = default;

JpegPatchCache::Counters JpegPatchCache::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::optional<std::expected<std::vector<std::uint8_t>, std::string>> JpegPatchCache::encode(
    std::span<const std::uint8_t> frame, std::size_t stride, std::uint32_t frame_width,
    std::uint32_t frame_height, const DamageRect& rect, std::uint8_t quality,
    const PatchFrameChanges* changes) {
  using Result = std::expected<std::vector<std::uint8_t>, std::string>;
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
  // The MCUs of one row must fit side by side in one picture.
  if (total < kMinMcus || static_cast<std::uint64_t>(columns) * side > JPEG_MAX_DIMENSION)
    return std::nullopt;

  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  State& st = *state_;
  const auto decline = [&] {
    ++counters_.declined;
    return std::nullopt;
  };
  const GridKey key{frame_width, frame_height, rect.x % side, rect.y % side, quality};
  if (!st.take_grid(key, side)) return decline();

  const PartShape part{frame.data(), stride,  rect, quality, subsampled,
                       side,         columns, rows, total,   changes ? changes->frame_id : 0};
  const bool damage_known = st.mark_damage(part, changes);
  std::uint32_t moving = 0;
  std::uint64_t unhashed = 0;
  st.sort_mcus(part, damage_known, &moving, &unhashed);
  // Every MCU not to be encoded now was checked at this frame.
  if (changes) {
    st.last_frame = part.frame_id;
  } else {
    st.last_frame.reset();
  }
  // Mostly moving content is better encoded whole.
  if (moving * 2 > total) return decline();

  switch (st.encode_todo(part)) {
    case Batches::Failed:
      return Result(std::unexpected("JPEG encode failed: " + st.compressor.error()));
    case Batches::Declined:
      return decline();
    case Batches::Done:
      break;
  }
  auto out = st.join(part);
  ++counters_.parts;
  counters_.encoded_mcus += st.todo.size();
  counters_.kept_mcus += total - st.todo.size();
  counters_.unhashed_mcus += unhashed;
  return Result(std::move(out));
}

}  // namespace virelant::media

// Keep the inlining request to this file when sources are compiled in batches.
#undef XXH_INLINE_ALL

/*
 * Makes version 7 UUIDs, and parses and prints UUID text. A new value comes from the wall clock
 * and random bits, checked under a mutex against the last one handed out, which is stepped forward
 * when the clock has not moved past it. Both parsers settle the length first and then share one
 * digit reader that depends on it.
 */
#include "shared/base/uuid.hpp"

#include <chrono>
#include <mutex>

#include "shared/base/secret.hpp"

namespace virelant::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens at the hyphenated positions when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) {
  // The caller must have checked the length, 36 with hyphens or 32 without, as nothing here tests
  // `pos` against the end.
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // `i` counts bytes, not characters: the hyphens before bytes 4, 6, 8 and 10 stand at text
    // positions 8, 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(s[pos]);
    const int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

// Only `a` is lowered, so `b` must already be in lower case.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// State of the last value handed out, so values rise within the process
// even when the wall clock stalls or steps back.
struct V7State {
  std::mutex mutex;
  std::uint64_t millis = 0;
  std::uint16_t rand_a = 0;  // 12 bits
  std::uint64_t rand_b = 0;  // 62 bits
};

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

Uuid new_uuid_v7() {
  static V7State state;
  constexpr std::uint64_t kRandBLimit = std::uint64_t{1} << 62;
  constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

  std::uint8_t random[10];
  // Drawn before the lock is taken, which keeps the locked part short. Two bytes are masked to 12
  // bits, the other eight to 62.
  random_bytes(random);
  std::uint64_t fresh_b = 0;
  for (int i = 2; i < 10; ++i) fresh_b = fresh_b << 8 | random[i];
  fresh_b &= kRandBLimit - 1;
  const auto fresh_a = static_cast<std::uint16_t>((random[0] << 8 | random[1]) & 0x0FFF);

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t now_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now) & kMaxMillis;

  std::uint64_t millis = 0;
  std::uint16_t rand_a = 0;
  std::uint64_t rand_b = 0;
  {
    std::lock_guard lock(state.mutex);
    if (now_ms > state.millis) {
      state.millis = now_ms;
      state.rand_a = fresh_a;
      state.rand_b = fresh_b;
    } else {
      // Same (or earlier) millisecond: step the 74 random bits forward by a
      // random amount of up to 32 bits, carrying into the timestamp.
      const std::uint64_t step = (fresh_b & 0xFFFFFFFFu) + 1;
      state.rand_b += step;
      if (state.rand_b >= kRandBLimit) {
        state.rand_b -= kRandBLimit;
        if (++state.rand_a > 0x0FFF) {
          state.rand_a = 0;
          // The stored time may now be ahead of the clock; later calls keep stepping from it until
          // the clock passes it.
          state.millis = (state.millis + 1) & kMaxMillis;
        }
      }
    }
    millis = state.millis;
    rand_a = state.rand_a;
    rand_b = state.rand_b;
  }

  Uuid u;
  // Most significant byte first, with shifts from 40 down to 0, so comparing bytes or text
  // compares times first.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(rand_a);
  // rand_b has 62 bits, so its top part is at most 0x3F and leaves the two variant bits alone.
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
  for (int i = 9; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return u;
}

std::string uuid_v7() { return new_uuid_v7().to_string(); }

// Upper-case hex digits are refused, so each UUID has just one accepted spelling here.
std::optional<Uuid> parse_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (const char c : text) {
    if (c >= 'A' && c <= 'F') return std::nullopt;
  }
  return parse_digits(text, true);
}

bool is_uuid_v7(const Uuid& uuid, V7Rule rule) {
  if (uuid.version() != 7) return false;
  // Under VersionNibble the variant bits are not looked at; otherwise they must match too.
  return rule == V7Rule::VersionNibble || uuid.rfc4122_variant();
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The length alone picks the form: 32 bare digits, 36 with hyphens, 38 with braces added, 45
  // with the nine-character prefix. Each branch thus hands parse_digits exactly the length it
  // needs.
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

}  // namespace virelant::base

/*
 * Helpers for environment variables and for strict checks on text. env_text() passes a variable
 * through the UTF-8 check before copying it out, helper_environment() builds a small list of
 * NAME=value strings, and the number parser works on any text given to it.
 */
#include "shared/base/env.hpp"

#include <cstdlib>
#include <limits>

namespace virelant::base {

// HOME is copied from this process when set, even if empty; PATH and LC_ALL are fixed, and no
// other variable is carried over.
std::vector<std::string> helper_environment() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home != nullptr) out.push_back(std::string("HOME=") + home);
  out.push_back("PATH=" + std::string(kSystemPath));
  out.push_back("LC_ALL=C");
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte alone, where overlong forms, surrogates and values
    // above the Unicode range show up. E0 80 80, for example, fails because 80 is below A0.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below, so that a sequence cut off at the end is refused without
    // reading past it.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
  // One leading plus is accepted; "+" alone and "++1" are refused, and leading zeros are allowed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the maximum and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

// Unset and not valid UTF-8 both give nullopt; env_is_set() tells them apart.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace virelant::base

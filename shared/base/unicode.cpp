/*
 * Decodes UTF-8 one code point at a time and builds trimming and lossy repair on that decoder. The
 * index moves only on success, so a caller that goes on after bad input must move it itself, as
 * the repair does; trimming gives up and returns its input.
 */
#include "shared/base/unicode.hpp"

namespace virelant::base {

// `i` must be below s.size(), since the first byte is read before any length check.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It refuses overlong forms: C0 80 decodes to 0,
  // below 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto start = i;
    const auto cp = decode_utf8(s, i);
    if (!cp) return s;
    if (!is_unicode_white_space(*cp)) {
      if (!seen) begin = start;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (decode_utf8(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
      // Gives up one byte only, so a good byte right after survives: E2 41 becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace virelant::base

#include "shared/base/log_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "shared/base/unicode.hpp"

namespace virelant::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string left_out_suffix(std::size_t whole) { return "\u2026 (" + std::to_string(whole) + " bytes)"; }

struct Range {
  char32_t first;
  char32_t last;
};

// Above the C1 controls, in order: Unicode's default-ignorable code points
// (which include what reorders text), the line and paragraph separators and
// the interlinear annotation marks.
constexpr Range kHiddenAbove0xA0[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_hidden(char32_t c) {
  if (c < 0xA0) return c < 0x20 || c >= 0x7F;
  for (const auto& r : kHiddenAbove0xA0) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

// The visible form of a hidden code point.
void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  char digits[8];
  int n = 0;
  auto v = static_cast<std::uint32_t>(c);
  do {
    digits[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

// The code point at `i` when it must be escaped (moving `i` past it), or
// nullopt with `i` past a plain one. A byte that starts no UTF-8 sequence
// gives U+110000 + the byte.
std::optional<char32_t> next_hidden(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b >= 0x20 && b < 0x7F) {
    ++i;
    return std::nullopt;
  }
  const auto cp = decode_utf8(text, i);
  if (!cp) {
    ++i;
    return 0x110000 + b;
  }
  if (is_hidden(*cp)) return cp;
  return std::nullopt;
}

}  // namespace

std::string bound_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off continuation bytes so that no sequence is split (at most three).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  return std::string(text.substr(0, cut)) + left_out_suffix(text.size());
}

std::string escape_line_text(std::string_view text, LineTextOptions options) {
  std::string out;
  out.reserve(std::min(text.size(), options.budget) + 8);
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto hidden = next_hidden(text, i);
    piece.clear();
    if (hidden && *hidden >= 0x110000) {
      const auto b = static_cast<unsigned>(*hidden - 0x110000);
      piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (hidden) {
      append_escape(piece, *hidden);
    } else if (options.quotes && (text[start] == '"' || text[start] == '\\')) {
      piece = {'\\', text[start]};
    } else {
      piece.assign(text.substr(start, i - start));
    }
    if (piece.size() > options.budget - out.size()) {
      out += left_out_suffix(text.size());
      return out;
    }
    out += piece;
  }
  return out;
}

std::string printable_line(std::string_view text) {
  return escape_line_text(text, {.budget = kLineTextBudget});
}

bool is_plain_line_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (next_hidden(text, i)) return false;
  }
  return true;
}

}  // namespace virelant::base

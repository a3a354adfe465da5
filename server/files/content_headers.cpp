/*
 * Turns a file name into the headers of a download answer. The type comes from a table lookup on
 * the lower-cased extension. The disposition carries the name twice, once reduced to plain ASCII
 * for older clients and once percent-encoded byte by byte. No state is shared, so the functions
 * can be called in any order.
 */
#include "server/files/content_headers.hpp"

#include <array>
#include <utility>

#include "server/files/unicode_case.hpp"
#include "shared/base/unicode.hpp"

namespace virelant::files {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"gzip", "application/gzip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
}};

// Takes a code point, so a decoded é (U+00E9) is refused whole and not cut down to a byte.
bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5987 attr-char, less the letters and digits.
constexpr std::string_view kAttrPunctuation = "!#$&+-.^_|~`";

}  // namespace

std::string_view files_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = unicode_lower(name.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    // The view points at a literal in the table, so it outlives both the call and the name. The
    // empty extension of "x." equals no key.
    if (key == ext) return type;
  }
  return "application/octet-stream";
}

std::string files_content_disposition(std::string_view name) {
  std::string fallback;
  fallback.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // The loop has no step of its own: a successful decode moves i past the whole sequence, which
    // is why é gives one "_" and not two.
    const auto c = base::decode_utf8(name, i);
    if (!c) {
      // A stray byte counts as one character, like any other replaced one.
      ++i;
      fallback += '_';
      continue;
    }
    // Quotes, backslashes and control characters are replaced here, so the quoted filename below
    // needs no escaping.
    const bool keep =
        ascii_alnum(*c) || *c == ' ' || *c == '(' || *c == ')' || *c == '-' || *c == '.' || *c == '_';
    fallback += keep ? static_cast<char>(*c) : '_';
  }
  const auto first = fallback.find_first_not_of(' ');
  if (first == std::string::npos) {
    fallback = "download";
  } else {
    // For "  a b  " first is 2 and the last non-space is 4, so 3 characters remain: "a b".
    fallback = fallback.substr(first, fallback.find_last_not_of(' ') - first + 1);
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(name.size() * 3);
  for (const char ch : name) {
    // char may be signed; without the cast a byte from 0x80 up could give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(ch);
    if (ascii_alnum(byte) || kAttrPunctuation.find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

http::Headers attachment_headers(std::string_view content_type, std::string disposition, std::uint64_t size) {
  return {{"content-type", std::string(content_type)},
          {"content-disposition", std::move(disposition)},
          {"content-length", std::to_string(size)},
          {"accept-ranges", "bytes"}};
}

}  // namespace virelant::files

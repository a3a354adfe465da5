#pragma once
// Code points of UTF-8 text and Unicode white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::base {

// Decodes one UTF-8 sequence at `i` and moves `i` past it; nullopt (with `i`
// unchanged) on malformed input.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space from both ends of valid UTF-8 text; malformed
// text is returned unchanged.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace virelant::base

#pragma once
// Percent-decoding and query strings.
#include <map>
#include <string>
#include <string_view>

namespace virelant::http {

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it
// is. With plus_as_space, "+" becomes a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A form-encoded query as a name-to-value map: pieces split at "&", names and
// values decoded ("+" is a space) with ill-formed UTF-8 replaced; a later
// value of the same name wins.
std::map<std::string, std::string> parse_query_map(std::string_view query);

// Percent-encodes everything but unreserved characters and "/".
std::string percent_encode_path(std::string_view text);

}  // namespace virelant::http

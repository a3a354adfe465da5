#pragma once
// The answer of a folder listing, written straight from the listing into one
// buffer: {"root":…,"path":[…],"entries":[{"name","kind","size","modifiedAt",
// "selectable"}…]}, byte for byte what serialising the same values as JSON
// objects gives, without a tree of values per entry.
#include <string>
#include <string_view>
#include <vector>

#include "server/files/file_service.hpp"

namespace virelant::files {

// `text` as a JSON string: the escapes and the treatment of bytes that are
// not UTF-8 of the JSON serialiser the other answers use (no \u escapes
// beyond control characters, bad bytes replaced).
void append_json_string(std::string& out, std::string_view text);

std::string listing_answer(std::string_view root, const std::vector<std::string>& path,
                           const FolderListing& listing);

}  // namespace virelant::files

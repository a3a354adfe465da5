/*
 * Builds the JSON text of a folder listing by appending to a single string. listing_answer writes
 * the fixed keys and punctuation itself, sends the root, the path components and the entry names
 * through append_json_string, and prints sizes and times with append_number. No state is kept
 * between calls.
 */
#include "server/files/listing_json.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "server/files/files_api.hpp"

namespace virelant::files {
namespace {

// Bytes from 0x80 up are not plain here; append_json_string lets them through with a test of its
// own, having checked the UTF-8 first.
bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

template <class Int>
void append_number(std::string& out, Int value) {
  // The longest 64-bit values take 20 characters. to_chars ignores the locale and writes no
  // terminator, so the end pointer sets the length.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Bytes of one entry besides its name, at most.
constexpr std::size_t kEntryFrame = 112;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!safe_fs::platform::is_valid_utf8(text)) {
    // Never met for names read from disk (those are UTF-8 by then), but the
    // text stays what the serialiser would make of it.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  // Start of the bytes not yet copied. For a"b the quote at index 1 flushes "a", sets `run` to 2
  // and writes the escape; the "b" follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain_byte(c) || c >= 0x80) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  // When the last byte was escaped `run` equals the size, and substr gives an empty view instead
  // of throwing.
  out.append(text.substr(run));
  out.push_back('"');
}

std::string listing_answer(std::string_view root, const std::vector<std::string>& path,
                           const FolderListing& listing) {
  std::size_t bound = 64 + root.size() + listing.names.size() + listing.entries.size() * kEntryFrame;
  // Two quotes and a comma for each component. Escapes can lengthen the text beyond the sum, in
  // which case the string grows as usual.
  for (const auto& c : path) bound += c.size() + 3;
  std::string out;
  // Pages past what is written are never touched, so an upper bound costs
  // no memory.
  out.reserve(bound);
  out.append("{\"root\":");
  append_json_string(out, root);
  out.append(",\"path\":[");
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, path[i]);
  }
  out.append("],\"entries\":[");
  bool first = true;
  for (const auto& entry : listing.entries) {
    out.append(first ? "{\"name\":" : ",{\"name\":");
    first = false;
    append_json_string(out, listing.name(entry));
    out.append(",\"kind\":\"");
    // Written without escaping, so a kind name must not contain quotes, backslashes or control
    // characters.
    out.append(entry_kind_name(entry.kind));
    out.append("\",\"size\":");
    append_number(out, entry.size);
    out.append(",\"modifiedAt\":");
    // An entry without a time and a time that unix_millis gives no value for both end as null.
    const auto millis = entry.modified ? unix_millis(*entry.modified) : std::nullopt;
    if (millis) {
      append_number(out, *millis);
    } else {
      out.append("null");
    }
    out.append(entry.selectable ? ",\"selectable\":true}" : ",\"selectable\":false}");
  }
  out.append("]}");
  return out;
}

}  // namespace virelant::files

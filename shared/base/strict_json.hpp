#pragma once
// Strict JSON reader: nlohmann's parser plus the checks its DOM parser skips
// (a key given twice, invalid UTF-8, a byte-order mark, hostile nesting).
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace virelant::base {

// Syntax: malformed JSON text (answer 400). Eof: the text ended early
// (also 400). Data: well-formed JSON of the wrong shape, such as a key given
// twice or a top-level value that is not an object (answer 422).
enum class JsonErrorKind { Syntax, Eof, Data };

struct JsonError {
  // Syntax and Eof texts read like "expected value at line 1 column 1";
  // Data texts carry no position: "duplicate field `name`".
  std::string message;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes on that line up to the offending one; 0 at a line start
  JsonErrorKind kind = JsonErrorKind::Syntax;

  bool is_data_error() const { return kind == JsonErrorKind::Data; }
};

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonReadOptions {
  // A key given twice in one object is refused ("duplicate field") unless
  // allowed; then the last value counts.
  bool allow_duplicate_keys = false;
  // Sees each key of the outermost object in order; a text it answers
  // refuses the document with that text (a Data error).
  std::function<std::optional<std::string>(std::string_view key)> top_level_key;
};

// One complete JSON value; only white space may follow it. Every reader of
// JSON from outside the process goes through here: nesting is bounded, so
// nothing built from the text can exhaust the stack when copied or written.
// `Json` is nlohmann::json (keys sorted) or nlohmann::ordered_json (keys in
// the order given).
template <class Json = nlohmann::json>
std::expected<Json, JsonError> parse_json_strict(std::string_view text, const JsonReadOptions& options = {});

// Same, and the value must be an object.
std::expected<nlohmann::json, JsonError> parse_json_object_strict(std::string_view text);

// A request record may also come as an array of its members in declaration
// order; it is read as the object those members would make. Any other value
// is given back unchanged. Too many elements: the reader's reason text.
std::expected<nlohmann::json, std::string> record_object(const nlohmann::json& value, std::string_view type,
                                                         std::initializer_list<std::string_view> members);

}  // namespace virelant::base

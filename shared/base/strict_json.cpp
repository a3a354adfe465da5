/*
 * Parses JSON text into a nlohmann value through a SAX handler that builds the tree itself, so it
 * can refuse repeated keys, deep nesting and unwanted top-level keys while the text is still being
 * read. parse_json_strict checks the encoding first, then feeds the parser through an iterator
 * that writes its progress into a local counter; the handler reads the same counter to place its
 * own errors. Failures found by nlohmann reach the handler as exceptions objects and are reworded
 * from their message text. The two object functions at the end work on values already parsed.
 */
#include "shared/base/strict_json.hpp"

#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "shared/base/env.hpp"

namespace virelant::base {
namespace {

// Walks the text for nlohmann's lexer and remembers how far it got, so that
// errors raised from inside the handler (duplicate key, nesting) have a position.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share one counter, so whichever copy the lexer advances reports the progress. The end
  // iterator is given a null counter and reports nothing.
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares the position alone, because the begin and end iterators carry different counters.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Line and column after `consumed` bytes, counted the way serde_json does:
// the column is the number of bytes read on the current line.
void locate(std::string_view text, std::size_t consumed, std::size_t& line, std::size_t& column) {
  // At the end of input nlohmann counts one read more than there are bytes. For "{" it reports
  // position 2, which is cut to 1 and gives column 1.
  if (consumed > text.size()) consumed = text.size();
  line = 1;
  column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

// Line and column are filled in even when with_position is false; only the message text then goes
// without them.
JsonError located(std::string_view text, std::size_t consumed, std::string what, JsonErrorKind kind,
                  bool with_position = true) {
  JsonError e;
  locate(text, consumed, e.line, e.column);
  e.message = std::move(what);
  if (with_position) {
    e.message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  e.kind = kind;
  return e;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Builds the value like nlohmann's DOM parser and refuses what it lets through.
template <class Json>
class StrictHandler {
 public:
  // Text, counter and options are kept by reference or view, so all three must outlive the
  // handler.
  StrictHandler(std::string_view text, const std::size_t& consumed, const JsonReadOptions& options)
      : text_(text), consumed_(consumed), options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(typename Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t&) { return put(Json(v)); }
  bool string(typename Json::string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values, but nlohmann's SAX interface requires the callback.
  bool binary(typename Json::binary_t&) { return fail_syntax("expected value"); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }

  bool key(typename Json::string_t& k) {
    last_ = Event::Key;
    // One open container means this is a key of the root object; objects inside a root array sit
    // at size 2 and are not shown to the hook. The hook runs before the duplicate check, so its
    // refusal wins for a repeated key.
    if (stack_.size() == 1 && options_.top_level_key) {
      if (auto refusal = options_.top_level_key(k)) {
        error_ = located(text_, consumed_, std::move(*refusal), JsonErrorKind::Data, false);
        return false;
      }
    }
    Json& obj = *stack_.back();
    if (!options_.allow_duplicate_keys && obj.contains(k)) {
      error_ = located(text_, consumed_, "duplicate field `" + k + "`", JsonErrorKind::Data, false);
      return false;
    }
    // Inserts a null member at once, which is what lets contains() above find the key if it comes
    // again. When duplicates are allowed this returns the existing member, and the next value
    // overwrites it.
    member_ = &obj[k];
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = translate(position, ex);
    return false;
  }

  Json take() { return std::move(root_); }
  std::optional<JsonError> take_error() { return std::move(error_); }

 private:
  enum class Event { None, Open, Key, Value };

  // Stores a value as the root, as the next array element or under the key last seen, and returns
  // its address in the tree so that open() can go on filling it there.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool put(Json&& v) {
    place(std::move(v));
    last_ = Event::Value;
    // With nothing open, this scalar was the whole document. Any later error is then about text
    // after it.
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool open(typename Json::value_t type) {
    // Checked before the push: with 128 containers open, the 129th is refused, and nothing deeper
    // is ever built.
    if (stack_.size() >= kJsonMaxDepth) {
      error_ = located(text_, consumed_, "recursion limit exceeded", JsonErrorKind::Syntax);
      return false;
    }
    // The empty container goes into its parent first and is filled in place, so finished subtrees
    // need not be moved again.
    Json* slot = place(Json(type));
    stack_.push_back(slot);
    last_ = Event::Open;
    return true;
  }

  bool close() {
    stack_.pop_back();
    last_ = Event::Value;
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool fail_syntax(std::string what) {
    error_ = located(text_, consumed_, std::move(what), JsonErrorKind::Syntax);
    return false;
  }

  bool in_array() const { return !stack_.empty() && stack_.back()->is_array(); }

  // Maps nlohmann's diagnostics onto serde_json's wording.
  JsonError translate(std::size_t position, const nlohmann::detail::exception& ex) {
    const std::string_view msg = ex.what();
    const bool at_eof = position > text_.size() || contains(msg, "unexpected end of input");
    // nlohmann's token text runs back to the previous literal, so look at
    // the byte that stopped the parser instead.
    const char stop = position >= 1 && position <= text_.size() ? text_[position - 1] : '\0';
    auto syntax = [&](std::string what) {
      return located(text_, position, std::move(what), JsonErrorKind::Syntax);
    };
    auto eof = [&](std::string what) {
      return located(text_, position, std::move(what), JsonErrorKind::Eof);
    };

    // nlohmann's id for a number too large to represent, such as 1e400.
    if (ex.id == 406) return syntax("number out of range");
    if (root_done_) return syntax("trailing characters");

    // Errors of the lexer inside a string or number speak for themselves.
    if (const auto lex = msg.find("; last read: '"); lex != std::string_view::npos) {
      // Cut before the quoted input, so that text from the document cannot match the phrases
      // looked for below.
      const std::string_view what = msg.substr(0, lex);
      if (contains(what, "missing closing quote")) return eof("EOF while parsing a string");
      if (contains(what, "control character")) {
        return syntax("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (contains(what, "forbidden character after backslash") ||
          contains(what, "must be followed by 4 hex")) {
        return syntax("invalid escape");
      }
      // Must come before the plain "surrogate" test, which would match this message too. What is
      // left for that one is a low surrogate without a high one before it.
      if (contains(what, "U+D800..U+DBFF must be followed"))
        return syntax("lone leading surrogate in hex escape");
      if (contains(what, "surrogate") || contains(what, "UTF-8")) return syntax("invalid unicode code point");
      if (contains(what, "invalid number")) {
        // "1." ends too early and is an Eof error, while "1.x" is a Syntax error.
        return at_eof ? eof("EOF while parsing a value") : syntax("invalid number");
      }
      // "invalid literal" and the like: what was expected decides the text.
    }

    if (contains(msg, "while parsing object key")) {
      if (at_eof) return eof("EOF while parsing an object");
      // The parser accepts "}" right after "{", so a "}" where a key was wanted can only follow a
      // comma.
      if (stop == '}') return syntax("trailing comma");
      return syntax("key must be a string");
    }
    if (contains(msg, "while parsing object separator")) {
      return at_eof ? eof("EOF while parsing an object") : syntax("expected `:`");
    }
    // The phrase with its trailing space also matches the key and separator messages, so both must
    // have been handled above.
    if (contains(msg, "while parsing object ")) {
      return at_eof ? eof("EOF while parsing an object") : syntax("expected `,` or `}`");
    }
    if (contains(msg, "while parsing array")) {
      return at_eof ? eof("EOF while parsing a list") : syntax("expected `,` or `]`");
    }
    // A value was expected.
    if (at_eof)
      return eof(last_ == Event::Open && in_array() ? "EOF while parsing a list"
                                                    : "EOF while parsing a value");
    // Likewise "[]" is accepted, so "]" in place of a value inside an array follows a comma. In
    // `[{"a":]` the innermost container is an object, and the answer is "expected value".
    if (stop == ']' && in_array()) return syntax("trailing comma");
    if (stop >= 'a' && stop <= 'z') {
      // Goes back to the start of the run of lower-case letters to see whether it began like true,
      // false or null. "trux" stops at 'x', walks back to 't' and gives "expected ident"; a lone
      // "x" gives "expected value".
      std::size_t word = position - 1;
      while (word > 0 && text_[word - 1] >= 'a' && text_[word - 1] <= 'z') --word;
      const char first = text_[word];
      if (first == 't' || first == 'f' || first == 'n') return syntax("expected ident");
    }
    return syntax("expected value");
  }

  std::string_view text_;
  const std::size_t& consumed_;
  const JsonReadOptions& options_;
  Json root_;
  // The open containers, outermost first. Each pointer leads into its parent's storage and stays
  // valid because a parent gains no elements while a child is open; vector growth could otherwise
  // move the child.
  std::vector<Json*> stack_;
  // Where the next value goes when the innermost container is an object. Set by key() and used by
  // place() before another key can replace it.
  Json* member_ = nullptr;
  Event last_ = Event::None;
  bool root_done_ = false;
  std::optional<JsonError> error_;
};

std::size_t first_invalid_utf8(std::string_view text) {
  // Checked one code point at a time to point at the first bad byte.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only a guess at the length from the lead byte. Stray continuation bytes and bytes above 0xF4
    // get a length too, and are left for is_valid_utf8 to reject.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return i;
    i += len;
  }
  return text.size();
}

const char* describe(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::number_integer:
    case Type::number_unsigned:
      return "integer";
    case Type::number_float:
      return "floating point";
    case Type::string:
      return "string";
    case Type::array:
      return "sequence";
    // The caller has already ruled out objects, so they need no word of their own.
    default:
      return "value";
  }
}

}  // namespace

template <class Json>
std::expected<Json, JsonError> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  // The whole text is checked before parsing, so a bad byte near the end is reported ahead of a
  // syntax error near the start.
  if (!is_valid_utf8(text)) {
    const std::size_t bad = first_invalid_utf8(text);
    // located() counts bytes up to and including the offending one, hence index + 1: a bad byte at
    // index 1 is column 2.
    return std::unexpected(located(text, bad + 1, "invalid unicode code point", JsonErrorKind::Syntax));
  }
  // nlohmann skips a byte-order mark; JSON text must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(located(text, 1, "expected value", JsonErrorKind::Syntax));
  }

  std::size_t consumed = 0;
  StrictHandler<Json> handler(text, consumed, options);
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool ok = false;
  try {
    // False means that a callback refused or that parse_error() ran; both leave their error in the
    // handler.
    ok = Json::sax_parse(CountingIterator(begin, begin, &consumed), CountingIterator(end, begin, nullptr),
                         &handler, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(located(text, consumed, "out of memory", JsonErrorKind::Syntax));
  } catch (const std::exception& e) {
    // A std::exception thrown by the top_level_key hook ends up here as well and is returned as a
    // Syntax error.
    return std::unexpected(located(text, consumed, e.what(), JsonErrorKind::Syntax));
  }
  if (!ok) {
    if (auto error = handler.take_error()) return std::unexpected(std::move(*error));
    return std::unexpected(located(text, consumed, "expected value", JsonErrorKind::Syntax));
  }
  return handler.take();
}

// The template's body is visible only in this source file, so these two instantiations are the
// ones other files can link to. A further Json type needs its own line here.
template std::expected<nlohmann::json, JsonError> parse_json_strict(std::string_view, const JsonReadOptions&);
template std::expected<nlohmann::ordered_json, JsonError> parse_json_strict(std::string_view,
                                                                            const JsonReadOptions&);

std::expected<nlohmann::json, JsonError> parse_json_object_strict(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return value;
  if (!value->is_object()) {
    // Finds the value's first byte for the line and column: " 1" gives column 2. The message
    // itself carries no position.
    std::size_t start = 0;
    while (start < text.size() &&
           (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
      ++start;
    }
    return std::unexpected(located(text, start + 1,
                                   std::string("invalid type: ") + describe(*value) + ", expected an object",
                                   JsonErrorKind::Data, false));
  }
  return value;
}

std::expected<nlohmann::json, std::string> record_object(const nlohmann::json& value, std::string_view type,
                                                         std::initializer_list<std::string_view> members) {
  if (!value.is_array()) return value;
  // Three elements for a record of two members are refused, since the third has no name to go
  // under.
  if (value.size() > members.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                           std::string(type) + " with " + std::to_string(members.size()) + " elements");
  }
  nlohmann::json object = nlohmann::json::object();
  std::size_t i = 0;
  for (const auto member : members) {
    // A shorter array leaves the remaining members out instead of setting them to null: ["x"] with
    // members a and b becomes {"a":"x"}, and [] becomes {}.
    if (i >= value.size()) break;
    object[std::string(member)] = value[i++];
  }
  return object;
}

}  // namespace virelant::base

#pragma once
// Text from outside (a client, a setting, the system) as it may appear in a
// line of a log or of standard error: one line, nothing a terminal acts on,
// nothing that reorders or hides what is around it, and a bounded length.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace virelant::base {

// Outside text is cut to this many bytes where a line names it.
inline constexpr std::size_t kOutsideTextBytes = 256;
// The most bytes of escaped text a line's message takes, whatever it holds.
inline constexpr std::size_t kLineTextBudget = 2048;

// `text` unchanged when it holds at most `limit` bytes; else its first
// `limit` bytes or fewer, cut where no UTF-8 sequence is split, followed by
// "… (N bytes)" with N the whole size.
std::string bound_text(std::string_view text, std::size_t limit = kOutsideTextBytes);

struct LineTextOptions {
  // Escape '"' and '\\' too: for text that is written between quotes.
  bool quotes = false;
  // Bytes of escaped output after which the rest is left out and
  // "… (N bytes)" follows, N the size of `text`.
  std::size_t budget = std::numeric_limits<std::size_t>::max();
};

// C0 controls and DEL, C1 controls (U+0080..U+009F), the line and paragraph
// separators (U+2028, U+2029), Unicode's default-ignorable code points (the
// characters that hide or reorder text: U+00AD, U+200B..U+200F,
// U+202A..U+202E, U+2060..U+206F, U+FEFF, variation selectors, tags and the
// like) and the annotation marks U+FFF9..U+FFFB, as "\n", "\r", "\t", "\0"
// or "\u{hex}"; each byte
// that is not part of a UTF-8 sequence as "\xNN"; everything else as given.
std::string escape_line_text(std::string_view text, LineTextOptions options = {});

// `text` as a line of standard error writes it (without its line feed): the
// same escapes and budget as every line of the log.
std::string printable_line(std::string_view text);

// True when escape_line_text(text) is `text` itself.
bool is_plain_line_text(std::string_view text);

}  // namespace virelant::base

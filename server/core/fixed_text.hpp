#pragma once
// A reason or refusal text that is always one of a function's literals. It
// keeps its fixed words, so a line a peer causes may be counted under it,
// and reads as the text everywhere else.
#include <cstddef>
#include <string_view>

#include "shared/log/coalesce.hpp"

namespace virelant {

class FixedText {
 public:
  template <std::size_t N>
  consteval FixedText(const char (&text)[N]) : words_(text) {}  // NOLINT(google-explicit-constructor)
  constexpr FixedText(logging::Words words) : words_(words) {}  // NOLINT(google-explicit-constructor)

  constexpr logging::Words words() const { return words_; }
  constexpr std::string_view view() const { return words_.view(); }
  constexpr operator std::string_view() const {
    return words_.view();
  }  // NOLINT(google-explicit-constructor)
  friend constexpr bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

 private:
  logging::Words words_;
};

}  // namespace virelant

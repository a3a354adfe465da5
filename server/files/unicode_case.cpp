/*
 * Lower-cases UTF-8 through an ICU case map that each UnicodeLowerCaser opens once and reuses.
 * Pure ASCII text skips ICU, and so does all text when the map could not be opened; then only A to
 * Z change and other bytes stay as they are.
 */
#include "server/files/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>

namespace virelant::files {

struct UnicodeLowerCaser::Map {
  UCaseMap* map = nullptr;
  ~Map() {
    if (map != nullptr) ucasemap_close(map);
  }
};

UnicodeLowerCaser::UnicodeLowerCaser() : map_(std::make_unique<Map>()) {
  UErrorCode status = U_ZERO_ERROR;
  map_->map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) map_->map = nullptr;
}

UnicodeLowerCaser::~UnicodeLowerCaser() = default;

std::string UnicodeLowerCaser::lower(std::string_view text) const {
  std::string out;
  lower_into(text, out);
  return out;
}

void UnicodeLowerCaser::lower_into(std::string_view text, std::string& out) const {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::size_t start = out.size();
  if (ascii || map_->map == nullptr) {
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) {
      char& c = out[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  // Lower-casing can lengthen text, so 16 spare bytes are tried first. On overflow ICU reports the
  // full length, and the second attempt has exactly that room.
  out.resize(start + text.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed =
        ucasemap_utf8ToLower(map_->map, out.data() + start, static_cast<int32_t>(out.size() - start),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(start + static_cast<std::size_t>(needed));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(start + static_cast<std::size_t>(needed));
    return;
  }
  // Cuts off whatever ICU wrote, so the earlier content of out stays and the text follows it
  // unchanged.
  out.resize(start);
  out.append(text);
}

std::string unicode_lower(std::string_view text) {
  const UnicodeLowerCaser caser;
  return caser.lower(text);
}

}  // namespace virelant::files

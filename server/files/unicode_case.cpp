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
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || map_->map == nullptr) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucasemap_utf8ToLower(map_->map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
  return std::string(text);
}

std::string unicode_lower(std::string_view text) {
  const UnicodeLowerCaser caser;
  return caser.lower(text);
}

}  // namespace virelant::files

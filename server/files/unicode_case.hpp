#pragma once
// Full Unicode lower-casing of UTF-8 names, the same whatever the process's
// locale is (ICU's root locale: final sigma and multi-character mappings
// included).
#include <memory>
#include <string>
#include <string_view>

namespace virelant::files {

class UnicodeLowerCaser {
 public:
  UnicodeLowerCaser();
  ~UnicodeLowerCaser();
  UnicodeLowerCaser(const UnicodeLowerCaser&) = delete;
  UnicodeLowerCaser& operator=(const UnicodeLowerCaser&) = delete;

  // ASCII text takes a fast path; text ICU cannot map is returned unchanged.
  std::string lower(std::string_view text) const;
  // The same, appended to `out`.
  void lower_into(std::string_view text, std::string& out) const;

 private:
  struct Map;
  std::unique_ptr<Map> map_;
};

// One-off lower-casing; a loop over many names keeps one UnicodeLowerCaser.
std::string unicode_lower(std::string_view text);

}  // namespace virelant::files

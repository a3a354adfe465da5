/*
 * Pins the exact type and disposition text for tables of file names, and the lower-casing that the
 * type lookup relies on. The expected values are whole header strings, so a changed separator or
 * hex case fails too.
 */
#include "server/files/content_headers.hpp"

#include <gtest/gtest.h>

#include "server/files/unicode_case.hpp"

namespace virelant::files {
namespace {

TEST(ContentHeaders, TypeByLowerCasedExtension) {
  const struct {
    std::string_view name;
    std::string_view type;
  } cases[] = {
      {"report.PDF", "application/pdf"},
      {"a.tar.gz", "application/gzip"},
      {"Photo.JpG", "image/jpeg"},
      {"notes.md", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".txt", "application/octet-stream"},  // a leading dot is no extension
      {"x.", "application/octet-stream"},
      {"page.HTM", "text/html"},
      {"clip.webm", "video/webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(files_content_type(c.name), c.type) << c.name;
}

// The two forms keep different characters. In the name with punctuation, the nine signs from "!"
// to "`" become underscores in the fallback but stay in the encoded form, while the brackets stay
// in the fallback and become %28 and %29.
TEST(ContentHeaders, DispositionFallbackAndEncodedName) {
  const struct {
    std::string_view name;
    std::string_view value;
  } cases[] = {
      {"résumé 2024.pdf",
       "attachment; filename=\"r_sum_ 2024.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%202024.pdf"},
      {"日本語", "attachment; filename=\"___\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E"},
      {"   ", "attachment; filename=\"download\"; filename*=UTF-8''%20%20%20"},
      {"  a b  ", "attachment; filename=\"a b\"; filename*=UTF-8''%20%20a%20b%20%20"},
      {"q\"u\\o.txt", "attachment; filename=\"q_u_o.txt\"; filename*=UTF-8''q%22u%5Co.txt"},
      {"a\tb", "attachment; filename=\"a_b\"; filename*=UTF-8''a%09b"},
      {"x!#$&+^|~`(1).txt",
       "attachment; filename=\"x_________(1).txt\"; filename*=UTF-8''x!#$&+^|~`%281%29.txt"},
      {"😀.png", "attachment; filename=\"_.png\"; filename*=UTF-8''%F0%9F%98%80.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(files_content_disposition(c.name), c.value) << c.name;
}

TEST(UnicodeCase, FullLowerCasing) {
  EXPECT_EQ(unicode_lower("ABC.Txt"), "abc.txt");
  EXPECT_EQ(unicode_lower("ÉCOLE"), "école");
  // Three bytes shrink to one ASCII letter, so the result's length cannot be taken from the input.
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
  // Here the text grows, from two bytes to three.
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");     // one letter becomes two code points
}

}  // namespace
}  // namespace virelant::files

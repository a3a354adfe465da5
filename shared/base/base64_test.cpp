/*
 * Runs both alphabets over one table of known pairs in each direction, then feeds the decoders
 * text that they must refuse.
 */
#include "shared/base/base64.hpp"

#include <gtest/gtest.h>

namespace virelant::base {
namespace {

// Converting char to uint8_t keeps the bit pattern, so "\xfb" becomes 251 even where char is
// signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string plain;
    const char* standard;
    const char* url;
  };
  // The lengths from 0 to 6 cover each possible remainder modulo 3. In the last row the bits of FB
  // FF split into 62, 63 and 60, and 62 and 63 are the two digits written differently.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},  // the bytes where the alphabets differ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    // An empty optional is unequal to any vector, so a refused text fails here, even for the empty
    // row.
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.plain)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), bytes_of(c.plain)) << c.url;
  }
}

TEST(Base64, DecodersAreStrict) {
  // "Zh" carries the eight bits of "f" followed by 0001; in the canonical "Zg" those four spare
  // bits are zero.
  const char* bad_url[] = {
      "Zg==",         // padding
      "Zg=",  "+/8",  // standard alphabet
      "Z",            // impossible length
      "Zh",           // non-zero trailing bits
      " Zg",  "Zg\n", "Z g", "Zm9v!",
  };
  for (const char* text : bad_url) EXPECT_FALSE(base64url_decode(text)) << text;

  const char* bad_standard[] = {
      "Zg",     // padding missing
      "Zg=",    // padding short
      "Zg===",  // padding long
      "-_8=",   // URL-safe alphabet
      "Zh==",   // non-zero trailing bits
      "Zm9v=", "Zm9v\n", "Z m9v",
  };
  for (const char* text : bad_standard) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace virelant::base

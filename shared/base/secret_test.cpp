/*
 * Pins how secret bytes become text and digests, how secrets are compared, how the wiping holders
 * behave when moved, and the bounds of the random numbers. Encoding and digest are checked against
 * fixed strings made from one counting secret, so a change of format shows up, while random
 * secrets check size, alphabet and round trip. The holder tests read a source again after moving
 * from it, since its state then is what they are about.
 */
#include "shared/base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>

#include "shared/base/base64.hpp"

namespace virelant::base {
namespace {

bool is_url_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_zero(const SecretBytes& s) {
  return std::all_of(s.span().begin(), s.span().end(), [](std::uint8_t b) { return b == 0; });
}

// The bytes 0, 1, 2 and so on up to kSecretSize - 1. The fixed text and digest expected below are
// made from them, so changing this input breaks both.
SecretBytes counting_secret() {
  std::array<std::uint8_t, kSecretSize> raw{};
  std::iota(raw.begin(), raw.end(), std::uint8_t{0});
  return SecretBytes(raw);
}

TEST(Secret, TextIs43UrlSafeCharactersOfTheBytes) {
  const SecretBytes a = random_secret();
  const SecretBytes b = random_secret();
  const std::string text = secret_text(a);
  // 43 characters of 6 bits carry 258 bits, enough for 32 bytes (256 bits) without "=" padding.
  ASSERT_EQ(text.size(), 43u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), is_url_alphabet)) << text;
  const auto decoded = base64url_decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), a.span().begin(), a.span().end()));
  EXPECT_NE(text, secret_text(b));

  EXPECT_EQ(secret_text(counting_secret()), "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
}

TEST(Secret, DigestHashesLabelZeroByteAndSecret) {
  const SecretBytes s = counting_secret();
  // base64url(SHA-256("session-token" 0x00 00 01 .. 1f)), computed independently.
  EXPECT_EQ(secret_digest("session-token", s.span()), "LN_roEsNlqHcxuaATVWrb4JfBlHxNPOSCvzW_ZcnXTl");
  EXPECT_NE(secret_digest("probe", s.span()), secret_digest("session-token", s.span()));

  // The zero byte keeps label and secret apart: "ab"+"c" differs from "a"+"bc".
  const std::array<std::uint8_t, 1> c{'c'};
  const std::array<std::uint8_t, 2> bc{'b', 'c'};
  EXPECT_NE(secret_digest("ab", c), secret_digest("a", bc));
}

TEST(Secret, ConstantTimeEqualComparesWholeContents) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte and what follows it; as plain literals both texts would end
  // there, become "a" and compare equal.
  const Case cases[] = {
      {"", "", true},     {"abc", "abc", true},  {"abc", "abd", false},       {"abc", "abcd", false},
      {"abc", "", false}, {"xbc", "abc", false}, {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(SecretBytes, MovingWipesTheSourceAndCloneIsIndependent) {
  SecretBytes original = counting_secret();
  SecretBytes copy = original.clone();
  EXPECT_TRUE(std::equal(copy.span().begin(), copy.span().end(), original.span().begin()));

  SecretBytes moved(std::move(original));
  EXPECT_TRUE(all_zero(original));  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_FALSE(all_zero(moved));

  SecretBytes assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(all_zero(moved));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::equal(assigned.span().begin(), assigned.span().end(), copy.span().begin()));

  // Wiping one holder must leave the other's bytes alone, which shows that the clone shares no
  // storage with its original.
  copy.wipe();
  EXPECT_TRUE(all_zero(copy));
  EXPECT_FALSE(all_zero(assigned));
}

TEST(ZeroizingString, TakesAndEmptiesItsSources) {
  // Long text lives on the heap and short text inside the string object, where a move has to copy
  // characters; both kinds of source must end up empty.
  std::string source = "a secret text longer than the small-string buffer";
  ZeroizingString held(std::move(source));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(held.view(), "a secret text longer than the small-string buffer");

  ZeroizingString short_one(std::string_view("tiny"));
  ZeroizingString moved(std::move(short_one));
  EXPECT_TRUE(short_one.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.view(), "tiny");
  EXPECT_EQ(moved.clone().view(), "tiny");

  moved.clear();
  EXPECT_TRUE(moved.empty());
}

TEST(Random, UniformStaysBelowTheBoundAndCoversIt) {
  EXPECT_EQ(random_uniform(0), 0u);
  EXPECT_EQ(random_uniform(1), 0u);
  std::set<std::uint32_t> seen;
  // The chance of missing one given value of ten in 2000 even draws is 0.9^2000, about 10^-91, so
  // the count below does not fail by bad luck.
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t v = random_uniform(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace virelant::base

/*
 * Exercises UUID generation and parsing with fixed texts and freshly generated values. Generated
 * text is checked against the clock, for strict order and for duplicates across threads, while the
 * parser tests run tables of accepted and refused spellings. parse_uuid also serves as a tool
 * here: the layout and version-rule tests use it to reach the raw octets, so a change in it can
 * fail those tests too.
 */
#include "shared/base/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace virelant::base {
namespace {

std::uint64_t millis_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Clock readings on both sides of the call bound the stamp that the new value may carry.
TEST(UuidV7, HasTheLayoutOfVersion7) {
  const std::uint64_t before = millis_now();
  const std::string text = uuid_v7();
  const std::uint64_t after = millis_now();

  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << i;
    } else {
      EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
  }
  EXPECT_EQ(text[14], '7');
  // Character 19 is the high digit of octet 8; the bits 10xx make it 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant bits in " << text;

  const auto parsed = parse_uuid(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 7);
  std::uint64_t stamp = 0;
  // The stamp is big-endian: octets 01 90 give 0x01 first, then 0x0190.
  for (int i = 0; i < 6; ++i) stamp = stamp << 8 | parsed->bytes[i];
  // A same-millisecond burst elsewhere may have pushed the stamp a little ahead.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after + 1);
}

TEST(UuidV7, RisesStrictlyWithinTheProcess) {
  std::string previous = uuid_v7();
  for (int i = 0; i < 20000; ++i) {
    std::string next = uuid_v7();
    // Text order equals value order here: length and hyphen positions agree, and '0'-'9' sort
    // before 'a'-'f'. Calls this close can share a millisecond, so the stamp alone cannot provide
    // the order.
    ASSERT_LT(previous, next);
    previous = std::move(next);
  }
}

TEST(UuidV7, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The outer vector already has
    // its full size, so the threads append to separate inner vectors without a lock.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // A repeated value would collapse in the set and leave fewer than 4 * 5000 = 20000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ParseUuid, AcceptsEveryStandardForm) {
  const std::string canonical = "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37";
  const char* forms[] = {
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
      "0190F5C2-7B1E-7D3A-9C4F-2A6B8E1D0F37",
      "0190f5c27b1e7d3a9c4f2a6b8e1d0f37",
      "0190F5C27B1E7D3A9C4F2A6B8E1D0F37",
      "{0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37}",
      "urn:uuid:0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
      "URN:UUID:0190F5C2-7B1E-7D3A-9C4F-2A6B8E1D0F37",
  };
  for (const char* form : forms) {
    const auto u = parse_uuid(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), canonical) << form;
    EXPECT_EQ(u->version(), 7) << form;
  }
  // The parser does not insist on version 7: the 4 that opens "4372" comes back as the version.
  EXPECT_EQ(parse_uuid("f47ac10b-58cc-4372-a567-0e02b2c3d479")->version(), 4);
}

TEST(ParseUuid, RejectsNearMisses) {
  const char* bad[] = {
      "",
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f3",     // one digit short
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f377",   // one digit long
      "0190f5c27-b1e-7d3a-9c4f-2a6b8e1d0f37",    // hyphen moved
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f3g",    // not hex
      "0190f5c2_7b1e_7d3a_9c4f_2a6b8e1d0f37",    // wrong separator
      "{0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",   // unclosed brace
      "(0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37)",  // wrong brackets
      "{0190f5c27b1e7d3a9c4f2a6b8e1d0f37}",      // braced without hyphens
      "urn:uid:0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
      "urn:uuid:0190f5c27b1e7d3a9c4f2a6b8e1d0f37",
      " 0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37\n",
      "+190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
  };
  // The moved hyphen keeps the length at 36, so counting characters is not enough; the leading
  // space and the final newline show that nothing is trimmed.
  for (const char* text : bad) EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(UuidV7Rule, VersionNibbleAloneOrWithTheVariant) {
  const struct {
    const char* text;
    bool nibble;
    bool with_variant;
  } cases[] = {
      {"0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37", true, true},    // variant 10
      {"0190f5c2-7b1e-7d3a-cc4f-2a6b8e1d0f37", true, false},   // variant 11
      {"0190f5c2-7b1e-7d3a-1c4f-2a6b8e1d0f37", true, false},   // variant 0
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479", false, false},  // version 4
      {"00000000-0000-0000-0000-000000000000", false, false},  // nil
      {"0190f5c2-7b1e-8d3a-9c4f-2a6b8e1d0f37", false, false},  // version 8
  };
  for (const auto& c : cases) {
    const auto u = parse_uuid(c.text);
    // The nil and version 8 texts must parse as well, since judging the version is left to
    // is_uuid_v7.
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(is_uuid_v7(*u, V7Rule::VersionNibble), c.nibble) << c.text;
    // Octet 8 decides: 0x9c & 0xC0 is 0x80 and passes, while 0xcc gives 0xC0 and 0x1c gives 0.
    EXPECT_EQ(is_uuid_v7(*u, V7Rule::VersionAndVariant), c.with_variant) << c.text;
  }
  EXPECT_TRUE(is_uuid_v7(new_uuid_v7(), V7Rule::VersionAndVariant));
  EXPECT_FALSE(Uuid{}.rfc4122_variant());
}

TEST(ParseCanonicalUuid, OnlyLowerCaseHyphenated) {
  const std::string canonical = "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37";
  ASSERT_TRUE(parse_canonical_uuid(canonical));
  EXPECT_EQ(parse_canonical_uuid(canonical)->to_string(), canonical);
  const char* other_forms[] = {
      "0190F5C2-7B1E-7D3A-9C4F-2A6B8E1D0F37",
      "0190f5c2-7b1e-7d3a-9c4F-2a6b8e1d0f37",
      "0190f5c27b1e7d3a9c4f2a6b8e1d0f37",
      "{0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37}",
      "urn:uuid:0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f37",
      "0190f5c2-7b1e-7d3a-9c4f-2a6b8e1d0f3g",
      "0190f5c27-b1e-7d3a-9c4f-2a6b8e1d0f37",
  };
  // One capital letter, as in "9c4F", is enough for a refusal.
  for (const char* text : other_forms) EXPECT_FALSE(parse_canonical_uuid(text)) << text;
}

}  // namespace
}  // namespace virelant::base

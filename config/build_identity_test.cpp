/*
 * Checks the linked record against pinned versions, then feeds parse_record hand-written texts.
 * Refused texts are compared by exact message, accepted ones by the parsed number.
 */
#include "config/build_identity.hpp"

#include <gtest/gtest.h>

namespace virelant::build_identity {
namespace {

TEST(BuildIdentity, CompiledRecordIsValid) {
  // These values are pinned, so changing the versions in the record means changing them here too.
  EXPECT_EQ(protocol_version(), 1u);
  EXPECT_EQ(desktop_version(), "0.1.0");
  EXPECT_LE(short_revision().size(), 7u);
  EXPECT_EQ(record_text().back(), '\n');
}

TEST(BuildIdentity, RejectsMalformedRecords) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{not json", "canonical product metadata must be valid JSON"},
      {"{}", "protocolVersion must be a positive safe integer"},
      {R"({"protocolVersion":0})", "protocolVersion must be a positive safe integer"},
      {R"({"protocolVersion":-1})", "protocolVersion must be a positive safe integer"},
      {R"({"protocolVersion":1.5})", "protocolVersion must be a positive safe integer"},
      {R"({"protocolVersion":"1"})", "protocolVersion must be a positive safe integer"},
      {R"({"protocolVersion":9007199254740992})", "protocolVersion must be a positive safe integer"},
  };
  // -1 is stored as a signed integer, so it matches neither number branch and is refused before a
  // range check.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_record(c.text).error, c.error) << c.text;
  }
  // Together with the refused 9007199254740992 this pins both sides of the limit.
  EXPECT_EQ(parse_record(R"({"protocolVersion":9007199254740991})").protocol_version, 9007199254740991u);
  EXPECT_EQ(parse_record(R"({"protocolVersion":2.0})").protocol_version, 2u);
}

}  // namespace
}  // namespace virelant::build_identity

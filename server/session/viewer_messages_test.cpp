/*
 * Checks the parsers through their public functions, mostly with tables of JSON text and whether
 * each must parse. The refused cases pin the range, type, length and duplicate rules, and a few
 * direct checks look at the values and error text produced.
 */
#include <gtest/gtest.h>

#include "server/session/viewer_messages.hpp"

namespace virelant::session::viewer_messages {
namespace {

// Each refused case breaks one rule. 256 is one over uint8_t and 4294967296 one over uint32_t,
// while the two long arrays differ by a single null: 17 elements parse, 16 don't.
TEST(ViewerMessages, InputMessageAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"set_stream_prefs","width":1280,"height":720,"quality":70,"extra":[1,2]})", true},
      {R"({"type":"image_update_displayed","generation":-1})", false},
      {R"({"type":"set_stream_prefs","quality":256})", false},
      {R"({"type":"set_stream_prefs","quality":70.5})", false},
      {R"({"type":"set_stream_prefs","width":4294967296})", false},
      {R"({"x":10})", false},
      {R"({"type":"a","type":"a"})", false},
      {R"({"type":null})", false},
      {R"({"type":"scroll","dx":null})", true},
      {R"({"type":"k","keys":["a",1]})", false},
      {R"({"type":"k","key":5})", false},
      {R"(["mousemove",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       true},
      {R"(["mousemove",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", false},
      {R"({"type":"m"} x)", false},
      {R"("mousemove")", false},
  };
  // Streams the text on failure, since the loop would otherwise not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(parse_input_message(c.text).has_value(), c.ok) << c.text;

  auto move = parse_input_message(R"({"type":"mousemove","x":10,"y":20.5})");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->x, 10.0);
  EXPECT_EQ(move->y, 20.5);
  auto prefs = parse_input_message(R"({"type":"set_stream_prefs","width":1280,"quality":255})");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->width, 1280u);
  EXPECT_EQ(prefs->quality, 255);
  // error() may be called directly only because a one-element array can't parse. The expected text
  // ties the message to the table's row count.
  EXPECT_NE(parse_input_message(R"(["a"])").error().message.find("struct InputMessage with 17 elements"),
            std::string::npos);
}

// Follows the two-stage path: the auth message keeps screenConnection as JSON text, and the second
// parser then reads that text.
TEST(ViewerMessages, SessionAuthAndScreenConnection) {
  auto auth = parse_session_auth_message(
      R"({"type":"auth","token":"t","screenConnection":{"kind":"recovery","revision":"r1"}})");
  ASSERT_TRUE(auth);
  ASSERT_TRUE(auth->screen_connection);
  auto req = parse_screen_connection_request(std::string_view(*auth->screen_connection));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, ScreenConnectionRequest::Kind::Recovery);
  EXPECT_EQ(req->revision, "r1");
  EXPECT_FALSE(parse_session_auth_message(R"({"type":"auth"})"));
  // Null in the third place counts as absent, but the place itself can't be dropped, as the next
  // line shows.
  EXPECT_TRUE(parse_session_auth_message(R"(["auth","t",null])"));
  EXPECT_FALSE(parse_session_auth_message(R"(["auth","t"])"));

  struct Case {
    const char* json;
    bool ok;
  };
  // Extra members are allowed for fresh and refused for recovery, and the match on `kind` is
  // case-sensitive.
  const Case requests[] = {{R"({"kind":"fresh","anything":1})", true},
                           {R"({"kind":"recovery","revision":"r","x":1})", false},
                           {R"({"kind":"recovery"})", false},
                           {R"({"kind":"Fresh"})", false},
                           {R"({"kind":1})", false},
                           {R"({})", false},
                           {R"([])", false}};
  for (const auto& c : requests)
    EXPECT_EQ(parse_screen_connection_request(std::string_view(c.json)).has_value(), c.ok) << c.json;
}

}  // namespace
}  // namespace virelant::session::viewer_messages

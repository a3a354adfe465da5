/*
 * Table tests for the two parsers behind session authentication: one takes a whole websocket
 * message, the other an already parsed JSON value. Rows pair an input with the expected verdict,
 * and a refusal shows up as an empty optional.
 */
#include "server/session/websocket_auth.hpp"

#include <gtest/gtest.h>

namespace virelant::session {
namespace {

TEST(WsAuthMessage, Parse) {
  const std::string token = "tok";
  const std::string padded = R"({"type":"session_auth","token":"tok"})";
  struct Case {
    std::string text;
    http::WsMessageKind kind;
    bool ok;
  };
  // The size limit is 4096 bytes inclusive, trailing spaces counted: the 37-byte object plus 4059
  // spaces passes, one more space fails. A repeated key, an empty token or text after the object
  // is refused, and the array form needs its third element even when that is null.
  const std::vector<Case> cases = {
      {padded, http::WsMessageKind::Text, true},
      {padded + std::string(4096 - padded.size(), ' '), http::WsMessageKind::Text, true},
      {padded + std::string(4097 - padded.size(), ' '), http::WsMessageKind::Text, false},
      {padded, http::WsMessageKind::Binary, false},
      {R"({"type":"session_auth","token":""})", http::WsMessageKind::Text, false},
      {R"({"type":"auth","token":"t"})", http::WsMessageKind::Text, false},
      {R"({"type":"session_auth","type":"session_auth","token":"t"})", http::WsMessageKind::Text, false},
      {R"(["session_auth","t",null])", http::WsMessageKind::Text, true},
      {R"(["session_auth","t"])", http::WsMessageKind::Text, false},
      {R"({"type":"session_auth","token":"t"} x)", http::WsMessageKind::Text, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_websocket_session_auth_message({c.kind, c.text}).has_value(), c.ok)
        << c.text.substr(0, 60);
  // An explicit null still parses and leaves the field empty.
  auto with_null = parse_websocket_session_auth_message(
      {http::WsMessageKind::Text, R"({"type":"session_auth","token":"t","screenConnection":null})"});
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->screen_connection);
}

TEST(WsAuthMessage, ScreenConnectionRequest) {
  using K = ScreenConnectionRequest::Kind;
  // Unknown keys are tolerated for "fresh" but refused for "recovery", which also requires its
  // revision.
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {R"({"kind":"fresh","extra":1})", K::Fresh},
      {R"({"kind":"recovery","revision":"r"})", K::Recovery},
      {R"({"kind":"recovery"})", std::nullopt},
      {R"({"kind":"recovery","revision":"r","x":1})", std::nullopt},
      {R"({"kind":"other"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"("fresh")", std::nullopt},
  };
  for (const auto& c : cases) {
    // This parse throws on malformed text, so rows must be valid JSON.
    const auto parsed = parse_screen_connection_request(nlohmann::json::parse(c.first));
    EXPECT_EQ(parsed ? std::optional<K>(parsed->kind) : std::nullopt, c.second) << c.first;
  }
}

}  // namespace
}  // namespace virelant::session

// Tests of the end-to-end kit's WebSocket client against a small in-process
// server.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/support/support_selftest.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::testkit::VIRELANT_UNITY_ID {
namespace {

using nlohmann::json;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The origin and token the test server accepts. The refusal cases below leave out the token or
// change the origin.
const HttpHeaders kWsHeaders{{"Origin", "http://allowed.test"}, {"Authorization", "Bearer token"}};

TEST(WsClientTest, RefusedUpgradeCarriesTheHttpAnswer) {
  TestServer server;
  // Each case breaks one condition only, so the status shows which check refused it: a missing
  // token gives 401, a wrong origin with a good token 403.
  const std::vector<std::tuple<HttpHeaders, int, std::string>> cases = {
      {{{"Origin", "http://allowed.test"}}, 401, "no token"},
      {{{"Origin", "http://evil.test"}, {"Authorization", "Bearer token"}}, 403, "bad origin"},
  };
  for (const auto& [headers, status, body] : cases) {
    SCOPED_TRACE(status);
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", headers);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().response.status, status) << ws.error().message;
    EXPECT_EQ(ws.error().response.body, body);
  }
  // Nothing is expected to listen on this port, so no HTTP answer exists and the status stays 0.
  // That tells a failed connection from a refused upgrade.
  auto refused = WsClient::connect("127.0.0.1", free_port(), "/ws", kWsHeaders);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().response.status, 0);
}

TEST(WsClientTest, SendsTheGivenHandshakeHeaders) {
  TestServer server;
  HttpHeaders headers = kWsHeaders;
  // A Host given by the caller must reach the server as it is, in place of the address and port
  // actually connected to.
  headers.add("Host", "agent.test:19826");
  // Adding a name twice must keep both entries; the server's answer counts them as x_repeat.
  headers.add("X-Repeat", "1");
  headers.add("X-Repeat", "2");
  auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", headers);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(ws->handshake_response().status, 101);
  // The text "headers" makes the server answer with a JSON object of the handshake headers it
  // received.
  ASSERT_TRUE(ws->send_text("headers"));
  auto m = ws->next_message(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->json(), (json{{"host", "agent.test:19826"},
                             {"origin", "http://allowed.test"},
                             {"authorization", "Bearer token"},
                             {"x_repeat", 2}}));
}

TEST(WsClientTest, EchoKeepsMessageTypeAndBytes) {
  TestServer server;
  auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
  ASSERT_TRUE(ws) << ws.error().message;
  // The length is given because the data starts with a zero byte, which would end a C string at
  // once: 4 escaped bytes plus the 6 of " bytes" make 10.
  const std::string binary("\x00\x01\xff\x80 bytes", 10);
  // 204800 bytes exceed the 65535 that a 16-bit frame length can hold, so this message needs the
  // 64-bit form.
  const std::string large(200 * 1024, 'x');
  ASSERT_TRUE(ws->send_text(R"({"type":"hello"})"));
  ASSERT_TRUE(ws->send_binary(binary));
  ASSERT_TRUE(ws->send_text(large));
  auto text = ws->next_message(5s);
  auto bin = ws->next_message(5s);
  auto big = ws->next_message(5s);
  ASSERT_TRUE(text && bin && big);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->json()["type"], "hello");
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, binary);
  EXPECT_EQ(big->data.size(), large.size());
  EXPECT_EQ(ws->next_message(100ms), std::nullopt) << "nothing more was sent";
  EXPECT_TRUE(ws->is_open());
}

TEST(WsClientTest, WaitForMessageSkipsOthers) {
  TestServer server;
  auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
  ASSERT_TRUE(ws) << ws.error().message;
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(ws->send_text(s));
  // The echo of "a" is consumed while searching, whereas "c" stays queued for the next read.
  auto m = ws->wait_for_message([](const WsMessage& msg) { return msg.data == "b"; }, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "b");
  EXPECT_EQ(ws->next_message(5s)->data, "c");
}

TEST(WsClientTest, PingsAndPongsAreVisible) {
  TestServer server;
  auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE(ws->ping("abc"));
  EXPECT_EQ(ws->next_pong(5s), "abc");
  // A pong is handed out once, so the second wait runs out.
  EXPECT_EQ(ws->next_pong(50ms), std::nullopt);

  // This is an ordinary text message; it makes the server send a ping frame with the payload
  // "srv". That frame shows up in a list and not as a message, hence the polling.
  ASSERT_TRUE(ws->send_text("ping"));
  EXPECT_TRUE(wait_until([&] { return contains(ws->pings_received(), "srv"); }, 5s));
  // WebSocket control frames carry at most 125 bytes of payload, so 126 must be refused.
  EXPECT_FALSE(ws->ping(std::string(126, 'p')));
}

TEST(WsClientTest, ReportsHowTheConnectionEnded) {
  TestServer server;
  {
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
    ASSERT_TRUE(ws) << ws.error().message;
    // The echo is deliberately left unread until after the close, to show that the queue survives
    // it.
    ASSERT_TRUE(ws->send_text("before"));
    // This text makes the server close with code 4001 and reason "bye".
    ASSERT_TRUE(ws->send_text("close"));
    auto closed = ws->wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->clean);
    EXPECT_EQ(closed->code, 4001);
    EXPECT_EQ(closed->reason, "bye");
    EXPECT_FALSE(ws->is_open());
    EXPECT_EQ(ws->next_message(5s)->data, "before") << "messages before the close are kept";
    EXPECT_EQ(ws->next_message(5s), std::nullopt);
    EXPECT_FALSE(ws->send_text("after"));
  }
  {
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
    ASSERT_TRUE(ws) << ws.error().message;
    EXPECT_EQ(ws->wait_closed(50ms), std::nullopt);
    // This text makes the server end the connection without a close frame. Code 1006 is never sent
    // on the wire; it is the client's own mark for such an ending.
    ASSERT_TRUE(ws->send_text("drop"));
    auto closed = ws->wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->clean);
    EXPECT_EQ(closed->code, 1006);
  }
  {
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
    ASSERT_TRUE(ws) << ws.error().message;
    // Here the client starts the closing handshake, and the result counts as clean because the
    // server answers with a close frame of its own.
    auto closed = ws->close(1000, "done");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(closed->clean) << closed->reason;
    EXPECT_EQ(closed->code, 1000) << "the server echoes our code";
    EXPECT_FALSE(ws->is_open());
  }
}

}  // namespace
}  // namespace virelant::testkit::VIRELANT_UNITY_ID

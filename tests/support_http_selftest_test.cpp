// Tests of the end-to-end kit's HTTP client against a small in-process server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/support_selftest.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::testkit::VIRELANT_UNITY_ID {
namespace {

using nlohmann::json;

// Sends each case to /echo, which reports the request back as JSON, and compares what arrived with
// what was asked.
TEST(HttpClientTest, SendsRequestsAsGiven) {
  TestServer server;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* method;
    HttpHeaders headers;
    std::string body;
    std::string expected_host;
    std::optional<std::string> expected_length;
  };
  // The JSON body is 17 bytes long. An empty POST must still announce a length of 0, while GET and
  // DELETE without a body send no length at all.
  const std::vector<Case> cases = {
      {"GET", {}, "", authority, std::nullopt},
      {"POST", {{"Content-Type", "application/json"}}, R"({"code":"123456"})", authority, "17"},
      {"POST", {}, "", authority, "0"},
      {"GET", {{"Host", "evil.example"}}, "", "evil.example", std::nullopt},
      {"DELETE", {{"authorization", "Bearer t"}}, "", authority, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.expected_host);
    auto r = http_request("127.0.0.1", server.port(), c.method, "/echo", c.headers, c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    const json seen = r->json();
    ASSERT_FALSE(seen.is_discarded()) << r->body;
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["body"], c.body);
    HttpHeaders got;
    for (const auto& h : seen["headers"]) got.add(h[0], h[1]);
    // Comparing the whole list also catches a default Host sent next to the one the caller gave.
    EXPECT_EQ(got.get_all("host"), std::vector<std::string>{c.expected_host});
    EXPECT_EQ(got.get("content-length"), c.expected_length);
    for (const auto& [name, value] : c.headers.fields()) EXPECT_EQ(got.get(name), value);
  }
}

TEST(HttpClientTest, ResponseHeadersAreCaseInsensitiveAndKeepRepeats) {
  TestServer server;
  auto r = http_request("127.0.0.1", server.port(), "GET", "/cookies");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  // With repeats, get() gives the first value in order of arrival.
  EXPECT_EQ(r->headers.get("set-cookie"), "a=1");
  EXPECT_FALSE(r->headers.contains("x-missing"));

  auto missing = http_request("127.0.0.1", server.port(), "GET", "/nope");
  // An HTTP error status is still an answer: the call succeeds and the status carries the 404.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->json().is_discarded());
}

// A HEAD answer may announce the length a GET would have, yet no body follows. A client that
// waited for those bytes would run into its timeout.
TEST(HttpClientTest, HeadResponseEndsAtItsHeaders) {
  TestServer server;
  auto conn = HttpConnection::connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn) << conn.error();
  auto head = conn->request("HEAD", "/echo");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_NE(head->headers.get("content-length"), "0");
  // Sent on the same connection, so stray bytes left from the HEAD answer would spoil the parsing
  // of this one.
  auto after = conn->request("GET", "/echo");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->json()["method"], "GET") << "the HEAD answer left nothing behind";
}

// The server's x-conn header stands for the socket: the same value in all three answers shows that
// no new connection was made between them.
TEST(HttpClientTest, KeepAliveConnectionReusesOneSocketUntilTheServerCloses) {
  TestServer server;
  auto conn = HttpConnection::connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn) << conn.error();
  std::optional<std::string> first_conn;
  for (int i = 0; i < 3; ++i) {
    auto r = conn->request("GET", "/echo");
    ASSERT_TRUE(r) << r.error();
    if (!first_conn) first_conn = r->headers.get("x-conn");
    EXPECT_EQ(r->headers.get("x-conn"), first_conn);
  }
  EXPECT_TRUE(conn->is_open());
  auto closing = conn->request("GET", "/close");
  ASSERT_TRUE(closing) << closing.error();
  // The client must notice the close from the answer itself, before another request is tried.
  EXPECT_FALSE(conn->is_open());
  // The request fails instead of quietly opening a new connection.
  EXPECT_FALSE(conn->request("GET", "/echo"));
}

// Covers the two ways a raw exchange ends, at a complete answer or at the server's close, and then
// a close that does not come in time.
TEST(HttpClientTest, RawModeSendsExactBytes) {
  TestServer server;
  // A keep-alive answer is returned once complete, without waiting for a close.
  auto ok = http_raw("127.0.0.1", server.port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->starts_with("HTTP/1.1 200 OK\r\n")) << *ok;
  EXPECT_TRUE(ok->ends_with("}")) << *ok;

  RawOptions until_close;
  until_close.until_close = true;
  // The malformed request is answered with 400, and the call returns only because the server then
  // closes.
  auto bad = http_raw("127.0.0.1", server.port(), "NOT HTTP AT ALL\r\n\r\n", until_close);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->starts_with("HTTP/1.1 400")) << *bad;

  RawOptions short_wait;
  short_wait.timeout = 200ms;
  short_wait.until_close = true;
  // The answer arrives at once, but until_close goes on waiting for a close, so the 200 ms run out
  // and the result is an error.
  auto held = http_raw("127.0.0.1", server.port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", short_wait);
  ASSERT_FALSE(held) << "the server keeps the connection open";
  EXPECT_NE(held.error().find("HTTP/1.1 200"), std::string::npos) << "what arrived is reported";
}

// Covers a peer that accepts no conversation and a port where nobody listens; both must come back
// as errors.
TEST(HttpClientTest, FailuresAreErrorsNotHangs) {
  SilentListener silent;
  auto timed_out = http_request("127.0.0.1", silent.port(), "GET", "/", {}, {}, 200ms);
  // The 200 ms limit keeps the test short and has to be named as the cause, apart from other
  // failures.
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  RawOptions raw;
  raw.timeout = 200ms;
  EXPECT_FALSE(http_raw("127.0.0.1", silent.port(), "GET / HTTP/1.1\r\n\r\n", raw));

  // Nothing listens on this port, so the connection is refused at once and the default timeout is
  // not used up.
  const auto closed_port = free_port();
  auto refused = http_request("127.0.0.1", closed_port, "GET", "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_FALSE(HttpConnection::connect("127.0.0.1", closed_port));
}

TEST(HttpClientTest, PortHelpers) {
  const auto port = free_port();
  EXPECT_NE(port, 0);
  // No server has been started on this port, so the wait must give up after 100 ms and report
  // false.
  EXPECT_FALSE(wait_until_listening(port, 100ms));
  TestServer server;
  EXPECT_TRUE(wait_until_listening(server.port(), 5s));
}

}  // namespace
}  // namespace virelant::testkit::VIRELANT_UNITY_ID

// The host a request addresses: HTTP/1.1 must name one, HTTP/1.0 may not,
// and an absolute-form target's authority overrides the Host field.
#include <gtest/gtest.h>

#include "server/http/request_parse.hpp"

namespace virelant::http {
namespace {

TEST(RequestHost, RefusalsAndTheHostThatLayersBehindSee) {
  const struct {
    std::string target;
    std::vector<std::string> hosts;
    bool http10;
    std::optional<std::uint16_t> refusal;
    std::optional<std::string> host;  // the Host field afterwards
  } cases[] = {
      {"/api/status", {"agent:19826"}, false, std::nullopt, "agent:19826"},
      {"/api/status", {}, false, 400, std::nullopt},
      {"/api/status", {}, true, std::nullopt, std::nullopt},
      {"/api/status", {"a", "b"}, false, 400, "a"},
      {"/api/status", {"a", "b"}, true, 400, "a"},
      {"http://evil.example/api/status", {"agent:19826"}, false, std::nullopt, "evil.example"},
      {"HTTPS://Agent:19826?x=1", {"evil.example"}, false, std::nullopt, "Agent:19826"},
      {"http://agent:19826", {}, true, std::nullopt, "agent:19826"},
      // An absolute form in HTTP/1.1 still needs a Host field.
      {"http://agent:19826/", {}, false, 400, std::nullopt},
      {"http:///api/status", {"agent:19826"}, false, 400, "agent:19826"},
      {"http://agent:19826@evil.example/", {"agent:19826"}, false, 400, "agent:19826"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.http10 ? " HTTP/1.0" : " HTTP/1.1") + " hosts " +
                 std::to_string(c.hosts.size()));
    Headers headers;
    for (const auto& h : c.hosts) headers.add("Host", h);
    EXPECT_EQ(host_refusal(headers, c.target, c.http10), c.refusal);
    const auto host = headers.get("host");
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host);
    if (!c.refusal && c.host) {
      EXPECT_EQ(headers.count("host"), 1u);
    }
  }
}

TEST(RequestHost, ParsedRequestsFollowTheSameRules) {
  auto absolute = parse_request_bytes("GET http://evil.example/api/status?x HTTP/1.1\r\nHost: agent\r\n\r\n");
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(absolute->headers().get("host"), "evil.example");
  EXPECT_EQ(absolute->path(), "/api/status");

  EXPECT_FALSE(parse_request_bytes("GET /api/status HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(parse_request_bytes("GET /api/status HTTP/1.0\r\n\r\n"));
}

}  // namespace
}  // namespace virelant::http

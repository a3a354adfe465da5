#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/extract.hpp"
#include "server/http/testing.hpp"

namespace virelant::http {
namespace {

using testing::handle;
using testing::reply;

struct PatternCase {
  const char* pattern;
  const char* path;
  bool matches;
  std::vector<std::pair<std::string, std::string>> params;
};

TEST(RoutePattern, MatchesLiteralsParamsAndRest) {
  const std::vector<PatternCase> cases = {
      {"/api/status", "/api/status", true, {}},
      {"/api/status", "/api/status/", false, {}},
      {"/api/status", "/api//status", false, {}},
      {"/api/status", "/API/status", false, {}},
      {"/c/:secret", "/c/abc", true, {{"secret", "abc"}}},
      {"/c/:secret", "/c/", false, {}},
      {"/c/:secret", "/c/a/b", false, {}},
      {"/p/:id/redeem", "/p/x%2Fy/redeem", true, {{"id", "x%2Fy"}}},
      {"/api/download/*filename", "/api/download/a/b.txt", true, {{"filename", "a/b.txt"}}},
      {"/api/download/*filename", "/api/download/", false, {}},
      {"/api/download/*filename", "/api/download", false, {}},
      {"/", "/", true, {}},
      {"/", "/x", false, {}},
  };
  for (const auto& c : cases) {
    const auto got = match_route_pattern(c.pattern, c.path);
    EXPECT_EQ(got.has_value(), c.matches) << c.pattern << " vs " << c.path;
    if (got && c.matches) {
      EXPECT_EQ(*got, c.params) << c.pattern << " vs " << c.path;
    }
  }
}

TEST(RoutePattern, MalformedPatternsAreRefusedAtRegistration) {
  Router router;
  EXPECT_THROW(router.get("api", reply("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/*rest/b", reply("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/:", reply("x")), std::invalid_argument);
}

TEST(Router, FirstRegisteredRouteWins) {
  Router router;
  router.get("/items/:id", reply("param"));
  router.get("/items/new", reply("literal"));
  EXPECT_EQ(handle(router, Request::make(Method::Get, "/items/new")).body_text(), "param");
}

TEST(Router, HeadUsesGetRouteAndOtherMethodsGet405WithAllow) {
  Router router;
  router.get("/page", reply("page"));
  router.post("/page", reply("posted"));
  router.post("/only-post", reply("p"));

  EXPECT_EQ(handle(router, Request::make(Method::Head, "/page")).body_text(), "page");
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/page")).body_text(), "posted");

  const auto r = handle(router, Request::make(Method::Get, "/only-post"));
  EXPECT_EQ(r.status, 405);
  EXPECT_TRUE(r.body_text().empty());
  EXPECT_EQ(r.headers.get("allow"), "POST");

  const auto put = handle(router, Request::make(Method::Put, "/page"));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("allow"), "GET,HEAD,POST");
}

TEST(Router, UnknownPathGoesToFallbackOr404) {
  Router router;
  router.get("/known", reply("k"));
  const auto r = handle(router, Request::make(Method::Get, "/api/unknown"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body_text().empty());

  router.fallback(reply("fallback"));
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/api/unknown")).body_text(), "fallback");
}

TEST(Router, PathParamsArePercentDecodedAndMustBeUtf8) {
  Router router;
  router.get("/c/:secret", [](Request& req) -> boost::asio::awaitable<Response> {
    auto secret = path_param(req, "secret");
    if (!secret) co_return std::move(secret.error());
    co_return Response::text(200, std::string(*secret));
  });
  EXPECT_EQ(handle(router, Request::make(Method::Get, "/c/a%20b%2Fc")).body_text(), "a b/c");
  const auto bad = handle(router, Request::make(Method::Get, "/c/%FF"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.headers.get("content-type"), "text/plain; charset=utf-8");
}

// Layers see the request outermost first and the response innermost first,
// and a 405 or a fallback answer has been through all of them.
TEST(Router, MiddlewareWrapsRoutesFallbackAnd405InOrder) {
  std::vector<std::string> trace;
  Router router;
  router.post("/route", reply("r"));
  for (const std::string name : {"outer", "inner"}) {
    router.layer([&trace, name](Request& req, Next next) -> boost::asio::awaitable<Response> {
      trace.push_back(name + ">");
      auto r = co_await next(req);
      trace.push_back("<" + name);
      r.headers.add("x-layer", name);
      co_return r;
    });
  }
  const auto r = handle(router, Request::make(Method::Get, "/route"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
  EXPECT_EQ(r.headers.get_all("x-layer"), (std::vector<std::string_view>{"inner", "outer"}));

  trace.clear();
  EXPECT_EQ(handle(router, Request::make(Method::Get, "/nothing")).status, 404);
  EXPECT_EQ(trace.size(), 4u);
}

TEST(Router, OuterLayerAnswerSkipsInnerLayersAndRoute) {
  bool inner_ran = false;
  Router router;
  router.get("/x", reply("x"));
  router.layer(
      [](Request&, Next) -> boost::asio::awaitable<Response> { co_return Response::text(403, "Forbidden"); });
  router.layer([&inner_ran](Request& req, Next next) -> boost::asio::awaitable<Response> {
    inner_ran = true;
    co_return co_await next(req);
  });
  EXPECT_EQ(handle(router, Request::make(Method::Get, "/x")).status, 403);
  EXPECT_FALSE(inner_ran);
}

TEST(Router, RouteLimitReplacesTheLimitInForce) {
  Router router;
  auto echo = [](Request& req) -> boost::asio::awaitable<Response> {
    auto body = co_await raw_body(req);
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, std::to_string(body->size()));
  };
  router.post("/small", echo, RouteOptions{.body_limit = 4});
  router.post("/default", echo);
  router.layer([](Request& req, Next next) -> boost::asio::awaitable<Response> {
    req.set_body_limit(8);
    co_return co_await next(req);
  });
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/small", {}, "1234")).status, 200);
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/small", {}, "12345")).status, 413);
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/default", {}, "12345678")).body_text(), "8");
  EXPECT_EQ(handle(router, Request::make(Method::Post, "/default", {}, "123456789")).status, 413);
}

}  // namespace
}  // namespace virelant::http

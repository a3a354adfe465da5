/*
 * Checks the agent's router as a whole: routes, static files and the layers around them. The
 * fixture writes a small web folder and a fresh application state for each test, and builds
 * routers from both. Most tests pass requests straight to the router in process and inspect the
 * response. The last one puts the same router behind a real loopback listener, to cover what only
 * the server does, such as dropping the body of a HEAD answer.
 */
#include "server/agent/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/core/app_state.hpp"
#include "server/http/server.hpp"
#include "server/http/testing.hpp"

namespace virelant {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using http::Headers;
using http::Method;
using request_security::RequestIngress;
using request_security::SecurityConfig;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";

class AgentRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running in parallel out of each other's folder; the
    // removal that follows clears what an earlier process with the same id may have left.
    web_ = fs::temp_directory_path() / ("virelant-web-" + std::to_string(::getpid()));
    fs::remove_all(web_);
    fs::create_directories(web_ / "assets");
    std::ofstream(web_ / "index.html") << "<html>index</html>";
    std::ofstream(web_ / "assets" / "app.js") << "js";
    // A new state per test also means a new pre-authentication limiter, since the router builder
    // creates one when the state has none. Requests of one test therefore do not count against
    // another.
    state_ = std::make_shared<AppState>();
    state_->cached_page = "<html>page</html>";
  }
  void TearDown() override { fs::remove_all(web_); }

  static SecurityConfig security(std::vector<ip::address> proxies = {}) {
    SecurityConfig c;
    c.allowed_hosts = {"localhost:19826", "127.0.0.1:19826"};
    c.allowed_origins = {"http://localhost:19826", "http://127.0.0.1:19826"};
    c.trusted_proxy_ips = std::move(proxies);
    return c;
  }

  std::shared_ptr<const http::Router> router(SecurityConfig config = security()) {
    // The limit comes to 50 MiB × (5 + 2) + 50 MiB = 400 MiB.
    return agent::build_router_for_ingress(state_, std::move(config), web_,
                                           agent::upload_body_limit(50ull << 20, 5),
                                           RequestIngress::MainListener);
  }

  static http::Response send(const http::Router& r, Method method, std::string target, Headers extra = {}) {
    Headers headers{{"Host", "localhost:19826"}};
    // Extra headers are set after the default Host, so a test can replace it with its own.
    for (const auto& [n, v] : extra) headers.set(n, v);
    return http::testing::handle(r, http::Request::make(method, target, std::move(headers)));
  }

  fs::path web_;
  std::shared_ptr<AppState> state_;
};

TEST_F(AgentRouterTest, PagesCarryExactlyTheirThreeHeaders) {
  const auto r = router();
  for (const char* path : {"/viewer", "/validator"}) {
    // In process a HEAD answer still has the page text, so both methods share the same
    // expectations; the loopback test sees the body gone.
    for (const auto method : {Method::Get, Method::Head}) {
      const auto page = send(*r, method, path);
      EXPECT_EQ(page.status, 200) << path;
      EXPECT_EQ(page.body_text(), "<html>page</html>") << path;
      const Headers expected{{"content-type", "text/html; charset=utf-8"},
                             {"cache-control", std::string(kNoCache)},
                             {"referrer-policy", "no-referrer"}};
      // The equal count, together with the lookup of each name below, rules out a fourth header.
      ASSERT_EQ(page.headers.size(), expected.size()) << path;
      for (const auto& [name, value] : expected)
        EXPECT_EQ(page.headers.get(name), value) << path << " " << name;
    }
  }
  // A page that could not be read at start is an empty 200.
  state_->cached_page.clear();
  EXPECT_EQ(send(*router(), Method::Get, "/viewer").status, 200);
}

TEST_F(AgentRouterTest, CachePolicyByPathAndMethod) {
  struct Case {
    Method method;
    const char* target;
    unsigned status;
    // Empty means that the header must be absent, not merely different.
    std::optional<std::string_view> cache_control;
  };
  // The policy looks at path and method, not at the status: the missing .css file still gets the
  // immutable value with its 404. The HEAD request for app.js gets none, because the asset rule is
  // for GET alone, while the two no-store paths match under any method. "/api/status" and
  // "/assets" have no dot in their last segment, so no rule applies.
  const std::vector<Case> cases = {
      {Method::Get, "/assets/app.js", 200, kImmutable},
      {Method::Head, "/assets/app.js", 200, std::nullopt},
      {Method::Get, "/", 200, kNoCache},
      {Method::Get, "/index.html", 200, kNoCache},
      {Method::Get, "/assets/missing.css", 404, kImmutable},
      {Method::Get, "/api/status", 200, std::nullopt},
      {Method::Get, "/api/session/status", 401, "no-store"},
      {Method::Get, "/api/pair", 405, "no-store"},
      {Method::Post, "/api/pair", 415, "no-store"},
      {Method::Get, "/assets", 307, std::nullopt},
      // A download's name looks like an asset's; it never gets the year-long rule.
      {Method::Get, "/api/download/a.txt", 409, std::nullopt},
  };
  const auto r = router();
  for (const auto& c : cases) {
    const auto res = send(*r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.headers.get("cache-control"), c.cache_control)
        << http::method_name(c.method) << " " << c.target;
  }
}

TEST_F(AgentRouterTest, StackAnswers) {
  const auto r = router();
  // A known path with another method has been through the whole stack.
  EXPECT_EQ(send(*r, Method::Post, "/viewer").status, 405);
  // An unknown API path falls through to the static files and must end as a plain 404, not as the
  // index page. The third target spells ".." as %2e%2e, so decoding must not open a way out of the
  // folder either.
  for (const char* target : {"/api/nothing/here", "/assets/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    const auto res = send(*r, Method::Get, target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body_size(), 0u) << target;
  }
  // Refusals of request security carry no cache policy.
  const auto refused = send(*r, Method::Get, "/index.html", {{"Host", "evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body_text(), "Forbidden");
  // Request security sits outside the cache layer, so a refusal returns before the policy runs; an
  // accepted "/index.html" would carry the no-cache value.
  EXPECT_FALSE(refused.headers.contains("cache-control"));
  EXPECT_EQ(send(*r, Method::Get, "/viewer", {{"Origin", "https://evil.example"}}).status, 403);
  // Host names compare without regard to case.
  EXPECT_EQ(send(*r, Method::Get, "/viewer", {{"Host", "LOCALHOST:19826"}}).status, 200);
}

TEST_F(AgentRouterTest, TrustedProxyMustForward) {
  const auto r = router(security({ip::make_address("127.0.0.1")}));
  // The same plain request gets 200 when no proxy is configured.
  EXPECT_EQ(send(*r, Method::Get, "/viewer").status, 403);
  const auto ok =
      send(*r, Method::Get, "/viewer", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(ok.status, 200);
}

TEST_F(AgentRouterTest, DefaultBodyLimit) {
  // 52,428,800 × (5 + 2) = 367,001,600, plus the margin of 52,428,800. With both settings at zero
  // only the margin remains.
  EXPECT_EQ(agent::upload_body_limit(52'428'800, 5), 419'430'400u);
  EXPECT_EQ(agent::upload_body_limit(0, 0), 52'428'800u);
}

// The same router over a real listener: HEAD keeps the page's headers and
// drops its body; raw traversal targets never leave the folder.
TEST_F(AgentRouterTest, ServedOverLoopback) {
  namespace net = boost::asio;
  namespace bhttp = boost::beast::http;
  net::io_context io;
  // Port 0 lets the system choose a free port, read back below through local_port().
  auto server = http::HttpServer::bind_address(io.get_executor(), ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(server.has_value());
  // Never expires by itself; cancelling it is what tells the server to stop.
  net::steady_timer stop(io, net::steady_timer::time_point::max());
  auto served = net::co_spawn(io,
                              server->serve(router(),
                                            [](net::steady_timer& t) -> net::awaitable<void> {
                                              // The cancelled wait comes back as an error value
                                              // instead of an exception, so the stop coroutine
                                              // ends normally.
                                              co_await t.async_wait(net::as_tuple(net::use_awaitable));
                                            }(stop)),
                              net::use_future);
  // The server needs its own thread because the client calls below block this one.
  std::thread runner([&io] { io.run(); });

  net::io_context client_io;
  net::ip::tcp::socket s(client_io);
  s.connect({ip::make_address("127.0.0.1"), server->local_port()});
  auto exchange = [&s](bhttp::verb verb, const char* target) {
    bhttp::request<bhttp::empty_body> req(verb, target, 11);
    // The allowed hosts name this port, so the header keeps it although the listener's real port
    // differs.
    req.set(bhttp::field::host, "localhost:19826");
    bhttp::write(s, req);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD answer announces a Content-Length but sends no body; without this the parser would
    // wait for bytes that never come.
    parser.skip(verb == bhttp::verb::head);
    bhttp::read(s, buffer, parser);
    return parser.release();
  };
  auto head = exchange(bhttp::verb::head, "/viewer");
  EXPECT_EQ(head.result_int(), 200);
  // The length of "<html>page</html>", announced although the body is dropped.
  EXPECT_EQ(head[bhttp::field::content_length], "17");
  EXPECT_EQ(head[bhttp::field::cache_control], kNoCache);
  EXPECT_EQ(head["referrer-policy"], "no-referrer");
  EXPECT_TRUE(head.body().empty());
  for (const char* target :
       {"/assets/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/../../../../etc/passwd"}) {
    auto res = exchange(bhttp::verb::get, target);
    EXPECT_EQ(res.result_int(), 404) << target;
    EXPECT_TRUE(res.body().empty()) << target;
  }
  // Sent over the same connection as the requests before it, so the 404 answers must have left it
  // open.
  EXPECT_EQ(exchange(bhttp::verb::get, "/assets/app.js").body(), "js");

  // Posted so that the timer is touched on the thread that runs the server, as it is not made for
  // use from two threads at once.
  net::post(io, [&stop] { stop.cancel(); });
  EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  runner.join();
}

}  // namespace
}  // namespace virelant

// The agent's HTTP surface as a browser meets it: pages, static files and
// their cache policies, framework refusals, and request security.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using testkit::ChildOptions;
using testkit::ChildProcess;
using testkit::HttpHeaders;

// Runs the real server as a child process and talks to it over loopback. A test first calls
// start_agent, which writes a small web folder, picks a port, starts the child with a controlled
// environment and waits until it listens; until then the port is 0 and there is no agent. Tests
// vary the server through environment overrides, then send requests through get, or as raw text
// where the exact bytes matter. TearDown stops the child.
class AgentHttp : public ::testing::Test {
 protected:
  // Must stay void, because the ASSERT macros leave the function with a plain return.
  void start_agent(std::map<std::string, std::string> extra = {}) {
    web_ = std::make_unique<testkit::TempDir>("virelant-web");
    ASSERT_TRUE(testkit::write_file(*web_ / "index.html", "<!doctype html><title>viewer</title>"));
    ASSERT_TRUE(testkit::write_file(*web_ / "assets/app.js", "console.log(1);"));
    port_ = testkit::free_port();
    ChildOptions opts;
    opts.program = testkit::server_binary().value_or("virelant-server");
    // Clears settings inherited from the developer's shell or the CI job, which could otherwise
    // change the results.
    opts.unset_env = {"VIRELANT_ACCESS_MODE",     "VIRELANT_LOG_FILE",
                      "VIRELANT_LOG_DIR",         "VIRELANT_TRUSTED_PROXY_IPS",
                      "VIRELANT_ALLOWED_ORIGINS", "VIRELANT_FOREGROUND_PARENT_PIPE",
                      "VIRELANT_BROKER_PIPE"};
    opts.set_env = {{"VIRELANT_ACCESS_MODE", "local"},
                    {"VIRELANT_PORT", std::to_string(port_)},
                    {"VIRELANT_STATIC_DIR", web_->path().string()},
                    {"NO_COLOR", "1"}};
    if (auto x = testkit::Xvfb::shared()) opts.set_env["DISPLAY"] = (*x)->display();
    // Applied last, so a test's own values win over the defaults above.
    for (auto& [k, v] : extra) opts.set_env[k] = v;
    auto child = ChildProcess::start(std::move(opts));
    ASSERT_TRUE(child) << child.error();
    agent_ = std::make_unique<ChildProcess>(std::move(*child));
    // Without this wait the first request could arrive before the server has opened its port.
    ASSERT_TRUE(testkit::wait_until_listening(port_, 20s));
  }

  void TearDown() override {
    // Null when the start failed, since TearDown runs after a failed test too.
    if (agent_) {
      agent_->send_signal(SIGTERM);
      agent_->wait_exit(10s);
    }
  }

  // A transport failure is recorded without ending the test, and a default response is returned,
  // so callers can read the fields without a check.
  testkit::HttpResponse get(const std::string& method, const std::string& target, HttpHeaders headers = {},
                            const std::string& body = {}) {
    auto r = testkit::http_request("127.0.0.1", port_, method, target, headers, body, 5s);
    EXPECT_TRUE(r) << method << " " << target << ": " << (r ? "" : r.error());
    return r ? *r : testkit::HttpResponse{};
  }

  std::string raw_status_line(const std::string& target) {
    auto r = testkit::http_raw("127.0.0.1", port_,
                               "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\nConnection: close\r\n\r\n");
    // The error text stands in for the status line, so a failed comparison prints the reason.
    if (!r) return r.error();
    return r->substr(0, r->find("\r\n"));
  }

  std::uint16_t port_ = 0;
  // Members are destroyed in reverse order, so the agent handle goes before the folder it serves
  // from.
  std::unique_ptr<testkit::TempDir> web_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentHttp, PagesStaticFilesAndRefusals) {
  start_agent();
  for (const char* page : {"/viewer", "/validator"}) {
    auto r = get("GET", page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer");
    // Both pages are answered with the index.html that start_agent wrote.
    EXPECT_EQ(r.body, "<!doctype html><title>viewer</title>");
    auto head = get("HEAD", page);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("referrer-policy"), "no-referrer");
    EXPECT_TRUE(head.body.empty());
  }

  auto asset = get("GET", "/assets/app.js");
  EXPECT_EQ(asset.status, 200);
  // Assets may be cached for 31536000 seconds, or 365 days, whereas the HTML pages must be fetched
  // afresh.
  EXPECT_EQ(asset.headers.get("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(asset.body, "console.log(1);");
  for (const char* html : {"/", "/index.html"}) {
    auto r = get("GET", html);
    EXPECT_EQ(r.status, 200) << html;
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, must-revalidate") << html;
  }

  // Sharing the prefix "/api/pair" is not enough to match a route. The real regenerate path below
  // answers 405 instead, because it exists but does not accept GET.
  EXPECT_EQ(get("GET", "/api/pair-regenerate-nothing").status, 404);
  auto unknown = get("GET", "/api/does-not-exist");
  EXPECT_EQ(unknown.status, 404);
  // The empty body shows that an unknown API path does not fall back to the index page.
  EXPECT_TRUE(unknown.body.empty());
  EXPECT_EQ(get("GET", "/api/pair/regenerate").status, 405);

  // Escapes, sent as raw bytes so no client normalises them.
  for (const char* escape : {"/assets/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                             "/assets%2f..%2f..%2fetc%2fpasswd", "/assets/%00app.js"}) {
    EXPECT_EQ(raw_status_line(escape), "HTTP/1.1 404 Not Found") << escape;
  }

  // The body is valid JSON, so the content type alone causes the refusal.
  EXPECT_EQ(get("POST", "/api/pair", {{"Content-Type", "text/plain"}}, "{}").status, 415);
}

// Declares 52428801 bytes, one over 50 MiB, but sends only the first few. A server that waited for
// the whole body would never get to answer.
TEST_F(AgentHttp, DefaultBodyLimitRefusesLargerJson) {
  // No upload room: the default limit is its fixed 50 MiB part alone.
  start_agent({{"VIRELANT_UPLOAD_MAX_FILE_SIZE_MB", "0"}, {"VIRELANT_UPLOAD_MAX_FILES", "0"}});
  // The declared length alone is over the limit: the answer comes before the body.
  const std::string head =
      "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(50 * 1024 * 1024 + 1) +
      "\r\n\r\n{\"code\":";
  auto r = testkit::http_raw("127.0.0.1", port_, head);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->substr(0, r->find("\r\n")), "HTTP/1.1 413 Payload Too Large");
  HttpHeaders json{{"Content-Type", "application/json"}};
  // A small body on the same route shows that the 413 came from the size. The exact status is left
  // open, as the code sent need not be valid.
  EXPECT_NE(get("POST", "/api/pair", json, "{\"code\":\"123456\"}").status, 413);
}

// Covers a foreign Host, a Host in capitals, and foreign, matching and "null" origins sent with a
// good Host.
TEST_F(AgentHttp, HostAndOriginChecks) {
  start_agent();
  const std::string port = std::to_string(port_);
  struct Case {
    HttpHeaders headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "LOCALHOST:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:" + port}}, 200},
      // Local mode asks for no session, so a sandboxed frame's "null" origin is foreign.
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = get("GET", "/api/status", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.fields().front().second;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden");
    }
  }
}

TEST_F(AgentHttp, PairingIsRateLimitedBeforeAuthentication) {
  start_agent();
  HttpHeaders json{{"Content-Type", "application/json"}};
  for (int i = 1; i <= 10; ++i) {
    // The first ten requests may be refused for other reasons, but not for their rate; the
    // eleventh must get 429.
    EXPECT_NE(get("POST", "/api/pair", json, R"({"code":"123456"})").status, 429) << "request " << i;
  }
  auto limited = get("POST", "/api/pair", json, R"({"code":"123456"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Too Many Requests");
  const auto log_dir = agent_->home() / "Library/Logs/Virelant";
  // Polls, because the log line may reach the disk after the response has arrived.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        std::error_code ec;
        // With the error code, a log folder that does not exist yet gives an empty loop instead of
        // an exception, and polling goes on.
        for (const auto& e : std::filesystem::directory_iterator(log_dir, ec)) {
          auto text = testkit::read_file(e.path());
          if (text && text->find("Pre-auth request rate-limited: category=pairing peer=127.0.0.1") !=
                          std::string::npos) {
            return true;
          }
        }
        return false;
      },
      10s));
}

// The test client connects from the trusted address, so it counts as the proxy itself: a bare
// request gets 403, and the forwarding headers turn that into 200. The capitals in "HTTPS" show
// that the scheme's case does not matter.
TEST_F(AgentHttp, TrustedProxyNeedsForwardingHeaders) {
  start_agent({{"VIRELANT_TRUSTED_PROXY_IPS", "127.0.0.1"}});
  EXPECT_EQ(get("GET", "/api/status").status, 403);
  auto r = get("GET", "/api/status", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

// Tests of the end-to-end kit itself, against /bin/sh snippets and small
// in-process servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/testkit.hpp"

namespace virelant::testkit {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// ---------------------------------------------------------------- helpers

ChildProcess start_sh(const std::string& script, ChildOptions options = {}) {
  options.program = "/bin/sh";
  options.args = {"-c", script};
  auto child = ChildProcess::start(std::move(options));
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// ---------------------------------------------------------- ChildProcess

struct EnvCase {
  const char* label;
  bool clear_env;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::vector<std::string> present;  // NAME=value lines expected
  std::vector<std::string> absent;   // names expected missing
};

TEST(ChildProcessTest, BuildsTheRequestedEnvironment) {
  ScopedEnv inherited("VIRELANT_SELFTEST_INHERITED", "yes");
  const std::vector<EnvCase> cases = {
      {"inherits and adds", false, {{"ADDED", "1"}}, {}, {"VIRELANT_SELFTEST_INHERITED=yes", "ADDED=1"}, {}},
      {"unset removes", false, {}, {"VIRELANT_SELFTEST_INHERITED"}, {}, {"VIRELANT_SELFTEST_INHERITED"}},
      {"empty start", true, {{"ONLY", "x"}}, {}, {"ONLY=x"}, {"VIRELANT_SELFTEST_INHERITED", "PATH"}},
      {"set wins over unset", false, {{"BOTH", "2"}}, {"BOTH"}, {"BOTH=2"}, {}},
      {"value with spaces and =", true, {{"ODD", "a b=c"}}, {}, {"ODD=a b=c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChildOptions options;
    options.program = "/usr/bin/env";
    options.clear_env = c.clear_env;
    options.set_env = c.set;
    options.unset_env = c.unset;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait_exit(5s), ExitStatus::exited(0));
    const auto lines = child->stdout_lines();
    for (const auto& p : c.present) EXPECT_TRUE(contains(lines, p)) << p;
    for (const auto& name : c.absent) {
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(name + "=");
      })) << name;
    }
    EXPECT_TRUE(contains(lines, "HOME=" + child->home().string()));
  }
}

TEST(ChildProcessTest, FreshHomeIsPrivateAndRemovedUnlessKept) {
  std::filesystem::path home;
  {
    auto child =
        start_sh("echo \"$HOME\"; test -d \"$HOME\" && test -z \"$(ls -A \"$HOME\")\" && echo empty-dir");
    ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
    home = child.home();
    EXPECT_EQ(child.stdout_lines(), (std::vector<std::string>{home.string(), "empty-dir"}));
    EXPECT_NE(home.string(), std::getenv("HOME") ? std::getenv("HOME") : "");
  }
  EXPECT_FALSE(std::filesystem::exists(home));

  {
    ScopedEnv keep("VIRELANT_TEST_KEEP", "1");
    { home = start_sh("true").home(); }
    EXPECT_TRUE(std::filesystem::exists(home));
    std::filesystem::remove_all(home);
  }

  ChildOptions explicit_home;
  explicit_home.set_env = {{"HOME", "/nonexistent-home"}};
  auto child = start_sh("echo \"$HOME\"", explicit_home);
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_EQ(child.stdout_lines(), std::vector<std::string>{"/nonexistent-home"});
  EXPECT_TRUE(child.home().empty());
}

TEST(ChildProcessTest, ChildSeesStdinDataAndItsEnd) {
  auto child = start_sh("while read -r l; do echo \"got $l\"; done; echo eof");
  ASSERT_TRUE(child.write_stdin("one\ntwo\n"));
  EXPECT_EQ(child.next_stdout_line(5s), "got one");
  EXPECT_EQ(child.next_stdout_line(5s), "got two");
  EXPECT_EQ(child.next_stdout_line(100ms), std::nullopt) << "still waiting for input";
  child.close_stdin();
  EXPECT_EQ(child.next_stdout_line(5s), "eof");
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_FALSE(child.write_stdin("late\n")) << "stdin is closed";

  ChildOptions null_stdin;
  null_stdin.stdin_mode = StreamMode::null;
  auto reader = start_sh("read -r l; echo \"rc=$?\"", null_stdin);
  EXPECT_EQ(reader.next_stdout_line(5s), "rc=1");
  EXPECT_FALSE(reader.write_stdin("x")) << "no pipe to write to";
}

TEST(ChildProcessTest, WritingToAChildThatStoppedReadingFailsWithoutSigpipe) {
  auto child = start_sh("exec 0<&-; echo closed; sleep 5");
  ASSERT_EQ(child.next_stdout_line(5s), "closed");
  EXPECT_FALSE(child.write_stdin("nobody reads this\n"));
}

TEST(ChildProcessTest, ReadsLinesFromBothStreams) {
  auto child = start_sh("echo out1; echo err1 >&2; echo 'needle here'; echo out3; printf 'partial'");
  // A match skips lines for the reader but keeps them in the snapshot.
  EXPECT_EQ(child.wait_for_stdout_line("needle", 5s), "needle here");
  EXPECT_EQ(child.next_stdout_line(5s), "out3");
  EXPECT_EQ(child.wait_for_stderr_line([](std::string_view l) { return l.starts_with("err"); }, 5s), "err1");
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_EQ(child.next_stdout_line(5s), "partial") << "an unterminated last line still counts";
  EXPECT_EQ(child.next_stdout_line(5s), std::nullopt) << "end of stream";
  EXPECT_EQ(child.stdout_lines(), (std::vector<std::string>{"out1", "needle here", "out3", "partial"}));
  EXPECT_EQ(child.stderr_lines(), std::vector<std::string>{"err1"});
  EXPECT_TRUE(child.stdout_closed());
  EXPECT_EQ(child.wait_for_stdout_line("never", 100ms), std::nullopt);
}

TEST(ChildProcessTest, StreamsNotPipedYieldNoLines) {
  ChildOptions options;
  options.stdout_mode = StreamMode::null;
  auto child = start_sh("echo hidden; echo shown >&2", options);
  EXPECT_EQ(child.next_stderr_line(5s), "shown");
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_TRUE(child.stdout_closed());
  EXPECT_TRUE(child.stdout_lines().empty());
}

TEST(ChildProcessTest, ReportsExitCodesAndSignalsDistinctly) {
  const std::vector<std::pair<std::string, ExitStatus>> cases = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 78", ExitStatus::exited(78)},
      {"kill -TERM $$", ExitStatus::killed(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed(SIGKILL)},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    auto child = start_sh(script);
    EXPECT_EQ(child.wait_exit(5s), expected);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.send_signal(SIGTERM)) << "a reaped child is never signalled";
  }
}

TEST(ChildProcessTest, DeliversSignalsToTheChild) {
  auto child = start_sh("trap 'echo usr1' USR1; echo ready; while :; do sleep 0.02; done");
  ASSERT_EQ(child.next_stdout_line(5s), "ready");
  ASSERT_TRUE(child.send_signal(SIGUSR1));
  EXPECT_EQ(child.next_stdout_line(5s), "usr1");
  ASSERT_TRUE(child.send_signal(SIGTERM));
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::killed(SIGTERM));
}

TEST(ChildProcessTest, WaitsEndAtTheirDeadline) {
  auto child = start_sh("sleep 30");
  EXPECT_EQ(child.wait_exit(50ms), std::nullopt);
  EXPECT_EQ(child.next_stdout_line(50ms), std::nullopt);
  EXPECT_EQ(child.next_stderr_line(50ms), std::nullopt);
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.kill(), ExitStatus::killed(SIGTERM));
}

TEST(ChildProcessTest, KillSendsOneTermThenEscalates) {
  auto child = start_sh("trap 'echo term' TERM; echo ready; while :; do sleep 0.02; done");
  ASSERT_EQ(child.next_stdout_line(5s), "ready");
  EXPECT_EQ(child.kill(300ms), ExitStatus::killed(SIGKILL));
  const auto lines = child.stdout_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "term"), 1) << "one SIGTERM, then SIGKILL";
}

TEST(ChildProcessTest, DestructionStopsTheChildAndDescendantsHoldingItsPipes) {
  pid_t child_pid = 0;
  pid_t grandchild_pid = 0;
  {
    auto child = start_sh("sleep 30 & echo $!; wait");
    auto line = child.next_stdout_line(5s);
    ASSERT_TRUE(line);
    child_pid = child.pid();
    grandchild_pid = std::stoi(*line);
  }
  EXPECT_TRUE(wait_until([&] { return process_gone(child_pid) && process_gone(grandchild_pid); }, 5s));

  // The child is gone but a descendant still holds stdout: no hang.
  {
    auto child = start_sh("sleep 30 & echo $!; exit 4");
    auto line = child.next_stdout_line(5s);
    ASSERT_TRUE(line);
    grandchild_pid = std::stoi(*line);
    EXPECT_EQ(child.wait_exit(300ms), ExitStatus::exited(4));
    EXPECT_FALSE(child.stdout_closed());
  }
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild_pid); }, 5s));
}

TEST(ChildProcessTest, ReportsWhyAProgramCouldNotStart) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "not-executable", "#!/bin/sh\n"));
  const std::vector<std::tuple<std::string, std::optional<std::filesystem::path>, std::string>> cases = {
      {"/nonexistent/program", std::nullopt, "not found"},
      {"no-such-program-in-path", std::nullopt, "not found"},
      {(dir / "not-executable").string(), std::nullopt, "not found"},
      {"/bin/true", dir / "missing-dir", "chdir"},
  };
  for (const auto& [program, cwd, expected] : cases) {
    SCOPED_TRACE(program);
    ChildOptions options;
    options.program = program;
    options.working_dir = cwd;
    auto child = ChildProcess::start(options);
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find(expected), std::string::npos) << child.error();
  }
}

TEST(ChildProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  ChildOptions options;
  options.working_dir = dir.path();
  auto child = start_sh("pwd", options);
  EXPECT_EQ(child.next_stdout_line(5s), std::filesystem::canonical(dir.path()).string());
}

TEST(ChildProcessTest, RunCommandCollectsOutput) {
  auto r = run_command({"/bin/sh", "-c", "echo a; echo b >&2; exit 2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, ExitStatus::exited(2));
  EXPECT_EQ(r->out, "a\n");
  EXPECT_EQ(r->err, "b\n");
  EXPECT_FALSE(r->ok());

  auto slow = run_command({"sleep", "30"}, 100ms);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->status, std::nullopt);
}

TEST(ProcessStatusTest, ReadsMemoryAndTheOpenFileLimit) {
  auto child = ChildProcess::start({.program = "prlimit", .args = {"--nofile=512:2048", "sleep", "30"}});
  ASSERT_TRUE(child) << child.error();
  std::optional<testkit::FileLimit> limit;
  // prlimit sets the limit and then becomes sleep.
  ASSERT_TRUE(testkit::wait_until([&] {
    limit = testkit::open_file_limit(child->pid());
    return limit && limit->soft == 512;
  }, 5s));
  EXPECT_EQ(limit->hard, 2048u);
  const auto rss = testkit::status_bytes(child->pid(), "VmRSS");
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  EXPECT_EQ(*rss % 1024, 0u);
  EXPECT_FALSE(testkit::status_bytes(child->pid(), "NoSuchField"));
  EXPECT_GE(testkit::raise_own_open_file_limit(), testkit::open_file_limit(::getpid())->soft);
  EXPECT_EQ(testkit::open_file_limit(::getpid())->soft, testkit::open_file_limit(::getpid())->hard);
}

// ------------------------------------------------- in-process test server

// HTTP on 127.0.0.1 with a WebSocket echo on /ws:
//   /echo     JSON of the request; X-Conn names the connection
//   /cookies  two Set-Cookie fields
//   /close    answers with Connection: close
//   /ws       needs Authorization (else 401) and Origin http://allowed.test
//             (else 403); echoes, and obeys the texts "close", "ping",
//             "drop" and "headers"
//   anything unparsable gets a raw 400 and a close.
class TestServer {
 public:
  TestServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ioc_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::awaitable<void> accept_loop() {
    for (int id = 1;; ++id) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc_, session(std::move(socket), id), net::detached);
    }
  }

  static net::awaitable<void> session(tcp::socket socket, int id) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
      if (ec == http::error::end_of_stream) co_return;
      if (ec) {
        static constexpr std::string_view bad =
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await net::async_write(stream, net::buffer(bad), net::redirect_error(net::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        co_await ws_session(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set("X-Conn", std::to_string(id));
      res.keep_alive(req.keep_alive());
      if (req.target() == "/echo") {
        json headers = json::array();
        for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
        res.body() = json{
            {"method", std::string(req.method_string())},
            {"target", std::string(req.target())},
            {"body", req.body()},
            {"headers",
             headers}}.dump();
      } else if (req.target() == "/cookies") {
        res.insert(http::field::set_cookie, "a=1");
        res.insert(http::field::set_cookie, "b=2");
      } else if (req.target() == "/close") {
        res.keep_alive(false);
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      if (ec || !res.keep_alive()) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }

  static net::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    beast::error_code ec;
    auto refuse = [&](http::status status, std::string body) {
      http::response<http::string_body> res{status, req.version()};
      res.body() = std::move(body);
      res.keep_alive(false);
      res.prepare_payload();
      return res;
    };
    if (req[http::field::authorization].empty() || req[http::field::origin] != "http://allowed.test") {
      auto res = req[http::field::authorization].empty() ? refuse(http::status::unauthorized, "no token")
                                                         : refuse(http::status::forbidden, "bad origin");
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      std::string msg = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const bool text = ws.got_text();
      if (text && msg == "close") {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"),
                                net::redirect_error(net::use_awaitable, ec));
        // Drain until the client's answering close frame ends the read.
        while (!ec) co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        co_return;
      }
      if (text && msg == "drop") {
        beast::get_lowest_layer(ws).close();
        co_return;
      }
      if (text && msg == "ping") {
        co_await ws.async_ping("srv", net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      if (text && msg == "headers") {
        msg = json{{"host", std::string(req[http::field::host])},
                   {"origin", std::string(req[http::field::origin])},
                   {"authorization", std::string(req[http::field::authorization])},
                   {"x_repeat", req.count("X-Repeat")}}
                  .dump();
      }
      ws.text(text);
      co_await ws.async_write(net::buffer(msg), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A listener that never accepts: connections succeed, nothing answers.
class SilentListener {
 public:
  SilentListener() : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
};

// ------------------------------------------------------------ HTTP client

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
  EXPECT_EQ(r->headers.get("set-cookie"), "a=1");
  EXPECT_FALSE(r->headers.contains("x-missing"));

  auto missing = http_request("127.0.0.1", server.port(), "GET", "/nope");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->json().is_discarded());
}

TEST(HttpClientTest, HeadResponseEndsAtItsHeaders) {
  TestServer server;
  auto conn = HttpConnection::connect("127.0.0.1", server.port());
  ASSERT_TRUE(conn) << conn.error();
  auto head = conn->request("HEAD", "/echo");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_NE(head->headers.get("content-length"), "0");
  auto after = conn->request("GET", "/echo");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->json()["method"], "GET") << "the HEAD answer left nothing behind";
}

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
  EXPECT_FALSE(conn->is_open());
  EXPECT_FALSE(conn->request("GET", "/echo"));
}

TEST(HttpClientTest, RawModeSendsExactBytes) {
  TestServer server;
  // A keep-alive answer is returned once complete, without waiting for a close.
  auto ok = http_raw("127.0.0.1", server.port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->starts_with("HTTP/1.1 200 OK\r\n")) << *ok;
  EXPECT_TRUE(ok->ends_with("}")) << *ok;

  RawOptions until_close;
  until_close.until_close = true;
  auto bad = http_raw("127.0.0.1", server.port(), "NOT HTTP AT ALL\r\n\r\n", until_close);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->starts_with("HTTP/1.1 400")) << *bad;

  RawOptions short_wait;
  short_wait.timeout = 200ms;
  short_wait.until_close = true;
  auto held = http_raw("127.0.0.1", server.port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", short_wait);
  ASSERT_FALSE(held) << "the server keeps the connection open";
  EXPECT_NE(held.error().find("HTTP/1.1 200"), std::string::npos) << "what arrived is reported";
}

TEST(HttpClientTest, FailuresAreErrorsNotHangs) {
  SilentListener silent;
  auto timed_out = http_request("127.0.0.1", silent.port(), "GET", "/", {}, {}, 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  RawOptions raw;
  raw.timeout = 200ms;
  EXPECT_FALSE(http_raw("127.0.0.1", silent.port(), "GET / HTTP/1.1\r\n\r\n", raw));

  const auto closed_port = free_port();
  auto refused = http_request("127.0.0.1", closed_port, "GET", "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_FALSE(HttpConnection::connect("127.0.0.1", closed_port));
}

TEST(HttpClientTest, PortHelpers) {
  const auto port = free_port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(wait_until_listening(port, 100ms));
  TestServer server;
  EXPECT_TRUE(wait_until_listening(server.port(), 5s));
}

// ------------------------------------------------------- WebSocket client

const HttpHeaders kWsHeaders{{"Origin", "http://allowed.test"}, {"Authorization", "Bearer token"}};

TEST(WsClientTest, RefusedUpgradeCarriesTheHttpAnswer) {
  TestServer server;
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
  auto refused = WsClient::connect("127.0.0.1", free_port(), "/ws", kWsHeaders);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().response.status, 0);
}

TEST(WsClientTest, SendsTheGivenHandshakeHeaders) {
  TestServer server;
  HttpHeaders headers = kWsHeaders;
  headers.add("Host", "agent.test:19826");
  headers.add("X-Repeat", "1");
  headers.add("X-Repeat", "2");
  auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", headers);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(ws->handshake_response().status, 101);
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
  const std::string binary("\x00\x01\xff\x80 bytes", 10);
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
  EXPECT_EQ(ws->next_pong(50ms), std::nullopt);

  ASSERT_TRUE(ws->send_text("ping"));
  EXPECT_TRUE(wait_until([&] { return contains(ws->pings_received(), "srv"); }, 5s));
  EXPECT_FALSE(ws->ping(std::string(126, 'p')));
}

TEST(WsClientTest, ReportsHowTheConnectionEnded) {
  TestServer server;
  {
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
    ASSERT_TRUE(ws) << ws.error().message;
    ASSERT_TRUE(ws->send_text("before"));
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
    ASSERT_TRUE(ws->send_text("drop"));
    auto closed = ws->wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->clean);
    EXPECT_EQ(closed->code, 1006);
  }
  {
    auto ws = WsClient::connect("127.0.0.1", server.port(), "/ws", kWsHeaders);
    ASSERT_TRUE(ws) << ws.error().message;
    auto closed = ws->close(1000, "done");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(closed->clean) << closed->reason;
    EXPECT_EQ(closed->code, 1000) << "the server echoes our code";
    EXPECT_FALSE(ws->is_open());
  }
}

// ------------------------------------------------------------------ Xvfb

TEST(XvfbTest, StartsOnePrivateDisplayPerProcess) {
  auto display = Xvfb::shared();
  if (!display) GTEST_SKIP() << "no Xvfb: " << display.error();
  EXPECT_TRUE(xvfb_available());
  EXPECT_EQ(Xvfb::shared().value(), *display);
  EXPECT_EQ((*display)->display(), ":" + std::to_string((*display)->number()));
  EXPECT_TRUE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string((*display)->number())));
  auto info = run_command({"xdpyinfo", "-display", (*display)->display()});
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->ok()) << info->err;
  EXPECT_NE(info->out.find("1920x1080 pixels"), std::string::npos);
}

// -------------------------------------------------------- NetNamespace

TEST(NetNamespaceTest, GivesTheAgentItsOwnAddress) {
  std::string why;
  auto ns = NetNamespace::create("vlself", "10.1.2.3/24", &why);
  if (!ns) GTEST_SKIP() << "no network namespace: " << why;
  const std::string name = ns->name();
  EXPECT_NE(name.find(std::to_string(::getpid())), std::string::npos);
  EXPECT_EQ(ns->addresses(), std::vector<std::string>{"10.1.2.3"});

  // A program started in it sees the address and loopback up.
  ChildOptions options;
  options.netns = name;
  auto child = start_sh("ip -o -4 addr show", options);
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  std::string all;
  for (const auto& l : child.stdout_lines()) all += l + "\n";
  EXPECT_NE(all.find("inet 10.1.2.3/24"), std::string::npos) << all;
  EXPECT_NE(all.find("inet 127.0.0.1/8"), std::string::npos) << all;

  // Addresses come and go later; sockets opened inside reach them.
  ASSERT_TRUE(ns->add_address("100.64.1.2/24"));
  EXPECT_EQ(ns->addresses(), (std::vector<std::string>{"10.1.2.3", "100.64.1.2"}));
  auto bind_to = [](const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  bool bound_inside = false;
  ASSERT_TRUE(ns->run_inside([&] { bound_inside = bind_to("100.64.1.2"); }));
  EXPECT_TRUE(bound_inside);
  EXPECT_FALSE(bind_to("100.64.1.2")) << "the address is not in the test's namespace";
  ASSERT_TRUE(ns->remove_address("100.64.1.2/24"));
  EXPECT_EQ(ns->addresses(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_FALSE(ns->remove_address("100.64.1.2/24"));

  auto second = NetNamespace::create("vlself", "", &why);
  ASSERT_TRUE(second) << why;
  EXPECT_NE(second->name(), name);
  EXPECT_TRUE(second->addresses().empty());

  ns.reset();
  auto list = run_command({"ip", "netns", "list"});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->out.find(name + " "), std::string::npos) << list->out;
  EXPECT_EQ(list->out.find(name + "\n"), std::string::npos) << list->out;
}

// ---------------------------------------------------------------- files

TEST(FilesTest, TempDirAndFileHelpers) {
  std::filesystem::path kept;
  {
    auto dir = temp_dir("virelant-selftest");
    kept = dir.path();
    ASSERT_TRUE(write_file(dir / "a/b/c.json", "{}"));
    EXPECT_EQ(read_file(dir / "a/b/c.json"), "{}");
    ASSERT_TRUE(write_file(dir / "a/b/c.json", "x"));
    EXPECT_EQ(read_file(dir / "a/b/c.json"), "x") << "replaced, not appended";
    EXPECT_FALSE(read_file(dir / "missing"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FilesTest, WaitUntilPollsToTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 5s, 1ms));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(wait_until([] { return false; }, 30ms, 5ms));
}

}  // namespace
}  // namespace virelant::testkit

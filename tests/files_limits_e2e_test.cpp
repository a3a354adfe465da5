// The Files API of a real agent at its edges: upload text parts far past
// their limit must not cost memory, and every Files download sends its
// headers in one order. A Controller on a Tailscale address in a network
// namespace the test creates; without root or `ip` the test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.22";
constexpr std::uint64_t kMiB = 1024 * 1024;

// The socket is kept beside the token so that the connection opened by take_control stays open for
// as long as the Controller object lives. It is empty when the connection could not be made.
struct Controller {
  std::string token;
  std::optional<testkit::WsClient> ws;
};

// Pairs, opens /ws and takes control; call inside the agent's namespace.
Controller take_control(testkit::TailscaleAgent& t) {
  // Failures here are EXPECT rather than ASSERT because a fatal gtest assertion can only be used
  // in a function that returns void.
  Controller c;
  auto paired = t.pair(t.code);
  EXPECT_EQ(paired.status, 200) << paired.body;
  c.token = paired.json().value("session_token", "");
  auto ws = testkit::WsClient::connect(t.host, t.port, "/ws", {{"Origin", t.origin()}});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  if (!ws) return c;
  EXPECT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", c.token}}.dump()));
  EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
  EXPECT_TRUE(ws->send_text(R"({"type":"request_control"})"));
  c.ws = std::move(*ws);
  const testkit::HttpHeaders auth{{"Authorization", "Bearer " + c.token}};
  // Nothing reads an answer to request_control from the socket. Control is taken as granted once a
  // Files route answers 200, tried every 50 ms for up to 10 s.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        auto r = testkit::http_request(t.host, t.port, "GET", "/api/files/roots", auth);
        return r && r->status == 200;
      },
      10s, 50ms));
  return c;
}

// The names of the response head's header fields, in order, lower-cased.
std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> out;
  const auto end = raw.find("\r\n\r\n");
  // The search starts at the line break that ends the status line, so that line is left out. The
  // last field's line break is also the start of the blank line, which stops the loop: for
  // "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n" `end` is 27 and `at` goes 15, 21, 27.
  std::size_t at = raw.find("\r\n");
  while (at != std::string::npos && at < end) {
    const auto line_end = raw.find("\r\n", at + 2);
    const auto line = raw.substr(at + 2, line_end - at - 2);
    std::string name = line.substr(0, line.find(':'));
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(name);
    at = line_end;
  }
  return out;
}

class FilesLimitsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto started = testkit::TailscaleAgent::start(&why, "vl-flim", kHost);
    // A skip in SetUp also keeps the test body from running, so the bodies can use *agent_ without
    // checking it.
    if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
    agent_.emplace(std::move(*started));
    const fs::path docs = agent_->agent.home() / "Documents";
    ASSERT_TRUE(testkit::write_file(docs / "dl/a.txt", "hello"));
    ASSERT_TRUE(testkit::write_file(docs / "dl/folder/b.txt", "b"));
  }

  // The head is left open after Content-Length: the caller adds its Content-Type and the blank
  // line. `length` must count every body byte that follows that blank line.
  std::string post_head(const std::string& route, const std::string& token, std::size_t length) const {
    return "POST /api/files/" + route + " HTTP/1.1\r\nHost: " + std::string(kHost) + ":" +
           std::to_string(agent_->port) + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  }

  std::optional<testkit::TailscaleAgent> agent_;
};

TEST_F(FilesLimitsE2e, AHugeTextPartIsRefusedWithoutGrowingTheAgent) {
  auto& t = *agent_;
  auto ran = t.ns.run_inside([&] {
    const Controller c = take_control(t);
    // The Viewer's first frames are made by now; without acknowledgements
    // no more follow, so the agent is as idle as it gets.
    std::this_thread::sleep_for(1s);
    const pid_t pid = t.agent.pid();
    // In the "root" round the field is sent twice, first with the small value "documents" and then
    // with the huge one.
    for (const std::string field : {"path", "root"}) {
      SCOPED_TRACE(field);
      // VmHWM is the highest resident size the process has had, and it does not fall when memory
      // is freed. Each round therefore takes its own starting value, and the second one measures
      // only growth beyond the first.
      const auto idle = testkit::status_bytes(pid, "VmHWM");
      ASSERT_TRUE(idle);

      // root, then 300 MB of the field, then a file: made as it is sent.
      constexpr std::uint64_t kPart = 300 * kMiB;
      const std::string before = std::string("--B\r\nContent-Disposition: form-data; name=\"root\"\r\n\r\n") +
                                 "documents\r\n--B\r\nContent-Disposition: form-data; name=\"" + field +
                                 "\"\r\n\r\n";
      const std::string after =
          "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
          "filename=\"x.txt\"\r\n\r\nx\r\n--B--\r\n";
      const std::string head = post_head("upload", c.token, before.size() + kPart + after.size()) +
                               "Content-Type: multipart/form-data; boundary=B\r\n\r\n" + before;
      // The piece size must divide kPart evenly: 300 pieces of 1 MiB bring `sent` to exactly
      // kPart, which the equality test below relies on.
      const std::string piece(kMiB, '[');
      std::uint64_t sent = 0;
      auto raw = testkit::http_raw_streamed(t.host, t.port, head, [&]() -> std::string {
        if (sent < kPart) {
          sent += piece.size();
          return piece;
        }
        if (sent == kPart) {
          // Steps past kPart so that the closing text is handed out once; later calls return an
          // empty string.
          ++sent;
          return after;
        }
        return {};
      });
      ASSERT_TRUE(raw) << raw.error();
      EXPECT_EQ(raw->substr(0, 12), "HTTP/1.1 400") << raw->substr(0, 300);
      // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
      // comparison fails instead of throwing.
      EXPECT_EQ(json::parse(raw->substr(raw->find("\r\n\r\n") + 4), nullptr, false),
                (json{{"code", "INVALID_MULTIPART"}, {"error", "Invalid destination"}}));
      // `sent` counts what the client was given to send. It stays below kPart only if fewer than
      // 300 pieces were asked for.
      EXPECT_LT(sent, kPart) << "the agent read the whole part";

      const auto peak = testkit::status_bytes(pid, "VmHWM");
      ASSERT_TRUE(peak);
      // The allowance is about a tenth of the part, so holding the whole 300 MiB in memory would
      // exceed it.
      EXPECT_LE(*peak, *idle + 32 * kMiB)
          << "idle " << *idle / kMiB << " MiB, peak " << *peak / kMiB << " MiB";
    }
    EXPECT_FALSE(fs::exists(t.agent.home() / "Documents/x.txt"));
  });
  ASSERT_TRUE(ran) << ran.error();
}

TEST_F(FilesLimitsE2e, DownloadsSendTypeDispositionLengthAndRangesInThatOrder) {
  auto& t = *agent_;
  auto ran = t.ns.run_inside([&] {
    const Controller c = take_control(t);
    // The inner paths are spelled json::array because nlohmann::json reads a braced list of pairs
    // that start with a string as an object: {{"dl", "a.txt"}, {"dl", "folder"}} would become an
    // object with the key "dl".
    const struct {
      std::string route;
      json body;
    } cases[] = {
        {"download", {{"root", "documents"}, {"path", {"dl", "a.txt"}}}},
        {"download-folder", {{"root", "documents"}, {"path", {"dl", "folder"}}}},
        {"bulk/download",
         {{"root", "documents"},
          {"paths", json::array({json::array({"dl", "a.txt"}), json::array({"dl", "folder"})})}}},
    };
    const std::vector<std::string> order{"content-type", "content-disposition", "content-length",
                                         "accept-ranges"};
    for (const auto& d : cases) {
      SCOPED_TRACE(d.route);
      const std::string body = d.body.dump();
      auto raw = testkit::http_raw(
          t.host, t.port,
          post_head(d.route, c.token, body.size()) + "Content-Type: application/json\r\n\r\n" + body);
      ASSERT_TRUE(raw) << raw.error();
      ASSERT_EQ(raw->substr(0, 12), "HTTP/1.1 200") << raw->substr(0, 300);
      std::vector<std::string> seen;
      // Only the four fields of interest are kept, so others may stand between them. A missing,
      // repeated or misplaced one makes `seen` differ from `order`.
      for (const auto& name : header_names(*raw)) {
        if (std::find(order.begin(), order.end(), name) != order.end()) seen.push_back(name);
      }
      EXPECT_EQ(seen, order);
    }
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

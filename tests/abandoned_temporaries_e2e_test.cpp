// An agent killed in the middle of its writes leaves temporaries behind: a
// half-received upload's scratch folder, store temporaries, upload staging
// files. The next start removes exactly those, and nothing that merely looks
// like them. Without root or `ip` the test skips.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "shared/base/uuid.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHost = "100.64.1.23";
constexpr const char* kNamespace = "vl-aband";
constexpr std::string_view kBoundary = "virelant-e2e-boundary";

// A folder that cannot be opened gives an empty list here instead of an exception, so a caller
// that polls simply sees no scratch folder yet.
std::vector<fs::path> scratch_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".virelant-files-")) out.push_back(e.path());
  return out;
}

// Keeps both connections of the unfinished upload alive. It has no destructor that closes `sock`,
// so whoever receives it must do that; -1 means no socket was opened.
struct StalledUpload {
  std::optional<testkit::WsClient> controller;
  int sock = -1;
};

// Pairs, takes control and starts an upload into Documents/up whose body
// stops after its first 64 KiB; the Controller and the upload stay open.
StalledUpload start_stalled_upload(testkit::TailscaleAgent& t) {
  StalledUpload out;
  auto paired = t.pair(t.code);
  EXPECT_EQ(paired.status, 200) << paired.body;
  const std::string token = paired.json().value("session_token", "");
  auto ws = testkit::WsClient::connect(kHost, t.port, "/ws", {{"Origin", t.origin()}});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  if (!ws) return out;
  EXPECT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", token}}.dump()));
  EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
  EXPECT_TRUE(ws->send_text(R"({"type":"request_control"})"));
  const testkit::HttpHeaders auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // Nothing above waits for an answer to the control request, so the file listing is repeated
  // until it returns 200. Only then is the upload sent with the same token.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        auto r = testkit::http_request(kHost, t.port, "POST", "/api/files/list", auth,
                                       json{{"root", "documents"}}.dump(), 5s);
        return r && r->status == 200;
      },
      10s, 50ms));

  const std::string b(kBoundary);
  // The two form fields come before the file part, so the destination is known when the file's
  // bytes arrive. There is no closing boundary: the text ends inside the file, after 64 << 10 =
  // 65536 bytes of it.
  const std::string head_of_body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"root\"\r\n\r\ndocuments\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n[\"up\"]\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(64 << 10, 'u');
  // The header announces 16 << 20 = 16777216 bytes, but little more than 65536 follow. The server
  // therefore has to keep waiting for the rest, which holds the upload half received.
  const std::string request = "POST /api/files/upload HTTP/1.1\r\nHost: " + std::string(kHost) + ":" +
                              std::to_string(t.port) + "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: multipart/form-data; boundary=" + b +
                              "\r\nContent-Length: " + std::to_string(16 << 20) + "\r\n\r\n" + head_of_body;
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(t.port);
  ::inet_pton(AF_INET, kHost, &addr.sin_addr);
  EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a connection closed by the agent into a failed check; otherwise SIGPIPE
  // could end the test process.
  EXPECT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  out.controller = std::move(*ws);
  out.sock = sock;
  return out;
}

TEST(AbandonedTemporariesE2e, AKilledAgentsTemporariesGoAtTheNextStart) {
  testkit::TempDir home("virelant-abandoned-home");
  const fs::path config = home / "Library" / "Application Support" / "Virelant";
  const fs::path up = home / "Documents" / "up";
  const fs::path staging_dir = home / "Downloads" / "Virelant" / "downloads";
  fs::create_directories(up);
  fs::create_directories(staging_dir);
  // Both starts get the same HOME, which is how the second agent comes across what the first one
  // left.
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}};

  std::string why;
  auto first = testkit::TailscaleAgent::start(&why, kNamespace, kHost, env);
  if (!first) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  // Noted now because `first` is reset before the leftover names that contain this process id are
  // built.
  const pid_t killed_pid = first->agent.pid();
  StalledUpload upload;
  // A socket stays in the network namespace it was created in, so both connections remain usable
  // after run_inside returns.
  ASSERT_TRUE(first->ns.run_inside([&] { upload = start_stalled_upload(*first); }));
  ASSERT_GE(upload.sock, 0);
  // Killing the agent before the folder exists would leave nothing to clean up, and the test would
  // prove nothing.
  ASSERT_TRUE(testkit::wait_until([&] { return !scratch_folders(up).empty(); }, 10s))
      << "the upload is being written into its scratch folder";
  // SIGKILL cannot be caught, so no clean-up code of the agent gets to run.
  ASSERT_TRUE(first->agent.send_signal(SIGKILL));
  ASSERT_TRUE(first->agent.wait_exit(10s));
  ::close(upload.sock);
  upload.controller.reset();
  first.reset();
  const auto scratch = scratch_folders(up);
  ASSERT_EQ(scratch.size(), 1u) << "a killed agent removes nothing";

  // What the killed agent's store writes and quick uploads would leave, and
  // what only looks like it.
  const std::string dead = std::to_string(killed_pid);
  // Each name carries a mark of a temporary: the dead agent's process id, a fresh UUID before
  // `.tmp`, or a six-character suffix such as AbC123.
  const std::vector<fs::path> leftovers = {
      config / ("direct-access.tmp-" + dead + "-" + base::uuid_v7()),
      config / ("direct-access-desktop-response.json.tmp-" + dead + "-1700000000123456789"),
      config / ("download-source-x-permissions." + base::uuid_v7() + ".tmp"),
      staging_dir / ".virelant-upload-AbC123",
  };
  const fs::path outside = home / "outside.json";
  ASSERT_TRUE(testkit::write_file(outside, "{}"));
  // Each differs from a leftover in one respect. The first has the form of a store temporary but
  // names this test's own live process, notes.tmp has neither process id nor UUID, and toolong1
  // has eight characters where AbC123 has six.
  const std::vector<fs::path> lookalikes = {
      config / ("validator.tmp-" + std::to_string(::getpid()) + "-" + base::uuid_v7()),  // its writer runs
      config / "notes.tmp",
      staging_dir / ".virelant-upload-toolong1",
      up / "report.pdf",
  };
  for (const auto& p : leftovers) ASSERT_TRUE(testkit::write_file(p, "{}")) << p;
  for (const auto& p : lookalikes) ASSERT_TRUE(testkit::write_file(p, "{}")) << p;
  // The name alone would qualify for removal, since it holds the dead process id. Being a symbolic
  // link is what must save it.
  const fs::path link = config / ("probe.tmp-" + dead + "-" + base::uuid_v7());
  fs::create_symlink(outside, link);
  std::this_thread::sleep_for(50ms);  // all of it older than the next start

  auto second = testkit::TailscaleAgent::start(&why, kNamespace, kHost, env);
  ASSERT_TRUE(second) << why;
  // Only the scratch folder is polled for. The checks below look once, so the other leftovers must
  // be gone by the time it is.
  EXPECT_TRUE(testkit::wait_until([&] { return scratch_folders(up).empty(); }, 10s)) << scratch.front();
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : lookalikes) EXPECT_TRUE(fs::exists(p)) << p;
  // is_symlink looks at the link itself, while exists would follow it. The next check shows that
  // its target was not deleted through it either.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

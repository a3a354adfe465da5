// Shutdown while clients hold transfers open: a download read at 1 MB/s, an
// upload that stalls in its body and eight Viewers streaming a changing
// screen. SIGTERM, or the end of the desktop's launch pipe, must still stop
// the agent with status 0 well inside the desktop's patience, without a
// partial upload left under any name, a temporary archive or an ERROR line.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kStopBanner = "  \xF0\x9F\x96\xA5\xEF\xB8\x8F  Virelant Server Stopped";

// Returns a connected socket that the caller must close, or -1 with nothing left open. The receive
// buffer is set before connect() because TCP settles its window scaling in the handshake; 0 keeps
// the system's default.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  // A small window, so that the agent's writes wait on this reader.
  if (receive_buffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// A send may take only part of the data, so the view shrinks by what was accepted until it is
// empty. MSG_NOSIGNAL turns a connection the agent has closed into a false result instead of a
// SIGPIPE that would end the test program.
bool send_all(int sock, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a download at about 1 MB/s until the agent ends the connection.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, const std::string& request) {
    sock_ = connect_to(port, 64 * 1024);
    // Without a connection or a fully sent request no thread starts, so received() stays 0 and
    // ended() stays false.
    if (sock_ < 0 || !send_all(sock_, request)) return;
    thread_ = std::jthread([this] {
      std::string chunk(100 * 1024, '\0');
      for (;;) {
        // At most 100 KiB for each 100 ms sleep gives the rate of about 1 MB/s. A return of 0
        // (closed) and a negative one (error) both count as the end.
        const ssize_t n = ::recv(sock_, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        received_ += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(100ms);
      }
      ended_ = true;
    });
  }
  // The order matters: shutdown() wakes a recv() that is still blocked, the join then can finish,
  // and only afterwards is the descriptor closed, so the thread never reads from a number that has
  // been reused.
  ~SlowReader() {
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) ::close(sock_);
  }
  std::size_t received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  int sock_ = -1;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// Changes the whole screen ten times a second.
class ChangingScreen {
 public:
  explicit ChangingScreen(const std::string& display) {
    // The display name is captured by copy because the thread outlives the constructor's argument.
    // The X connection is opened, used and closed in this thread alone. Destroying the jthread
    // requests the stop and joins.
    thread_ = std::jthread([display](std::stop_token stop) {
      Display* d = XOpenDisplay(display.c_str());
      if (d == nullptr) return;
      const Window root = DefaultRootWindow(d);
      for (unsigned long colour = 0; !stop.stop_requested(); colour += 0x102030) {
        // Setting the background paints nothing by itself; the clear does that, and the flush
        // sends both requests at once since no reply is awaited here. The colours run 0x000000,
        // 0x102030, 0x204060 and so on, masked to 24 bits.
        XSetWindowBackground(d, root, colour & 0xFFFFFF);
        XClearWindow(d, root);
        XFlush(d);
        std::this_thread::sleep_for(100ms);
      }
      XCloseDisplay(d);
    });
  }

 private:
  std::jthread thread_;
};

// Viewers that acknowledge every image, so that the stream goes on.
class StreamingViewers {
 public:
  explicit StreamingViewers(std::vector<testkit::WsClient> viewers) : viewers_(std::move(viewers)) {
    // After construction only this thread touches the sockets, so they need no lock; the atomic
    // image count is all that other threads read.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& ws : viewers_) {
          // A zero wait drains what has already arrived and moves on, so one quiet Viewer does not
          // hold up the other seven.
          while (auto m = ws.next_message(0ms)) {
            if (!m->binary || m->data.size() < 40) continue;
            std::uint64_t generation = 0;
            // The generation is the big-endian number in bytes 32 to 39, hence the minimum size of
            // 40. Ending bytes 01 02 after six zeros give 1 * 256 + 2 = 258. The cast to an
            // unsigned byte keeps values above 127 from being sign-extended over the higher bits.
            for (int i = 0; i < 8; ++i)
              generation = (generation << 8) | static_cast<std::uint8_t>(m->data[32 + i]);
            ++images_;
            (void)ws.send_text(
                nlohmann::json{{"type", "image_update_displayed"}, {"generation", generation}}.dump(), 1s);
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~StreamingViewers() {
    thread_.request_stop();
    thread_.join();
  }
  std::size_t images() const { return images_; }

 private:
  std::vector<testkit::WsClient> viewers_;
  std::atomic<std::size_t> images_{0};
  std::jthread thread_;
};

// A missing folder counts as empty. One that exists but cannot be read counts as having entries,
// because is_empty() returns false on an error.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) && !fs::is_empty(dir, ec);
}

TEST(ShutdownWithTransfers, EndsInTimeWithStatusZeroAndNothingLeftBehind) {
  struct Case {
    const char* name;
    bool launch_pipe;  // the desktop closes the launch pipe instead of SIGTERM
  } cases[] = {{"SIGTERM", false}, {"launch pipe closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are declared before the agent, so they are destroyed after it.
    testkit::TempDir tmp{"virelant-shutdown-tmp"};
    testkit::TempDir uploads{"virelant-shutdown-uploads"};
    std::map<std::string, std::string> env{{"TMPDIR", tmp.path().string()},
                                           {"VIRELANT_UPLOAD_DIR", uploads.path().string()}};
    if (c.launch_pipe) env["VIRELANT_FOREGROUND_PARENT_PIPE"] = "1";
    std::string why;
    auto agent = testkit::LocalAgent::start(&why, env);
    if (!agent) GTEST_SKIP() << why;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(agent->port()) + "\r\n";

    // Eight Viewers streaming a changing screen.
    ChangingScreen screen(agent->display());
    std::vector<testkit::WsClient> connected;
    for (int i = 0; i < 8; ++i) {
      auto ws = agent->connect_viewer(&why);
      ASSERT_TRUE(ws) << why;
      connected.push_back(std::move(*ws));
    }
    StreamingViewers viewers(std::move(connected));

    // A 64 MB file of the download folder, read at 1 MB/s.
    const fs::path folder = agent->process().home() / "Virelant/downloads";
    // 64 MiB at 100 KiB per 100 ms takes about 65 seconds, so the download is still open when the
    // stop is asked.
    ASSERT_TRUE(testkit::write_file(folder / "big.bin", std::string(64u << 20, 'd')));
    auto list = testkit::http_request("127.0.0.1", agent->port(), "GET", "/api/downloads/list", {});
    ASSERT_TRUE(list && list->status == 200) << (list ? list->body : list.error());
    const std::string revision = list->json().value("revision", "");
    SlowReader download(agent->port(), "GET /api/download/big.bin HTTP/1.1\r\n" + host +
                                           "x-virelant-download-source: " + revision + "\r\n\r\n");

    // An upload that sends half a megabyte of a 10 MB body, then nothing.
    const int upload = connect_to(agent->port());
    ASSERT_GE(upload, 0);
    const std::string part =
        "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"stalled.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    ASSERT_TRUE(send_all(upload, "POST /upload HTTP/1.1\r\n" + host +
                                     "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                                     "Content-Length: 10485760\r\n\r\n" +
                                     part + std::string(512 * 1024, 'u')));

    // These three waits prove that each kind of transfer is under way before the stop; otherwise
    // the test could pass with nothing to cut. The 16 images are a total over all Viewers, not a
    // minimum for each.
    ASSERT_TRUE(testkit::wait_until([&] { return download.received() > (2u << 20); }, 20s, 50ms))
        << "the download did not start";
    ASSERT_TRUE(testkit::wait_until([&] { return has_entries(uploads.path()); }, 10s, 50ms))
        << "the upload was not being received";
    ASSERT_TRUE(testkit::wait_until([&] { return viewers.images() >= 16; }, 20s, 50ms))
        << "the Viewers got no images";

    // Taken before the stop is asked, so the measured time includes delivering it.
    const auto asked = Clock::now();
    if (c.launch_pipe) {
      agent->process().close_stdin();
    } else {
      ASSERT_TRUE(agent->process().send_signal(SIGTERM));
    }
    const auto status = agent->process().wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the stop was asked";
    EXPECT_EQ(*status, testkit::ExitStatus::exited(0));
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    RecordProperty(std::string(c.launch_pipe ? "launch_pipe" : "sigterm") + "_stop_ms",
                   std::to_string(took_ms));

    const auto lines = agent->process().stdout_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), kStopBanner), lines.end()) << "no stop banner";
    // The reader may still have buffered bytes to work through at its slow rate before it sees the
    // end, so this gets its own wait after the agent has exited.
    EXPECT_TRUE(testkit::wait_until([&] { return download.ended(); }, 5s, 20ms))
        << "the download was not cut";
    // The count includes the response headers, so a complete download would reach at least 64 MiB;
    // less proves it was cut.
    EXPECT_LT(download.received(), 64u << 20);
    EXPECT_FALSE(has_entries(uploads.path())) << "the cut upload left a file";
    EXPECT_FALSE(has_entries(tmp.path())) << "a temporary file was left";
    const auto logs = agent->logs();
    EXPECT_EQ(logs.find(" ERROR "), std::string::npos) << logs;
    ::close(upload);
  }
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

// The agent against clients that misbehave on purpose: thousands of
// connections that never finish a request, framing that a proxy in front
// could read two ways, and huge bodies before any session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent's header limit in these tests (10 s by default).
constexpr auto kHeaderLimit = 2s;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

sockaddr_in loopback(std::uint32_t host_order, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host_order);
  return a;
}

// A blocking TCP connection to the agent from the loopback address `from`;
// -1 when it fails or takes over 3 seconds (an agent that stopped accepting
// leaves the connection waiting in its listen queue).
int connect_from(std::uint32_t from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval connect_timeout{3, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
  const auto local = loopback(from, 0);
  const auto agent = loopback(INADDR_LOOPBACK, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&agent), sizeof agent) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `raw` holds a whole answer (head and the body its length gives).
bool answer_complete(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto at = raw.find("content-length: ");
  if (at == std::string::npos || at > end) return true;
  return raw.size() >= end + 4 + std::stoull(raw.substr(at + 16));
}

// Posts a 200 MiB body to /api/pair, announced by Content-Length or sent in
// 1 MiB chunks, while reading; returns what came back once an answer is
// whole (or the connection ended).
std::string post_huge_pairing_body(std::uint16_t port, bool chunked) {
  constexpr std::uint64_t kTotal = 200 * kMiB;
  const int fd = connect_from(INADDR_LOOPBACK, port);
  if (fd < 0) return "connect failed";
  std::string out = "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\n" +
                    (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                             : "Content-Length: " + std::to_string(kTotal) + "\r\n") +
                    "\r\n";
  const std::string piece(kMiB, ' ');
  std::uint64_t body_sent = 0;
  std::size_t out_at = 0;
  bool sending = true;
  bool last_chunk_sent = false;
  std::string answer;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && !answer_complete(answer)) {
    if (sending && out_at == out.size()) {
      if (body_sent < kTotal) {
        out = chunked ? "100000\r\n" + piece + "\r\n" : piece;
        body_sent += kMiB;
      } else if (chunked && !last_chunk_sent) {
        out = "0\r\n\r\n";
        last_chunk_sent = true;
      } else {
        sending = false;
      }
      out_at = 0;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      const auto n = ::send(fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_at += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        sending = false;  // the agent has stopped reading; its answer may still be queued
      }
    }
  }
  ::close(fd);
  return answer;
}

class HttpHardeningE2e : public ::testing::Test {
 protected:
  // `launcher`: see LocalAgent::start.
  void start_agent(const std::vector<std::string>& launcher = {}) {
    std::string why;
    auto agent = testkit::LocalAgent::start(
        &why, {{"VIRELANT_HTTP_HEADER_TIMEOUT_MS", std::to_string(kHeaderLimit / 1ms)}}, launcher);
    ASSERT_TRUE(agent) << why;
    agent_.emplace(std::move(*agent));
    port_ = agent_->port();
  }

  pid_t agent_pid() { return agent_->process().pid(); }

  struct Flood {
    std::size_t held = 0;     // kept open, then closed with no answer
    std::size_t refused = 0;  // answered 503 at once and closed
    std::size_t other = 0;    // anything else came back
    std::size_t still_open = 0;
    std::size_t not_connected = 0;
    Clock::duration longest{};
    Clock::duration shortest_held = Clock::duration::max();
  };

  // Opens `count` connections from `sources` loopback addresses
  // (127.0.1.1 on) in turn; every other one sends half a request header,
  // the rest nothing. Then waits until the agent has closed them all, or
  // well past the header limit, while another client from 127.0.0.1 asks
  // for /api/status every 300 ms; every one of its requests must be answered.
  // A flood can last 32 s, and the status route allows 120 a minute.
  Flood flood(int count, int sources) {
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::mutex failure_mutex;
    std::vector<std::string> failures;
    std::thread legit([&] {
      while (!done) {
        auto r = testkit::http_request("127.0.0.1", port_, "GET", "/api/status", {}, {}, 3s);
        if (r && r->status == 200) {
          ++answered;
        } else {
          std::lock_guard lock(failure_mutex);
          failures.push_back(r ? "status " + std::to_string(r->status) : r.error());
        }
        std::this_thread::sleep_for(300ms);
      }
    });

    struct Conn {
      int fd = -1;
      Clock::time_point opened;
      Clock::time_point closed;
      std::string got;
    };
    std::vector<Conn> conns(static_cast<std::size_t>(count));
    const std::string half =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nUser-Ag";
    const auto stop_opening = Clock::now() + 20s;
    for (int i = 0; i < count && Clock::now() < stop_opening; ++i) {
      auto& c = conns[static_cast<std::size_t>(i)];
      c.fd = connect_from(0x7F000101 + static_cast<std::uint32_t>(i % sources), port_);
      if (c.fd >= 0) c.opened = Clock::now();
      if (c.fd >= 0 && i % 2 == 0) (void)::send(c.fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    const auto give_up = Clock::now() + kHeaderLimit + 10s;
    for (;;) {
      polled.clear();
      index.clear();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0) continue;
        polled.push_back({conns[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      if (polled.empty() || Clock::now() > give_up) break;
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        auto& c = conns[index[k]];
        char buf[1024];
        const auto n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c.got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          c.closed = Clock::now();
          ::close(c.fd);
          c.fd = -1;
        }
      }
    }
    done = true;
    legit.join();

    Flood out;
    for (auto& c : conns) {
      if (c.fd >= 0) {
        ++out.still_open;
        ::close(c.fd);
        continue;
      }
      if (c.opened == Clock::time_point{}) {
        ++out.not_connected;
        continue;
      }
      const auto lived = c.closed - c.opened;
      out.longest = std::max(out.longest, lived);
      if (c.got.empty()) {
        ++out.held;
        out.shortest_held = std::min(out.shortest_held, lived);
      } else if (c.got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) {
        ++out.refused;
      } else {
        ++out.other;
      }
    }
    // The legitimate client kept asking all through the flood; how often
    // depends on the machine's load, that every request was answered does not.
    EXPECT_GT(answered.load(), 5);
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " legitimate requests failed, first: " << failures.front();
    return out;
  }

  void expect_closed_in_time(const Flood& f, int count) {
    EXPECT_EQ(f.not_connected, 0u);
    EXPECT_EQ(f.still_open, 0u);
    EXPECT_EQ(f.other, 0u);
    EXPECT_EQ(f.held + f.refused, static_cast<std::size_t>(count));
    // The agent closed every connection it kept once the header limit had
    // passed, not before it.
    EXPECT_LE(f.longest, kHeaderLimit + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(f.longest);
    EXPECT_GE(f.shortest_held, kHeaderLimit - 300ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(f.shortest_held);
  }

  std::uint16_t port_ = 0;
  std::optional<testkit::LocalAgent> agent_;
};

// Flood sizes: half-header connections plus silent ones.
constexpr int kFlood = 4000;

bool room_for_the_flood() { return testkit::raise_own_open_file_limit() >= kFlood + 256; }

TEST_F(HttpHardeningE2e, ThousandsOfUnfinishedRequestsAreClosedAtTheHeaderLimit) {
  if (!room_for_the_flood()) GTEST_SKIP() << "this test process may not open " << kFlood << " sockets";
  // Started with a soft limit of 1,024, the agent raises it to the hard limit.
  start_agent({"prlimit", "--nofile=1024:8192"});
  const auto limit = testkit::open_file_limit(agent_pid());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->soft, 8192u);
  // 250 from each of 16 addresses: under the per-peer cap, so all are kept
  // until the header limit.
  const auto f = flood(kFlood, 16);
  expect_closed_in_time(f, kFlood);
  EXPECT_EQ(f.held, static_cast<std::size_t>(kFlood));
}

TEST_F(HttpHardeningE2e, WithOnly1024DescriptorsTheCapsKeepRoomForOthers) {
  if (!room_for_the_flood()) GTEST_SKIP() << "this test process may not open " << kFlood << " sockets";
  start_agent({"prlimit", "--nofile=1024:1024"});
  // Three addresses fill their per-peer caps; the rest is refused at once
  // and the agent never runs out of descriptors.
  const auto f = flood(kFlood, 3);
  expect_closed_in_time(f, kFlood);
  EXPECT_GE(f.held, 600u);
  EXPECT_GT(f.refused, 0u);
}

TEST_F(HttpHardeningE2e, TransferEncodingNotEndingInChunkedIs400AndNothingAfterItIsAnswered) {
  start_agent();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string smuggled = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
  const std::vector<std::string> heads = {
      "POST /api/pair HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nTransfer-Encoding: chunked, gzip\r\n",
      "POST /api/pair HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nTransfer-Encoding: xchunked\r\n",
      "GET /api/status HTTP/1.1\r\n" + host + host,
  };
  for (const auto& head : heads) {
    auto raw =
        testkit::http_raw("127.0.0.1", port_, head + "\r\n" + smuggled, {.timeout = 5s, .until_close = true});
    ASSERT_TRUE(raw) << head << raw.error();
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *raw;
    EXPECT_TRUE(raw->ends_with("\r\n\r\nBad Request")) << *raw;
    EXPECT_EQ(count_of(*raw, "HTTP/1.1 "), 1u) << *raw;
  }
  auto status = testkit::http_request("127.0.0.1", port_, "GET", "/api/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
}

TEST_F(HttpHardeningE2e, HugePairingBodiesAre413WithoutTheAgentHoldingThem) {
  start_agent();
  const auto start_rss = testkit::status_bytes(agent_pid(), "VmRSS");
  ASSERT_TRUE(start_rss);
  // Three announced by Content-Length, three chunked, all at once.
  std::vector<std::string> answers(6);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    senders.emplace_back([&, i] { answers[i] = post_huge_pairing_body(port_, i % 2 == 1); });
  }
  for (auto& t : senders) t.join();
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded"))
        << answer;
  }
  // A sanitizer build starts near 100 MB of its own, so what the requests
  // added is what is measured; buffering the bodies would add gigabytes.
  const auto peak = testkit::status_bytes(agent_pid(), "VmHWM");
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - std::min(*peak, *start_rss), 32 * kMiB) << "peak " << *peak / kMiB << " MiB";
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

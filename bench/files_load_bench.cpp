// One row of bench/files_load.sh: a Controller streams the W1 workload from
// an agent that pairs (Tailscale mode), then a load command runs beside it
// for --seconds; the stream, GET /api/status and the agent's memory are
// watched meanwhile and for --after seconds once the load has ended.
//
//   files_load_bench --host H --port P --code CODE --display :N --agent-pid PID
//       --label TEXT [--load 'SHELL COMMAND'] [--seconds 15] [--after 10] [--fps 30]
//
// The load command runs under /bin/sh in a process group of its own, with
// VL_URL (http://H:P/api/files) and VL_TOKEN (the Controller's session
// token) in its environment; the whole group is stopped when --seconds end.
// Prints one tab-separated line: "row", the label, updates in the load's
// window, the longest gap between two updates (s), the slowest status answer
// (s), status answers, those of them that were not 200, and the agent's
// resident memory (MiB) just before the load, at its peak from the load's
// start to the end, and --after seconds after the load ended.
// Exit status: 0 measured, 1 usage or set-up error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/screen/agent_viewer.hpp"
#include "bench/screen/proc_stats.hpp"
#include "bench/screen/workload.hpp"

namespace {

using namespace std::chrono_literals;
using namespace virelant::bench::screen;

struct Options {
  std::string host;
  std::uint16_t port = 0;
  std::string code;
  std::string display;
  pid_t agent_pid = 0;
  std::string label;
  std::string load;
  int seconds = 15;
  int after = 10;
  int fps = 30;
};

std::optional<long> number(const std::string& s) {
  long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> given;
  for (int i = 1; i + 1 < argc; i += 2) given[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return std::nullopt;
  const auto text = [&](const char* key, std::string& out) {
    if (auto it = given.find(key); it != given.end()) out = it->second;
  };
  const auto num = [&](const char* key, auto& out) {
    if (auto it = given.find(key); it != given.end()) {
      auto v = number(it->second);
      if (!v) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
    }
    return true;
  };
  text("--host", o.host);
  text("--code", o.code);
  text("--display", o.display);
  text("--label", o.label);
  text("--load", o.load);
  if (!num("--port", o.port) || !num("--agent-pid", o.agent_pid) || !num("--seconds", o.seconds) ||
      !num("--after", o.after) || !num("--fps", o.fps))
    return std::nullopt;
  if (o.host.empty() || o.port == 0 || o.code.empty() || o.display.empty() || o.agent_pid <= 0 ||
      o.label.empty())
    return std::nullopt;
  return o;
}

struct HttpAnswer {
  int status = 0;
  std::string raw;  // the whole answer, head and body
};

// One request on a fresh connection that the agent closes after answering,
// read to its end.
std::expected<HttpAnswer, std::string> http_once(const Options& o, const std::string& method,
                                                 const std::string& target,
                                                 const std::string& extra_headers = {},
                                                 const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket");
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::unexpected("connect");
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + o.host + ":" +
                        std::to_string(o.port) + "\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::unexpected("send");
    }
    sent += static_cast<std::size_t>(n);
  }
  HttpAnswer out;
  char buf[16384];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::unexpected("recv");
    }
    out.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.raw.size() < 12 || !out.raw.starts_with("HTTP/1.")) return std::unexpected("no HTTP answer");
  out.status = std::atoi(out.raw.c_str() + 9);
  return out;
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Resets the kernel's peak resident figure of `pid` to its current one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

pid_t start_load(const Options& o, const std::string& token) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    const std::string url = "http://" + o.host + ":" + std::to_string(o.port) + "/api/files";
    ::setenv("VL_URL", url.c_str(), 1);
    ::setenv("VL_TOKEN", token.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", o.load.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child > 0) ::setpgid(child, child);
  return child;
}

void stop_load(pid_t group) {
  ::kill(-group, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    if (::waitpid(group, nullptr, WNOHANG) == group) break;
    std::this_thread::sleep_for(50ms);
  }
  // Members the shell left behind.
  ::kill(-group, SIGKILL);
  ::waitpid(group, nullptr, WNOHANG);
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(
        stderr,
        "usage: files_load_bench --host H --port P --code CODE --display :N --agent-pid PID --label TEXT "
        "[--load 'COMMAND'] [--seconds S] [--after S] [--fps F]\n");
    return 1;
  }
  const Options& o = *parsed;

  auto paired = http_once(o, "POST", "/api/pair", "Content-Type: application/json\r\n",
                          nlohmann::json{{"code", o.code}}.dump());
  if (!paired || paired->status != 200) {
    std::fprintf(stderr, "pairing failed: %s\n", paired ? paired->raw.c_str() : paired.error().c_str());
    return 1;
  }
  const auto body =
      nlohmann::json::parse(paired->raw.substr(paired->raw.find("\r\n\r\n") + 4), nullptr, false);
  const std::string token = body.is_object() ? body.value("session_token", "") : "";
  if (token.empty()) {
    std::fprintf(stderr, "no session token in %s\n", paired->raw.c_str());
    return 1;
  }

  auto viewer = AgentViewer::connect(o.port, o.host, token);
  if (!viewer) {
    std::fprintf(stderr, "viewer: %s\n", viewer.error().c_str());
    return 1;
  }
  std::mutex arrivals_lock;
  std::vector<Clock::time_point> arrivals;
  std::jthread viewing([&] {
    (*viewer)->run([&](UpdateRecord rec) {
      std::lock_guard lock(arrivals_lock);
      arrivals.push_back(rec.arrived);
    });
  });
  (*viewer)->send_text(R"({"type":"request_control"})");
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  bool controller = false;
  for (int i = 0; i < 200 && !controller; ++i) {
    auto r = http_once(o, "GET", "/api/files/roots", auth);
    controller = r && r->status == 200;
    if (!controller) std::this_thread::sleep_for(50ms);
  }
  if (!controller) {
    std::fprintf(stderr, "never became the Controller\n");
    (*viewer)->shutdown();
    return 1;
  }

  auto workload = ScreenWorkload::open(o.display);
  if (!workload) {
    std::fprintf(stderr, "workload: %s\n", workload.error().c_str());
    (*viewer)->shutdown();
    return 1;
  }
  (*workload)->draw_background();
  std::jthread drawing([&](const std::stop_token& stop) {
    const auto period = std::chrono::microseconds(1'000'000 / std::max(1, o.fps));
    auto next = Clock::now();
    for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
      (*workload)->draw_moving_block(i);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  // The first full picture and the stream's pace settle first.
  std::this_thread::sleep_for(3s);

  const auto before = sample_process(o.agent_pid);
  if (!before) {
    std::fprintf(stderr, "agent %d is gone\n", o.agent_pid);
    return 1;
  }
  reset_peak(o.agent_pid);
  const auto t0 = Clock::now();
  const auto load_end = t0 + std::chrono::seconds(o.seconds);
  const auto watch_end = load_end + std::chrono::seconds(o.after);
  const pid_t load = o.load.empty() ? 0 : start_load(o, token);

  // Five status requests a second: within the status route's budget of 120 a
  // minute for one client over the whole row.
  Clock::duration slowest{};
  int answers = 0, refused = 0;
  std::jthread status([&] {
    while (Clock::now() < load_end) {
      const auto asked = Clock::now();
      auto r = http_once(o, "GET", "/api/status");
      slowest = std::max(slowest, Clock::now() - asked);
      ++answers;
      if (!r || r->status != 200) ++refused;
      std::this_thread::sleep_until(asked + 200ms);
    }
  });
  std::atomic<std::uint64_t> peak_kib{before->rss_kib};
  std::jthread memory([&] {
    while (Clock::now() < watch_end) {
      if (auto s = sample_process(o.agent_pid)) peak_kib = std::max<std::uint64_t>(peak_kib, s->rss_kib);
      std::this_thread::sleep_for(20ms);
    }
  });

  std::this_thread::sleep_until(load_end);
  if (load > 0) stop_load(load);
  status.join();
  std::this_thread::sleep_until(watch_end);
  memory.join();
  const auto after = sample_process(o.agent_pid);
  std::uint64_t peak = peak_kib;
  if (after) peak = std::max(peak, after->hwm_kib);

  drawing.request_stop();
  drawing.join();
  (*viewer)->shutdown();
  viewing.join();

  // The stream within the load's window; its edges count as updates, so a
  // stream that stopped shows the whole stop.
  std::vector<Clock::time_point> in_window{t0};
  for (const auto at : arrivals) {
    if (at > t0 && at < load_end) in_window.push_back(at);
  }
  const int updates = static_cast<int>(in_window.size()) - 1;
  in_window.push_back(load_end);
  Clock::duration gap{};
  for (std::size_t i = 1; i < in_window.size(); ++i) gap = std::max(gap, in_window[i] - in_window[i - 1]);

  std::printf("row\t%s\t%d\t%.2f\t%.3f\t%d\t%d\t%.0f\t%.0f\t%.0f\n", o.label.c_str(), updates,
              seconds_of(gap), seconds_of(slowest), answers, refused, mib(before->rss_kib), mib(peak),
              after ? mib(after->rss_kib) : 0.0);
  return 0;
}

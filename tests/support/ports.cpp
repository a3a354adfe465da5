#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/wait.hpp"

namespace virelant::testkit {

namespace {

// A socket address for an IPv4 or IPv6 literal; false for anything else.
bool make_address(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool try_connect(const sockaddr_storage& addr, socklen_t len, std::chrono::milliseconds timeout) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Whether 127.0.0.1:port can be bound now, as a server binds it.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Ports below the kernel's ephemeral range, which every outgoing
// connection draws from, and above the last port browsers refuse (10080).
std::pair<int, int> claimable_ports() {
  constexpr int kFirst = 10100;
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  if (low > kFirst + 2000) return {kFirst, low - 1};
  return {std::max(high + 1, kFirst), 65535};
}

}  // namespace

std::uint16_t free_port() {
  // A port handed out stays claimed, by a lock on a file of its own in a
  // folder all test processes share, until this process ends: tests that
  // run at once, or copies of the suite, never get the same one.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const std::string folder = [] {
    const std::string path = "/tmp/virelant-test-ports";
    if (::mkdir(path.c_str(), 01777) == 0) (void)::chmod(path.c_str(), 01777);
    return path;
  }();
  static std::mt19937 random(std::random_device{}());
  static const auto range = claimable_ports();
  const auto [low, high] = range;
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const std::string claim = folder + "/" + std::to_string(port);
    const int fd = ::open(claim.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // `fd` stays open: the claim lasts as long as the process
  }
  throw std::runtime_error("no free port to claim in " + folder);
}

bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!make_address(host, port, addr, len)) return false;
  return wait_until([&] { return try_connect(addr, len, 500ms); }, timeout, 25ms);
}

}  // namespace virelant::testkit

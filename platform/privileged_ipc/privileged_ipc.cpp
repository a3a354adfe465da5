/*
 * Carries one status or restart call over a Unix stream socket, with code for both ends. The
 * client checks the socket's folder and the peer's user id before it sends its line, then reads a
 * number back; the service reads one line and writes one number. Both ends share read_line and
 * write_all, which work against a fixed deadline, so retries do not extend the time allowed.
 * Failures come back as none or false, without the cause.
 */
#include "platform/privileged_ipc/privileged_ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace virelant::platform::privileged_ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it once, hence no copying. A negative value, from a failed socket
// call, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never negative, because poll would take that as waiting without limit. Less than a millisecond
// left rounds down to 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits again after a signal with only the time that is left. True may also mean an error or a
// hangup, which the caller's next socket call brings out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One line ending in a line feed, read without blocking past `deadline`.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  std::array<char, kMaxLine> buffer{};
  // The line feed counts towards kMaxLine, so 31 characters and a line feed fit; 32 bytes without
  // one are refused.
  while (line.size() < kMaxLine) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    // The descriptor may be a blocking one, so MSG_DONTWAIT keeps the deadline in force even if
    // poll's answer no longer holds.
    const ssize_t n = ::recv(fd, buffer.data(), kMaxLine - line.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    // The peer closed before sending a line feed, so a partial line is dropped.
    if (n == 0) return std::nullopt;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      // Anything after the line is a protocol error.
      if (end + 1 != line.size()) return std::nullopt;
      line.pop_back();
      return line;
    }
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. A short send is continued from the first unsent byte.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// lstat does not follow links, so a link fails both kind checks. Mode 0755 passes; 0775 fails on
// the group's write bit.
bool root_only(const std::filesystem::path& path, bool want_folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool kind_ok = want_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return kind_ok && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path default_socket_path() { return VIRELANT_REBOOT_HELPER_SOCKET; }

std::string_view request_line(ServiceCall call) {
  return call == ServiceCall::Restart ? "restart" : "status";
}

std::optional<ServiceCall> parse_request_line(std::string_view line) {
  if (line == "status") return ServiceCall::Status;
  if (line == "restart") return ServiceCall::Restart;
  return std::nullopt;
}

std::optional<std::int64_t> parse_reply_line(std::string_view line) {
  std::int64_t value = 0;
  const char* end = line.data() + line.size();
  const auto [ptr, ec] = std::from_chars(line.data(), end, value);
  // "-5" passes. "5x" stops before the end, and a number beyond 64 bits sets ec, so both are
  // refused.
  if (ec != std::errc() || ptr != end || line.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> process_executable_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length must come from its return value.
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool root_only_folder(const std::filesystem::path& folder) { return root_only(folder, true); }

bool root_owned_file(const std::filesystem::path& file) { return root_only(file, false); }

std::optional<std::int64_t> call_service(const std::filesystem::path& socket_path, ServiceCall call,
                                         std::chrono::milliseconds limit) {
  // One deadline covers connecting, sending and reading: if connecting takes 500 ms of 2000, 1500
  // remain for the rest.
  const auto deadline = Clock::now() + limit;
  const std::string& text = socket_path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed address keeps a terminating zero
  // after it.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  // Only root can have bound a socket in such a folder.
  if (!root_only_folder(socket_path.parent_path())) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!wait_for(fd.get(), POLLOUT, deadline)) return std::nullopt;
    // Becoming writable only says the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
  }
  // Checked before anything is sent, so a peer that is not root receives no request.
  const auto peer = peer_credentials(fd.get());
  if (!peer || peer->uid != 0) return std::nullopt;

  std::string request(request_line(call));
  request.push_back('\n');
  if (!write_all(fd.get(), request, deadline)) return std::nullopt;
  const auto line = read_line(fd.get(), deadline);
  if (!line) return std::nullopt;
  return parse_reply_line(*line);
}

std::optional<ServiceCall> read_request(int fd, std::chrono::milliseconds limit) {
  const auto line = read_line(fd, Clock::now() + limit);
  if (!line) return std::nullopt;
  return parse_request_line(*line);
}

bool write_reply(int fd, std::int64_t reply, std::chrono::milliseconds limit) {
  // The longest value, the lowest 64-bit number, takes 20 characters and a line feed, which fits
  // within kMaxLine.
  const std::string line = std::to_string(reply) + "\n";
  return write_all(fd, line, Clock::now() + limit);
}

}  // namespace virelant::platform::privileged_ipc

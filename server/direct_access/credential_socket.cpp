/*
 * Serves credential requests from local processes over a Unix socket, one connection at a time.
 * spawn starts a thread that binds the socket and runs the accept loop; exchange then checks the
 * peer's user id, reads one JSON request up to end of stream, passes it to handle_operation and
 * writes one JSON reply. The client must shut down its sending side, since that is what marks the
 * request as complete, and the server marks the end of its reply the same way. Reading and writing
 * have separate deadlines, and the request buffer is wiped before the request is acted on.
 */
#include "server/direct_access/credential_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sodium.h>

#include "server/http/response.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/log.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::direct_access::credential {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using logging::log_warn;

// Names must match the branches in handle_operation exactly; a name missing here is refused before
// it gets there.
constexpr std::array<std::string_view, 6> kOperations = {
    "activate_direct_access",
    "regenerate_pairing_code",
    "rotate_connection_package",
    "start_validator_enrollment",
    "cancel_unclaimed_validator_enrollment",
    "start_replacement_validator_enrollment",
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Clamped at zero because poll takes a negative timeout as waiting without limit. The cast
// truncates, so 0.4 ms left counts as 0 and the wait ends at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// 1: ready; 0: the deadline passed; -1: poll failed (errno set).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is worked out again on each pass, so repeated signals cannot stretch the
    // deadline. A hang-up or socket error also counts as ready, and the caller's next recv or send
    // reports it.
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The size must stay below the array so that the zeroed structure keeps a terminating NUL: with
  // the 108 bytes Linux gives sun_path, 107 is the longest path.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Whether a server listens at `path`. A full backlog (EAGAIN) is a busy
// server, not a stale file; the look never waits for it.
bool socket_answers(const fs::path& path) {
  const auto address = socket_address(path);
  if (!address) return false;
  http::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// JSON string body: the values here are URL-safe texts and fixed messages,
// but nothing relies on that.
void append_json_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Made unsigned first, because a plain char may be signed and bytes from 0x80 up would then
    // compare as less than 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// Accepts an object with a text `operation` and an optional `lifecycle_request_id`. An unknown key
// refuses the request outright; whether the operation exists is left to operation_allowed.
std::optional<CredentialRequest> parse_request(std::string_view text) {
  auto parsed = base::parse_json_object_strict(text);
  if (!parsed) return std::nullopt;
  CredentialRequest request;
  bool have_operation = false;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "operation") {
      if (!value.is_string()) return std::nullopt;
      request.operation = value.get<std::string>();
      have_operation = true;
    } else if (key == "lifecycle_request_id") {
      // Null is treated like an absent id; handle_operation decides whether the operation can do
      // without it.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      request.lifecycle_request_id = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  if (!have_operation) return std::nullopt;
  return request;
}

bool operation_allowed(std::string_view operation) {
  for (const auto name : kOperations) {
    if (name == operation) return true;
  }
  return false;
}

CredentialResponse CredentialResponse::error(const CredentialError& error) {
  CredentialResponse response;
  response.status = "error";
  response.add("code", error.code).add("message", error.message);
  return response;
}

CredentialResponse& CredentialResponse::add(std::string_view key, base::ZeroizingString text) {
  fields.push_back(Field{key, std::move(text), std::nullopt});
  return *this;
}

CredentialResponse& CredentialResponse::add(std::string_view key, std::string_view text) {
  // Naming the type picks the zeroizing overload; passing the view on unchanged would call this
  // function again.
  return add(key, base::ZeroizingString(text));
}

CredentialResponse& CredentialResponse::add(std::string_view key, std::uint64_t number) {
  fields.push_back(Field{key, {}, number});
  return *this;
}

base::ZeroizingString CredentialResponse::to_text() const {
  // Reserved up front so that no reallocation leaves a copy behind.
  std::size_t bound = 16 + status.size();
  // Six per text byte covers full escaping, and 32 covers quotes, comma, colon and a number of up
  // to 20 digits. A key of 4 with a text of 10 reserves 96 and uses at most 70.
  for (const auto& f : fields) bound += f.key.size() + 6 * f.text.size() + 32;
  std::string out;
  out.reserve(bound);
  out.append("{\"status\":");
  append_json_text(out, status);
  for (const auto& f : fields) {
    out.push_back(',');
    append_json_text(out, f.key);
    out.push_back(':');
    if (f.number) {
      out.append(std::to_string(*f.number));
    } else {
      append_json_text(out, f.text.view());
    }
  }
  out.push_back('}');
  return base::ZeroizingString(std::move(out));
}

// Clears the way for bind. A missing file is fine; a socket of this user that nobody answers is
// removed; anything else is left alone and reported as an error.
std::expected<void, std::string> prepare_socket_path(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is seen as a link and refused by
  // the socket test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(std::string(kNotSameUserSocket));
  if (socket_answers(path)) return std::unexpected(std::string(kAlreadyActive));
  // ENOENT is accepted because the file may have gone since the lstat, which leaves the path just
  // as free.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

ServerOptions::ServerOptions() : expected_uid(::geteuid()) {}

std::expected<void, std::string> write_response(int fd, const CredentialResponse& response,
                                                std::chrono::milliseconds limit) {
  auto text = response.to_text();
  // The size is checked before the first byte goes out, so an oversized reply sends nothing
  // instead of a truncated object.
  if (text.size() > kMaxResponseBytes) return std::unexpected(std::string("credential response too large"));
  // One deadline covers the whole reply, so a client that reads a few bytes at a time cannot renew
  // it.
  const auto deadline = Clock::now() + limit;
  std::string_view rest = text.view();
  while (!rest.empty()) {
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) return std::unexpected(std::string("credential response timed out"));
    if (ready < 0) return std::unexpected(errno_text(errno));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, whose default
    // action ends the process. MSG_DONTWAIT leaves the waiting to wait_for and its deadline.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(errno_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  text.clear();
  // The reply carries no length, so closing the sending side is how the client learns that it is
  // complete.
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> write_error(int fd, const CredentialError& error,
                                             std::chrono::milliseconds limit) {
  return write_response(fd, CredentialResponse::error(error), limit);
}

std::expected<CredentialServer, std::string> CredentialServer::bind(const fs::path& folder,
                                                                    std::shared_ptr<AppState> state,
                                                                    ServerOptions options) {
  if (auto made = store::create_private_folder(folder); !made) return std::unexpected(made.error().message());
  const fs::path path = folder / kSocketFile;
  if (auto prepared = prepare_socket_path(path); !prepared) return std::unexpected(prepared.error());
  const auto address = socket_address(path);
  if (!address) return std::unexpected(std::string("credential socket path is too long"));
  http::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  // The socket file takes the descriptor's mode at bind (less the umask), so
  // it never exists with more than 0600, whatever other threads do with the
  // process umask meanwhile.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(errno_text(errno));
  // Exactly 0600 also under a stricter umask (never wider than bind made it).
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    // Saved first because unlink may overwrite errno. The file has to go here, since bind has
    // already created it.
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(errno_text(error));
  }
  return CredentialServer(fd.release(), path, std::move(state), std::move(options));
}

CredentialServer::CredentialServer(CredentialServer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      state_(std::move(other.state_)),
      options_(std::move(other.options_)) {}

CredentialServer::~CredentialServer() {
  // Closes the descriptor but leaves the socket file; the next bind finds that nobody answers
  // there and removes it in prepare_socket_path.
  if (fd_ >= 0) ::close(fd_);
}

void CredentialServer::run(std::stop_token stop) {
  constexpr auto kStopCheck = std::chrono::milliseconds(200);
  while (!stop.stop_requested()) {
    // Waiting in 200 ms slices lets an idle loop notice a stop request soon after it is made.
    // While a connection is being served, the stop is seen once that exchange has ended.
    const int ready = wait_for(fd_, POLLIN, Clock::now() + kStopCheck);
    if (ready <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // An interrupted call or a client that has already gone is routine and retried without a log
      // line.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        log_warn("Direct Access credential transport request failed: " + errno_text(errno));
        // Out of descriptors, say: give it a moment rather than spin.
        std::this_thread::sleep_for(kStopCheck);
      }
      continue;
    }
    serve_connection(client);
  }
}

void CredentialServer::serve_connection(int fd) {
  // Takes ownership of the descriptor, so it is closed on whichever path exchange returns. A
  // failed exchange is logged and does not end the accept loop.
  http::UniqueFd connection(fd);
  if (auto done = exchange(fd); !done) {
    log_warn("Direct Access credential transport request failed: " + done.error());
  }
}

std::expected<void, std::string> CredentialServer::exchange(int fd) {
  const auto peer = options_.peers(fd);
  if (!peer) return std::unexpected(std::string("credential peer credentials unavailable"));
  // The peer is judged before any of its bytes are read. It is sent an error reply, and the
  // rejection is also returned as a failure so that the log records it.
  if (peer->uid != options_.expected_uid) {
    auto written = write_error(fd, kPeerRejected, options_.write_limit);
    if (!written) return written;
    return std::unexpected("credential peer rejected (uid " + std::to_string(peer->uid) + ")");
  }

  // The extra byte tells a request of exactly the limit from one that exceeds it. It also keeps
  // the space offered to recv above zero, so that a result of 0 can only mean end of stream.
  std::array<char, kMaxRequestBytes + 1> buffer{};
  std::size_t used = 0;
  const auto deadline = Clock::now() + options_.read_limit;
  std::expected<void, std::string> result;
  for (;;) {
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready == 0) {
      result = std::unexpected(std::string("credential request timed out"));
      break;
    }
    if (ready < 0) {
      result = std::unexpected(errno_text(errno));
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data() + used, buffer.size() - used, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result = std::unexpected(errno_text(errno));
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > kMaxRequestBytes) {
      result = write_error(fd, kRequestTooLarge, options_.write_limit);
      break;
    }
  }
  // The second test is needed because a too-large reply that was written successfully leaves
  // result without an error, yet the request must not be parsed.
  if (!result || used > kMaxRequestBytes) {
    sodium_memzero(buffer.data(), buffer.size());
    return result;
  }

  const auto request = parse_request(std::string_view(buffer.data(), used));
  // parse_request has copied what it needs into its own strings, so the raw bytes can be wiped
  // before the result is even looked at.
  sodium_memzero(buffer.data(), buffer.size());
  if (!request) return write_error(fd, kInvalidRequest, options_.write_limit);
  if (!operation_allowed(request->operation)) return write_error(fd, kUnknownOperation, options_.write_limit);
  const auto response = handle_operation(*request, *state_);
  return write_response(fd, response, options_.write_limit);
}

direct_access::BackgroundThread spawn(fs::path folder, std::shared_ptr<AppState> state,
                                      ServerOptions options) {
  auto loop = [folder = std::move(folder), state = std::move(state),
               options = std::move(options)](std::stop_token stop) mutable {
    // Binding happens on the background thread, so a failure is logged there and the caller of
    // spawn does not see it. The captures are moved out, which means the loop can run just once.
    auto server = CredentialServer::bind(folder, std::move(state), std::move(options));
    if (!server) {
      log_warn("Direct Access credential transport unavailable: " + server.error());
      return;
    }
    server->run(stop);
  };
  return direct_access::BackgroundThread("da-credential", std::move(loop));
}

}  // namespace virelant::direct_access::credential

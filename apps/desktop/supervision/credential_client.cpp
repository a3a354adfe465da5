/*
 * Sends one request to the agent over a Unix stream socket and turns the reply into a typed answer
 * or a failure. exchange_with_lifecycle checks the socket file, connects, checks the peer's user,
 * and only then builds and writes the request, half-closes and reads to the end. Steps before the
 * write fail as NotDelivered and steps from the write on as Indeterminate, so moving a step across
 * that line changes what callers are told. parse_credential_response judges the whole reply and
 * copies the texts it needs out of a document that is wiped on return.
 */
#include "apps/desktop/supervision/credential_client.hpp"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/socket_peer/socket_peer.hpp"
#include "shared/async/first_of.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::supervision {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Failure = CredentialExchangeFailure;
using Exchanged = std::expected<CredentialResponse, Failure>;
using Status = CredentialResponse::Status;
using CredentialJson = nlohmann::json;

// One byte more than an answer may have, to tell a too-long one.
constexpr std::size_t kReadLimit = kMaxCredentialAnswerBytes + 1;

// Overwrites every text of a parsed document before it is released.
void wipe_texts(CredentialJson& doc) {
  if (doc.is_string()) {
    auto& text = doc.get_ref<std::string&>();
    // explicit_bzero is used because a plain memset on memory about to be freed may be optimized
    // away.
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  } else if (doc.is_structured()) {
    // Recursion goes as deep as the document nests, so it relies on the parser refusing very deep
    // input.
    for (auto& item : doc) wipe_texts(item);
  }
}

// Holds a reference, so it must be declared after the document it wipes; it then runs first on
// every return path.
struct WipeOnExit {
  CredentialJson& doc;
  ~WipeOnExit() { wipe_texts(doc); }
};

std::optional<Status> status_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Status> kNames[] = {
      {"direct_access_activated", Status::DirectAccessActivated},
      {"direct_access_already_active", Status::DirectAccessAlreadyActive},
      {"enrollment_started", Status::EnrollmentStarted},
      {"enrollment_start_recovered", Status::EnrollmentStartRecovered},
      {"pairing_regenerated", Status::PairingRegenerated},
      {"connection_package_rotated", Status::ConnectionPackageRotated},
      {"error", Status::Error},
  };
  for (const auto& [n, s] : kNames) {
    if (n == name) return s;
  }
  // An unknown name must stay distinct from "error", which is a valid answer with fields of its
  // own.
  return std::nullopt;
}

// The text of a required key, or false when it is missing or not a text.
bool take_text(const CredentialJson& doc, const char* key, base::ZeroizingString& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  // Copies the text, because the original inside the document is overwritten when the parse
  // returns. An empty text counts as present.
  out = base::ZeroizingString(it->get_ref<const std::string&>());
  return true;
}

bool path_is_own_private_socket(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link to a good socket is judged as a link and fails
  // S_ISSOCK.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // The mask drops the bits above the permissions: 01600 passes as 0600, while 0400 and 0700 do
  // not.
  return S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_uid == ::geteuid();
}

// Reads until the agent closes its side or `buffer` is full.
asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_to_end(
    Socket& socket, std::array<char, kReadLimit>& buffer) {
  std::size_t filled = 0;
  // A full buffer ends the loop without waiting for the close, so a peer that sends without end is
  // cut off at kReadLimit bytes.
  while (filled < buffer.size()) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), asio::as_tuple(asio::use_awaitable));
    filled += n;
    // End of stream is the normal end of an answer; any other error discards what was read so far.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec);
  }
  co_return filled;
}

}  // namespace

base::ZeroizingString credential_request_text(std::string_view operation,
                                              std::optional<std::string_view> lifecycle_request_id) {
  // The ordered type keeps insertion order; the default json type sorts its keys and would put
  // lifecycle_request_id before operation.
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["operation"] = std::string(operation);
  if (lifecycle_request_id) request["lifecycle_request_id"] = std::string(*lifecycle_request_id);
  std::string text = request.dump();
  request.clear();
  return base::ZeroizingString(std::move(text));
}

std::optional<CredentialResponse> parse_credential_response(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  // Moving leaves no second copy of the texts behind in `parsed`, so wiping `doc` covers them.
  CredentialJson doc = std::move(*parsed);
  WipeOnExit wipe{doc};
  if (!doc.is_object()) return std::nullopt;
  const auto status_it = doc.find("status");
  if (status_it == doc.end() || !status_it->is_string()) return std::nullopt;
  const auto status = status_named(status_it->get_ref<const std::string&>());
  if (!status) return std::nullopt;
  CredentialResponse r;
  r.status = *status;
  bool ok = true;
  switch (*status) {
    case Status::DirectAccessActivated:
      ok = take_text(doc, "secure_link", r.secure_link);
      break;
    case Status::DirectAccessAlreadyActive:
    case Status::EnrollmentStartRecovered:
      break;
    case Status::EnrollmentStarted: {
      ok = take_text(doc, "enrollment_url", r.enrollment_url) &&
           take_text(doc, "enrollment_id", r.enrollment_id);
      const auto expires = doc.find("expires_in");
      // Refuses -1 and 1.5 but takes 0 and the full unsigned 64-bit range. The leading `ok` also
      // keeps the get below from running on a missing key.
      ok = ok && expires != doc.end() && expires->is_number_unsigned();
      if (ok) r.expires_in = expires->get<std::uint64_t>();
      break;
    }
    case Status::PairingRegenerated:
      ok = take_text(doc, "pairing_code", r.pairing_code);
      break;
    case Status::ConnectionPackageRotated:
      ok = take_text(doc, "secure_link", r.secure_link) && take_text(doc, "pairing_code", r.pairing_code);
      break;
    case Status::Error:
      ok = take_text(doc, "code", r.code) && take_text(doc, "message", r.message);
      break;
  }
  // A half-filled response is never returned: one missing field refuses the whole answer.
  if (!ok) return std::nullopt;
  return r;
}

std::expected<bool, std::string> peer_is_same_user(int fd) {
  const auto peer = platform::socket_peer::peer_credentials(fd);
  if (!peer) return std::unexpected(std::string("peer credentials are unavailable"));
  return peer->uid == ::geteuid();
}

// The path and the views are taken by reference, and the body runs only once awaited, so the
// caller must keep them alive until the exchange finishes.
asio::awaitable<Exchanged> exchange_with_lifecycle(const std::filesystem::path& config_dir,
                                                   std::string_view operation,
                                                   std::optional<std::string_view> lifecycle_request_id,
                                                   CredentialLimits limits) {
  const std::filesystem::path path = config_dir / kCredentialSocketName;
  if (!path_is_own_private_socket(path)) co_return std::unexpected(Failure::NotDelivered);
  // The address needs room for its closing zero. Without this check the endpoint constructor would
  // throw on a long path instead of reporting a failure.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) co_return std::unexpected(Failure::NotDelivered);

  const auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  {
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Failure::NotDelivered);
  }
  int pending = 0;
  socklen_t pending_size = sizeof pending;
  // Picks up an error still pending on the socket while the failure can be reported as
  // NotDelivered, since nothing has been written.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &pending_size) != 0 ||
      pending != 0) {
    co_return std::unexpected(Failure::NotDelivered);
  }
  const auto same_user = peer_is_same_user(socket.native_handle());
  // Unreadable credentials count the same as another user's. This must come before the write, or
  // the request would go to an unknown peer.
  if (!same_user || !*same_user) co_return std::unexpected(Failure::NotDelivered);

  base::ZeroizingString request = credential_request_text(operation, lifecycle_request_id);
  bool written = false;
  {
    asio::steady_timer timer(executor, limits.write);
    auto raced =
        co_await async::first_of(asio::async_write(socket, asio::buffer(request.c_str(), request.size()),
                                                   asio::as_tuple(asio::use_awaitable)),
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the write finished before the timer. A timeout may leave part of the request
    // sent, so it is treated like a write error.
    written = raced.index() == 0 && !std::get<0>(std::get<0>(raced));
  }
  request.clear();
  if (!written) co_return std::unexpected(Failure::Indeterminate);

  boost::system::error_code shut;
  // Closing only the sending side marks the end of the request and leaves the receiving side open
  // for the answer.
  socket.shutdown(Socket::shutdown_send, shut);
  if (shut) co_return std::unexpected(Failure::Indeterminate);

  std::array<char, kReadLimit> buffer{};
  struct WipeBuffer {
    std::array<char, kReadLimit>& bytes;
    ~WipeBuffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
  } wipe{buffer};
  std::size_t filled = 0;
  {
    asio::steady_timer timer(executor, limits.read);
    auto raced = co_await async::first_of(read_to_end(socket, buffer),
                                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() != 0) co_return std::unexpected(Failure::Indeterminate);
    const auto& read = std::get<0>(raced);
    if (!read) co_return std::unexpected(Failure::Indeterminate);
    filled = *read;
  }
  // 4096 bytes pass; 4097 fill the buffer and are refused, even if the text read so far would
  // parse.
  if (filled > kMaxCredentialAnswerBytes) co_return std::unexpected(Failure::Indeterminate);
  auto answer = parse_credential_response(std::string_view(buffer.data(), filled));
  if (!answer) co_return std::unexpected(Failure::Indeterminate);
  co_return std::move(*answer);
}

}  // namespace virelant::supervision

#pragma once
// The desktop's only client of the account service, an HTTPS JSON API. The
// endpoints are fixed once from the origin; every request is a single
// attempt (no redirect followed, no retry), every answer body is read with a
// 2,048-byte cap, and every record must carry exactly its own fields.
// Bodies, tokens and verifiers stay in buffers that are wiped when released.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "shared/base/secret.hpp"
#include "shared/base/uuid.hpp"

namespace virelant::desktop_login {

inline constexpr std::size_t kBodyLimit = 2048;

// An absolute URL with a host, no user or password, path "/", no query or
// fragment, scheme "https" (or "http" on a loopback host when allowed).
std::optional<boost::urls::url> validate_api_origin(std::string_view origin, bool allow_plain_http);
// "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(boost::urls::url_view url);

// The account-service origin of this build; test builds take the environment
// variable VIRELANT_ACCOUNT_ORIGIN first. Empty when the build has none.
std::string configured_account_origin();

struct AccountUser {
  base::Uuid id;
  std::string email;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

// 43 characters of canonical unpadded base64url that decode to 32 bytes.
bool canonical_secret(std::string_view text);

struct Attempt {
  base::ZeroizingString verifier;
  base::ZeroizingString poll_token;
  std::chrono::steady_clock::time_point deadline;
  base::Uuid transaction_id;

  Attempt clone() const { return {verifier.clone(), poll_token.clone(), deadline, transaction_id}; }
};

// The attempt, or none (the poll token and the verifier are then wiped).
std::optional<Attempt> parse_start_response(std::string_view body, base::ZeroizingString verifier,
                                            std::chrono::steady_clock::time_point deadline);

// One answer of the service: the status and the body, none when it was over
// the cap or could not be read.
struct HttpAnswer {
  long status = 0;
  std::optional<base::ZeroizingString> body;
};

// One request to the account service's host. Redirects are never followed,
// proxies come from the environment, TLS is checked against the system's
// trusted authorities and the connection is not kept. Past `body_limit` the
// body is dropped (wiped); with `declared_length_counts` a larger declared
// length drops it before any of it is read. Plain http only where the caller
// allows it for its origin.
struct HttpRequest {
  enum class Method { Get, Post } method = Method::Get;
  std::string url;
  base::ZeroizingString bearer;  // empty: no authorization header
  std::optional<base::ZeroizingString> json;
  std::chrono::milliseconds limit{10'000};
  std::size_t body_limit = kBodyLimit;
  bool declared_length_counts = false;
  bool allow_plain_http = false;
};

// One exchange, blocking; none when no answer came (connection, TLS or time).
std::optional<HttpAnswer> perform_request(const HttpRequest& request);

enum class PollAnswer { Pending, Approved, Expired, Invalid, Unavailable };
std::string_view poll_word(PollAnswer answer);
// From the status and the `status` word of the body.
PollAnswer map_poll_response(long status, std::optional<std::string_view> word);

struct Session {
  base::ZeroizingString token;
  AccountUser user;
};

enum class MeOutcome { User, Unauthorized, Unavailable };
struct MeAnswer {
  MeOutcome outcome = MeOutcome::Unavailable;
  std::optional<AccountUser> user;
};

// How a request is sent: the standard client (10 s) or the start's no-retry
// client (30 s). Redirects are never followed, proxies come from the
// environment, TLS is checked against the system's trusted authorities.
struct HttpClientSettings {
  std::chrono::milliseconds time_limit{10'000};
};

class AccountClient {
 public:
  // None when the origin is refused or an endpoint cannot be formed.
  static std::optional<AccountClient> create(std::string_view origin);

  // "invalid_email" or "unavailable" on failure.
  struct StartResult {
    std::optional<Attempt> attempt;
    std::string_view error;
  };
  boost::asio::awaitable<StartResult> start(std::string_view email, std::string_view challenge,
                                            base::ZeroizingString verifier,
                                            std::chrono::steady_clock::time_point deadline) const;
  boost::asio::awaitable<PollAnswer> poll(const Attempt& attempt) const;
  // The session, or "invalid" / "unavailable".
  struct ExchangeResult {
    std::optional<Session> session;
    std::string_view error;
  };
  boost::asio::awaitable<ExchangeResult> exchange(const Attempt& attempt) const;
  boost::asio::awaitable<MeAnswer> me(std::string_view token) const;
  // True when the service confirmed (204) or no longer knows the session (401).
  boost::asio::awaitable<bool> revoke(std::string_view token) const;
  // The Target registration: the status, or none without an answer. The
  // answer's body is not looked at.
  boost::asio::awaitable<std::optional<long>> register_target(std::string_view token,
                                                              std::string_view body) const;

  const std::string& register_endpoint() const { return register_; }
  const std::string& origin() const { return origin_; }

 private:
  AccountClient() = default;

  std::string origin_;
  std::string start_;
  std::string poll_;
  std::string session_;
  std::string me_;
  std::string register_;
  std::string logout_;
  HttpClientSettings standard_{std::chrono::milliseconds(10'000)};
  HttpClientSettings no_retry_{std::chrono::milliseconds(30'000)};
};

}  // namespace virelant::desktop_login

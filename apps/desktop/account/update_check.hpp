#pragma once
// The release check: which release the account service names as current.
// Strict and quiet: no redirect followed, at most 1,024 bytes read, a
// well-formed semantic version on a channel that suits this build, and every
// problem the same nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace virelant::desktop_login::update_check {

inline constexpr std::size_t kReleaseBodyLimit = 1024;
inline constexpr std::size_t kVersionLimit = 128;
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:19827";

struct LatestRelease {
  std::string channel;  // "production" or "staging"
  std::string version;  // exactly as received
  friend bool operator==(const LatestRelease&, const LatestRelease&) = default;
};

// Semantic Versioning 2.0.0: major.minor.patch, optional pre-release and
// build parts, no leading "v".
bool valid_semver(std::string_view text);

// "production" accepts only production; "staging" and "development" accept
// both; any other environment none.
bool channel_accepted(std::string_view channel, std::string_view environment);

// The release URL, or none. A development build falls back to the local
// development origin and may use plain http on a loopback host.
std::optional<std::string> release_url(std::optional<std::string_view> origin, bool development);

std::optional<LatestRelease> parse_release(std::string_view body, std::string_view environment);

// The whole check against `url` (none: nothing). Blocks for at most about 6 s.
std::optional<LatestRelease> fetch_release(const std::optional<std::string>& url,
                                           std::string_view environment);

// The check with this build's account-service origin, on the blocking pool.
boost::asio::awaitable<std::optional<LatestRelease>> latest_release(std::string environment);

}  // namespace virelant::desktop_login::update_check

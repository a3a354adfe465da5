/*
 * Asks the account service which release is current and returns it, or nothing if a step fails.
 * The path runs from latest_release, which picks the origin, through release_url, which validates
 * it and builds the address, to fetch_release, which does the blocking GET, and parse_release,
 * which checks the JSON. The semver helpers only scan views into the text. No state is kept
 * between calls.
 */
#include "apps/desktop/account/update_check.hpp"

#include <chrono>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "apps/desktop/account/account_client.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::desktop_login::update_check {
namespace {

constexpr std::chrono::milliseconds kReleaseTimeLimit{6'000};

// Compared by range, so the C locale plays no part and a negative char is simply not a digit.
bool semver_digit(char c) { return c >= '0' && c <= '9'; }
bool semver_identifier_char(char c) {
  return semver_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty view counts as all digits, so callers rule that out first.
bool semver_all_digits(std::string_view s) {
  for (const char c : s) {
    if (!semver_digit(c)) return false;
  }
  return true;
}

// "0" or digits without a leading zero.
bool numeric_identifier(std::string_view s) {
  return !s.empty() && semver_all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a
// purely numeric one has no leading zero.
bool semver_identifiers(std::string_view s, bool pre_release) {
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!semver_identifier_char(c)) return false;
    }
    // "01" is all digits but has a leading zero, so it fails; "0A" holds a letter and passes.
    if (pre_release && semver_all_digits(part) && !numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// The build part is cut at the first plus before a dash is looked for, because it may contain
// dashes itself: "1.0.0+a-b" has no pre-release. A second plus stays in the build part and fails
// there as an invalid character.
bool valid_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  // These flags tell "1.2.3-" from "1.2.3": `pre` is empty in both, but the first must fail.
  bool has_pre = false;
  bool has_build = false;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    if (!numeric_identifier(core.substr(0, dot))) return false;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  if (has_pre && !semver_identifiers(pre, true)) return false;
  if (has_build && !semver_identifiers(build, false)) return false;
  return true;
}

bool channel_accepted(std::string_view channel, std::string_view environment) {
  if (environment == "production") return channel == "production";
  if (environment == "staging" || environment == "development") {
    return channel == "production" || channel == "staging";
  }
  return false;
}

std::optional<std::string> release_url(std::optional<std::string_view> origin, bool development) {
  // An origin that is present but empty does not fall back; it goes on to validation.
  if (!origin && development) origin = kDevelopmentOrigin;
  if (!origin) return std::nullopt;
  const auto base = desktop_login::validate_api_origin(*origin, development);
  if (!base) return std::nullopt;
  const auto ref = boost::urls::parse_relative_ref("api/releases/latest");
  boost::urls::url resolved;
  if (!ref || !boost::urls::resolve(*base, *ref, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

std::optional<LatestRelease> parse_release(std::string_view body, std::string_view environment) {
  if (body.size() > kReleaseBodyLimit) return std::nullopt;
  const auto parsed = base::parse_json_object_strict(body);
  if (!parsed) return std::nullopt;
  const auto channel = parsed->find("channel");
  const auto version = parsed->find("version");
  if (channel == parsed->end() || version == parsed->end()) return std::nullopt;
  if (!channel->is_string() || !version->is_string()) return std::nullopt;
  LatestRelease release{channel->get<std::string>(), version->get<std::string>()};
  if (release.channel != "production" && release.channel != "staging") return std::nullopt;
  // The length test comes first, so valid_semver scans at most 128 characters.
  if (release.version.size() > kVersionLimit || !valid_semver(release.version)) return std::nullopt;
  if (!channel_accepted(release.channel, environment)) return std::nullopt;
  return release;
}

std::optional<LatestRelease> fetch_release(const std::optional<std::string>& url,
                                           std::string_view environment) {
  if (!url) return std::nullopt;
  desktop_login::HttpRequest request;
  request.method = desktop_login::HttpRequest::Method::Get;
  request.url = *url;
  request.limit = kReleaseTimeLimit;
  request.body_limit = kReleaseBodyLimit;
  request.declared_length_counts = true;
  // The URL passed the origin rules: plain http only on a loopback host of a
  // development build.
  request.allow_plain_http = url->starts_with("http:");
  const auto answer = desktop_login::perform_request(request);
  if (!answer || answer->status < 200 || answer->status > 299 || !answer->body) return std::nullopt;
  return parse_release(answer->body->view(), environment);
}

boost::asio::awaitable<std::optional<LatestRelease>> latest_release(std::string environment) {
  // The reference stays valid because `environment` lives in the coroutine frame, which is
  // suspended until the blocking work has finished.
  auto check = [&environment] {
    const std::string configured = desktop_login::configured_account_origin();
    std::optional<std::string_view> origin;
    // An empty setting becomes a missing origin, which lets release_url use its development
    // fallback.
    if (!configured.empty()) origin = configured;
    return fetch_release(release_url(origin, environment == "development"), environment);
  };
  co_return co_await async::run_blocking(std::move(check));
}

}  // namespace virelant::desktop_login::update_check

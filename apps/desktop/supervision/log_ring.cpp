/*
 * Keeps a bounded queue of log entries and pulls pairing codes and listener URLs out of single
 * lines of agent output. The code and URL rules keep no state and return an owned string or
 * nothing, so they can run on a line in any order. White space is judged by two helpers on decoded
 * UTF-8, and both the splitter and the URL rule build on them. Entries sit oldest first, so
 * trimming works at the front and the error search walks from the back.
 */
#include "apps/desktop/supervision/log_ring.hpp"

#include <algorithm>
#include <limits>

#include "shared/base/unicode.hpp"

namespace virelant::supervision {
namespace {

bool is_six_digits(std::string_view piece) {
  return piece.size() == 6 &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the white space starting at `i` ends, or `i` when there is none;
// bytes that are not UTF-8 count as text.
std::size_t skip_white_space(std::string_view s, std::size_t i, bool& any) {
  any = false;
  while (i < s.size()) {
    std::size_t next = i;
    const auto c = base::decode_utf8(s, next);
    // `i` moves on after this test has passed, so the character that ends the run is left for the
    // caller to read.
    if (!c || !base::is_unicode_white_space(*c)) break;
    i = next;
    any = true;
  }
  return i;
}

// Where the text that starts at `i` ends: at the next white space or the end.
std::size_t skip_text(std::string_view s, std::size_t i) {
  bool any = false;
  while (i < s.size()) {
    // The returned index is dropped on purpose: `i` must stay on the first white-space byte so
    // that the piece ends before it.
    skip_white_space(s, i, any);
    if (any) break;
    std::size_t next = i;
    // Stepping one byte over malformed input keeps the loop moving whatever the failed decode did
    // to `next`.
    if (!base::decode_utf8(s, next)) next = i + 1;
    i = next;
  }
  return i;
}

}  // namespace

nlohmann::ordered_json DesktopLogEntry::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = timestamp;
  out["message"] = message;
  return out;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before multiplying, because an unsigned product that is too large would wrap to a small
  // time.
  if (s > kMax / 1000) return kMax;
  const std::uint64_t whole = s * 1000;
  const auto part = static_cast<std::uint64_t>(nanos / 1'000'000);
  return whole > kMax - part ? kMax : whole + part;
}

void LogRing::append(DesktopLogEntry entry) {
  entries_.push_back(std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::optional<std::string> LogRing::last_error_line(std::string_view start_line) const {
  constexpr std::string_view kErr = "[err] ";
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Compared before the prefix test and on the whole message, so errors older than the start
    // line are not reached. If the start line has been trimmed away, the walk runs on to the
    // oldest entry.
    if (it->message == start_line) return std::nullopt;
    if (std::string_view(it->message).starts_with(kErr)) return it->message.substr(kErr.size());
  }
  return std::nullopt;
}

// The pieces are views into `text`, which must outlive them. Leading, trailing and repeated white
// space gives no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool any = false;
  while (true) {
    i = skip_white_space(text, i, any);
    if (i >= text.size()) break;
    const std::size_t start = i;
    i = skip_text(text, i);
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> only_six_digit_code_in_line(std::string_view line) {
  std::optional<std::string> found;
  for (const auto piece : split_white_space(line)) {
    if (!is_six_digits(piece)) continue;
    // A second code makes the line ambiguous, even when both are equal: "482913 482913" gives
    // none.
    if (found) return std::nullopt;
    found = std::string(piece);
  }
  return found;
}

std::optional<std::string> regenerated_pairing_code_from_line(std::string_view line) {
  // The plain marker does not match the SIGUSR1 form, where " (" and not ":" follows
  // "regenerated". A marker with no code after it falls through to the next one.
  for (const std::string_view marker : {"Pairing code regenerated:", "Pairing code regenerated (SIGUSR1):"}) {
    const auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    for (const auto piece : split_white_space(line.substr(at + marker.size()))) {
      if (is_six_digits(piece)) return std::string(piece);
    }
  }
  return std::nullopt;
}

std::optional<std::string> invite_link_code(std::string_view line) {
  constexpr std::string_view kMarker = "/?pair=";
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + kMarker.size());
  const auto digits =
      std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; }) - rest.begin();
  // The whole digit run is measured, so seven digits are refused and not cut to six, while
  // "123456abc" still gives 123456.
  if (digits != 6) return std::nullopt;
  return std::string(rest.substr(0, 6));
}

std::optional<std::string> listener_url_in_line(std::string_view line) {
  constexpr std::string_view kScheme = "http://";
  const auto at = line.find(kScheme);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view candidate = line.substr(at);
  candidate = candidate.substr(0, skip_text(candidate, kScheme.size()));
  if (candidate.find("/?") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kLocalhost = "http://localhost";
  if (candidate.starts_with(kLocalhost)) {
    const std::string_view after = candidate.substr(kLocalhost.size());
    if (after.empty() || after.front() == ':' || after.front() == '/')
      return "http://127.0.0.1" + std::string(after);
  }
  return std::string(candidate);
}

}  // namespace virelant::supervision

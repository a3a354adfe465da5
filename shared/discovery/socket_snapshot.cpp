// The listeners on the agent port, as lsof reports them.
#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/system_programs/program_runner.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/env.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

namespace programs = platform::system_programs;

// Shared wording for three outcomes of socket_snapshot(): a run that failed outright, a run that
// wrote to stderr, and an exit status that is neither success nor the empty "nothing found" case.
constexpr std::string_view kNoAgentLaunched = "Cannot inspect Agent socket ownership. No Agent was launched.";

// Decimal digits only, at most `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  // The digit loop refuses signs, spaces and suffixes, so "+1" and "1x" give none. Leading zeros
  // pass, so "007" reads as 7.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The value is held in the widest type, so 65536 with a max of 65535 is seen as too large here
  // instead of wrapping to 0 in the cast. Numbers too long even for that type come back as an
  // error from from_chars.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

}  // namespace

// Splits host from port, then lets inet_pton judge the host, so names such as "localhost" and the
// wildcard "*" give none. Brackets select IPv6; everything else must be IPv4.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // When the bracket is the last character, close + 1 equals the length and substr yields an
    // empty view, so "[::1]" is refused here without throwing.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // The scope has to come off before inet_pton sees the host. It must be numeric:
    // "[fd00::1%3]:80" gives scope 3, while an interface name after the percent sign is refused.
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, percent);
    }
    out.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "::1:19826" leaves "::1" as host and is
    // refused as ambiguous.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // inet_pton needs a terminated string, which a view into the middle of the text is not.
  const std::string host_text(host);
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), out.bytes.data()) != 1) return std::nullopt;
  const auto number = parse_decimal<std::uint16_t>(port, 65535);
  if (!number) return std::nullopt;
  out.port = *number;
  return out;
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), host, sizeof host);
  // The host text comes from the bytes, so spelling is normalized: "[FD00:0::1]:1" comes back as
  // "[fd00::1]:1". A scope of 0 is left out.
  if (!v6) return std::string(host) + ":" + std::to_string(port);
  std::string out = "[" + std::string(host);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

bool is_accepted_address(const SocketAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) {
    // The second-octet bounds are inclusive: 100.64 to 100.127 and 172.16 to 172.31 pass, while
    // 100.63 and 172.32 do not.
    return b[0] == 10 || b[0] == 127 || (b[0] == 100 && b[1] >= 64 && b[1] <= 127) ||
           (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask drops the lowest bit, so first bytes fc and fd both match. An IPv4-mapped loopback is
  // refused, because all 16 bytes must equal ::1.
  return b == kLoopback || (b[0] & 0xfe) == 0xfc;
}

// Reads NUL-terminated fields whose first letter gives their kind. A p field sets the process for
// the n fields after it, until the next p field; other kinds are skipped.
std::expected<SocketSnapshot, std::string> listeners(std::string_view tool_output) {
  SocketSnapshot snapshot;
  std::optional<std::uint32_t> pid;
  while (true) {
    const auto nul = tool_output.find('\0');
    std::string_view piece = tool_output.substr(0, nul);
    // Checked on every piece before its kind is looked at, so bad bytes fail the whole snapshot
    // even in a field that would be skipped.
    if (!base::is_valid_utf8(piece)) return std::unexpected("Invalid socket inspection output");
    while (piece.starts_with('\n')) piece.remove_prefix(1);
    while (piece.ends_with('\n')) piece.remove_suffix(1);
    if (piece.starts_with('p')) {
      std::string_view digits = piece.substr(1);
      // One plus sign is tolerated: "p+7" is process 7, but "p++1" still fails in parse_decimal.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      pid = parse_decimal<std::uint32_t>(digits, UINT32_MAX);
      if (!pid) return std::unexpected("Invalid OS process identifier");
    } else if (piece.starts_with('n')) {
      // Set before the filter, so an address that is then dropped, such as "*:19826", still shows
      // that the output held address fields.
      snapshot.address_seen = true;
      const auto address = SocketAddress::parse(piece.substr(1));
      if (address && address->port == kAgentPort && is_accepted_address(*address) && pid && *pid != 0)
        snapshot.listeners.push_back({*address, *pid});
    }
    // The text after the last NUL has already been handled as a piece at this point, so output
    // without a final terminator loses nothing.
    if (nul == std::string_view::npos) break;
    tool_output.remove_prefix(nul + 1);
  }
  return snapshot;
}

// Runs lsof on the blocking pool, then turns its result into a snapshot or a message. No listener
// at all is a success with an empty list, not an error.
boost::asio::awaitable<std::expected<SocketSnapshot, std::string>> socket_snapshot() {
  struct Ran {
    std::expected<programs::ProgramOutput, programs::RunError> result;
    int start_error = 0;
  };
  auto run = [] {
    Ran ran{programs::run_program("/usr/bin/lsof", {"-nP", "-a", "-iTCP:19826", "-sTCP:LISTEN", "-F0pn"},
                                  {.time_limit = std::chrono::seconds(3), .stderr_apart = true})};
    // errno belongs to the thread, so it is copied inside the job, right after the run. Read after
    // the co_await, it could be another thread's value. It is used for CannotStart alone.
    ran.start_error = errno;
    return ran;
  };
  const Ran ran = co_await async::run_blocking(std::move(run));
  if (!ran.result) {
    switch (ran.result.error()) {
      case programs::RunError::TimedOut:
        co_return std::unexpected("Agent socket inspection timed out");
      case programs::RunError::CannotStart:
        co_return std::unexpected("Cannot inspect Agent socket ownership: " +
                                  std::string(std::strerror(ran.start_error)));
      case programs::RunError::Failed:
        co_return std::unexpected(std::string(kNoAgentLaunched));
    }
  }
  const auto& output = *ran.result;
  // Any stderr text refuses the result even when the exit status is good, since the listing may
  // then be partial.
  if (!output.stderr_bytes.empty()) co_return std::unexpected(std::string(kNoAgentLaunched));
  // lsof exits with 1 when nothing matches, so that status with empty output means no listener.
  const bool found_nothing = output.signal == 0 && output.exit_status == 1 && output.stdout_bytes.empty();
  if (!output.exited_ok() && !found_nothing) co_return std::unexpected(std::string(kNoAgentLaunched));
  auto snapshot = listeners(output.stdout_bytes);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Output such as "p9" with no address field after it is treated as cut short, so it can't pass
  // for an empty list.
  if (!output.stdout_bytes.empty() && !snapshot->address_seen)
    co_return std::unexpected("Incomplete Agent socket snapshot");
  co_return std::move(*snapshot);
}

}  // namespace virelant::discovery

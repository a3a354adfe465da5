#pragma once
// Limits on the routes that answer before a Viewer holds a session: fixed
// windows per category, one budget per client and one for all clients, in a
// bounded table shared by both listeners. The middleware runs right after
// request security, whose context gives the client address and the scope.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "server/core/request_security.hpp"
#include "server/http/router.hpp"
#include "shared/base/time.hpp"

namespace virelant {

enum class PreAuthCategory {
  Entrance,
  ValidatorEnrollment,
  ValidatorPresence,
  Pairing,
  PairStatus,
  PendingStatus,
  Probe,
  Status,
  WsUpgrade,
};

// "entrance", "validator-enrollment", ..., "ws-upgrade".
std::string_view as_str(PreAuthCategory category);

struct PreAuthLimit {
  PreAuthCategory category;
  std::uint32_t per_client;
  std::uint32_t all_clients;
  std::uint64_t window_secs;

  bool operator==(const PreAuthLimit&) const = default;
};

// The category of a request path and its budgets; none for paths that are
// not limited. Depends on the path only, never on the method.
std::optional<PreAuthLimit> classify_pre_auth_path(std::string_view path);

namespace rate_limit {

class PreAuthLimiter {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::uint64_t kPruneAgeSecs = 3600;

  // The wall clock gives "now" in whole seconds since the Unix epoch.
  explicit PreAuthLimiter(std::shared_ptr<const base::Clock> clock = nullptr);

  // Counts one request against `key` when its fixed window still has room;
  // false (and nothing counted) when the window is exhausted.
  bool check(std::string_view key, std::uint32_t limit, std::uint64_t window_secs);

  struct Budget {
    std::string_view key;
    std::uint32_t limit;
  };
  enum class Admission { Admitted, RefusedByClient, RefusedByAllClients };
  // Counts one request against the client's budget and the one all clients
  // share, both or neither, under one lock: a request refused by either is
  // counted against none, so one client over its budget cannot spend the
  // others'. When both are exhausted the client's own budget is named.
  Admission admit(Budget client, Budget all_clients, std::uint64_t window_secs);

  std::size_t size() const;

 private:
  struct Window {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint32_t count = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::uint64_t now_secs() const;
  // The live window of `key`, created or restarted as needed. `keep` (a
  // window the caller still holds) is never pruned or evicted to make room.
  Window& current_window(std::string_view key, std::uint64_t window_secs, std::uint64_t now,
                         const Window* keep);
  void prune(std::uint64_t now, const Window* keep);
  void evict_oldest(const Window* keep);

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window, KeyHash, std::equal_to<>> table_;
  std::uint8_t calls_ = 0;
};

}  // namespace rate_limit

// The client address as keys and log lines show it: dotted decimal, or the
// RFC 5952 form for IPv6 (without a zone).
std::string client_address_text(const boost::asio::ip::address& address);

// The decision of the middleware for one request: none to pass it on, or the
// 429 answer (after logging the warning line).
std::optional<http::Response> pre_auth_rate_limit_refusal(
    const request_security::RequestSecurityContext& context, rate_limit::PreAuthLimiter& limiter,
    std::string_view path);

// The middleware. Reads the limiter (a std::shared_ptr<PreAuthLimiter>
// extension) and the security context; 500 when either is missing.
boost::asio::awaitable<http::Response> pre_auth_rate_limit(http::Request& request, http::Next next);

}  // namespace virelant

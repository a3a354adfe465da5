#pragma once
// Limits on the routes that answer before a Viewer holds a session: fixed
// windows per category, one budget per client (in a bounded table) and one
// for all clients (kept apart), shared by both listeners. The middleware
// runs right after request security, whose context gives the client address
// and the scope.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "server/core/request_security.hpp"
#include "server/http/router.hpp"
#include "shared/base/time.hpp"

namespace virelant {

struct AppState;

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

// Visitors of the public Direct Access endpoint and local Viewers have
// separate budgets.
enum class Scope : std::uint8_t { Free, DirectAccess };
inline Scope scope_of(bool direct_access) { return direct_access ? Scope::DirectAccess : Scope::Free; }
// "free" or "da".
std::string_view as_str(Scope scope);

// Who shares a budget for all clients: addresses from which a session
// authenticated lately share one of their own in the categories a
// returning Viewer uses, so strangers from many addresses cannot keep them
// out; everyone else shares the strangers' one.
enum class Pool : std::uint8_t { Strangers, Returning };

// Whether a request of `category` from a remembered address counts in the
// returning Viewers' shared budget.
bool returning_viewers_category(PreAuthCategory category);

class PreAuthLimiter {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::uint64_t kPruneAgeSecs = 3600;
  static constexpr std::size_t kRememberedCapacity = 256;  // per scope
  static constexpr std::uint64_t kRememberSecs = 24 * 3600;

  // The wall clock gives "now" in whole seconds since the Unix epoch.
  explicit PreAuthLimiter(std::shared_ptr<const base::Clock> clock = nullptr);

  struct Budget {
    std::string_view key;
    std::uint32_t limit;
  };
  struct SharedBudget {
    Scope scope;
    PreAuthCategory category;
    Pool pool;
    std::uint32_t limit;
  };
  enum class Admission { Admitted, RefusedByClient, RefusedByAllClients };
  // Counts one request against the client's budget and the shared one,
  // both or neither, under one lock: a request refused by either is counted
  // against none, so one client over its budget cannot spend the others'.
  // When both are exhausted the client's own budget is named.
  Admission admit(Budget client, SharedBudget shared, std::uint64_t window_secs);

  // An address from which a session authenticated in `scope`: remembered
  // for a day from its latest authentication, the least recent forgotten
  // first when the scope holds too many.
  void remember(Scope scope, std::string_view client_address);
  bool remembered(Scope scope, std::string_view client_address);

  // The clients' windows (the shared ones are not in the table).
  std::size_t size() const;
  std::size_t remembered_count(Scope scope) const;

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
  using Table = std::unordered_map<std::string, Window, KeyHash, std::equal_to<>>;
  using Entry = Table::value_type;
  using Remembered = std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>>;

  static constexpr std::size_t kScopes = 2;
  static constexpr std::size_t kCategories = 9;
  static constexpr std::size_t kPools = 2;

  std::uint64_t now_secs() const;
  // The window of a client key, created (in a full table, in place of the
  // oldest) when it has none.
  Entry& client_window(std::string_view key, std::uint64_t window_secs, std::uint64_t now);
  void restart(Entry& entry, std::uint64_t now, std::uint64_t window_secs);
  Window& shared_window(const SharedBudget& shared);
  void prune(std::uint64_t now);
  void erase_oldest();

  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mutex_;
  Table table_;
  // The clients' windows by start, oldest first: pruning and making room
  // cost what they remove, not a walk of the table, however many new
  // addresses arrive. Elements of the table never move.
  std::set<std::pair<std::uint64_t, Entry*>> by_start_;
  std::uint8_t calls_ = 0;
  // One window per scope, category and pool, apart from the clients' table:
  // nothing a client does can evict or prune them.
  Window shared_[kScopes][kCategories][kPools] = {};
  Remembered remembered_[kScopes];
};

}  // namespace rate_limit

// The client address as keys and log lines show it: dotted decimal, or the
// RFC 5952 form for IPv6 (without a zone).
std::string client_address_text(const boost::asio::ip::address& address);

// The scope of a request: the public Direct Access side (the active
// endpoint, the inactive enrollment endpoint, or a live entrance
// authorization) or everything else.
rate_limit::Scope pre_auth_scope(const request_security::RequestSecurityContext& context);

// A session authenticated (a WebSocket session_auth, or a pairing that
// issued a session) from `client_address`: its returning requests no longer
// count in the strangers' shared budget.
void remember_session_address(AppState& state, rate_limit::Scope scope,
                              const boost::asio::ip::address& client_address);

// The decision of the middleware for one request: none to pass it on, or the
// 429 answer (after logging the warning line).
std::optional<http::Response> pre_auth_rate_limit_refusal(
    const request_security::RequestSecurityContext& context, rate_limit::PreAuthLimiter& limiter,
    std::string_view path);

// The middleware. Reads the limiter (a std::shared_ptr<PreAuthLimiter>
// extension) and the security context; 500 when either is missing.
boost::asio::awaitable<http::Response> pre_auth_rate_limit(http::Request& request, http::Next next);

}  // namespace virelant

/*
 * Decides whether a request may pass before its client has a session, by spending one unit of a
 * client's window and one of a shared window. The middleware takes the limiter and security
 * context from the request, the path selects the budgets, and admit() does the counting. Addresses
 * passed to remember() earlier move later requests of some categories to another shared window.
 * The client table and by_start_ describe the same windows and must change together. One mutex
 * guards all the mutable state; the private window helpers do not lock, so their callers must
 * already hold it.
 */
#include "server/core/pre_auth_rate_limit.hpp"

#include <chrono>

#include "server/core/app_state.hpp"
#include "server/http/extract.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {
namespace {

using request_security::RequestAuthority;
using request_security::RequestSecurityContext;

constexpr PreAuthLimit limit(PreAuthCategory category, std::uint32_t per_client, std::uint32_t all_clients,
                             std::uint64_t window_secs = 60) {
  return PreAuthLimit{category, per_client, all_clients, window_secs};
}

// The categories' names as fixed words, so the refusal's line can be
// counted under them.
logging::Words category_words(PreAuthCategory category) {
  switch (category) {
    case PreAuthCategory::Entrance:
      return "entrance";
    case PreAuthCategory::ValidatorEnrollment:
      return "validator-enrollment";
    case PreAuthCategory::ValidatorPresence:
      return "validator-presence";
    case PreAuthCategory::Pairing:
      return "pairing";
    case PreAuthCategory::PairStatus:
      return "pair-status";
    case PreAuthCategory::PendingStatus:
      return "pending-status";
    case PreAuthCategory::Probe:
      return "probe";
    case PreAuthCategory::Status:
      return "status";
    case PreAuthCategory::WsUpgrade:
      return "ws-upgrade";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new category has no word.
  return "unknown";
}

}  // namespace

std::string_view as_str(PreAuthCategory category) { return category_words(category).view(); }

rate_limit::Scope pre_auth_scope(const RequestSecurityContext& context) {
  // An authorized entrance counts as Direct Access even when the authority is neither of the two
  // endpoints.
  const bool endpoint = context.authority == RequestAuthority::ActiveEndpoint ||
                        context.authority == RequestAuthority::InactiveEnrollmentEndpoint;
  return rate_limit::scope_of(endpoint || context.entrance.authorized);
}

std::optional<PreAuthLimit> classify_pre_auth_path(std::string_view path) {
  using C = PreAuthCategory;
  // This path and /ws/audio share a category, and the client key is built from the category, so a
  // client has 20 upgrades a minute over both together.
  if (path == "/ws") return limit(C::WsUpgrade, 20, 100);
  if (path == "/api/pair") return limit(C::Pairing, 10, 50);
  if (path == "/ws/audio") return limit(C::WsUpgrade, 20, 100);
  if (path == "/api/status") return limit(C::Status, 120, 600);
  if (path == "/api/pair-status") return limit(C::PairStatus, 60, 300);
  // Ten per 5 seconds allows 120 a minute, yet a client that overruns waits at most 5 seconds. The
  // shared 640 come to 128 a second.
  if (path.starts_with("/api/direct-access/pending/")) return limit(C::PendingStatus, 10, 640, 5);
  // The trailing slash is part of the prefix: /c/ is limited, /c and /cx are not.
  if (path.starts_with("/c/")) return limit(C::Entrance, 10, 100);
  if (path.starts_with("/validator/enroll/")) return limit(C::ValidatorEnrollment, 30, 200);
  if (path == "/api/validator/enrollment" || path == "/api/validator/enrollment/candidate") {
    return limit(C::ValidatorEnrollment, 30, 200);
  }
  if (path == "/api/validator/presence/confirm" || path == "/api/validator/presence/challenge") {
    return limit(C::ValidatorPresence, 30, 200);
  }
  if (path.starts_with("/p/")) return limit(C::Probe, 10, 100);
  return std::nullopt;
}

namespace rate_limit {

std::string_view as_str(Scope scope) { return scope == Scope::DirectAccess ? "da" : "free"; }

bool returning_viewers_category(PreAuthCategory category) {
  return category == PreAuthCategory::WsUpgrade || category == PreAuthCategory::Status ||
         category == PreAuthCategory::PairStatus;
}

// A null clock selects the system clock, so clock_ is never null afterwards.
PreAuthLimiter::PreAuthLimiter(std::shared_ptr<const base::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

std::uint64_t PreAuthLimiter::now_secs() const {
  const auto since_epoch = clock_->wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A wall clock before the epoch counts as 0; casting the negative number to unsigned would give
  // a huge time.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

namespace {

// Keeps the unsigned subtraction from wrapping when the clock was set back: now 10 and since
// 1000000 give 0, so nothing looks old.
std::uint64_t age(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void PreAuthLimiter::erase_oldest() {
  const auto oldest = by_start_.begin();
  // The key is reached through the index element, so the table lookup has to come before that
  // element is erased. The caller makes sure that the index is not empty.
  const auto entry = table_.find(oldest->second->first);
  by_start_.erase(oldest);
  table_.erase(entry);
}

// Age counts from a window's start. The path budgets last 60 seconds at most, so their windows
// have long ended by the time they are pruned.
void PreAuthLimiter::prune(std::uint64_t now) {
  // Oldest first: the first window still young ends the walk.
  while (!by_start_.empty() && age(now, by_start_.begin()->first) >= kPruneAgeSecs) erase_oldest();
}

PreAuthLimiter::Entry& PreAuthLimiter::client_window(std::string_view key, std::uint64_t window_secs,
                                                     std::uint64_t now) {
  // The 8-bit counter wraps from 255 to 0, so this holds on the 256th call, the 512th and so on.
  // Pruning comes before the lookup because it could otherwise erase the entry about to be
  // returned.
  if (calls_++ == 255) prune(now);

  auto it = table_.find(key);
  if (it == table_.end()) {
    // Pruning may free many places at once; only when it frees none is a single, possibly still
    // running, window given up. Either way the table stays within kCapacity.
    if (table_.size() >= kCapacity) {
      prune(now);
      if (table_.size() >= kCapacity) erase_oldest();
    }
    // The key is copied since the caller's view may not outlive the call. The count starts at 0
    // and admit() raises it, so a client refused by the shared budget still holds a window.
    it = table_.emplace(std::string(key), Window{now, window_secs, 0}).first;
    by_start_.emplace(now, &*it);
  }
  return *it;
}

void PreAuthLimiter::restart(Entry& entry, std::uint64_t now, std::uint64_t window_secs) {
  // The index is ordered by start, so the element must be removed while the entry still holds its
  // old one; after the assignment this lookup would miss it.
  by_start_.erase({entry.second.start, &entry});
  entry.second = Window{now, window_secs, 0};
  by_start_.emplace(now, &entry);
}

PreAuthLimiter::Window& PreAuthLimiter::shared_window(const SharedBudget& shared) {
  // Stops the build when a category is added without growing the array, provided that WsUpgrade
  // stays the last enumerator.
  static_assert(static_cast<std::size_t>(PreAuthCategory::WsUpgrade) + 1 == kCategories);
  return shared_[static_cast<std::size_t>(shared.scope)][static_cast<std::size_t>(shared.category)]
                [static_cast<std::size_t>(shared.pool)];
}

PreAuthLimiter::Admission PreAuthLimiter::admit(Budget client, SharedBudget shared,
                                                std::uint64_t window_secs) {
  // Read before locking, so another thread may already have stored a slightly later start; age()
  // treats that as 0.
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  // Nothing below erases from the table, so this reference holds until the lock is released.
  Entry& entry = client_window(client.key, window_secs, now);
  Window& own = entry.second;
  Window& all = shared_window(shared);
  // Fixed windows: each restarts at its first request after it ends, with
  // the length given then.
  if (age(now, own.start) >= own.length) restart(entry, now, window_secs);
  // An unused shared window has length 0, so its first request starts it. Plain assignment is
  // enough because by_start_ does not list shared windows.
  if (age(now, all.start) >= all.length) all = Window{now, window_secs, 0};
  // Both checks come before both increments. With a limit of 3, counts 0, 1 and 2 pass and 3
  // refuses.
  if (own.count >= client.limit) return Admission::RefusedByClient;
  if (all.count >= shared.limit) return Admission::RefusedByAllClients;
  ++own.count;
  ++all.count;
  return Admission::Admitted;
}

void PreAuthLimiter::remember(Scope scope, std::string_view client_address) {
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  Remembered& set = remembered_[static_cast<std::size_t>(scope)];
  // A known address is only renewed, so a full set loses nobody to it.
  if (auto it = set.find(client_address); it != set.end()) {
    it->second = now;
    return;
  }
  if (set.size() >= kRememberedCapacity) {
    // Only an authentication from a new address walks the set.
    auto oldest = set.begin();
    for (auto it = set.begin(); it != set.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    set.erase(oldest);
  }
  set.emplace(std::string(client_address), now);
}

bool PreAuthLimiter::remembered(Scope scope, std::string_view client_address) {
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  Remembered& set = remembered_[static_cast<std::size_t>(scope)];
  const auto it = set.find(client_address);
  if (it == set.end()) return false;
  // Looking an address up does not renew it. At exactly 86400 seconds it is forgotten, and the
  // entry is dropped on that lookup.
  if (age(now, it->second) < kRememberSecs) return true;
  set.erase(it);
  return false;
}

std::size_t PreAuthLimiter::size() const {
  std::lock_guard lock(mutex_);
  // Windows that have ended but were not yet pruned are included.
  return table_.size();
}

std::size_t PreAuthLimiter::remembered_count(Scope scope) const {
  std::lock_guard lock(mutex_);
  return remembered_[static_cast<std::size_t>(scope)].size();
}

}  // namespace rate_limit

std::string client_address_text(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    // A link-local peer's zone is not part of the client's identity.
    return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  }
  return address.to_string();
}

std::optional<http::Response> pre_auth_rate_limit_refusal(const RequestSecurityContext& context,
                                                          rate_limit::PreAuthLimiter& limiter,
                                                          std::string_view path) {
  using rate_limit::Pool;
  const auto classified = classify_pre_auth_path(path);
  if (!classified) return std::nullopt;

  const std::string client = client_address_text(context.client_address);
  const rate_limit::Scope scope = pre_auth_scope(context);
  // For example free:pairing:peer:127.0.0.1. Scope and category are in the key so that one address
  // has a separate budget for each pair of them.
  const std::string client_key = std::string(rate_limit::as_str(scope)) + ":" +
                                 std::string(as_str(classified->category)) + ":peer:" + client;
  // Addresses are remembered without the key's prefix, so the lookup uses the bare address. The
  // pool changes only the shared window, never the client's own limit.
  const Pool pool =
      rate_limit::returning_viewers_category(classified->category) && limiter.remembered(scope, client)
          ? Pool::Returning
          : Pool::Strangers;
  // The budget only views client_key, which therefore has to live until admit() returns.
  const auto admission =
      limiter.admit({client_key, classified->per_client},
                    {scope, classified->category, pool, classified->all_clients}, classified->window_secs);
  if (admission == rate_limit::PreAuthLimiter::Admission::Admitted) return std::nullopt;

  // Counted under the scope and category only, never the peer: a flood from
  // many addresses is one kind. The answers stay exact.
  logging::client_line(
      logging::Cause::unpaired(), logging::Level::Warn,
      {scope == rate_limit::Scope::DirectAccess ? logging::Words("Pre-auth request rate-limited (da)")
                                                : logging::Words("Pre-auth request rate-limited (free)"),
       category_words(classified->category)},
      "Pre-auth request rate-limited: category=" + std::string(as_str(classified->category)) +
          " peer=" + client);
  return http::Response::text(429, "Too Many Requests");
}

void remember_session_address(AppState& state, rate_limit::Scope scope,
                              const boost::asio::ip::address& client_address) {
  if (state.pre_auth_limiter) state.pre_auth_limiter->remember(scope, client_address_text(client_address));
}

boost::asio::awaitable<http::Response> pre_auth_rate_limit(http::Request& request, http::Next next) {
  const auto limiter = http::extension<std::shared_ptr<rate_limit::PreAuthLimiter>>(request);
  // Covers both a missing extension and one that holds a null pointer.
  if (!limiter || !**limiter) co_return http::Response::text(500, "Missing request extension");
  const auto context = http::extension<RequestSecurityContext>(request);
  if (!context) co_return std::move(context.error());
  if (auto refusal = pre_auth_rate_limit_refusal(**context, ***limiter, request.path())) {
    co_return std::move(*refusal);
  }
  co_return co_await next(request);
}

}  // namespace virelant

#include "server/core/pre_auth_rate_limit.hpp"

#include <chrono>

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

// Visitors of the public endpoint and local Viewers have separate budgets.
std::string_view scope(const RequestSecurityContext& context) {
  const bool endpoint = context.authority == RequestAuthority::ActiveEndpoint ||
                        context.authority == RequestAuthority::InactiveEnrollmentEndpoint;
  return endpoint || context.entrance.authorized ? "da" : "free";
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
  return "unknown";
}

}  // namespace

std::string_view as_str(PreAuthCategory category) { return category_words(category).view(); }

std::optional<PreAuthLimit> classify_pre_auth_path(std::string_view path) {
  using C = PreAuthCategory;
  if (path == "/ws") return limit(C::WsUpgrade, 20, 100);
  if (path == "/api/pair") return limit(C::Pairing, 10, 50);
  if (path == "/ws/audio") return limit(C::WsUpgrade, 20, 100);
  if (path == "/api/status") return limit(C::Status, 120, 600);
  if (path == "/api/pair-status") return limit(C::PairStatus, 60, 300);
  if (path.starts_with("/api/direct-access/pending/")) return limit(C::PendingStatus, 10, 640, 5);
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

PreAuthLimiter::PreAuthLimiter(std::shared_ptr<const base::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

std::uint64_t PreAuthLimiter::now_secs() const {
  const auto since_epoch = clock_->wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void PreAuthLimiter::prune(std::uint64_t now, const Window* keep) {
  std::erase_if(table_, [now, keep](const auto& entry) {
    const std::uint64_t start = entry.second.start;
    const std::uint64_t age = now > start ? now - start : 0;
    return &entry.second != keep && age >= kPruneAgeSecs;
  });
}

void PreAuthLimiter::evict_oldest(const Window* keep) {
  auto oldest = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (&it->second == keep) continue;
    if (oldest == table_.end() || it->second.start < oldest->second.start) oldest = it;
  }
  if (oldest != table_.end()) table_.erase(oldest);
}

PreAuthLimiter::Window& PreAuthLimiter::current_window(std::string_view key, std::uint64_t window_secs,
                                                       std::uint64_t now, const Window* keep) {
  // Every 256th lookup walks the table; ordinary ones stay one lookup.
  if (calls_++ == 255) prune(now, keep);

  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= kCapacity) {
      prune(now, keep);
      if (table_.size() >= kCapacity) evict_oldest(keep);
    }
    it = table_.emplace(std::string(key), Window{now, window_secs, 0}).first;
  }

  Window& window = it->second;
  const std::uint64_t elapsed = now > window.start ? now - window.start : 0;
  if (elapsed >= window.length) window = Window{now, window_secs, 0};
  return window;
}

bool PreAuthLimiter::check(std::string_view key, std::uint32_t limit, std::uint64_t window_secs) {
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  Window& window = current_window(key, window_secs, now, nullptr);
  if (window.count < limit) {
    ++window.count;
    return true;
  }
  return false;
}

PreAuthLimiter::Admission PreAuthLimiter::admit(Budget client, Budget all_clients,
                                                std::uint64_t window_secs) {
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  // References into the table stay valid while other keys are added; only
  // an erase could take the client's window, hence `keep`.
  Window& own = current_window(client.key, window_secs, now, nullptr);
  Window& shared = current_window(all_clients.key, window_secs, now, &own);
  if (own.count >= client.limit) return Admission::RefusedByClient;
  if (shared.count >= all_clients.limit) return Admission::RefusedByAllClients;
  ++own.count;
  ++shared.count;
  return Admission::Admitted;
}

std::size_t PreAuthLimiter::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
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
  const auto classified = classify_pre_auth_path(path);
  if (!classified) return std::nullopt;

  const std::string client = client_address_text(context.client_address);
  const std::string prefix = std::string(scope(context)) + ":" + std::string(as_str(classified->category));
  const std::string client_key = prefix + ":peer:" + client;
  const std::string all_clients_key = prefix + ":global";
  const auto admission = limiter.admit({client_key, classified->per_client},
                                       {all_clients_key, classified->all_clients}, classified->window_secs);
  if (admission == rate_limit::PreAuthLimiter::Admission::Admitted) return std::nullopt;

  // Counted under the scope and category only, never the peer: a flood from
  // many addresses is one kind. The answers stay exact.
  logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                       {scope(context) == "da" ? logging::Words("Pre-auth request rate-limited (da)")
                                               : logging::Words("Pre-auth request rate-limited (free)"),
                        category_words(classified->category)},
                       "Pre-auth request rate-limited: category=" +
                           std::string(as_str(classified->category)) + " peer=" + client);
  return http::Response::text(429, "Too Many Requests");
}

boost::asio::awaitable<http::Response> pre_auth_rate_limit(http::Request& request, http::Next next) {
  const auto limiter = http::extension<std::shared_ptr<rate_limit::PreAuthLimiter>>(request);
  if (!limiter || !**limiter) co_return http::Response::text(500, "Missing request extension");
  const auto context = http::extension<RequestSecurityContext>(request);
  if (!context) co_return std::move(context.error());
  if (auto refusal = pre_auth_rate_limit_refusal(**context, ***limiter, request.path())) {
    co_return std::move(*refusal);
  }
  co_return co_await next(request);
}

}  // namespace virelant

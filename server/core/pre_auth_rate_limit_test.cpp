#include "server/core/pre_auth_rate_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/http/testing.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using rate_limit::PreAuthLimiter;
using request_security::RequestAuthority;
using request_security::RequestSecurityContext;

std::shared_ptr<base::ManualClock> clock_at_epoch_plus(std::chrono::seconds offset) {
  return std::make_shared<base::ManualClock>(std::chrono::steady_clock::time_point{},
                                             std::chrono::system_clock::time_point{offset});
}

TEST(ClassifyPreAuthPath, CategoriesAndBudgetsDependOnThePathOnly) {
  using C = PreAuthCategory;
  struct Case {
    const char* path;
    std::optional<PreAuthLimit> expected;
  };
  const Case cases[] = {
      {"/ws", PreAuthLimit{C::WsUpgrade, 20, 100, 60}},
      {"/ws/audio", PreAuthLimit{C::WsUpgrade, 20, 100, 60}},
      {"/api/pair", PreAuthLimit{C::Pairing, 10, 50, 60}},
      {"/api/status", PreAuthLimit{C::Status, 120, 600, 60}},
      {"/api/pair-status", PreAuthLimit{C::PairStatus, 60, 300, 60}},
      {"/api/direct-access/pending/abc", PreAuthLimit{C::PendingStatus, 10, 640, 5}},
      {"/api/direct-access/pending/abc/redeem", PreAuthLimit{C::PendingStatus, 10, 640, 5}},
      {"/c/", PreAuthLimit{C::Entrance, 10, 100, 60}},
      {"/c/secret/more", PreAuthLimit{C::Entrance, 10, 100, 60}},
      {"/validator/enroll/boot", PreAuthLimit{C::ValidatorEnrollment, 30, 200, 60}},
      {"/api/validator/enrollment", PreAuthLimit{C::ValidatorEnrollment, 30, 200, 60}},
      {"/api/validator/enrollment/candidate", PreAuthLimit{C::ValidatorEnrollment, 30, 200, 60}},
      {"/api/validator/presence/confirm", PreAuthLimit{C::ValidatorPresence, 30, 200, 60}},
      {"/api/validator/presence/challenge", PreAuthLimit{C::ValidatorPresence, 30, 200, 60}},
      {"/p/probe-id", PreAuthLimit{C::Probe, 10, 100, 60}},
      // Not limited.
      {"/api/status/", std::nullopt},
      {"/api/pair/regenerate", std::nullopt},
      {"/api/session/status", std::nullopt},
      {"/validator/enroll", std::nullopt},
      {"/c", std::nullopt},
      {"/cx", std::nullopt},
      {"/ws/", std::nullopt},
      {"/viewer", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_pre_auth_path(c.path), c.expected) << c.path;
  }
}

TEST(PreAuthCategory, TextNames) {
  using C = PreAuthCategory;
  const std::vector<std::pair<C, const char*>> names = {
      {C::Entrance, "entrance"},
      {C::ValidatorEnrollment, "validator-enrollment"},
      {C::ValidatorPresence, "validator-presence"},
      {C::Pairing, "pairing"},
      {C::PairStatus, "pair-status"},
      {C::PendingStatus, "pending-status"},
      {C::Probe, "probe"},
      {C::Status, "status"},
      {C::WsUpgrade, "ws-upgrade"},
  };
  for (const auto& [category, name] : names) EXPECT_EQ(as_str(category), name);
}

TEST(PreAuthLimiter, FixedWindowRestartsAtTheFirstRequestAfterItEnds) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.check("k", 3, 60)) << i;
  EXPECT_FALSE(limiter.check("k", 3, 60));
  clock->advance(59s);
  EXPECT_FALSE(limiter.check("k", 3, 60)) << "the window is fixed, not sliding";
  clock->advance(1s);
  EXPECT_TRUE(limiter.check("k", 3, 60)) << "a new window starts";

  // The length stored with the record is the one given when it started.
  EXPECT_TRUE(limiter.check("short", 1, 5));
  clock->advance(5s);
  EXPECT_TRUE(limiter.check("short", 1, 60));
  clock->advance(5s);
  EXPECT_FALSE(limiter.check("short", 1, 5));

  // A clock set back before the window start counts as no time elapsed.
  EXPECT_TRUE(limiter.check("back", 1, 60));
  clock->set_wall(std::chrono::system_clock::time_point{10s});
  EXPECT_FALSE(limiter.check("back", 1, 60));
}

TEST(PreAuthLimiter, AFullTableEvictsTheOldestWindowAndNeverGrows) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  for (std::size_t i = 0; i < PreAuthLimiter::kCapacity; ++i) {
    ASSERT_TRUE(limiter.check("key" + std::to_string(i), 1, 60));
    if (i == 0) clock->advance(1s);  // key0 alone has the oldest start
  }
  ASSERT_EQ(limiter.size(), PreAuthLimiter::kCapacity);

  EXPECT_TRUE(limiter.check("newcomer", 1, 60));
  EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
  EXPECT_FALSE(limiter.check("key1", 1, 60)) << "a younger record survived with its count";
  EXPECT_TRUE(limiter.check("key0", 1, 60)) << "the oldest record was evicted, so it starts afresh";
  EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
}

TEST(PreAuthLimiter, StaleRecordsArePrunedEvery256thCall) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  for (int i = 0; i < 10; ++i) limiter.check("old" + std::to_string(i), 100, 60);
  clock->advance(3600s);
  for (int call = 11; call < 256; ++call) limiter.check("fresh", 1000, 60);
  EXPECT_EQ(limiter.size(), 11u);
  limiter.check("fresh", 1000, 60);  // the 256th call
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(PreAuthLimiter, AdmitCountsInBothBudgetsOrInNeither) {
  using Admission = PreAuthLimiter::Admission;
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);

  EXPECT_EQ(limiter.admit({"own", 2}, {"all", 3}, 60), Admission::Admitted);
  EXPECT_EQ(limiter.admit({"own", 2}, {"all", 3}, 60), Admission::Admitted);
  EXPECT_EQ(limiter.admit({"own", 2}, {"all", 3}, 60), Admission::RefusedByClient);
  EXPECT_EQ(limiter.admit({"other", 5}, {"all", 3}, 60), Admission::Admitted)
      << "the client's refusal spent nothing of the shared budget";
  EXPECT_EQ(limiter.admit({"other", 5}, {"all", 3}, 60), Admission::RefusedByAllClients);
  EXPECT_EQ(limiter.admit({"own", 2}, {"all", 3}, 60), Admission::RefusedByClient)
      << "with both exhausted, the client's own budget is named";
  for (int left = 4; left > 0; --left) EXPECT_TRUE(limiter.check("other", 5, 60)) << left;
  EXPECT_FALSE(limiter.check("other", 5, 60)) << "the shared refusal spent nothing of the client's budget";
}

TEST(PreAuthLimiter, ANewSharedKeyInAFullTableNeverEvictsTheClientWindowBeingCounted) {
  using Admission = PreAuthLimiter::Admission;
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  ASSERT_TRUE(limiter.check("client", 2, 60));  // the oldest start of the table
  clock->advance(1s);
  for (std::size_t i = 1; i < PreAuthLimiter::kCapacity; ++i) {
    ASSERT_TRUE(limiter.check("key" + std::to_string(i), 1, 60));
  }
  ASSERT_EQ(limiter.size(), PreAuthLimiter::kCapacity);

  EXPECT_EQ(limiter.admit({"client", 2}, {"new-global", 10}, 60), Admission::Admitted);
  EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
  EXPECT_FALSE(limiter.check("client", 2, 60)) << "the client's window kept both of its counts";
}

// Every category of the table, through the middleware's decision, with a
// fresh limiter each.
class PreAuthBudgets : public ::testing::TestWithParam<const char*> {
 protected:
  PreAuthBudgets() { logging::refusal_warnings().flush(); }

  PreAuthLimit budgets() const {
    const auto classified = classify_pre_auth_path(GetParam());
    if (!classified) ADD_FAILURE() << GetParam() << " is not limited";
    return classified.value_or(PreAuthLimit{});
  }
  std::chrono::seconds window() const { return std::chrono::seconds(budgets().window_secs); }

  bool admitted(const std::string& client) {
    RequestSecurityContext context;
    context.client_address = boost::asio::ip::make_address(client);
    context.peer_address = context.client_address;
    context.authority = RequestAuthority::AgentHost;
    return !pre_auth_rate_limit_refusal(context, limiter_, GetParam()).has_value();
  }
  // Sends `n` requests from `client`; the number admitted.
  std::uint32_t send(const std::string& client, std::uint32_t n) {
    std::uint32_t admitted_count = 0;
    for (std::uint32_t i = 0; i < n; ++i) admitted_count += admitted(client);
    return admitted_count;
  }
  // Clients each within their own budget send until `n` requests are
  // admitted; the number admitted.
  std::uint32_t send_from_many(std::uint32_t n) {
    std::uint32_t admitted_count = 0;
    while (admitted_count < n) {
      const std::uint32_t batch = std::min(budgets().per_client, n - admitted_count);
      const std::uint32_t got = send(next_client(), batch);
      admitted_count += got;
      if (got < batch) break;
    }
    return admitted_count;
  }
  std::string next_client() {
    const int i = clients_++;
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  }

  logging::ScopedLogCapture logs_;
  std::shared_ptr<base::ManualClock> clock_ = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter_{clock_};
  int clients_ = 0;
};

TEST_P(PreAuthBudgets, OneClientOverItsBudgetLeavesTheSharedBudgetToTheOthers) {
  const PreAuthLimit b = budgets();
  // As many requests as the shared budget holds, from one client.
  EXPECT_EQ(send("192.0.2.1", b.all_clients), b.per_client);
  EXPECT_EQ(send_from_many(b.all_clients - b.per_client), b.all_clients - b.per_client)
      << "the others have what the one client was admitted to spend";
  EXPECT_FALSE(admitted(next_client())) << "and no more";
}

TEST_P(PreAuthBudgets, ManyClientsWithinTheirBudgetsStillExhaustTheSharedOne) {
  const PreAuthLimit b = budgets();
  ASSERT_TRUE(admitted("192.0.2.1"));
  ASSERT_EQ(send_from_many(b.all_clients - 1), b.all_clients - 1);
  EXPECT_FALSE(admitted(next_client()));
  EXPECT_FALSE(admitted("192.0.2.1")) << "a client with room left in its own budget";

  // The windows are fixed and restart at the first request after they end.
  clock_->advance(window() - 1s);
  EXPECT_FALSE(admitted(next_client()));
  clock_->advance(1s);
  EXPECT_EQ(send_from_many(b.all_clients), b.all_clients);
  EXPECT_FALSE(admitted(next_client()));
}

TEST_P(PreAuthBudgets, ARefusalByTheSharedBudgetSpendsNothingOfTheClientsOwn) {
  const PreAuthLimit b = budgets();
  const std::string client = "192.0.2.1";
  ASSERT_TRUE(admitted(next_client()));  // the shared window starts here
  clock_->advance(window() / 2);
  ASSERT_EQ(send(client, b.per_client - 1), b.per_client - 1);  // the client's window starts here
  ASSERT_EQ(send_from_many(b.all_clients - b.per_client), b.all_clients - b.per_client);
  EXPECT_EQ(send(client, 3 * b.per_client), 0u) << "the shared budget is spent";

  // The shared window restarts while the client's still runs: its last
  // request is left, as before the shared refusals.
  clock_->advance(window() - window() / 2);
  EXPECT_EQ(send(client, 3 * b.per_client), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryCategory, PreAuthBudgets,
                         ::testing::Values("/c/entrance", "/validator/enroll/boot",
                                           "/api/validator/presence/confirm", "/api/pair", "/api/pair-status",
                                           "/api/direct-access/pending/abc", "/p/probe-id", "/api/status",
                                           "/ws"),
                         [](const auto& param_info) {
                           std::string name(as_str(classify_pre_auth_path(param_info.param)->category));
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

// The middleware behind stand-ins for the outer layers, which attach the
// limiter and the security context.
class PreAuthMiddleware : public ::testing::Test {
 protected:
  PreAuthMiddleware() : limiter_(std::make_shared<PreAuthLimiter>(clock_)) {
    // Refusal warnings of an earlier test in this process are not repeats.
    logging::refusal_warnings().flush();
    router_.post("/api/pair", http::testing::reply("handled"));
    router_.get("/api/session/status", http::testing::reply("handled"));
    router_.layer([this](http::Request& req, http::Next next) -> boost::asio::awaitable<http::Response> {
      req.extensions().insert(limiter_);
      RequestSecurityContext context;
      context.client_address = req.peer_address();
      context.peer_address = req.peer_address();
      context.authority = next_authority_;
      req.extensions().insert(context);
      co_return co_await next(req);
    });
    router_.layer(pre_auth_rate_limit);
  }

  http::Response send(http::Method method, const char* path, const char* client) {
    return http::testing::handle(
        router_, http::Request::make(method, path, {}, {}, boost::asio::ip::make_address(client)));
  }

  std::shared_ptr<base::ManualClock> clock_ = clock_at_epoch_plus(1'000'000s);
  std::shared_ptr<PreAuthLimiter> limiter_;
  RequestAuthority next_authority_ = RequestAuthority::AgentHost;
  http::Router router_;
};

TEST_F(PreAuthMiddleware, EleventhPairingRequestOfAClientIsRefusedAndLogged) {
  logging::ScopedLogCapture logs;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send(http::Method::Post, "/api/pair", "127.0.0.1").status, 200) << i;

  const auto refused = send(http::Method::Post, "/api/pair", "127.0.0.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body_text(), "Too Many Requests");
  EXPECT_FALSE(refused.headers.contains("retry-after"));
  EXPECT_TRUE(logs.contains("Pre-auth request rate-limited: category=pairing peer=127.0.0.1"));

  EXPECT_EQ(send(http::Method::Post, "/api/pair", "127.0.0.2").status, 200)
      << "another client has its own budget";
  EXPECT_EQ(send(http::Method::Get, "/api/pair", "127.0.0.1").status, 429) << "the method does not matter";
  EXPECT_EQ(send(http::Method::Get, "/api/session/status", "127.0.0.1").status, 200) << "unlimited path";

  clock_->advance(60s);
  EXPECT_EQ(send(http::Method::Post, "/api/pair", "127.0.0.1").status, 200);
}

TEST_F(PreAuthMiddleware, AFloodOfRefusalsWritesFewLinesAndEveryAnswerIsExact) {
  logging::ScopedLogCapture logs;
  for (int i = 0; i < 10; ++i) send(http::Method::Post, "/api/pair", "127.0.0.1");
  const auto started = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 2000; ++i) refused += send(http::Method::Post, "/api/pair", "127.0.0.1").status == 429;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(refused, 2000);
  logging::refusal_warnings().flush();
  std::size_t lines = 0;
  std::uint64_t told = 0;
  for (const auto& l : logs.lines()) {
    if (l.message.find("Pre-auth request rate-limited") == std::string::npos) continue;
    ++lines;
    const auto at = l.fields.find("suppressed=");
    if (at != std::string::npos) told += std::stoull(l.fields.substr(at + 11));
    ++told;
  }
  // Ten refusals at first, then at most three lines a second and a closing
  // line; each line and its count tell every refusal.
  EXPECT_GE(lines, 10u);
  EXPECT_LE(static_cast<double>(lines), 10 + 3 * (took + 1) + 1);
  EXPECT_EQ(told, 2000u);
}

TEST_F(PreAuthMiddleware, RequestsRefusedByTheirClientsBudgetLeaveTheSharedOneToOthers) {
  for (int i = 0; i < 50; ++i) send(http::Method::Post, "/api/pair", "10.0.0.1");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.2").status, 200) << i;
}

TEST_F(PreAuthMiddleware, PublicEndpointAndLocalViewersHaveSeparateBudgets) {
  for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    for (int i = 0; i < 10; ++i) send(http::Method::Post, "/api/pair", client);
  }
  ASSERT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.6").status, 429) << "the local budget is spent";
  next_authority_ = RequestAuthority::ActiveEndpoint;
  EXPECT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.1").status, 200);
}

TEST_F(PreAuthMiddleware, Ipv6ClientsAreNamedInTheirCanonicalForm) {
  logging::ScopedLogCapture logs;
  for (int i = 0; i < 11; ++i) send(http::Method::Post, "/api/pair", "2001:DB8:0:0:0:0:0:1");
  EXPECT_TRUE(logs.contains("category=pairing peer=2001:db8::1"));
}

TEST(PreAuthRateLimit, MissingLimiterIsAnInternalError) {
  http::Router router;
  router.post("/api/pair", http::testing::reply("handled"));
  router.layer(pre_auth_rate_limit);
  EXPECT_EQ(http::testing::handle(router, http::Request::make(http::Method::Post, "/api/pair")).status, 500);
}

}  // namespace
}  // namespace virelant

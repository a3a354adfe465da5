/*
 * Tests the limiter at three levels: the path table and the limiter directly, the refusal decision
 * for every category, and the middleware inside a router. A manual clock drives the windows, so
 * their edges are hit to the second. The parameterized fixture reads its budgets from
 * classify_pre_auth_path, so those tests follow the table instead of repeating its numbers. The
 * log tests flush held client lines first, because lines from an earlier test could otherwise be
 * merged with theirs.
 */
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

// Only the wall clock gets the offset, as that is the one the limiter reads. A start far from zero
// leaves room to set it back.
std::shared_ptr<base::ManualClock> clock_at_epoch_plus(std::chrono::seconds offset) {
  return std::make_shared<base::ManualClock>(std::chrono::steady_clock::time_point{},
                                             std::chrono::system_clock::time_point{offset});
}

TEST(ClassifyPreAuthPath, CategoriesAndBudgetsDependOnThePathOnly) {
  using C = PreAuthCategory;
  // An empty expectation means the path is not limited at all.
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

using Admission = PreAuthLimiter::Admission;
using rate_limit::Pool;
using rate_limit::Scope;

// One client budget against a shared budget of its own name.
struct Admit {
  PreAuthLimiter& limiter;
  // The shared limit of a million is out of reach in these tests, so a false result comes from the
  // client's own budget.
  bool operator()(std::string_view key, std::uint32_t limit, std::uint64_t window,
                  PreAuthCategory category = PreAuthCategory::Status) const {
    return limiter.admit({key, limit}, {Scope::Free, category, Pool::Strangers, 1'000'000}, window) ==
           Admission::Admitted;
  }
};

TEST(PreAuthLimiter, FixedWindowRestartsAtTheFirstRequestAfterItEnds) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  const Admit admit{limiter};

  // The three requests fill a window that starts at 1000000 and ends at 1000060.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit("k", 3, 60)) << i;
  EXPECT_FALSE(admit("k", 3, 60));
  clock->advance(59s);
  // The age is 59 here, one second short of the length.
  EXPECT_FALSE(admit("k", 3, 60)) << "the window is fixed, not sliding";
  clock->advance(1s);
  EXPECT_TRUE(admit("k", 3, 60)) << "a new window starts";

  // The length stored with the record is the one given when it started.
  EXPECT_TRUE(admit("short", 1, 5, PreAuthCategory::Probe));
  clock->advance(5s);
  // The five second window has just ended, so this request starts a new one, now with a length of
  // 60.
  EXPECT_TRUE(admit("short", 1, 60, PreAuthCategory::Probe));
  clock->advance(5s);
  // At age 5 the stored 60 decides, not the 5 passed with this call.
  EXPECT_FALSE(admit("short", 1, 5, PreAuthCategory::Probe));

  // A clock set back before the window start counts as no time elapsed.
  EXPECT_TRUE(admit("back", 1, 60));
  // The window started at 1000070, so the time now lies far before it. An unsigned difference
  // would wrap and end the window at once.
  clock->set_wall(std::chrono::system_clock::time_point{10s});
  EXPECT_FALSE(admit("back", 1, 60));
}

// A new key in a full table takes the place of the window with the oldest
// start; a window that restarted is young again.
TEST(PreAuthLimiter, AFullTableEvictsTheOldestClientWindowAndNeverGrows) {
  // Both runs fill the table in the same way; they differ in whether key0 starts a new window
  // before the newcomer arrives.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "key0 restarted" : "key0 oldest");
    auto clock = clock_at_epoch_plus(1'000'000s);
    PreAuthLimiter limiter(clock);
    const Admit admit{limiter};
    for (std::size_t i = 0; i < PreAuthLimiter::kCapacity; ++i) {
      ASSERT_TRUE(admit("key" + std::to_string(i), 1, 60));
      // key0 starts at 1000000 and the other 4095 keys at 1000001, which leaves no tie for the
      // oldest.
      if (i == 0) clock->advance(1s);  // key0 alone has the oldest start
    }
    ASSERT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
    if (restarted) {
      // At 1000061 key0's window is 61 seconds old and restarts, so one of the others becomes the
      // oldest.
      clock->advance(60s);
      ASSERT_TRUE(admit("key0", 1, 60)) << "its window restarted";
    }

    // All windows are far younger than the prune age, so room can only come from evicting one.
    EXPECT_TRUE(admit("newcomer", 1, 60));
    EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
    if (restarted) {
      EXPECT_FALSE(admit("key0", 1, 60)) << "the restarted window kept its count";
    } else {
      // key1 is asked first, because admitting key0 again evicts another window from the full
      // table, and that could be key1's.
      EXPECT_FALSE(admit("key1", 1, 60)) << "a younger record survived with its count";
      EXPECT_TRUE(admit("key0", 1, 60)) << "the oldest record was evicted, so it starts afresh";
    }
    EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
  }
}

TEST(PreAuthLimiter, StaleRecordsArePrunedEvery256thCall) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  const Admit admit{limiter};
  // These are the first ten of the 256 calls.
  for (int i = 0; i < 10; ++i) admit("old" + std::to_string(i), 100, 60);
  // Exactly the prune age, which already counts as stale.
  clock->advance(3600s);
  // Calls 11 to 255 reuse one key, so the table holds it and the ten old ones, and no prune has
  // run yet.
  for (int call = 11; call < 256; ++call) admit("fresh", 1000, 60);
  EXPECT_EQ(limiter.size(), 11u);
  admit("fresh", 1000, 60);  // the 256th call
  // The prune ran before the lookup and kept the window of the key in use.
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(PreAuthLimiter, AdmitCountsInBothBudgetsOrInNeither) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  // The shared limit of 3 lies between the two clients' limits, so either budget can be the one
  // that refuses.
  const PreAuthLimiter::SharedBudget all{Scope::Free, PreAuthCategory::Pairing, Pool::Strangers, 3};

  // The first two requests bring the client to 2 of 2 and the shared window to 2 of 3.
  EXPECT_EQ(limiter.admit({"own", 2}, all, 60), Admission::Admitted);
  EXPECT_EQ(limiter.admit({"own", 2}, all, 60), Admission::Admitted);
  EXPECT_EQ(limiter.admit({"own", 2}, all, 60), Admission::RefusedByClient);
  // Takes the third and last shared place; had the refusal above been counted, this one would have
  // failed.
  EXPECT_EQ(limiter.admit({"other", 5}, all, 60), Admission::Admitted)
      << "the client's refusal spent nothing of the shared budget";
  EXPECT_EQ(limiter.admit({"other", 5}, all, 60), Admission::RefusedByAllClients);
  EXPECT_EQ(limiter.admit({"own", 2}, all, 60), Admission::RefusedByClient)
      << "with both exhausted, the client's own budget is named";
  const Admit elsewhere{limiter};  // the same client key against a roomy shared budget
  // The key finds the same client window, but the default category leads to another shared one. It
  // has spent 1 of 5, so exactly four are left.
  for (int left = 4; left > 0; --left) EXPECT_TRUE(elsewhere("other", 5, 60)) << left;
  EXPECT_FALSE(elsewhere("other", 5, 60)) << "the shared refusal spent nothing of the client's budget";
}

// Every shared budget against more new clients in one window than the
// clients' table holds: the shared windows live apart from it, so no
// eviction restarts them.
TEST(PreAuthLimiter, SharedBudgetsHoldWhateverTheNumberOfClients) {
  using C = PreAuthCategory;
  // A new limiter for each category keeps the counts of one from reaching the next.
  for (const C category : {C::Entrance, C::ValidatorEnrollment, C::ValidatorPresence, C::Pairing,
                           C::PairStatus, C::PendingStatus, C::Probe, C::Status, C::WsUpgrade}) {
    SCOPED_TRACE(std::string(as_str(category)));
    auto clock = clock_at_epoch_plus(1'000'000s);
    PreAuthLimiter limiter(clock);
    constexpr std::uint32_t kShared = 100;
    const PreAuthLimiter::SharedBudget all{Scope::Free, category, Pool::Strangers, kShared};
    // PendingStatus gets its real 5 seconds; the one second step below still stays inside the
    // window.
    const auto window = category == C::PendingStatus ? 5u : 60u;

    std::uint32_t admitted = 0;
    // The first client spends its whole budget of 3 while the table fills.
    for (int i = 0; i < 3; ++i) admitted += limiter.admit({"first", 3}, all, window) == Admission::Admitted;
    // Makes the first client's window the oldest, so it is the first to be evicted.
    clock->advance(1s);
    // Refused clients take a place in the table too, so 4596 newcomers overflow its 4096 places
    // although only 97 of them are admitted.
    for (std::size_t i = 0; i < PreAuthLimiter::kCapacity + 500; ++i) {
      admitted += limiter.admit({"peer" + std::to_string(i), 3}, all, window) == Admission::Admitted;
    }
    // Three from the first client and 97 from the others.
    EXPECT_EQ(admitted, kShared) << "the shared window kept its count through every eviction";
    EXPECT_LE(limiter.size(), PreAuthLimiter::kCapacity);

    // "first" had the oldest window and was evicted: it starts again at its
    // own limit, which the spent shared budget still caps.
    EXPECT_EQ(limiter.admit({"first", 3}, all, window), Admission::RefusedByAllClients);
    // The first client's new window began one second after the shared one, so a full length from
    // now ends both.
    clock->advance(std::chrono::seconds(window));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit({"first", 3}, all, window), Admission::Admitted) << i;
    // The shared window has just restarted and has room, so the client's own limit is what
    // refuses.
    EXPECT_EQ(limiter.admit({"first", 3}, all, window), Admission::RefusedByClient);
  }
}

TEST(PreAuthLimiter, MemoryStaysBoundedAfterAHundredThousandAddresses) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  for (int i = 0; i < 100'000; ++i) {
    // Spreads the number over three octets, giving each address once: 70000 becomes 10.1.17.112.
    const std::string address = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                std::to_string(i & 255);
    limiter.admit({"free:ws-upgrade:peer:" + address, 20},
                  {Scope::Free, PreAuthCategory::WsUpgrade, Pool::Strangers, 100}, 60);
    // Alternating the scopes gives each of them 50000 addresses, far over its capacity of 256.
    limiter.remember(i % 2 ? Scope::Free : Scope::DirectAccess, address);
    // The clock moves only 100 seconds in all, well below the prune age, so eviction alone has to
    // hold the bound.
    if (i % 1000 == 0) clock->advance(1s);
  }
  EXPECT_EQ(limiter.size(), PreAuthLimiter::kCapacity);
  EXPECT_EQ(limiter.remembered_count(Scope::Free), PreAuthLimiter::kRememberedCapacity);
  EXPECT_EQ(limiter.remembered_count(Scope::DirectAccess), PreAuthLimiter::kRememberedCapacity);
}

TEST(PreAuthLimiter, RememberedAddressesLastADayAndTheLeastRecentGoFirst) {
  auto clock = clock_at_epoch_plus(1'000'000s);
  PreAuthLimiter limiter(clock);
  limiter.remember(Scope::Free, "100.64.0.1");
  EXPECT_TRUE(limiter.remembered(Scope::Free, "100.64.0.1"));
  EXPECT_FALSE(limiter.remembered(Scope::DirectAccess, "100.64.0.1")) << "each scope remembers its own";
  EXPECT_FALSE(limiter.remembered(Scope::Free, "100.64.0.2"));

  clock->advance(24h - 1s);
  // This lookup must not renew the address, or the check one second later would still find it.
  EXPECT_TRUE(limiter.remembered(Scope::Free, "100.64.0.1"));
  clock->advance(1s);
  EXPECT_FALSE(limiter.remembered(Scope::Free, "100.64.0.1")) << "forgotten a day after it authenticated";
  // The failed lookup removed the entry rather than leaving it for later.
  EXPECT_EQ(limiter.remembered_count(Scope::Free), 0u);

  // A new authentication renews the day; the least recent goes when full.
  limiter.remember(Scope::Free, "100.64.0.1");
  clock->advance(1s);
  for (std::size_t i = 2; i <= PreAuthLimiter::kRememberedCapacity; ++i) {
    limiter.remember(Scope::Free, "100.64.1." + std::to_string(i));
  }
  clock->advance(1s);
  // Renewing in a full set evicts nobody, and it makes the first address younger than the other
  // 255.
  limiter.remember(Scope::Free, "100.64.0.1");  // now the most recent
  limiter.remember(Scope::Free, "100.64.2.1");  // one too many
  EXPECT_EQ(limiter.remembered_count(Scope::Free), PreAuthLimiter::kRememberedCapacity);
  EXPECT_TRUE(limiter.remembered(Scope::Free, "100.64.0.1"));
  EXPECT_TRUE(limiter.remembered(Scope::Free, "100.64.2.1"));
  std::size_t left = 0;
  for (std::size_t i = 2; i <= PreAuthLimiter::kRememberedCapacity; ++i) {
    // A bool adds 0 or 1, so the sum counts the addresses still known.
    left += limiter.remembered(Scope::Free, "100.64.1." + std::to_string(i));
  }
  EXPECT_EQ(left, PreAuthLimiter::kRememberedCapacity - 2) << "exactly one of the older ones was forgotten";
}

// Every category of the table, through the middleware's decision, with a
// fresh limiter each.
class PreAuthBudgets : public ::testing::TestWithParam<const char*> {
 protected:
  // logs_ is already constructed when this body runs, so lines held from an earlier test come out
  // while the capture is in place.
  PreAuthBudgets() { logging::flush_client_lines(); }

  PreAuthLimit budgets() const {
    const auto classified = classify_pre_auth_path(GetParam());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // zero budgets are returned.
    if (!classified) ADD_FAILURE() << GetParam() << " is not limited";
    return classified.value_or(PreAuthLimit{});
  }
  std::chrono::seconds window() const { return std::chrono::seconds(budgets().window_secs); }

  // Spends a real request each time it is called. The authority is not a public endpoint, so these
  // requests use the Free scope, the same one send_from_many remembers addresses in.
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
  // admitted; the number admitted. Remembered ones are addresses from which
  // a session authenticated just before.
  enum class Remembered { No, Yes };
  std::uint32_t send_from_many(std::uint32_t n, Remembered remembered = Remembered::No) {
    std::uint32_t admitted_count = 0;
    while (admitted_count < n) {
      // The last client sends only what is still wanted: 49 pairing requests are split into 10,
      // 10, 10, 10 and 9.
      const std::uint32_t batch = std::min(budgets().per_client, n - admitted_count);
      const std::string client = next_client();
      // Must come before the requests, since the pool is chosen anew for each one.
      if (remembered == Remembered::Yes) limiter_.remember(rate_limit::Scope::Free, client);
      const std::uint32_t got = send(client, batch);
      admitted_count += got;
      // A refusal means that the shared budget is spent; without this the loop would go on forever
      // with new clients.
      if (got < batch) break;
    }
    return admitted_count;
  }
  std::string next_client() {
    // The counter runs through the whole test, so each client is new and its own budget is
    // untouched. Number 300 becomes 10.1.1.44.
    const int i = clients_++;
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  }

  logging::ScopedLogCapture logs_;
  std::shared_ptr<base::ManualClock> clock_ = clock_at_epoch_plus(1'000'000s);
  // Declared after clock_, which must exist before it is passed in here.
  PreAuthLimiter limiter_{clock_};
  int clients_ = 0;
};

TEST_P(PreAuthBudgets, OneClientOverItsBudgetLeavesTheSharedBudgetToTheOthers) {
  const PreAuthLimit b = budgets();
  // As many requests as the shared budget holds, from one client.
  EXPECT_EQ(send("192.0.2.1", b.all_clients), b.per_client);
  // For pairing, the one client sent 50 and got 10, so 40 must remain for the rest.
  EXPECT_EQ(send_from_many(b.all_clients - b.per_client), b.all_clients - b.per_client)
      << "the others have what the one client was admitted to spend";
  EXPECT_FALSE(admitted(next_client())) << "and no more";
}

TEST_P(PreAuthBudgets, ManyClientsWithinTheirBudgetsStillExhaustTheSharedOne) {
  const PreAuthLimit b = budgets();
  // This request starts the shared window and spends its first place, which is why the others are
  // asked for one less.
  ASSERT_TRUE(admitted("192.0.2.1"));
  ASSERT_EQ(send_from_many(b.all_clients - 1), b.all_clients - 1);
  EXPECT_FALSE(admitted(next_client()));
  EXPECT_FALSE(admitted("192.0.2.1")) << "a client with room left in its own budget";

  // The windows are fixed and restart at the first request after they end.
  clock_->advance(window() - 1s);
  EXPECT_FALSE(admitted(next_client()));
  // Now exactly one full length has passed since the shared window began.
  clock_->advance(1s);
  EXPECT_EQ(send_from_many(b.all_clients), b.all_clients);
  EXPECT_FALSE(admitted(next_client()));
}

TEST_P(PreAuthBudgets, ARefusalByTheSharedBudgetSpendsNothingOfTheClientsOwn) {
  const PreAuthLimit b = budgets();
  const std::string client = "192.0.2.1";
  ASSERT_TRUE(admitted(next_client()));  // the shared window starts here
  // The two halves add up to the window even when it is odd: 5 seconds are split into 2 now and 3
  // later.
  clock_->advance(window() / 2);
  ASSERT_EQ(send(client, b.per_client - 1), b.per_client - 1);  // the client's window starts here
  // One request, then per_client - 1, then all_clients - per_client: together exactly the shared
  // budget.
  ASSERT_EQ(send_from_many(b.all_clients - b.per_client), b.all_clients - b.per_client);
  EXPECT_EQ(send(client, 3 * b.per_client), 0u) << "the shared budget is spent";

  // The shared window restarts while the client's still runs: its last
  // request is left, as before the shared refusals.
  clock_->advance(window() - window() / 2);
  // The client's window is only about half over and still holds per_client - 1, so one request
  // fits, however many are sent.
  EXPECT_EQ(send(client, 3 * b.per_client), 1u);
}

// Strangers from many addresses spend the shared budget; an address from
// which a session authenticated keeps the returning Viewers' one in the
// categories they use, and its own budget still holds.
TEST_P(PreAuthBudgets, ARememberedAddressIsNotKeptOutByStrangers) {
  const PreAuthLimit b = budgets();
  const bool returning = rate_limit::returning_viewers_category(b.category);
  const std::string viewer = "100.64.0.7";
  limiter_.remember(rate_limit::Scope::Free, viewer);
  ASSERT_EQ(send_from_many(b.all_clients), b.all_clients);
  ASSERT_FALSE(admitted(next_client())) << "the strangers' budget is spent";

  // In the categories without a returning pool, the remembered address counts among the strangers
  // and finds their budget empty.
  EXPECT_EQ(send(viewer, b.per_client), returning ? b.per_client : 0u);
  EXPECT_FALSE(admitted(viewer)) << "its own budget still holds";

  // The strangers spent nothing of the returning budget: remembered
  // addresses together have all of it, and no more.
  if (returning) {
    // Ends both shared windows and the viewer's own, so the pools can be compared from the start.
    clock_->advance(window());
    ASSERT_EQ(send_from_many(b.all_clients), b.all_clients);
    // Asks for one more than fits. For /ws five addresses get 20 each, and the sixth is refused on
    // its single request.
    EXPECT_EQ(send_from_many(b.all_clients + 1, Remembered::Yes), b.all_clients);
  }

  // A day after its last authentication the address is a stranger again.
  clock_->advance(24h);
  // By now the windows have ended as well, so the strangers have to spend their budget again.
  ASSERT_EQ(send_from_many(b.all_clients), b.all_clients);
  // The viewer's own window is over and would admit it, so the refusal shows that it is back in
  // the strangers' pool.
  EXPECT_FALSE(admitted(viewer));
}

// One path stands for each of the nine categories; a path outside the table would make the fixture
// report a failure.
INSTANTIATE_TEST_SUITE_P(EveryCategory, PreAuthBudgets,
                         ::testing::Values("/c/entrance", "/validator/enroll/boot",
                                           "/api/validator/presence/confirm", "/api/pair", "/api/pair-status",
                                           "/api/direct-access/pending/abc", "/p/probe-id", "/api/status",
                                           "/ws"),
                         [](const auto& param_info) {
                           std::string name(as_str(classify_pre_auth_path(param_info.param)->category));
                           // Test names may hold only letters, digits and underscores, so
                           // ws-upgrade becomes ws_upgrade.
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

// The middleware behind stand-ins for the outer layers, which attach the
// limiter and the security context.
class PreAuthMiddleware : public ::testing::Test {
 protected:
  // clock_ is declared before limiter_ and so is ready when it is used here.
  PreAuthMiddleware() : limiter_(std::make_shared<PreAuthLimiter>(clock_)) {
    // Refusal warnings of an earlier test in this process are not repeats.
    logging::flush_client_lines();
    router_.post("/api/pair", http::testing::reply("handled"));
    router_.get("/api/session/status", http::testing::reply("handled"));
    router_.get("/ws", http::testing::reply("handled"));
    // Has to run before the rate limiter's layer, which answers 500 when it finds no limiter or
    // context.
    router_.layer([this](http::Request& req, http::Next next) -> boost::asio::awaitable<http::Response> {
      req.extensions().insert(limiter_);
      RequestSecurityContext context;
      context.client_address = req.peer_address();
      context.peer_address = req.peer_address();
      // Read for each request, so a test can change the scope between two sends.
      context.authority = next_authority_;
      req.extensions().insert(context);
      co_return co_await next(req);
    });
    router_.layer(pre_auth_rate_limit);
  }

  // The client address becomes the request's peer address, from which the layer above fills the
  // context.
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
  // Ten is the whole pairing budget of one client, so the next request is the first over it.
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

  // The clock has not moved since the first request, so this brings the window exactly to its end.
  clock_->advance(60s);
  EXPECT_EQ(send(http::Method::Post, "/api/pair", "127.0.0.1").status, 200);
}

TEST_F(PreAuthMiddleware, AFloodOfRefusalsWritesFewLinesAndEveryAnswerIsExact) {
  logging::ScopedLogCapture logs;
  // Uses up the client's budget, so the 2000 requests that follow are all refused.
  for (int i = 0; i < 10; ++i) send(http::Method::Post, "/api/pair", "127.0.0.1");
  // Real time is measured because the number of lines allowed grows with it; the manual clock
  // stands still here.
  const auto started = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 2000; ++i) refused += send(http::Method::Post, "/api/pair", "127.0.0.1").status == 429;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(refused, 2000);
  // Brings out the counts still held back, without which the total below could fall short.
  logging::flush_client_lines();
  std::size_t lines = 0;
  std::uint64_t told = 0;
  for (const auto& l : logs.lines()) {
    if (l.message.find("Pre-auth request rate-limited") == std::string::npos) continue;
    ++lines;
    const auto at = l.fields.find("suppressed=");
    // The number starts after the 11 characters of suppressed= and tells how many refusals the
    // line stands for besides itself.
    if (at != std::string::npos) told += std::stoull(l.fields.substr(at + 11));
    ++told;
  }
  // Ten refusals at first, then at most three lines a second and a closing
  // line; each line and its count tell every refusal.
  EXPECT_GE(lines, 10u);
  // The extra second allows for one that has only begun, and the final 1 for the closing line.
  EXPECT_LE(static_cast<double>(lines), 10 + 3 * (took + 1) + 1);
  EXPECT_EQ(told, 2000u);
}

TEST_F(PreAuthMiddleware, RequestsRefusedByTheirClientsBudgetLeaveTheSharedOneToOthers) {
  // Only 10 of the 50 are admitted. Had the other 40 been counted too, the shared budget of 50
  // would be gone.
  for (int i = 0; i < 50; ++i) send(http::Method::Post, "/api/pair", "10.0.0.1");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.2").status, 200) << i;
}

TEST_F(PreAuthMiddleware, PublicEndpointAndLocalViewersHaveSeparateBudgets) {
  // Five clients with ten requests each spend exactly the shared 50.
  for (const char* client : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    for (int i = 0; i < 10; ++i) send(http::Method::Post, "/api/pair", client);
  }
  // This client has sent nothing before, so the refusal can only come from the shared budget.
  ASSERT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.6").status, 429) << "the local budget is spent";
  next_authority_ = RequestAuthority::ActiveEndpoint;
  // The address has spent its local budget too, so passing shows that both its own and the shared
  // window are separate in the other scope.
  EXPECT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.1").status, 200);
}

TEST_F(PreAuthMiddleware, Ipv6ClientsAreNamedInTheirCanonicalForm) {
  logging::ScopedLogCapture logs;
  // The eleventh request is the one refused and logged; its address was given in upper case with
  // the zeros written out.
  for (int i = 0; i < 11; ++i) send(http::Method::Post, "/api/pair", "2001:DB8:0:0:0:0:0:1");
  EXPECT_TRUE(logs.contains("category=pairing peer=2001:db8::1"));
}

TEST_F(PreAuthMiddleware, AnAddressRememberedInOneScopeIsAStrangerInTheOther) {
  // Five strangers spend the local shared budget of 100 upgrades.
  for (int a = 1; a <= 5; ++a) {
    for (int i = 0; i < 20; ++i) send(http::Method::Get, "/ws", ("10.0.1." + std::to_string(a)).c_str());
  }
  // Requests here arrive in the Free scope, so this entry does not help them.
  limiter_->remember(rate_limit::Scope::DirectAccess, "10.0.0.7");
  EXPECT_EQ(send(http::Method::Get, "/ws", "10.0.0.7").status, 429);
  limiter_->remember(rate_limit::Scope::Free, "10.0.0.7");
  // The refusal before it spent nothing, and the Returning pool of this scope is still unused.
  EXPECT_EQ(send(http::Method::Get, "/ws", "10.0.0.7").status, 200);
  EXPECT_EQ(send(http::Method::Post, "/api/pair", "10.0.0.7").status, 200)
      << "pairing is not a returning Viewer's category, but its budget is untouched";
}

TEST(PreAuthRateLimit, MissingLimiterIsAnInternalError) {
  http::Router router;
  router.post("/api/pair", http::testing::reply("handled"));
  // No layer attaches the extensions here, so the middleware has to answer by itself instead of
  // passing the request on.
  router.layer(pre_auth_rate_limit);
  EXPECT_EQ(http::testing::handle(router, http::Request::make(http::Method::Post, "/api/pair")).status, 500);
}

}  // namespace
}  // namespace virelant

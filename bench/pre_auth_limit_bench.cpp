// The pre-session limits as every request before a session meets them:
// the middleware's decision for a client within its budget, for one over
// it (the refusal and its coalesced line), and for a new address each time
// once the clients' table is full (figures in README.md).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/core/pre_auth_rate_limit.hpp"
#include "shared/base/time.hpp"
#include "shared/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using virelant::base::ManualClock;
using virelant::request_security::RequestSecurityContext;

class NullSink final : public virelant::logging::Sink {
 public:
  bool enabled(virelant::logging::Level, std::string_view) const override { return true; }
  void write(virelant::logging::Level, std::string_view, std::string_view, std::string_view,
             virelant::logging::Origin) override {}
  void flush(int) override {}
};

RequestSecurityContext from(const boost::asio::ip::address& address) {
  RequestSecurityContext context;
  context.client_address = address;
  context.peer_address = address;
  return context;
}

std::shared_ptr<ManualClock> test_clock() {
  return std::make_shared<ManualClock>(std::chrono::steady_clock::time_point{},
                                       std::chrono::system_clock::time_point{1'000'000s});
}

// One client asks the status route; a new window every 100 requests keeps
// it inside its budget of 120.
void BM_StatusWithinBudget(benchmark::State& state) {
  auto clock = test_clock();
  virelant::rate_limit::PreAuthLimiter limiter(clock);
  const auto context = from(boost::asio::ip::make_address("100.64.0.7"));
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(virelant::pre_auth_rate_limit_refusal(context, limiter, "/api/status"));
    if (++n % 100 == 0) clock->advance(60s);
  }
}
BENCHMARK(BM_StatusWithinBudget);

// One client far over its budget: every request is refused and its line
// coalesced.
void BM_StatusOverBudget(benchmark::State& state) {
  const auto previous = virelant::logging::install_sink(std::make_shared<NullSink>());
  auto clock = test_clock();
  virelant::rate_limit::PreAuthLimiter limiter(clock);
  const auto context = from(boost::asio::ip::make_address("100.64.0.7"));
  for (int i = 0; i < 200; ++i) (void)virelant::pre_auth_rate_limit_refusal(context, limiter, "/api/status");
  for (auto _ : state) {
    benchmark::DoNotOptimize(virelant::pre_auth_rate_limit_refusal(context, limiter, "/api/status"));
  }
  virelant::logging::install_sink(previous);
}
BENCHMARK(BM_StatusOverBudget);

// A /ws upgrade from a new address each time, the clients' table full:
// every request makes room for its window.
void BM_UpgradeFromANewAddress(benchmark::State& state) {
  const auto previous = virelant::logging::install_sink(std::make_shared<NullSink>());
  auto clock = test_clock();
  virelant::rate_limit::PreAuthLimiter limiter(clock);
  std::uint32_t next = 0;
  const auto address = [&next] {
    return boost::asio::ip::make_address_v4((100u << 24) | (64u << 16) | next++);
  };
  for (int i = 0; i < 5000; ++i) (void)virelant::pre_auth_rate_limit_refusal(from(address()), limiter, "/ws");
  for (auto _ : state) {
    benchmark::DoNotOptimize(virelant::pre_auth_rate_limit_refusal(from(address()), limiter, "/ws"));
    if (next % 100 == 0) clock->advance(1s);
  }
  virelant::logging::install_sink(previous);
}
BENCHMARK(BM_UpgradeFromANewAddress);

}  // namespace

BENCHMARK_MAIN();

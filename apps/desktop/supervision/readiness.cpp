/*
 * Two loops poll the launched agent until it is verified, finally refused or 40 seconds have
 * passed: verify_url_reachability for a launch itself, and wait_for_agent_readiness for a command
 * that needs the resulting payload. Both probe without holding locks and then publish, and
 * publishing checks ownership again because the record may have changed meanwhile. Locks are taken
 * in the order lifecycle_lock, child.mutex, launch.mutex. A final refusal goes to
 * stop_refused_agent, which leaves the failed verification in the record for the other loop to
 * find.
 */
#include "apps/desktop/supervision/readiness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/desktop/supervision/stop.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/first_of.hpp"

namespace virelant::supervision {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReadinessLimit{40};
constexpr milliseconds kRetryPause{250};

// The identity a verified agent shows is the one read at launch.
bool same_start(const discovery::Agent& agent, const discovery::ProcessGeneration& start) {
  // All three values must match because a pid can be reused: pid 77 with another start second or
  // microsecond is a different process.
  return agent.identity.pid == start.pid && agent.identity.start_sec == start.start_sec &&
         agent.identity.start_usec == start.start_usec;
}

// One pass as a plain value: `||` would flatten the variant into its result.
struct Pass {
  Readiness outcome;
};
boost::asio::awaitable<Pass> readiness_pass(ServerProcessState& s, std::uint64_t generation) {
  co_return Pass{co_await managed_agent_readiness(s, generation)};
}

}  // namespace

std::string managed_listener_error(ListenerFailure reason) {
  // This reason means that the launch lost the record, so the user reads of a cancelled start and
  // not of a listener fault.
  if (reason == ListenerFailure::LifecycleChanged) return std::string(kStartCancelledText);
  return "The managed Agent listener could not be verified [" + std::string(discovery::display_name(reason)) +
         "].";
}

// Ownership is checked under child.mutex, which is released before discover_at so that a slow
// check does not block a stop or a reap. The result can therefore be out of date on return, and
// publish_listener_result must confirm ownership again before storing it.
boost::asio::awaitable<ListenerResult> probe_managed_listener(ServerProcessState& s,
                                                              ManagedAgentLaunch launch) {
  {
    auto held = co_await s.child.mutex.lock();
    const bool owns = co_await s.verifier_still_owns_lifecycle(s.child.value.get(), launch);
    if (!owns) co_return std::unexpected(ListenerFailure::LifecycleChanged);
  }
  if (!launch.start) co_return std::unexpected(ListenerFailure::ProcessGenerationUnavailable);
  const auto url = s.target_url.get();
  if (!url) co_return std::unexpected(ListenerFailure::TargetMissing);
  co_return co_await s.services().discover_at(launch.executable, *url, *launch.start);
}

// Both locks are held from the ownership check to the store, so code that takes them cannot
// replace or stop the child in between. The caller must hold neither of them, nor launch.mutex,
// which the ownership check takes.
boost::asio::awaitable<bool> publish_listener_result(ServerProcessState& s, ManagedAgentLaunch launch,
                                                     ListenerResult result) {
  auto lifecycle = co_await s.lifecycle_lock.lock();
  auto held = co_await s.child.mutex.lock();
  const bool owns = co_await s.verifier_still_owns_lifecycle(s.child.value.get(), launch);
  if (!owns) co_return false;

  ListenerVerification next = ListenerVerification::verified();
  if (!result) {
    // Losing ownership says nothing about the agent now in the record, so it is not stored as a
    // failure.
    if (result.error() == ListenerFailure::LifecycleChanged) co_return false;
    next = ListenerVerification::failed(result.error());
  } else {
    if (!result->identity.verified || !launch.start || !same_start(*result, *launch.start)) co_return false;
    // A pid reused since the check has another start time.
    const std::uint32_t agent_pid = result->identity.pid;
    auto read = [&s, agent_pid] { return s.services().process_generation(agent_pid); };
    const auto now = co_await async::run_blocking(read);
    if (!now || *now != *launch.start) co_return false;
  }
  // A stored success is final, while a failure may give way to a success or to another failure. An
  // equal result changes nothing, so a failure repeated on several passes is logged once.
  const bool replaced = s.listener_verification.with([&next](ListenerVerification& stored) {
    if (stored.kind == ListenerVerification::Kind::Verified || stored == next) return false;
    stored = next;
    return true;
  });
  if (replaced) {
    if (next.kind == ListenerVerification::Kind::Verified) {
      s.add_log("[desktop] Agent listener verification: status=verified");
    } else {
      s.add_log("[desktop] Agent listener verification: status=" +
                std::string(discovery::url_verified_text(next.failure)) +
                " reason=" + std::string(discovery::display_name(next.failure)));
    }
  }
  // Answers for this result and not for `replaced`: a second successful check finds the record
  // already verified, writes nothing and still returns true.
  co_return next.kind == ListenerVerification::Kind::Verified;
}

boost::asio::awaitable<void> stop_refused_agent(ServerProcessState& s, std::uint64_t generation,
                                                ListenerFailure reason, const Committed& committed) {
  auto lifecycle = co_await s.lifecycle_lock.lock();
  auto held = co_await s.child.mutex.lock();
  std::optional<ManagedAgentLaunch> launch;
  {
    // Copied in a short scope, because verifier_still_owns_lifecycle locks launch.mutex itself and
    // would wait forever if it were still held here.
    auto launch_held = co_await s.launch.mutex.lock();
    launch = s.launch.value;
  }
  if (!launch || launch->lifecycle_generation != generation) co_return;
  if (!co_await s.verifier_still_owns_lifecycle(s.child.value.get(), *launch)) co_return;
  // A verified agent is never demoted, so neither is it stopped.
  const bool demoted = s.listener_verification.with([reason](ListenerVerification& stored) {
    if (stored.kind == ListenerVerification::Kind::Verified) return false;
    stored = ListenerVerification::failed(reason);
    return true;
  });
  if (!demoted) co_return;
  const auto stopped = co_await stop_owned_child(*s.child.value, committed);
  // If the stop fails, the child handle and the running state are kept, and the failed
  // verification is already stored.
  if (!stopped) {
    s.add_log("[desktop] Could not stop owned Agent: " + stopped.error());
    co_return;
  }
  s.child.value.reset();
  s.add_log("[desktop] Owned Agent stopped");
  // The generation stays: the command waiting for this launch learns why it ended.
  s.state.set("error");
  s.message.set("Error: " + managed_listener_error(reason));
  // These fields are cleared one by one because clear_connection_state would also reset the
  // verification to unchecked, and wait_for_agent_readiness reads the failure after it finds no
  // child.
  s.pid.set(std::nullopt);
  s.target_url.set(std::nullopt);
  s.pairing_code.set(std::nullopt);
  auto launch_held = co_await s.launch.mutex.lock();
  s.launch.value.reset();
}

// One pass: copy the launch of this generation, probe it, publish. A failure that may still pass
// becomes NotReady and a final one is returned unpublished, for the caller to act on. A success
// that could not be published is NotReady too, so the waiting loop looks at the record again.
boost::asio::awaitable<Readiness> managed_agent_readiness(ServerProcessState& s, std::uint64_t generation) {
  {
    auto held = co_await s.child.mutex.lock();
    if (!s.child.value) co_return NoOwnedChild{};
  }
  std::optional<ManagedAgentLaunch> launch;
  {
    auto held = co_await s.launch.mutex.lock();
    launch = s.launch.value;
  }
  if (!launch || launch->lifecycle_generation != generation) co_return NotReady{};
  auto probed = co_await probe_managed_listener(s, *launch);
  if (!probed) {
    if (discovery::is_not_ready_yet(probed.error())) co_return NotReady{};
    co_return probed.error();
  }
  const bool published = co_await publish_listener_result(s, *launch, std::move(probed));
  if (published) co_return ReadinessVerified{};
  co_return NotReady{};
}

boost::asio::awaitable<std::expected<ServerStatusPayload, std::string>> wait_for_agent_readiness(
    ServerProcessState& s, std::uint64_t generation, const CommitPoint& commit) {
  using Result = std::expected<ServerStatusPayload, std::string>;
  const std::string_view too_late = "The Virelant Agent did not become ready for Direct Access in time.";
  const std::string exited = "The Virelant Agent exited before Direct Access became ready. ";
  const auto deadline = Clock::now() + kReadinessLimit;
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, deadline);
  while (true) {
    // The timer below only races the pass itself, so time spent in the pause or in reaping is
    // caught here.
    if (Clock::now() >= deadline) co_return Result(std::unexpect, too_late);
    if (s.quitting.load()) co_return Result(std::unexpect, kQuittingText);
    if (s.lifecycle_generation.load() != generation) co_return Result(std::unexpect, kStartCancelledText);
    const auto reaped = co_await s.reap_if_exited();
    if (reaped) co_return Result(std::unexpect, exited + *reaped);
    // The timer has one fixed deadline for the whole loop, so each pass gets only what is left of
    // the 40 seconds. Index 1 means that it fired before the pass finished.
    auto pass =
        co_await async::first_of(readiness_pass(s, generation), limit.async_wait(boost::asio::use_awaitable));
    if (pass.index() == 1) co_return Result(std::unexpect, too_late);
    const Readiness outcome = std::get<0>(pass).outcome;
    if (std::holds_alternative<ReadinessVerified>(outcome)) {
      ServerStatusPayload payload = s.to_payload();
      // The payload is read after the pass has released its locks, so a stop may have come in
      // between. It is returned only if generation, state and verification still agree.
      if (s.lifecycle_generation.load() == generation && payload.state == "running" &&
          payload.url_verified == "verified") {
        co_return payload;
      }
      co_return Result(std::unexpect, kStartCancelledText);
    }
    if (const auto* failure = std::get_if<ListenerFailure>(&outcome)) {
      // Refused at the point, the launch's own check stops it instead.
      const auto committed = commit.pass();
      if (!committed) co_return CommitPoint::refusal();
      co_await stop_refused_agent(s, generation, *failure, *committed);
      co_return Result(std::unexpect, managed_listener_error(*failure));
    }
    // Refused and stopped by the launch's own readiness check meanwhile.
    if (std::holds_alternative<NoOwnedChild>(outcome)) {
      const ListenerVerification verification = s.listener_verification.get();
      if (verification.kind == ListenerVerification::Kind::Failed && s.state.get() == "error" &&
          s.lifecycle_generation.load() == generation) {
        co_return Result(std::unexpect, managed_listener_error(verification.failure));
      }
    }
    const std::string word = s.state.get();
    // An error set elsewhere ends the wait with the text already shown to the user.
    if (word == "error") co_return Result(std::unexpect, s.message.get());
    if (word == "stopped") {
      const std::string message = s.message.get();
      // These prefixes are the ones reap_if_exited writes, so the texts must change together. They
      // matter when another caller reaped the child first and this loop's own call found nothing.
      // A plain "Server stopped" does not match, and the loop goes on to its generation check.
      if (message.starts_with("Agent exited before becoming ready") ||
          message.starts_with("Agent stopped unexpectedly")) {
        co_return Result(std::unexpect, exited + message);
      }
    }
    co_await s.services().sleep(kRetryPause);
  }
}

// The launch and the commit proof are taken by value, so the coroutine keeps its own copies while
// it waits.
boost::asio::awaitable<void> verify_url_reachability(ServerProcessState& s, ManagedAgentLaunch launch,
                                                     Committed committed) {
  const auto deadline = Clock::now() + kReadinessLimit;
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, deadline);
  ListenerResult result = std::unexpected(ListenerFailure::VerificationTimedOut);
  while (true) {
    auto attempt = co_await async::first_of(probe_managed_listener(s, launch),
                                            limit.async_wait(boost::asio::use_awaitable));
    if (attempt.index() == 1) {
      result = std::unexpected(ListenerFailure::VerificationTimedOut);
      break;
    }
    result = std::move(std::get<0>(attempt));
    if (result || !discovery::is_not_ready_yet(result.error())) break;
    const auto next = Clock::now() + kRetryPause;
    // Stopping before a pause that would reach the deadline keeps the last real failure as the
    // reason. An attempt that ends at 39.8 s would resume at 40.05 s, so the loop ends there and
    // VerificationTimedOut is not used.
    if (next >= deadline) break;
    co_await s.services().sleep(kRetryPause);
  }
  // Passed as a copy because the error is read again below.
  const bool verified = co_await publish_listener_result(s, launch, result);
  // After LifecycleChanged the record belongs to another launch or to none, so there is nothing to
  // stop for this one.
  if (!verified && !result && result.error() != ListenerFailure::LifecycleChanged) {
    co_await stop_refused_agent(s, launch.lifecycle_generation, result.error(), committed);
  }
}

}  // namespace virelant::supervision

/*
 * Asks for a new pairing code with one credential exchange and, if that route is not there, one
 * signal to the owned child. refresh_pairing_code checks the state and leaves the work to
 * refresh_pairing_code_for_lifecycle, which notes the child's pid, makes the exchange and passes
 * the result through two pure functions: the first names the outcome, the second picks adopt,
 * signal or fail. The child mutex is not held during the exchange, so the noted pid is compared
 * again before a signal goes out.
 */
#include "apps/desktop/supervision/pairing.hpp"

#include "apps/desktop/supervision/log_ring.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant::supervision {
namespace {

using Kind = PairingOutcome::Kind;
using Done = std::expected<void, std::string>;

constexpr std::string_view kOperation = "regenerate_pairing_code";
constexpr std::string_view kNoSecureReturn =
    "The running Agent could not securely return the new pairing code.";
constexpr std::string_view kNotConfirmed =
    "The pairing refresh result could not be confirmed. No second refresh was attempted.";
constexpr std::string_view kChildExited = "The owned Agent has exited. Retry pairing refresh.";
constexpr std::string_view kLifecycleChanged = "The Agent lifecycle changed. Retry pairing refresh.";

Done fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Runs /bin/kill -USR1 <pid> (blocking): none on success, else the error text.
std::optional<std::string> signal_for_new_code(const Services& services, std::uint32_t pid) {
  // There are two ways to fail: the program gave no result, and its error text is appended, or it
  // ran without success and a fixed text is returned.
  const auto ran = services.run_program("/bin/kill", {"-USR1", std::to_string(pid)});
  if (!ran) return "Failed to request pairing refresh: " + ran.error();
  if (!ran->succeeded()) return "Failed to refresh pairing code through the child Agent.";
  return std::nullopt;
}

}  // namespace

PairingOutcome classify_pairing_exchange(
    const std::expected<CredentialResponse, CredentialExchangeFailure>& result) {
  // NotDelivered is the one failure that leaves the signal route open. With any other the request
  // may have reached the agent, and a signal could then make a second code.
  if (!result) {
    return {result.error() == CredentialExchangeFailure::NotDelivered ? Kind::ChannelUnavailable
                                                                      : Kind::NotConfirmed,
            {}};
  }
  switch (result->status) {
    case CredentialResponse::Status::PairingRegenerated:
      // A malformed code such as "12345" still means that the agent answered with a regeneration,
      // so it counts as NotConfirmed and no signal follows.
      if (is_six_digits(result->pairing_code.view()))
        return {Kind::NewCode, std::string(result->pairing_code.view())};
      return {Kind::NotConfirmed, {}};
    case CredentialResponse::Status::Error:
      // An agent that does not know the operation has made no code, so this error alone is treated
      // like a missing channel; other errors pass on the agent's message.
      if (result->code.view() == "unknown_operation") return {Kind::ChannelUnavailable, {}};
      return {Kind::Failed, std::string(result->message.view())};
    default:
      return {Kind::NotConfirmed, {}};
  }
}

PairingRefreshAction pairing_refresh_action(const PairingOutcome& outcome, bool owned_child_present) {
  using A = PairingRefreshAction::Kind;
  switch (outcome.kind) {
    case Kind::NewCode:
      return {A::Adopt, outcome.text};
    case Kind::ChannelUnavailable:
      if (owned_child_present) return {A::SignalChild, {}};
      return {A::Fail, std::string(kNoSecureReturn)};
    case Kind::NotConfirmed:
      return {A::Fail, std::string(kNotConfirmed)};
    case Kind::Failed:
      return {A::Fail, outcome.text};
  }
  // Reached only when kind holds no named enumerator; it fails rather than signals.
  return {A::Fail, std::string(kNotConfirmed)};
}

void adopt_connection_package_pairing_code(ServerProcessState& s, std::string code) {
  s.pairing_code.set(std::move(code));
  s.add_log("[desktop] Pairing code refreshed");
}

boost::asio::awaitable<Done> refresh_pairing_code_for_lifecycle(ServerProcessState& s) {
  std::optional<std::uint32_t> noted;
  {
    // The guard ends with this block, before the exchange is awaited. A pid of 0 is left out, so
    // it counts as having no owned child.
    auto held = co_await s.child.mutex.lock();
    if (s.child.value && s.child.value->pid() != 0) noted = s.child.value->pid();
  }
  const auto exchanged =
      co_await exchange_with_lifecycle(s.services().config_dir(), kOperation, std::nullopt);
  PairingRefreshAction action =
      pairing_refresh_action(classify_pairing_exchange(exchanged), noted.has_value());
  switch (action.kind) {
    case PairingRefreshAction::Kind::Adopt:
      adopt_connection_package_pairing_code(s, std::move(action.text));
      co_return Done{};
    case PairingRefreshAction::Kind::Fail:
      co_return fail(action.text);
    case PairingRefreshAction::Kind::SignalChild:
      break;
  }

  {
    // Held until the signal has been sent, so that the child checked here is still the one in
    // s.child when kill runs.
    auto held = co_await s.child.mutex.lock();
    if (!s.child.value) co_return fail(kChildExited);
    const std::uint32_t now = s.child.value->pid();
    // The child may have changed during the exchange: with 40 noted and 41 found now, the refresh
    // fails and the new child gets no signal.
    if (now == 0 || !noted || *noted != now) co_return fail(kLifecycleChanged);
    // Polled right before the signal, because the pid of a reaped child can pass to another
    // process. An error and an exit both end the refresh here.
    const auto polled = s.child.value->try_wait();
    if (!polled) co_return fail(polled.error());
    if (*polled) co_return fail(kChildExited);
    auto signal = [&s, now] { return signal_for_new_code(s.services(), now); };
    if (const auto failed = co_await async::run_blocking(signal)) co_return fail(*failed);
  }
  // The signal brings back no code, so s.pairing_code keeps its old value here.
  s.add_log("[desktop] Requested new pairing code from child Agent");
  co_return Done{};
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> refresh_pairing_code(
    ServerProcessState& s) {
  if (s.state.get() != "running") co_return std::unexpected(std::string("Server is not running."));
  if (auto refreshed = co_await refresh_pairing_code_for_lifecycle(s); !refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  // Built after the refresh, so an adopted code is already in the payload; after a signal it still
  // carries the earlier one.
  co_return s.to_payload().to_json();
}

}  // namespace virelant::supervision

/*
 * Serves the HTTP reads and switches of Privacy Screen and the local SIGUSR2 toggle, all ending in
 * the one coordinator held by the app state. Handlers settle who is calling on the coroutine, then
 * hand the blocking coordinator call to device::run_task. An enable is checked twice: role,
 * connection and intent generation are captured under the roster lock, and the session and
 * connection are compared again when the work runs, since either may have changed in between. The
 * signal path has no session; it shares a ToggleRequests between the loop that counts signals and
 * the worker that answers them.
 */
#include "server/device/privacy_screen_api.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/pairing_api.hpp"
#include "server/core/sessions.hpp"
#include "server/device/device_http.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/base/held_signals.hpp"
#include "shared/base/log_text.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::privacy_screen {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;
using Outcome = std::expected<std::string, std::string>;

constexpr logging::Words kPrivacyStatusRoute = "/api/privacy-screen";
// The POST handlers are given only the headers and never read a body, so a small limit costs
// callers nothing.
constexpr std::uint64_t kPrivacyCommandBodyLimit = 1024;

// Answers 200 whatever the state text is, so a client must read "state" to learn whether the
// screen is really dark.
http::Response state_answer(const std::string& state) {
  nlohmann::ordered_json body;
  body["state"] = state;
  return http::Response::json_text(200, body.dump());
}

// Throws instead of returning null. It is called only inside work handed to device::run_task,
// never directly on a handler's coroutine.
std::shared_ptr<PrivacyScreenCoordinator> coordinator_of(const AppState& state) {
  if (!state.privacy_screen) throw std::runtime_error("Privacy Screen is not set up");
  return state.privacy_screen;
}

// What an enable captured of the caller's live connection.
struct CapturedConnection {
  std::shared_ptr<session::ConnectionAuthority> authority;
  std::uint64_t connection_id = 0;
  // Stays 0 when the entry has no authority; the enable work refuses such a connection before this
  // number is used.
  std::uint64_t role_work_generation = 0;
};

// Joins text and newline first so the line goes out in one write. The result is dropped on
// purpose: a failed or short write to stderr must not disturb the toggle.
void stderr_line(const std::string& text) {
  const std::string line = base::printable_line(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// SIGUSR2s taken by the signal loop and answered by one worker at a time.
struct ToggleRequests {
  std::mutex mutex;
  // Both counters only grow, and taken - answered is the number of signals still waiting. All the
  // fields are read and written under the mutex.
  std::uint64_t taken = 0;
  std::uint64_t answered = 0;
  bool answering = false;
};

// Only "on" leads to a switch-off; every other state leads to an enable attempt. It uses enable(),
// not enable_if_authorized(), because a local signal has no session or connection to check.
Outcome toggle_once(const AppState& state) {
  auto coordinator = coordinator_of(state);
  if (coordinator->status() == "on")
    return coordinator->disable(PrivacyScreenDisableReason::Diagnostic, std::nullopt);
  // Stopping (or quarantined): the enable would be refused, so it is not asked for.
  if (coordinator->enabling_revoked()) return std::unexpected(std::string(kEnableRevoked));
  return coordinator->enable("diagnostic");
}

// The signals taken while a toggle runs are answered as one toggle after
// it: a flood costs one toggle beyond the one running, not one per signal
// long after the flood has ended.
boost::asio::awaitable<void> answer_toggles(std::shared_ptr<AppState> state,
                                            std::shared_ptr<ToggleRequests> requests) {
  for (;;) {
    std::uint64_t count = 0;
    {
      std::lock_guard lock(requests->mutex);
      // With taken 5 and answered 1, count is 4 and answered becomes 5: four signals, one toggle.
      // The count is used only in the log from here on.
      count = requests->taken - requests->answered;
      requests->answered = requests->taken;
      if (count == 0) {
        // Cleared under the same lock that found nothing waiting. A signal counted earlier is seen
        // by this worker, and a later one finds the flag false and starts a new worker; clearing
        // it after unlocking could leave a counted signal with no one to answer it.
        requests->answering = false;
        co_return;
      }
    }
    const logging::Field signals{"signals", std::to_string(count)};
    // Named first: g++ 12 destroys a capturing temporary lambda twice inside co_await.
    auto toggle = [state] { return toggle_once(*state); };
    auto outcome = co_await device::run_task(std::move(toggle));
    // Two results are nested: the outer one says whether the task ran to its end, the inner one
    // whether the coordinator did what was asked.
    if (!outcome) {
      logging::log_error("[privacy-screen] SIGUSR2 task stopped unexpectedly: " + outcome.error());
    } else if (*outcome) {
      stderr_line("[privacy-screen] SIGUSR2 toggle completed");
      logging::log_info("[privacy-screen] SIGUSR2 toggle completed", {{"state", **outcome}, signals});
    } else if (outcome->error() == kEnableRevoked) {
      // A switch-off came after it (a Viewer's, the last one leaving, the
      // agent stopping): what happened is that switch-off, not a failure.
      const std::string text = "[privacy-screen] SIGUSR2 toggle superseded: " + outcome->error();
      stderr_line(text);
      logging::log_info(text, {signals});
    } else {
      const std::string text = "[privacy-screen] SIGUSR2 toggle failed: " + outcome->error();
      stderr_line(text);
      logging::log_error(text, {signals});
    }
  }
}

}  // namespace

Awaitable privacy_screen_status_handler(std::shared_ptr<AppState> state, const http::Headers& headers) {
  const bool direct_access = device::entrance_authorized(*state, headers);
  // Both flags serve the trace calls only; the session check below is made whatever they say.
  const bool effective_auth_required = direct_access || state->mode_requires_pairing;
  auto session = device::authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "privacy-screen-status:unauthenticated",
                         "Privacy Screen status denied: unauthenticated request");
    trace_post_redeem_request(logging::Cause::unpaired(), kPrivacyStatusRoute, direct_access,
                              effective_auth_required, false, 401);
    co_return std::move(session.error());
  }
  // Takes its own reference to the state, so the read does not depend on this coroutine's frame.
  auto read = [state] { return coordinator_of(*state)->status(); };
  auto status = co_await device::run_task(std::move(read));
  http::Response response;
  if (!status) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Privacy Screen status task failed",
                         {}, {{"error", logging::quote(status.error())}});
    response = device::error_response(500, "STATUS_UNAVAILABLE", "Privacy Screen status is unavailable");
  } else {
    response = state_answer(*status);
  }
  trace_post_redeem_request(session_cause(*session), kPrivacyStatusRoute, direct_access,
                            effective_auth_required, true, response.status);
  co_return response;
}

Awaitable privacy_screen_command_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                         PrivacyScreenCommand command) {
  auto session = device::authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "privacy-screen-command:unauthenticated",
                         "Privacy Screen mutation denied: unauthenticated request");
    co_return std::move(session.error());
  }
  const std::string token = *session;
  std::optional<std::string> role;
  std::uint64_t generation = 0;
  std::optional<CapturedConnection> connection;
  {
    // Role, generation and connection are read under one roster lock so that they describe the
    // same moment. The block ends before the co_await below, so the lock is not held while the
    // coroutine is suspended.
    auto roster = session::lock_roster(*state);
    // A quarantined roster gives no role to anyone, so both commands then end in the 403 below.
    // Admin is tested first.
    if (!roster->quarantined && roster->admin_session_id == token) {
      role = "admin";
    } else if (!roster->quarantined && roster->controller_session_id == token) {
      role = "controller";
    }
    if (command == PrivacyScreenCommand::Enable && state->privacy_screen) {
      // Must be read here and not when the work starts: enable_if_authorized needs the generation
      // from the time the caller asked, to tell an enable that has since been overtaken.
      generation = state->privacy_screen->intent_generation();
    }
    // May find nothing, as a session can hold a role without a live connection. That is refused
    // for an enable only; a disable does not look at it.
    if (const auto* entry = roster->find(token)) {
      connection = CapturedConnection{entry->authority, entry->connection_id,
                                      entry->authority ? entry->authority->role_work_generation() : 0};
    }
  }
  if (!role) {
    logging::client_line(session_cause(*session), logging::Level::Warn,
                         "Privacy Screen mutation denied: Idle session");
    co_return device::error_response(403, "FORBIDDEN", "Only Admin or Controller may change Privacy Screen");
  }
  const std::string actor = *role;
  std::function<Outcome()> work;
  if (command == PrivacyScreenCommand::Disable) {
    // A disable is not checked again on the pool: the role seen above is enough, even if the
    // caller's connection goes away before the work runs.
    work = [state, actor, cause = session_cause(token)]() -> Outcome {
      return coordinator_of(*state)->disable(PrivacyScreenDisableReason::RemoteRequest, actor, cause);
    };
  } else {
    work = [state, actor, generation, connection, token]() -> Outcome {
      auto coordinator = coordinator_of(*state);
      const auto revoked = [] { return Outcome(std::unexpected(std::string(kEnableRevoked))); };
      if (!connection) return revoked();
      bool still = validate_session(token, *state);
      {
        auto roster = session::lock_roster(*state);
        const auto* entry = roster->find(token);
        // The caller must still hold one of the two roles on the very same connection. If id 7 was
        // captured and the entry now has id 8, the Viewer has reconnected and the old request is
        // refused, though its token is unchanged.
        still = still && !roster->quarantined &&
                (roster->admin_session_id == token || roster->controller_session_id == token) && entry &&
                entry->connection_id == connection->connection_id &&
                entry->authority == connection->authority && entry->authority &&
                !entry->authority->is_revoked();
      }
      if (!still) return revoked();
      // The roster lock is already released here. The captured generations go along because things
      // can still change between the check above and the native work.
      return coordinator->enable_if_authorized(
          actor, generation,
          AuthorityContext{connection->authority, connection->role_work_generation, token, state});
    };
  }
  auto outcome = co_await device::run_task(std::move(work));
  if (!outcome) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Privacy Screen command task failed",
                         {}, {{"error", logging::quote(outcome.error())}});
    co_return device::error_response(500, "OPERATION_UNAVAILABLE", "Privacy Screen operation is unavailable");
  }
  if (!*outcome) {
    // Compared by text, so kEnableRevoked must reach this point unaltered. A revoked enable is
    // answered 403; any other coordinator error becomes 503 without its text, and a task that did
    // not finish has already been answered 500.
    if (outcome->error() == kEnableRevoked) {
      co_return device::error_response(403, "AUTHORIZATION_REVOKED",
                                       "Privacy Screen authorization was revoked");
    }
    co_return device::error_response(503, "NATIVE_OPERATION_FAILED",
                                     "Privacy Screen operation could not be completed");
  }
  co_return state_answer(**outcome);
}

void mount_privacy_screen_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  router.get("/api/privacy-screen", [state](http::Request& req) -> Awaitable {
    co_return co_await privacy_screen_status_handler(state, req.headers());
  });
  router.post(
      "/api/privacy-screen/enable",
      [state](http::Request& req) -> Awaitable {
        co_return co_await privacy_screen_command_handler(state, req.headers(), PrivacyScreenCommand::Enable);
      },
      http::RouteOptions{kPrivacyCommandBodyLimit});
  router.post(
      "/api/privacy-screen/disable",
      [state](http::Request& req) -> Awaitable {
        co_return co_await privacy_screen_command_handler(state, req.headers(),
                                                          PrivacyScreenCommand::Disable);
      },
      http::RouteOptions{kPrivacyCommandBodyLimit});
}

boost::asio::awaitable<void> privacy_screen_signal_task(std::shared_ptr<AppState> state) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  boost::system::error_code error;
  signals.add(SIGUSR2, error);
  if (error) {
    logging::log_warn("[privacy-screen] could not register SIGUSR2: " + error.message());
    co_return;
  }
  // Ends before the set, which puts the default action back.
  const base::held_signals::Release release(SIGUSR2);
  // Shared because the detached worker has a frame of its own and may outlast this one.
  auto requests = std::make_shared<ToggleRequests>();
  for (;;) {
    // With use_awaitable an error such as cancellation arrives as an exception, which ends the
    // loop.
    co_await signals.async_wait(boost::asio::use_awaitable);
    bool start = false;
    {
      std::lock_guard lock(requests->mutex);
      ++requests->taken;
      // exchange returns the old flag: false when idle, so this signal starts a worker; true while
      // one runs, so the signal is only counted. At most one worker runs, and this loop goes
      // straight back to waiting.
      start = !std::exchange(requests->answering, true);
    }
    if (start) boost::asio::co_spawn(executor, answer_toggles(state, requests), boost::asio::detached);
  }
}

}  // namespace virelant::device::privacy_screen

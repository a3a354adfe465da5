/*
 * Serves the HTTP side of the input block: one route reads its status, two switch it on or off. A
 * handler first resolves the session from the headers, then hands the work that may block to a
 * task and turns the outcome into a response. For a command, the roster lock covers the Admin
 * check and the write of the wanted-on flag, and the task then calls reconcile, which acts on that
 * flag. The flag must be stored before reconcile runs, or the blocker would be brought in line
 * with the old wish.
 */
#include "server/device/input_block_api.hpp"

#include <stdexcept>

#include "server/core/app_state.hpp"
#include "server/core/pairing_api.hpp"
#include "server/core/sessions.hpp"
#include "server/device/device_http.hpp"
#include "server/device/input_block.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input_block {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;

constexpr logging::Words kStatusRoute = "/api/input-block";
constexpr std::uint64_t kCommandBodyLimit = 1024;

http::Response status_answer(const InputBlockStatusResponse& status) {
  return http::Response::json_text(200, status.to_json().dump());
}

}  // namespace

// The headers are held by reference and read before the first co_await, so they need to live at
// least that long. Both the refusal and the final answer are traced with the status code sent.
Awaitable input_block_status_handler(std::shared_ptr<AppState> state, const http::Headers& headers) {
  const bool direct_access = device::entrance_authorized(*state, headers);
  const bool effective_auth_required = direct_access || state->mode_requires_pairing;
  auto session = device::authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "input-block-status:unauthenticated",
                         "Input block status denied: unauthenticated request");
    trace_post_redeem_request(logging::Cause::unpaired(), kStatusRoute, direct_access,
                              effective_auth_required, false, 401);
    // The error side of the session lookup is itself the response to send.
    co_return std::move(session.error());
  }
  auto coordinator = state->input_block;
  // Runs as a task because status_response waits for the core lock, which a reconcile holds during
  // its native work. A missing coordinator is raised inside the task and so shares the path of
  // other task failures.
  auto read = [coordinator] {
    if (!coordinator) throw std::runtime_error("Block Target Input is not set up");
    return coordinator->status_response();
  };
  auto status = co_await device::run_task(std::move(read));
  http::Response response;
  if (!status) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Input block status task failed", {},
                         {{"error", logging::quote(status.error())}});
    response =
        device::error_response(500, "INPUT_BLOCK_UNAVAILABLE", "Block Target Input status is unavailable");
  } else {
    response = status_answer(*status);
  }
  trace_post_redeem_request(session_cause(*session), kStatusRoute, direct_access, effective_auth_required,
                            true, response.status);
  co_return response;
}

Awaitable input_block_command_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                      InputBlockCommand command) {
  const logging::Words command_words =
      command == InputBlockCommand::Enable ? logging::Words("enable") : logging::Words("disable");
  const std::string command_text(command_words.view());
  auto session = device::authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "input-block-command:unauthenticated",
                         "Input block mutation denied: unauthenticated request");
    co_return std::move(session.error());
  }
  auto coordinator = state->input_block;
  bool is_admin = false;
  bool restart_pending = false;
  {
    // Admin identity, pending restart and the flag write are handled under one lock. A quarantined
    // roster has no Admin here, so it leads to 403. The lock is gone before the task is awaited.
    auto roster = session::lock_roster(*state);
    is_admin = !roster->quarantined && roster->admin_session_id == *session;
    restart_pending = state->restart_pending && state->restart_pending();
    // Written under the roster, so an Admin hand-off cannot interleave.
    if (is_admin && !restart_pending && coordinator)
      coordinator->desired.store(command == InputBlockCommand::Enable);
  }
  // Tested before the restart, so a caller who is not Admin gets 403 even while a restart is
  // pending.
  if (!is_admin) {
    logging::client_line(session_cause(*session), logging::Level::Warn,
                         {"Input block mutation denied: not current Admin", command_words}, {},
                         {{"command", command_text}});
    co_return device::error_response(403, "INPUT_BLOCK_FORBIDDEN",
                                     "Only the current Admin may change Block Target Input");
  }
  if (restart_pending) {
    co_return device::error_response(409, "INPUT_BLOCK_REBOOT_PENDING",
                                     "Block Target Input cannot change while a restart is pending");
  }
  logging::client_line(session_cause(*session), logging::Level::Info,
                       {"Input block requested by Admin", command_words},
                       "Input block " + command_text + " requested by Admin", {{"command", command_text}});
  // Reconcile follows the flag as it stands when it runs, not this command. If an enable stores
  // true and a disable stores false before the task starts, the enable is answered with 200 and
  // state "inactive".
  auto work = [coordinator]() -> std::expected<InputBlockStatusResponse, std::string> {
    if (!coordinator) throw std::runtime_error("Block Target Input is not set up");
    auto reconciled = coordinator->reconcile();
    if (!reconciled) return std::unexpected(reconciled.error());
    return coordinator->status_response();
  };
  auto outcome = co_await device::run_task(std::move(work));
  // Two layers are unpacked: the outer one tells whether the task itself completed (500 if not),
  // the inner one whether the blocker could be reconciled (503 if not).
  if (!outcome) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Input block command task failed",
                         {}, {{"error", logging::quote(outcome.error())}});
    co_return device::error_response(500, "INPUT_BLOCK_UNAVAILABLE",
                                     "Block Target Input operation is unavailable");
  }
  if (!*outcome) {
    // Switching off reports no error of its own. The disable text appears when a later enable
    // changed the flag before reconcile finished and the install then failed.
    co_return command == InputBlockCommand::Enable
        ? device::error_response(503, "INPUT_BLOCK_ENABLE_FAILED", "Block Target Input could not be enabled")
        : device::error_response(503, "INPUT_BLOCK_DISABLE_FAILED",
                                 "Block Target Input could not be disabled");
  }
  co_return status_answer(**outcome);
}

void mount_input_block_routes(http::Router& router, const std::shared_ptr<AppState>& state) {
  // The captured pointer keeps the state alive for as long as the router holds the route.
  router.get("/api/input-block", [state](http::Request& req) -> Awaitable {
    co_return co_await input_block_status_handler(state, req.headers());
  });
  router.post(
      "/api/input-block/enable",
      [state](http::Request& req) -> Awaitable {
        // The command comes from the path alone; the handler gets the headers and not the body.
        co_return co_await input_block_command_handler(state, req.headers(), InputBlockCommand::Enable);
      },
      http::RouteOptions{kCommandBodyLimit});
  router.post(
      "/api/input-block/disable",
      [state](http::Request& req) -> Awaitable {
        co_return co_await input_block_command_handler(state, req.headers(), InputBlockCommand::Disable);
      },
      http::RouteOptions{kCommandBodyLimit});
}

}  // namespace virelant::device::input_block

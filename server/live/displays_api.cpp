/*
 * Serves the display list and the change of the captured display. Two parties must agree on the
 * active display: the coordinator, whose steps run on the blocking pool, and the capture task,
 * which is reached by a message with a one-shot reply. The status request refreshes the list and
 * then points the capture at the active display. A selection asks the coordinator first and the
 * capture second, then corrects the coordinator if the capture failed or chose another display. A
 * one-slot permit keeps selections from interleaving.
 */
#include "server/live/displays_api.hpp"

#include <exception>
#include <utility>

#include "server/core/app_state.hpp"
#include "server/core/direct_access_gate.hpp"
#include "server/core/pairing_api.hpp"
#include "server/core/request_security.hpp"
#include "server/core/sessions.hpp"
#include "server/device/device_http.hpp"
#include "server/http/extract.hpp"
#include "server/http/json_record.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::live::displays {
namespace {

using Awaitable = boost::asio::awaitable<http::Response>;

// Names the route in trace lines; the path itself is registered separately in
// mount_display_routes, so the two must be changed together.
constexpr logging::Words kStatusRoute = "/api/displays";
// Used with both 500 and 503, so a client tells those cases apart by status and message.
constexpr std::string_view kUnavailable = "DISPLAY_UNAVAILABLE";
constexpr std::string_view kDiscoveryUnavailable = "Display discovery is currently unavailable";
constexpr std::string_view kNoUsableDisplays = "No usable displays are currently available";

http::Response no_usable_displays() { return displays_error_response(503, kUnavailable, kNoUsableDisplays); }

http::Response displays_answer(const media::DisplayStateSnapshot& snapshot) {
  return http::Response::json_text(200, DisplaysResponse::from_snapshot(snapshot).to_json().dump());
}

// Admin (of a roster that is not quarantined) or Controller.
bool may_select(AppState& state, const std::string& token) {
  // Without a roster nobody holds a role, so the answer is no.
  if (!state.roster) return false;
  auto roster = session::lock_roster(state);
  return (!roster->quarantined && roster->admin_session_id == token) || roster->is_controller(token);
}

// Carries both results of a blocking wait out of the worker: the reply, and if there is none, the
// reason.
struct ReplyWait {
  std::optional<media::DisplayReply> reply;
  async::RecvStatus status = async::RecvStatus::TimedOut;
};

}  // namespace

// Checks just that the field is there and is a string. Whether it is a usable number is decided
// later by parse_display_id, which leads to a different error answer.
std::expected<SetActiveDisplayRequest, std::string> SetActiveDisplayRequest::from_json(
    const nlohmann::json& j) {
  http::JsonFields f(j, "SetActiveDisplayRequest");
  auto id = f.required<std::string>("display_id");
  if (!f.ok()) return std::unexpected(f.error());
  return SetActiveDisplayRequest{std::move(*id)};
}

nlohmann::ordered_json DisplayResponse::to_json() const {
  return {{"id", id}, {"name", name}, {"width", width}, {"height", height}, {"is_primary", is_primary}};
}

// Ids go out as decimal strings, the same form that parse_display_id reads back from a selection.
DisplaysResponse DisplaysResponse::from_snapshot(const media::DisplayStateSnapshot& snapshot) {
  DisplaysResponse r;
  if (snapshot.active_display_id) r.active_display_id = std::to_string(*snapshot.active_display_id);
  r.displays.reserve(snapshot.displays.size());
  for (const auto& d : snapshot.displays) {
    r.displays.push_back({std::to_string(d.id), d.name, d.width, d.height, d.is_primary});
  }
  return r;
}

nlohmann::ordered_json DisplaysResponse::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : displays) list.push_back(d.to_json());
  nlohmann::ordered_json body;
  // The key is present even without an active display; its value is then null.
  body["active_display_id"] = active_display_id ? nlohmann::ordered_json(*active_display_id) : nullptr;
  body["displays"] = std::move(list);
  return body;
}

// Gives the slot back by taking out the one queued value. The value itself means nothing, since a
// full slot is what marks the permit as held. Without an owner there is nothing to give back.
DisplaySwitchPermit::Held::~Held() {
  if (owner_) (void)owner_->slot_out_.try_recv();
}

// Capacity 1 is what makes the channel a lock: a second holder's value does not fit until the
// first is taken out.
DisplaySwitchPermit::DisplaySwitchPermit() {
  auto channel = async::bounded_channel<bool>(1);
  slot_in_ = std::move(channel.first);
  slot_out_ = std::move(channel.second);
}

// Suspends the coroutine while the slot is full, without blocking a thread. The result points back
// at this object, which must therefore outlive it.
boost::asio::awaitable<DisplaySwitchPermit::Held> DisplaySwitchPermit::acquire() {
  // Never refused: the receiving end lives as long as the permit.
  const bool queued = co_await slot_in_.send(true);
  (void)queued;
  co_return Held(this);
}

// Gives up at once if the slot is taken, where acquire() would wait.
std::optional<DisplaySwitchPermit::Held> DisplaySwitchPermit::try_acquire() {
  if (slot_in_.try_send(true) != async::TrySendResult::Ok) return std::nullopt;
  return Held(this);
}

// Reads a decimal id with at most one leading plus, so "+7" and "007" both give 7, while "", "+",
// "-1" and "7 " give nothing.
std::optional<std::uint32_t> parse_display_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow however long the text is. "4294967296" is refused at its last
    // digit.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

http::Response displays_error_response(std::uint16_t status, std::string_view code,
                                       std::string_view message) {
  return device::error_response(status, code, message);
}

std::expected<std::string, http::Response> displays_authenticated_session(const http::Headers& headers,
                                                                          AppState& state) {
  return device::authenticated_session(headers, state);
}

// Asks the capture task to switch and waits for its answer. On success the result is the id the
// capture reports, which may differ from the one asked for, so callers must compare. All failures
// come back as text.
boost::asio::awaitable<std::expected<std::uint32_t, std::string>> switch_capture_display(
    std::shared_ptr<AppState> state, std::uint32_t display_id, std::chrono::milliseconds reply_limit) {
  auto channel = async::oneshot<media::DisplayReply>();
  media::CaptureControl message = media::SetDisplay{display_id, std::move(channel.first)};
  // False means the capture no longer takes messages, so no reply would ever come and waiting is
  // pointless.
  const bool sent = co_await state->capture_control.send(std::move(message));
  if (!sent) co_return std::unexpected(std::string("screen capture task is not available"));

  auto reply = std::move(channel.second);
  // recv_blocking holds its thread for up to reply_limit, so it runs on the blocking pool and not
  // on the executor. The reference to reply stays valid because this coroutine is suspended until
  // the worker is done.
  auto wait = [&reply, reply_limit] {
    ReplyWait result;
    result.reply = reply.recv_blocking(reply_limit, &result.status);
    return result;
  };
  std::exception_ptr failure;
  ReplyWait waited;
  try {
    waited = co_await async::run_blocking(std::move(wait));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected("display switch task failed: " + async::describe_exception(failure));
  // The reply is itself a value or an error, so a refusal by the capture passes through unchanged.
  if (waited.reply) co_return std::move(*waited.reply);
  if (waited.status == async::RecvStatus::TimedOut) {
    co_return std::unexpected("display switch timed out: no reply from the capture within " +
                              std::to_string(reply_limit.count()) + " ms");
  }
  co_return std::unexpected(
      std::string("display switch timed out: the capture dropped the request unanswered"));
}

// Refreshes the display list, brings the capture in line with it and answers with the result. It
// can take as long as the refresh plus reply_limit.
Awaitable displays_status_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                  std::chrono::milliseconds reply_limit) {
  // Worked out before the session check because the trace line of a refused request needs both
  // values too.
  const bool direct_access = entrance_authorized(*state, headers);
  const bool effective_auth_required = direct_access || state->mode_requires_pairing;
  auto session = displays_authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "displays-status:unauthenticated",
                         "Displays status denied: unauthenticated request");
    trace_post_redeem_request(logging::Cause::unpaired(), kStatusRoute, direct_access,
                              effective_auth_required, false, 401);
    co_return std::move(session.error());
  }
  // Answers to an authenticated request go through here, so each leaves one trace line with the
  // status actually sent. A new return path below must use it as well.
  const auto finish = [&](http::Response response) {
    trace_post_redeem_request(session_cause(*session), kStatusRoute, direct_access, effective_auth_required,
                              true, response.status);
    return response;
  };

  // The copy captured by the worker's lambda keeps the coordinator alive even if the state lets go
  // of it meanwhile.
  const std::shared_ptr<media::DisplayCoordinator> coordinator = state->displays;
  if (!coordinator) co_return finish(no_usable_displays());

  using Listed = std::expected<std::optional<media::DisplayStateSnapshot>, std::string>;
  // Three layers, each with its own answer: the outer optional stays empty if the worker threw
  // (500), an error means the refresh failed (503), and an empty inner optional means that there
  // are no usable displays (503).
  std::optional<Listed> listed;
  std::exception_ptr failure;
  auto list = [coordinator] { return media::list_step(*coordinator); };
  try {
    listed = co_await async::run_blocking(std::move(list));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Displays status task failed", {},
                         {{"error", logging::quote(async::describe_exception(failure))}});
    co_return finish(displays_error_response(500, kUnavailable, kDiscoveryUnavailable));
  }
  // Tests the expected inside the optional. The optional is known to be filled here, since the
  // case where the worker threw has returned above.
  if (!*listed) {
    logging::client_line(session_cause(*session), logging::Level::Warn, "Displays refresh failed", {},
                         {{"error", logging::quote(listed->error())}});
    co_return finish(displays_error_response(503, kUnavailable, kDiscoveryUnavailable));
  }
  if (!listed->value()) co_return finish(no_usable_displays());
  const media::DisplayStateSnapshot snapshot = std::move(*listed->value());

  // The refresh may have reconciled the active display; the capture follows it.
  if (snapshot.active_display_id) {
    const std::uint32_t active = *snapshot.active_display_id;
    // A failure here is logged and no more: the list is still valid, so the client gets it with
    // status 200.
    auto followed = co_await switch_capture_display(state, active, reply_limit);
    if (!followed) {
      logging::client_line(session_cause(*session), logging::Level::Warn,
                           "[displays] capture could not follow reconciled active display",
                           "[displays] capture could not follow reconciled active display " +
                               std::to_string(active) + ": " + followed.error());
    }
  }
  co_return finish(displays_answer(snapshot));
}

// Checks come first, in the order session, id, role; then the permit is taken and held through the
// coordinator step, the capture switch and any correction. Releasing it earlier would let another
// selection run between the two halves.
Awaitable displays_active_select_handler(std::shared_ptr<AppState> state, const http::Headers& headers,
                                         SetActiveDisplayRequest request,
                                         std::chrono::milliseconds reply_limit) {
  auto session = displays_authenticated_session(headers, *state);
  if (!session) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn, "display-select:unauthenticated",
                         "Display selection denied: unauthenticated request");
    co_return std::move(session.error());
  }
  // Comes before the role check, so a malformed id gets 400 even from a session that may not
  // select.
  const auto requested_id = parse_display_id(request.display_id);
  if (!requested_id) {
    co_return displays_error_response(400, "DISPLAY_NOT_FOUND", "The requested display ID is invalid");
  }
  const std::uint32_t requested = *requested_id;
  if (!may_select(*state, *session)) {
    logging::client_line(session_cause(*session), logging::Level::Warn,
                         "Display selection denied: session lacks Admin/Controller authority");
    co_return displays_error_response(403, "DISPLAY_FORBIDDEN",
                                      "Only Admin or Controller sessions may change the active display");
  }

  const std::shared_ptr<media::DisplayCoordinator> coordinator = state->displays;
  // The held permit points at this object without owning it. The local copy is declared first and
  // so destroyed last, which keeps the object alive until the slot has been given back.
  const std::shared_ptr<DisplaySwitchPermit> permit_source = state->display_switch_permit;
  if (!coordinator || !permit_source) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Display selection task failed", {},
                         {{"error", logging::quote("display state is not set up")}});
    co_return displays_error_response(500, kUnavailable, kDiscoveryUnavailable);
  }
  // Released on every path once the answer is made.
  const DisplaySwitchPermit::Held permit = co_await permit_source->acquire();

  std::optional<std::expected<media::SelectResult, media::SetActiveError>> selected;
  std::exception_ptr failure;
  // The lambda owns its copies of the pointer and the id, so the worker does not depend on the
  // request.
  auto select = [coordinator, requested] { return media::select_step(*coordinator, requested); };
  try {
    selected = co_await async::run_blocking(std::move(select));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logging::client_line(session_cause(*session), logging::Level::Error, "Display selection task failed", {},
                         {{"error", logging::quote(async::describe_exception(failure))}});
    co_return displays_error_response(500, kUnavailable, kDiscoveryUnavailable);
  }
  if (!*selected) {
    // An id that is well formed but not in the current list is the caller's mistake and gets 404;
    // a topology that cannot be read gets 503.
    if (std::holds_alternative<media::UnknownDisplay>(selected->error())) {
      logging::client_line(session_cause(*session), logging::Level::Info,
                           "Display selection rejected: unknown display ID", {},
                           {{"display_id", std::to_string(requested)}});
      co_return displays_error_response(404, "DISPLAY_NOT_FOUND",
                                        "The requested display is not currently available");
    }
    logging::client_line(
        session_cause(*session), logging::Level::Warn, "Display selection failed: topology unavailable", {},
        {{"error", logging::quote(std::get<media::Unavailable>(selected->error()).message)}});
    co_return displays_error_response(503, kUnavailable, kDiscoveryUnavailable);
  }
  // Saved for the revert below, because the coordinator already treats the requested display as
  // active at this point.
  const std::optional<std::uint32_t> previous = selected->value().previous_active;

  auto switched = co_await switch_capture_display(state, requested, reply_limit);
  if (!switched) {
    logging::client_line(
        session_cause(*session), logging::Level::Warn, "Capture switch failed; reverting active display", {},
        {{"display_id", std::to_string(requested)}, {"error", logging::quote(switched.error())}});
    // Example: display 1 was active, 2 was requested and the capture failed. The coordinator is
    // set back to 1 and the client gets 503. If no display was active before, there is nothing to
    // go back to and the step is left out.
    if (previous) {
      const std::uint32_t back = *previous;
      auto revert = [coordinator, back] { return media::activate_step(*coordinator, back); };
      std::optional<std::expected<media::DisplayStateSnapshot, media::SetActiveError>> reverted;
      try {
        reverted = co_await async::run_blocking(std::move(revert));
      } catch (...) {
        // A failed worker is not reported here; the answer says what matters.
      }
      // Logs just a refusal by the coordinator. An empty optional means that the worker threw.
      if (reverted && !*reverted) {
        logging::client_line(session_cause(*session), logging::Level::Warn, "[displays] revert failed",
                             "[displays] revert to display " + std::to_string(back) +
                                 " failed: " + media::set_active_error_text(reverted->error()));
      }
    }
    co_return displays_error_response(503, "DISPLAY_SWITCH_FAILED",
                                      "The target could not switch capture to the requested display");
  }

  const std::uint32_t captured = *switched;
  // The capture may settle on another display. If 3 was requested and it reports 1, the
  // coordinator is moved to 1, so that both name the display really being shown.
  if (captured != requested) {
    logging::client_line(session_cause(*session), logging::Level::Warn,
                         "[displays] requested display fell back",
                         "[displays] requested display " + std::to_string(requested) + " fell back to " +
                             std::to_string(captured) + "; reconciling");
    auto reconcile = [coordinator, captured] { return media::activate_step(*coordinator, captured); };
    std::exception_ptr reconcile_failure;
    try {
      const auto reconciled = co_await async::run_blocking(std::move(reconcile));
      (void)reconciled;
    } catch (...) {
      reconcile_failure = std::current_exception();
    }
    // Not fatal: the capture is already running, so the handler goes on to answer with the
    // coordinator's state.
    if (reconcile_failure) {
      logging::client_line(
          session_cause(*session), logging::Level::Warn, "[displays] post-switch reconciliation failed",
          "[displays] post-switch reconciliation failed: " + async::describe_exception(reconcile_failure));
    }
  }
  // Logs the id the capture reported, which after a fallback is not the requested one.
  logging::client_line(session_cause(*session), logging::Level::Info, "Active display selected and capturing",
                       {}, {{"display_id", std::to_string(captured)}});

  // Read again after the switch and any correction, so the client sees the active display as the
  // coordinator now has it and not an echo of its request.
  std::optional<media::DisplayStateSnapshot> final_state;
  auto read = [coordinator] { return media::state_step(*coordinator); };
  try {
    final_state = co_await async::run_blocking(std::move(read));
  } catch (...) {
    final_state.reset();
  }
  // Empty both when the coordinator has no state to give and when the read threw; the two get the
  // same 503.
  if (!final_state) co_return no_usable_displays();
  co_return displays_answer(*final_state);
}

// Registers both routes. The handlers hold the state by shared pointer, so it lives at least as
// long as they do.
void mount_display_routes(http::Router& router, const std::shared_ptr<AppState>& state,
                          std::chrono::milliseconds reply_limit) {
  // Both listeners' routers share the one permit.
  if (!state->display_switch_permit) state->display_switch_permit = std::make_shared<DisplaySwitchPermit>();
  router.get("/api/displays", [state, reply_limit](http::Request& req) -> Awaitable {
    co_return co_await displays_status_handler(state, req.headers(), reply_limit);
  });
  router.post(
      "/api/displays/active",
      [state, reply_limit](http::Request& req) -> Awaitable {
        // The body is read and parsed before the handler runs, so a body that fails is answered
        // with its own error before the session is looked at.
        auto body = co_await http::json_body<SetActiveDisplayRequest>(req);
        if (!body) co_return std::move(body.error());
        co_return co_await displays_active_select_handler(state, req.headers(), std::move(*body),
                                                          reply_limit);
      },
      http::RouteOptions{kSelectBodyLimit});
}

}  // namespace virelant::live::displays

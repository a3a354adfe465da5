/*
 * Takes one text message from a Viewer, parses it and carries it out to the end before the next is
 * read. `dispatch_viewer_message` picks a branch by the message's type: roster actions, clipboard
 * writes and stream signals have their own helpers, and whatever no branch names goes to
 * `input_path`, which checks for the Controller before it passes input on. The roster in
 * `AppState` is shared between connections, so helpers take its lock in short blocks and broadcast
 * after the block has closed. Refusals become counted log lines, and replies travel through
 * `ReplySender`, which pairs the queue with the waker its reader waits on.
 */
#include "server/live/viewer_dispatch.hpp"
#include "server/media/remote_perf_metrics.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/device/click_diagnostic.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/http/extract.hpp"
#include "server/live/caret.hpp"
#include "server/live/clipboard.hpp"
#include "server/media/displays.hpp"
#include "server/session/presence_sessions.hpp"
#include "server/session/registration.hpp"
#include "server/session/roster_lock.hpp"
#include "server/session/viewer_messages.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/input_debug_switch.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using Clock = std::chrono::steady_clock;

// The dispatch's own roster locks: a poisoned lock fails the receiver task
// (the next lock_roster elsewhere re-validates the roster).
async::PoisonGuard<session::PresenceSessions> lock_roster_direct(AppState& state) {
  // The poison flag is read after the lock is held, so a holder that failed while this call waited
  // is noticed too. The throw releases the guard on its way out.
  auto guard = state.roster->lock();
  if (state.roster->is_poisoned()) throw std::runtime_error("live roster lock poisoned");
  return guard;
}

// Both default to false, so a value that was not filled in grants nothing.
struct Roles {
  bool admin = false;
  bool controller = false;
};

// Both answers come from one hold of the lock and so agree with each other. The lock is gone on
// return: the result is a snapshot, and a later change to the roster needs its own lock.
Roles roles_of(AppState& state, std::string_view key) {
  auto roster = lock_roster_direct(state);
  return Roles{roster->is_admin(key), roster->is_controller(key)};
}

// Any Viewer can earn these as fast as it sends: each is counted under its
// fixed words at its own place, never under what the Viewer chose.
void warn(const ViewerConnection& conn, logging::Words text,
          const std::source_location& site = std::source_location::current()) {
  logging::client_line(conn.cause, logging::Level::Warn, text, {}, {}, site);
}
// "<prefix><reason>", counted under both.
void warn(const ViewerConnection& conn, logging::Words prefix, session::PresenceSessions::Error reason,
          const std::source_location& site = std::source_location::current()) {
  // For a kick of an unknown session the count goes under the pair of "Rejected kick_session: "
  // and "unknown target session", while the text reads as the two joined.
  logging::client_line(conn.cause, logging::Level::Warn, {prefix, reason.words()},
                       std::string(prefix.view()) + std::string(reason.view()), {}, site);
}

// Which caret request should follow an input message. Tap also carries the click's id and
// position, Input carries neither, and None sends no request.
enum class CaretHint { None, Input, Tap };

// Sorts by type and button; a missing button counts as left. So `mouseClick` without a button
// gives Tap, `mouseDown` with "right" gives None, and `mousemove` matches no test and gives None.
// Both spellings of the mouse-down type are accepted.
CaretHint caret_hint(const session::InputMessage& m) {
  const auto& t = m.type;
  const bool left = !m.button || *m.button == "left";
  if (t == "keyup" || t == "scroll" || t == "keydown" || t == "shortcut" || t == "textInput")
    return CaretHint::Input;
  if ((t == "mouseDown" || t == "mousedown") && left) return CaretHint::Input;
  if (t == "mouseClick" && left) return CaretHint::Tap;
  return CaretHint::None;
}

// 1 to 64 bytes of printable ASCII without blanks.
bool valid_watch_token(const std::optional<std::string>& token) {
  // The length test comes before the scan, so an oversized token costs nothing to refuse.
  if (!token || token->empty() || token->size() > 64) return false;
  // 0x21 is the first character after the space and 0x7E the last before DEL. Bytes from 0x80 up
  // fail whether `char` is signed (negative, below 0x21) or unsigned (above 0x7E).
  return std::all_of(token->begin(), token->end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Numbers start at 1 and rise by one. At the maximum the counter stays put and repeats, since
// wrapping to 0 would make a new request look older than the ones before it.
std::uint64_t next_caret_request(ViewerConnection& conn) {
  if (conn.caret_requests != std::numeric_limits<std::uint64_t>::max()) ++conn.caret_requests;
  return conn.caret_requests;
}

// Does nothing without a running watch, so callers need not check for one. The tap arguments are
// empty unless the trigger is a tap.
void send_caret_request(ViewerConnection& conn, live::caret::CaretTrigger trigger,
                        std::optional<std::uint64_t> tap_id,
                        std::optional<std::pair<double, double>> tap_position) {
  if (!conn.caret) return;
  // The number is used up before the request is built, so a build that yields nothing leaves a
  // gap: ids rise but need not be consecutive.
  const auto id = next_caret_request(conn);
  const auto frame = conn.state->latest_frame.borrow();
  auto request = live::caret::build_caret_request(*conn.state, frame, conn.caret->token(), id, trigger,
                                                  tap_id, tap_position);
  if (request) conn.caret->request(std::move(*request));
}

// Ends the watch by destroying its session; harmless when none is running.
void stop_caret_watch(ViewerConnection& conn) { conn.caret.reset(); }

// Refuses in order: not an Admin, no target, then whatever the roster itself rejects. The
// requester's key goes to `kick_session` again, because the lock was released after the first role
// check.
boost::asio::awaitable<void> kick(ViewerConnection& conn, const session::InputMessage& m) {
  auto& state = *conn.state;
  if (!roles_of(state, conn.session_key).admin) {
    warn(conn, "Rejected kick_session from non-admin");
    co_return;
  }
  if (!m.target_session_id || m.target_session_id->empty()) {
    warn(conn, "Rejected kick_session: missing targetSessionId");
    co_return;
  }
  {
    // This block holds the lock across both the removal and the token's invalidation. It closes
    // before the broadcasts.
    auto roster = lock_roster_direct(state);
    auto kicked = roster->kick_session(conn.session_key, *m.target_session_id);
    if (!kicked) {
      warn(conn, "Rejected kick_session: ", kicked.error());
      co_return;
    }
    // Roster first, then the sessions table: the kicked token stops working
    // before anybody sees the new presence.
    invalidate_session_token(*kicked, state.sessions);
  }
  // Presence goes out first, so Viewers already have a list without the kicked session when the
  // kick message names it.
  session::broadcast_presence(state);
  session::broadcast_raw(state, session::session_kicked_message(*m.target_session_id));
  // The roster's own line names who was removed; this one closes the
  // action, as the requester's account.
  logging::account_line(conn.cause, logging::Level::Info, "Kick action completed");
}

// Success is silent; each refusal sends the writer one `clipboard_error`, and the missing text is
// logged as well.
boost::asio::awaitable<void> clipboard_set(ViewerConnection& conn, session::InputMessage& m) {
  using live::clipboard::ClipboardErrorCode;
  if (!m.text) {
    warn(conn, "Rejected clipboard_set: missing text");
    co_await conn.replies.send(live::clipboard::error_message(
        live::clipboard::as_str(ClipboardErrorCode::Malformed), "Missing text"));
    co_return;
  }
  // Checked after the text, so a message without text does not count against the connection's
  // clipboard rate.
  if (!conn.conn_state.check_rate(device::input::rate::RateLimitCategory::Clipboard, conn.limits)) {
    co_await conn.replies.send(live::clipboard::error_message(
        live::clipboard::as_str(ClipboardErrorCode::RateLimited), "Clipboard writes are rate limited"));
    co_return;
  }
  // The text is moved out of the message here to spare a copy of what may be megabytes; `m.text`
  // must not be read afterwards.
  auto result =
      co_await live::clipboard::handle_clipboard_set(*conn.state, conn.session_key, std::move(*m.text));
  if (!result) {
    co_await conn.replies.send(live::clipboard::error_message(
        live::clipboard::as_str(result.error()), live::clipboard::viewer_message(result.error())));
  }
}

// With a Controller in place this files a request that expires by `control_request_ttl`; with none
// it takes control at once. Either success changes what Viewers should see, so both end in a
// presence broadcast.
void request_control(ViewerConnection& conn) {
  auto& state = *conn.state;
  bool has_controller = false;
  {
    // This look just picks the branch. The lock is dropped before the action, so the roster call
    // under the second lock has the final word and its error is what gets logged.
    auto roster = lock_roster_direct(state);
    has_controller = roster->controller_session_id.has_value();
  }
  std::expected<void, session::PresenceSessions::Error> result;
  if (has_controller) {
    {
      auto roster = lock_roster_direct(state);
      result = roster->request_control(conn.session_key, state.control_request_ttl);
    }
    if (!result) {
      warn(conn, "Rejected request_control: ", result.error());
      return;
    }
  } else {
    // Looks at the Controller again under this lock: somebody may have taken
    // control since the first look.
    {
      auto roster = lock_roster_direct(state);
      result = roster->take_vacant_control(conn.session_key);
    }
    if (!result) {
      warn(conn, "Rejected request_control (no controller): ", result.error());
      return;
    }
  }
  session::broadcast_presence(state);
}

// A refused release returns early and leaves the caret watch running; a successful one ends the
// watch, as caret watching belongs to the Controller.
void release_control(ViewerConnection& conn) {
  auto& state = *conn.state;
  {
    auto roster = lock_roster_direct(state);
    auto result = roster->release_control(conn.session_key);
    if (!result) {
      warn(conn, "Rejected release_control: ", result.error());
      return;
    }
  }
  stop_caret_watch(conn);
  session::broadcast_presence(state);
}

// Shared by the approve and deny messages. `operation` runs under the same lock as the Admin
// check, so the role cannot change between the check and the decision. It must not lock the roster
// itself.
template <class Operation>
void admin_decision(ViewerConnection& conn, const session::InputMessage& m, logging::Words name,
                    Operation operation) {
  auto& state = *conn.state;
  // A missing target becomes an empty string and is left for the roster operation to judge.
  const std::string target = m.target_session_id.value_or("");
  bool admin = false;
  // A default `std::expected<void, ...>` holds success. For a non-Admin it is never assigned, so
  // `admin` has to be tested first below, or the refusal would pass for a success and be
  // broadcast.
  std::expected<void, session::PresenceSessions::Error> result;
  {
    auto roster = lock_roster_direct(state);
    admin = roster->is_admin(conn.session_key);
    if (admin) result = operation(*roster, target);
  }
  const std::string rejected = "Rejected " + std::string(name.view());
  if (!admin) {
    logging::client_line(conn.cause, logging::Level::Warn, {"Rejected from non-admin", name},
                         rejected + " from non-admin");
    return;
  }
  if (!result) {
    logging::client_line(conn.cause, logging::Level::Warn, {name, result.error().words()},
                         rejected + ": " + std::string(result.error().view()));
    return;
  }
  session::broadcast_presence(state);
}

void set_stream_prefs(ViewerConnection& conn, const session::InputMessage& m) {
  // `update_prefs` returns what it stored, which can differ from what was asked: a width of 20000
  // is kept as 16384. The log and the metrics below report the stored values.
  const auto stored = conn.stream->update_prefs(m.width, m.height, m.quality);
  logging::log_debug("Stream prefs updated: " + std::to_string(stored.width) + "x" +
                     std::to_string(stored.height) + " quality=" + std::to_string(stored.quality));
  if (conn.state->remote_perf)
    conn.state->remote_perf->record_requested_prefs(stored.width, stored.height, stored.quality);
}

void image_update_reset(ViewerConnection& conn) {
  if (conn.state->remote_perf && conn.state->remote_perf->enabled()) conn.stream->count_reset_request();
  // The request is set before the frame is re-announced, so a sender woken by the announcement
  // finds it waiting.
  conn.stream->request_reset();
  // Re-announce the current frame so waiting senders wake on a still screen.
  conn.state->latest_frame.send_if_modified([](auto&) { return true; });
}

// Starts a watch or adapts the running one. The same token keeps a session that is still alive,
// another token tries to rekey it, and a dead session or a failed rekey leads to a fresh one. An
// invalid token is dropped silently and leaves a running watch as it was.
void caret_watch_start(ViewerConnection& conn, const session::InputMessage& m) {
  if (!valid_watch_token(m.watch_token)) return;
  const std::string& token = *m.watch_token;
  bool keep = false;
  if (conn.caret) {
    if (conn.caret->token() == token) {
      keep = conn.caret->is_alive();
    } else {
      keep = conn.caret->rekey(token);
    }
  }
  if (!keep) {
    // The old session is destroyed before the new one starts. Assignment alone would build the new
    // one first, and the two would overlap.
    conn.caret.reset();
    conn.caret = live::caret::CaretSession::start(conn.replies.thread_sink(), conn.state, conn.session_key,
                                                  conn.connection_id, token);
  }
  // Sent for kept and rekeyed sessions too, so a repeated start message asks for the caret's
  // position again.
  send_caret_request(conn, live::caret::CaretTrigger::WatchStart, std::nullopt, std::nullopt);
}

// The token must match, so a late stop cannot end a newer watch: after a rekey from "w1" to "w2",
// a stop for "w1" does nothing. A missing token reads as empty, which `valid_watch_token` refuses
// at the start, so it matches no watch.
void caret_watch_stop(ViewerConnection& conn, const session::InputMessage& m) {
  if (conn.caret && conn.caret->token() == m.watch_token.value_or("")) stop_caret_watch(conn);
}

// Runs in a fixed order: role check, caret watch messages, input dispatch, then the caret request
// that follows the input.
boost::asio::awaitable<void> input_path(ViewerConnection& conn, session::InputMessage m,
                                        std::optional<device::input_debug::ClickDiagnostic> diagnostic,
                                        Clock::time_point received_at) {
  auto& state = *conn.state;
  bool controller = false;
  std::optional<std::string> label;
  {
    // Role and label are read under one lock. The label is fetched just for a refusal, where it
    // names the session in the log.
    auto roster = lock_roster_direct(state);
    controller = roster->is_controller(conn.session_key);
    if (!controller) label = roster->get_session_label(conn.session_key);
  }
  // Noted before the refusal below, so the trace of a refused click shows why it stopped.
  if (diagnostic) diagnostic->authorization(conn.has_session, controller);
  // The answer depends on the type as well as the role: a type that is not reserved for the
  // Controller, such as an unknown one, passes on to the input dispatch.
  if (!session::controller_input_allowed(m.type, controller)) {
    const std::string who = label ? "session \"" + *label + "\"" : std::string("unknown session");
    // Counted under the type's fixed words; the label stays in the text.
    logging::client_line(
        conn.cause, logging::Level::Warn,
        {"Rejected: not controller", session::controller_only_type(m.type).value_or(logging::Words("other"))},
        "Rejected " + m.type + " from " + who + ": not controller");
    co_return;
  }
  if (m.type == "caret_watch_stop") {
    caret_watch_stop(conn, m);
    co_return;
  }
  if (m.type == "caret_watch_start") {
    caret_watch_start(conn, m);
    co_return;
  }

  // Hint, tap id and position are taken now because `m` is moved into the dispatch below and
  // cannot be read after it.
  const auto hint = caret_hint(m);
  std::optional<std::uint64_t> tap_id;
  std::optional<std::pair<double, double>> tap_position;
  if (hint == CaretHint::Tap) {
    tap_id = m.tap_id;
    // A position needs both coordinates; with one missing the tap is still requested, without a
    // position.
    if (m.x && m.y) tap_position = std::make_pair(*m.x, *m.y);
  }
  {
    // Refreshes the entry's time on each message that gets this far. The entry is looked up anew,
    // since the session may have left the roster after the first lock was released.
    auto roster = lock_roster_direct(state);
    if (auto* entry = roster->find(conn.session_key)) entry->connected_at = session::LiveClock::now();
  }
  // Stays at 0,0 when there is no display list or no active display.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  if (state.displays) {
    if (const auto origin = state.displays->active_display_origin()) {
      origin_x = origin->first;
      origin_y = origin->second;
    }
  }
  // Awaited to the end, so the time recorded below covers the whole dispatch and the caret request
  // goes out after the input has been handled.
  co_await device::input::lifecycle::dispatch(conn.state, conn.session_key, conn.connection_id, std::move(m),
                                              std::move(diagnostic), conn.conn_state, conn.limits,
                                              conn.has_session, origin_x, origin_y);
  if (state.remote_perf)
    state.remote_perf->record_receive_to_dispatch(std::chrono::steady_clock::now() - received_at);
  if (hint == CaretHint::None || !conn.caret) co_return;
  send_caret_request(
      conn, hint == CaretHint::Tap ? live::caret::CaretTrigger::Tap : live::caret::CaretTrigger::Input,
      tap_id, tap_position);
}

}  // namespace

// A moved-from sender has a null waker and nothing to announce. Otherwise the channel end is let
// go before the notify: woken the other way round, the reader could look while this writer still
// counted and then wait with nobody left to wake it.
ReplySender::~ReplySender() {
  if (!waker_) return;
  tx_ = {};
  waker_->notify();
}

// The text is queued before the notify, so the woken reader finds it. The notify also happens when
// the send failed, which costs at most a needless look.
boost::asio::awaitable<bool> ReplySender::send(std::string text) {
  const bool ok = co_await tx_.send(std::move(text));
  waker_->notify();
  co_return ok;
}

// The sink holds its own copies of the channel end and the waker, so it stays usable after this
// `ReplySender` is gone.
std::function<bool(std::string)> ReplySender::thread_sink() const {
  return [tx = tx_, waker = waker_](std::string text) mutable {
    const bool ok = tx.try_send(std::move(text)) == async::TrySendResult::Ok;
    if (ok) waker->notify();
    return ok;
  };
}

// Members are initialised in the order the struct declares them, and two depend on it: `cause`
// reads `session_key` and `has_session`, and `conn_state` reads `cause`. `cause` must use the
// member and not `key`, which has been moved from by then.
ViewerConnection::ViewerConnection(std::shared_ptr<AppState> state_in, std::string key, std::uint64_t id,
                                   bool session, device::input::rate::RateLimits rate_limits,
                                   ReplySender reply_sender,
                                   std::shared_ptr<ViewerStreamControl> stream_control)
    : state(std::move(state_in)),
      session_key(std::move(key)),
      connection_id(id),
      has_session(session),
      cause(has_session ? session_cause(session_key) : logging::Cause::unpaired()),
      conn_state(device::input::rate::Clock::now(), cause),
      limits(rate_limits),
      replies(std::move(reply_sender)),
      stream(std::move(stream_control)) {}

// Defined here because the header merely declares `CaretSession`, and deleting through the
// `unique_ptr` needs the complete type.
ViewerConnection::~ViewerConnection() = default;

// `text` is a view, so the caller must keep its buffer alive until this coroutine finishes,
// including while a parse runs on the blocking pool.
boost::asio::awaitable<void> dispatch_viewer_message(ViewerConnection& conn, std::string_view text,
                                                     Clock::time_point received_at) {
  const bool diagnostics = logging::input_debug::enabled();
  // A large text (a clipboard of megabytes) is parsed off the run time; the
  // receiver still waits for this message before it reads the next one.
  std::optional<decltype(session::parse_input_message(text))> off_loop;
  if (!http::parses_json_inline(text.size())) {
    auto parse = [text] { return session::parse_input_message(text); };
    off_loop.emplace(co_await async::run_blocking(std::move(parse)));
  }
  // Takes the pool's result if there is one, so a message is parsed once on either path.
  auto parsed = off_loop ? std::move(*off_loop) : session::parse_input_message(text);
  if (!parsed) {
    // Dropped without an answer; a click that failed to parse is traced.
    if (auto rejected = device::input_debug::ClickDiagnostic::from_text(diagnostics, conn.connection_id, text,
                                                                        received_at)) {
      rejected->stage_at("parsing", "rejected", Clock::now());
      rejected->set_outcome("parse_rejected");
    }
    co_return;
  }
  session::InputMessage m = std::move(*parsed);
  std::optional<device::input_debug::ClickDiagnostic> diagnostic;
  if (m.type == "mouseClick") {
    // Coordinates and button are optional and are passed as they came; a missing button stays
    // missing in the trace.
    diagnostic = device::input_debug::ClickDiagnostic::received(
        diagnostics, conn.connection_id, received_at, m.x, m.y,
        m.button ? std::optional<std::string_view>(*m.button) : std::nullopt);
  }
  auto& state = *conn.state;
  // Refers into `m`. The last branch moves `m` away, which is fine as no comparison follows it.
  const auto& type = m.type;
  if (type == "kick_session") {
    co_await kick(conn, m);
  } else if (type == "clipboard_set") {
    co_await clipboard_set(conn, m);
  } else if (type == "request_control") {
    request_control(conn);
  } else if (type == "reclaim_control") {
    auto result = session::reclaim_control_for_connection(state, conn.session_key, conn.connection_id,
                                                          m.target_session_id.value_or(""));
    if (!result) {
      logging::client_line(conn.cause, logging::Level::Warn,
                           {"Rejected reclaim_control", result.error().words()}, {},
                           {{"reason", std::string(result.error().view())}});
    } else {
      session::broadcast_presence(state);
    }
  } else if (type == "release_control") {
    release_control(conn);
  } else if (type == "approve_control_request") {
    admin_decision(conn, m, "approve_control_request",
                   [&](session::PresenceSessions& roster, const std::string& target) {
                     return roster.approve_control_request(conn.session_key, target);
                   });
  } else if (type == "deny_control_request") {
    admin_decision(conn, m, "deny_control_request",
                   [&](session::PresenceSessions& roster, const std::string& target) {
                     return roster.deny_control_request(conn.session_key, target);
                   });
  } else if (type == "set_stream_prefs") {
    set_stream_prefs(conn, m);
  } else if (type == "image_update_displayed") {
    // An acknowledgement without a generation names no frame and is ignored.
    if (m.generation) conn.stream->publish_displayed(*m.generation);
  } else if (type == "image_update_reset") {
    image_update_reset(conn);
  } else if (type == "prepare_upload_picker") {
    // Reserving needs a session, while cancelling below goes by the connection id alone.
    if (conn.has_session) session::prepare_upload_picker(state, conn.session_key, conn.connection_id);
  } else if (type == "cancel_upload_picker") {
    session::cancel_upload_picker(state, conn.connection_id);
  } else {
    // Unknown types land here as well as mouse, keyboard and caret watch messages; `input_path`
    // sorts them out.
    co_await input_path(conn, std::move(m), std::move(diagnostic), received_at);
  }
}

}  // namespace virelant::live

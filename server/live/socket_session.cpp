/*
 * Carries one `/ws` connection from its registration to its clean-up. handle_socket subscribes to
 * the sources, registers the presence, sends the opening messages one after another and then
 * starts two tasks: the sender, and a receiver that reads messages and dispatches them. The tasks
 * share the sink, the waker and the stream control, so what the Viewer sends can steer what it is
 * sent. Whichever task ends first brings the other down, and the connection is finished after both
 * have been joined.
 */
#include "server/live/socket_session.hpp"

#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/app_state.hpp"
#include "server/device/input_block.hpp"
#include "server/device/input_lifecycle.hpp"
#include "server/device/privacy_screen.hpp"
#include "server/live/clipboard.hpp"
#include "server/live/connection_lifecycle.hpp"
#include "server/live/sender_loop.hpp"
#include "server/live/viewer_dispatch.hpp"
#include "server/live/ws_handler.hpp"
#include "server/session/registration.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/task.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {
using logging::Level;
using Clock = std::chrono::steady_clock;

// 64 x 1048576 = 67108864 bytes, the limit passed to each read.
constexpr std::size_t kMaxViewerMessageBytes = 64ull << 20;

// Ends the receiver's read in flight once the connection is revoked or told
// to stop (or either watch closes). One wait for the connection's life, not
// one raced against every read.
boost::asio::awaitable<void> end_read_on_stop(async::WatchReceiver<bool> revocation,
                                              async::WatchReceiver<bool> stop, std::shared_ptr<bool> ended,
                                              std::shared_ptr<boost::asio::cancellation_signal> cancel_read) {
  // The values are checked before the first wait, so a revocation or stop that came before this
  // task ran is not missed.
  while (!revocation.borrow() && !stop.borrow()) {
    const auto changed = co_await async::first_of(revocation.changed(), stop.changed());
    // Which watch changed does not matter, so the bool is taken from either side; false means that
    // watch has closed, which ends the read too.
    const bool more = std::visit([](bool v) { return v; }, changed);
    if (!more) break;
  }
  *ended = true;
  // The flag is set before the signal: with no read in flight the signal reaches nothing, and the
  // receiver then finds the flag at its next check.
  cancel_read->emit(boost::asio::cancellation_type::terminal);
}

// Owns `conn` for as long as the task runs. Messages are handled strictly one at a time, since the
// next read starts after the dispatch of the last has returned.
boost::asio::awaitable<void> run_receiver(std::shared_ptr<AuthorizedSender> sink,
                                          async::WatchReceiver<bool> revocation,
                                          async::WatchReceiver<bool> stop,
                                          std::unique_ptr<ViewerConnection> conn) {
  // While it lives, input of this connection counts as current; its end
  // makes whatever the connection holds releasable.
  device::input::lifecycle::ReceiverGuard input_guard(conn->state, sink->authority);
  auto& ws = *sink->ws;
  // The watcher runs on a strand of this task's own, so it never runs beside
  // the read it cancels.
  const auto executor = co_await boost::asio::this_coro::executor;
  // The flag and the signal are shared with the watcher, so they stay valid whichever of the two
  // coroutines goes last.
  auto ended = std::make_shared<bool>(false);
  auto cancel_read = std::make_shared<boost::asio::cancellation_signal>();
  // Ends the watcher on every way out of the loop, an exception included; otherwise it would go on
  // waiting for a revocation or a stop.
  struct AbortOnExit {
    async::TaskHandle task;
    ~AbortOnExit() { task.abort(); }
  } watcher{async::spawn(executor, end_read_on_stop(revocation, stop, ended, cancel_read), "receiver_stop")};
  for (;;) {
    // A stop during a dispatch finds no read to cancel, so it has to be caught here before a new
    // one begins.
    if (*ended || revocation.borrow() || stop.borrow()) co_return;
    std::expected<http::WsMessage, http::WsReadFailure> read;
    try {
      // The read is spawned as an operation of its own so that the slot can be bound to it: the
      // signal cancels the read and not the whole receiver.
      read = co_await boost::asio::co_spawn(
          executor, ws.read(kMaxViewerMessageBytes),
          boost::asio::bind_cancellation_slot(cancel_read->slot(), boost::asio::use_awaitable));
    } catch (const std::exception&) {
      co_return;  // cancelled because the connection ends
    }
    if (*ended || revocation.borrow() || stop.borrow()) co_return;  // the message is dropped unread
    if (!read) {
      const auto& failure = read.error();
      // A close by the Viewer with a code such as 1000 cancels its upload picker. Code 1001 (going
      // away) and other read failures leave the picker open.
      if (failure.error == http::WsReadError::Closed && failure.close_code != std::uint16_t{1001})
        session::cancel_upload_picker(*conn->state, conn->connection_id);
      co_return;
    }
    if (read->kind == http::WsMessageKind::Binary) continue;
    // Taken before the dispatch, so the time is that of arrival and does not include the handling.
    const auto received_at = Clock::now();
    co_await dispatch_viewer_message(*conn, read->data, received_at);
  }
}

}  // namespace

boost::asio::awaitable<void> handle_socket(std::shared_ptr<http::WebSocketConnection> ws,
                                           std::shared_ptr<AppState> state, SocketSessionParams params,
                                           const RateLimitConfig& rate_limits) {
  auto lifecycle = std::make_unique<ConnectionLifecycle>(state, params.session_key, params.connection_id);
  auto waker = std::make_shared<session::ConnectionWaker>();
  // Every stream the sender forwards is subscribed before the opening
  // messages, so nothing published meanwhile is missed.
  auto events = state->viewer_events.subscribe();
  auto clipboard_updates = state->clipboard_updates.subscribe();
  auto frames = state->latest_frame.subscribe();
  auto capture_state = state->capture_health->subscribe();
  auto queue = async::bounded_channel<std::string>(kReplyQueueCapacity);
  auto stop = lifecycle->subscribe_stop();

  auto boot = session::bootstrap_presence(*state, params.session_key, params.connection_id);
  if (!boot) {
    // No sink exists yet, so the close goes straight to the socket.
    co_await ws->close(session::kCloseSessionGone, kSessionExpired);
    co_await ConnectionLifecycle::finish_before_tasks(std::move(lifecycle));
    co_return;
  }
  auto sink = std::make_shared<AuthorizedSender>(AuthorizedSender{ws, boot->authority, false});
  // Lets a revocation wake the sender while it waits for other sources.
  boot->authority->set_sender_waker(waker);
  auto revocation = boot->authority->subscribe_revocation();

  // Turns false at the first opening message that fails, and the remaining ones are then skipped.
  bool opened = true;
  if (boot->presence) opened = static_cast<bool>(co_await sink->send_text(*boot->presence));
  if (opened && state->privacy_screen) {
    auto privacy = state->privacy_screen;
    auto read = [privacy] { return device::privacy_screen::privacy_screen_event(privacy->status()); };
    // The status is read on the blocking pool, so the connection's executor is not held up
    // meanwhile.
    std::string privacy_event = co_await async::run_blocking(std::move(read));
    opened = static_cast<bool>(co_await sink->send_text(privacy_event));
  }
  if (opened && state->input_block) {
    auto block = state->input_block;
    auto read = [block] { return block->status_event_json(); };
    std::string block_event = co_await async::run_blocking(std::move(read));
    opened = static_cast<bool>(co_await sink->send_text(block_event));
  }
  if (opened) {
    if (auto clip = live::clipboard::current_update_message(*state)) {
      auto sent = co_await sink->send_text(*clip);
      opened = static_cast<bool>(sent);
    }
  }
  // The revocation is checked separately, because one that arrives during the last write does not
  // make that write fail. If a send failed while the connection is still live, revocation_close
  // writes nothing.
  if (!opened || boot->authority->is_revoked()) {
    co_await sink->revocation_close();
    co_await ConnectionLifecycle::finish_before_tasks(std::move(lifecycle));
    co_return;
  }

  // Shared by the sender and the receiver's ViewerConnection; its waker is the one the sender
  // waits on.
  auto stream = std::make_shared<ViewerStreamControl>(state->jpeg_quality, waker);
  // The receivers move in with whatever was published during the opening messages.
  auto inputs = std::make_shared<SenderInputs>(
      SenderInputs{state, sink, waker, std::move(events), std::move(clipboard_updates),
                   std::move(queue.second), params.session_key, boot->public_id, params.has_session,
                   params.direct_access, params.effective_auth_required, params.session_check_period, stream,
                   std::move(frames), std::move(capture_state)});
  const auto executor = ws->executor();
  auto sender = async::spawn(executor, run_sender(inputs), "sender");
  auto conn =
      std::make_unique<ViewerConnection>(state, params.session_key, params.connection_id, params.has_session,
                                         rate_limits, ReplySender(std::move(queue.first), waker), stream);
  auto receiver = async::spawn(executor, run_receiver(sink, revocation, stop, std::move(conn)), "receiver");
  lifecycle->set_tasks(sender, receiver);

  // Index 0 means the sender ended first, index 1 the receiver.
  auto first = co_await async::first_of(sender.join(), receiver.join());
  lifecycle->stop();
  bool sender_aborted = false;
  if (first.index() == 1) {
    // Live means that the roster still holds this very connection under the session key and that
    // it is not revoked. If another connection has taken the key, the ids differ and it is not
    // live. The roster lock ends with the block, before the next co_await.
    bool live = false;
    {
      auto guard = session::lock_roster(*state);
      const auto* entry = guard->find(params.session_key);
      live = entry && entry->connection_id == params.connection_id && !entry->authority->is_revoked();
    }
    if (live) {
      // The receiver ended without a revocation, so there is no revocation close to wait for.
      sender.abort();
      sender_aborted = true;
    } else {
      // A revoked or replaced connection gives the sender up to 250 ms to write its close; index 1
      // means the time ran out first.
      auto finished =
          co_await async::first_of(sender.join(), async::sleep_for(std::chrono::milliseconds(250)));
      if (finished.index() == 1) {
        sender.abort();
        sender_aborted = true;
      }
    }
    // Waits for the end after an abort too, so that the outcome is settled and finish_connection
    // does not run beside the sender.
    co_await sender.join();
  } else {
    // The stop above makes the watcher cancel the read in flight, so this does not wait for
    // another message.
    co_await receiver.join();
  }
  observe_outcome("sender", sender.outcome(), sender_aborted);
  observe_outcome("receiver", receiver.outcome(), false);
  co_await finish_connection(state, params.session_key, params.connection_id);
  lifecycle.reset();
}

}  // namespace virelant::live

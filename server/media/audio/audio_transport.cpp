/*
 * Serves one audio WebSocket from authentication to close. Once the listen check passes, three
 * tasks share one SocketShared: a pump reads the Viewer's messages and queues replies, a monitor
 * decides when the socket must end, and a writer sends opening messages, replies and broadcast
 * frames. Ends travel over watch channels: the pump reports to the monitor, and run_socket passes
 * the monitor's decision to the writer, so one task does all the sending. The listen check also
 * runs before each ordinary message, so a lost role stops the audio without waiting for the
 * monitor.
 */
#include "server/media/audio/audio_transport.hpp"

#include <atomic>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/media/audio/audio_frame.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/session/roster_lock.hpp"
#include "server/session/websocket_auth.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/task.hpp"
#include "shared/async/watch.hpp"
#include "shared/base/strict_json.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {
using Clock = std::chrono::steady_clock;
using EndSignal = std::optional<End>;

// How long the writer may take, after the monitor has ended, to send its final message and close
// frame before it is aborted.
constexpr auto kWriterGrace = std::chrono::milliseconds(250);
// Bounds the refusal text and the close together, so a peer that doesn't read can't hold the
// handler.
constexpr auto kRefusalLimit = std::chrono::milliseconds(250);
// Lags tolerated without a frame received in between: the fourth is still skipped, the fifth ends
// the socket as TooSlow.
constexpr int kMaxLagsInARow = 4;

std::string error_text(std::string_view message) {
  nlohmann::json j;
  j["message"] = message;
  j["type"] = "error";
  return j.dump();
}

const std::string kPong = R"({"type":"pong"})";

// An absent value becomes JSON null, so the key stays in the message.
nlohmann::json optional_json(const auto& value) {
  if (value) return nlohmann::json(*value);
  return nullptr;
}

// Without a lifecycle this is a default AudioStatus, so the message builders need no case of their
// own.
AudioStatus current_status(AppState& state) {
  if (!state.audio_lifecycle) return {};
  return state.audio_lifecycle->status(state);
}

// Counts a listening socket for as long as it lives.
class ListenerGuard {
 public:
  explicit ListenerGuard(std::shared_ptr<AppState> state) : state_(std::move(state)) {
    state_->audio_listener_count.fetch_add(1);
  }
  ~ListenerGuard() { state_->audio_listener_count.fetch_sub(1); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;

 private:
  std::shared_ptr<AppState> state_;
};

// The sending half: every message passes the listen check first.
struct AuthorizedAudioSink {
  Permission permission;
  std::shared_ptr<http::WebSocketConnection> ws;
  // Set before a send starts and cleared only when it succeeds. A send that fails or is cancelled
  // midway leaves it set, and terminal() then writes nothing into the broken message.
  bool unflushed = false;
  // Stays set once the check has failed, so later sends are refused too, and send_or_end can tell
  // lost authority from a failed write.
  bool revoked = false;

  boost::asio::awaitable<std::expected<void, std::string>> send(const http::WsMessage& message) {
    if (revoked || !permission.allowed()) {
      revoked = true;
      co_return std::unexpected(std::string(kAuthorityRevokedText));
    }
    unflushed = true;
    std::expected<void, std::string> sent;
    if (message.kind == http::WsMessageKind::Binary) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data.data());
      sent = co_await ws->send_binary(std::span<const std::uint8_t>(bytes, message.data.size()));
    } else {
      sent = co_await ws->send_text(message.data);
    }
    if (sent) unflushed = false;
    co_return sent;
  }

  // The final message (for the ends that have one) and the close frame,
  // unless a message is half sent. Errors are ignored.
  boost::asio::awaitable<void> terminal(End end) {
    if (unflushed) co_return;
    std::optional<std::string> final_message;
    if (end == End::AuthorityLost) {
      final_message =
          R"({"message":"Your role changed. Audio access is now restricted.","type":"role_change"})";
    } else if (end == End::TimedOut) {
      final_message = error_text("Audio socket timed out. Reconnect to continue.");
    } else if (end == End::TooSlow) {
      final_message = error_text("Audio socket too slow. Reconnect to continue.");
    }
    if (final_message) {
      // Goes straight to the socket and not through send(), whose listen check would refuse the
      // very message that reports the lost role.
      auto sent = co_await ws->send_text(*final_message);
      (void)sent;
    }
    co_await ws->close(0, {});
  }
};

// Kept alive jointly by run_socket and the tasks. The permission in it holds the AppState that the
// tasks use by reference.
struct SocketShared {
  std::shared_ptr<http::WebSocketConnection> ws;
  Permission permission;
  TransportTimings timings;
  // Written by run_socket alone, to tell whichever of monitor and writer is still running that the
  // other has finished.
  async::WatchSender<EndSignal> end_tx = async::watch_channel<EndSignal>(std::nullopt).first;
  // What the socket pump learned: the Viewer left, or flooded the reply queue.
  async::WatchSender<EndSignal> pump_end = async::watch_channel<EndSignal>(std::nullopt).first;
  // Steady-clock ticks. Starting at the creation time gives a Viewer that never pings one full
  // ping timeout before the socket ends.
  std::atomic<Clock::rep> last_ping{Clock::now().time_since_epoch().count()};
  // Released with this struct, so the listener count drops only after the last holder has let go,
  // not when the first task ends.
  std::shared_ptr<ListenerGuard> listener;
};

// Text that isn't a JSON object with a string "type" is dropped without a reply, while an unknown
// type gets an error reply. The caller clears `flooded` before each message; it is set here when
// the reply can't be queued.
void handle_client_text(SocketShared& shared, const std::string& text,
                        async::ChannelSender<http::WsMessage>& replies, bool& flooded) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return;
  const auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  std::optional<std::string> reply;
  if (name == "ping") {
    // Only a ping moves this time forward; getStatus or other traffic doesn't keep the socket from
    // timing out.
    shared.last_ping.store(Clock::now().time_since_epoch().count());
    reply = kPong;
  } else if (name == "getStatus") {
    reply = status_message(*shared.permission.state, false);
  } else if (name == "close") {
    shared.pump_end.send(End::ClientClosed);
    return;
  } else {
    reply = error_text("Unsupported audio message type.");
  }
  // Never waits for room, because the pump must keep reading; any result but Ok counts as
  // flooding.
  if (replies.try_send(http::WsMessage{http::WsMessageKind::Text, std::move(*reply)}) !=
      async::TrySendResult::Ok)
    flooded = true;
}

// Keeps one read in flight for the socket's whole life (a cancelled read
// would leave the stream unusable for the final message) and answers the
// Viewer's messages through the reply queue.
boost::asio::awaitable<void> pump_socket(std::shared_ptr<SocketShared> shared,
                                         async::ChannelSender<http::WsMessage> replies) {
  for (;;) {
    auto read = co_await shared->ws->read_skipping_longer(kMaxClientMessageBytes);
    if (!read) {
      shared->pump_end.send(End::ClientClosed);
      co_return;
    }
    bool flooded = false;
    if (read->kind == http::WsMessageKind::Binary) {
      const bool queued =
          replies.try_send(http::WsMessage{http::WsMessageKind::Text,
                                           error_text("Binary audio data not supported yet.")}) ==
          async::TrySendResult::Ok;
      flooded = !queued;
    } else {
      handle_client_text(*shared, read->data, replies, flooded);
    }
    if (flooded) {
      shared->pump_end.send(End::TooSlow);
      co_return;
    }
    // A "close" message is handled without a return value, so the pump learns of it from the end
    // it has just published.
    if (shared->pump_end.borrow()) co_return;
  }
}

// The reader: re-runs the listen check every interval and on every Viewer
// event, watches the ping time, and ends on what the pump reports.
boost::asio::awaitable<void> read_and_monitor(std::shared_ptr<SocketShared> shared,
                                              std::shared_ptr<std::optional<End>> result) {
  auto& state = *shared->permission.state;
  // Subscribed before the first check, since a change that came between a check and a later
  // subscription could be missed.
  auto events = state.viewer_events.subscribe();
  auto shutdown = state.audio_lifecycle->subscribe_shutdown();
  auto end_rx = shared->end_tx.subscribe();
  auto pump_rx = shared->pump_end.subscribe();
  const auto timeout = shared->timings.ping_timeout;
  for (;;) {
    // Checked first on each pass, so when several ends hold at once, the Viewer is told of the
    // lost role rather than of a timeout.
    if (!shared->permission.allowed()) {
      *result = End::AuthorityLost;
      co_return;
    }
    if (auto pumped = pump_rx.borrow()) {
      *result = *pumped;
      co_return;
    }
    const Clock::time_point last_ping{Clock::duration(shared->last_ping.load())};
    // Looked at only when the loop wakes, so an expired ping is noticed up to about one check
    // interval late.
    if (Clock::now() - last_ping > timeout) {
      *result = End::TimedOut;
      co_return;
    }
    // The interval, a Viewer event and a pump report have no exit of their own here: they fall
    // through to the checks at the top of the loop, which decide.
    auto woke = co_await async::first_of(shutdown.changed(), end_rx.changed(),
                                         async::sleep_for(shared->timings.check_interval), events.recv(),
                                         pump_rx.changed());
    if (woke.index() == 0) {
      *result = End::Shutdown;
      co_return;
    }
    if (woke.index() == 1) {
      *result = End::ClientClosed;
      co_return;
    }
    // Only a closed event channel ends the socket; other results, a lag included, just cause a new
    // check, as the event's content isn't used.
    if (woke.index() == 3 && std::get<3>(woke).is_closed()) {
      *result = End::Shutdown;
      co_return;
    }
  }
}

// One message through the sink, unless the end is decided first.
boost::asio::awaitable<std::optional<End>> send_or_end(AuthorizedAudioSink& sink,
                                                       async::WatchReceiver<EndSignal>& end_rx,
                                                       const http::WsMessage& message) {
  // An end that is already known wins before the message is started, which keeps the stream whole
  // for the final message.
  if (auto end = end_rx.borrow()) co_return *end;
  // When the end comes first, the send is abandoned; if it had begun writing, `unflushed` is still
  // set and terminal() stays silent.
  auto raced = co_await async::first_of(end_rx.changed(), sink.send(message));
  if (raced.index() == 0) {
    auto end = end_rx.borrow();
    co_return end ? *end : End::Shutdown;
  }
  if (std::get<1>(raced)) co_return std::nullopt;
  co_return sink.revoked ? End::AuthorityLost : End::SendFailed;
}

// Sends hello, protocol and status in that order, then one message per pass of the loop. The end
// is looked at before each one, and `result` is set before each return.
boost::asio::awaitable<void> write_audio(std::shared_ptr<SocketShared> shared,
                                         async::ChannelReceiver<http::WsMessage> replies,
                                         std::shared_ptr<std::optional<End>> result) {
  auto& state = *shared->permission.state;
  // Subscribed before the opening messages go out, so frames published meanwhile wait for this
  // receiver, within the broadcast's capacity.
  auto frames = state.audio_frames.subscribe();
  auto end_rx = shared->end_tx.subscribe();
  AuthorizedAudioSink sink{shared->permission, shared->ws};
  // One snapshot serves hello and protocol, so both agree on whether capture is running; the
  // status message takes its own.
  const auto status = current_status(state);
  std::vector<http::WsMessage> opening;
  opening.push_back({http::WsMessageKind::Text, hello_message(status)});
  opening.push_back({http::WsMessageKind::Text, protocol_message(status)});
  opening.push_back({http::WsMessageKind::Text, status_message(state, true)});
  for (const auto& message : opening) {
    // Named: g++ 12 destroys a temporary inside co_await twice.
    auto end = co_await send_or_end(sink, end_rx, message);
    if (end) {
      // After a failed send there is no point in a final message, so only the other ends get one.
      if (*end != End::SendFailed) co_await sink.terminal(*end);
      *result = *end;
      co_return;
    }
  }
  int lags = 0;
  for (;;) {
    if (auto end = end_rx.borrow()) {
      co_await sink.terminal(*end);
      *result = *end;
      co_return;
    }
    std::optional<http::WsMessage> next;
    // Replies go before frames, so a pong doesn't wait behind queued audio.
    if (auto reply = replies.try_recv()) {
      next = std::move(*reply);
    } else {
      auto frame = frames.try_recv();
      if (frame.has_value()) {
        // A received frame resets the count, an empty queue doesn't: four lags, a frame and four
        // more lags go on, while five lags without a frame stop.
        lags = 0;
        next = http::WsMessage{frame->binary ? http::WsMessageKind::Binary : http::WsMessageKind::Text,
                               std::move(frame->data)};
      } else if (frame.is_lagged()) {
        if (++lags > kMaxLagsInARow) {
          co_await sink.terminal(End::TooSlow);
          *result = End::TooSlow;
          co_return;
        }
        continue;
      } else if (frame.is_closed()) {
        *result = End::Shutdown;
        co_return;
      }
    }
    if (!next) {
      // Reached only when both queues were empty. An end or a frame goes back to the top of the
      // loop, where it is picked up; index 1 means the reply queue.
      auto woke = co_await async::first_of(end_rx.changed(), replies.ready(), frames.ready());
      if (woke.index() != 1) continue;
      // Ready with nothing queued: the pump is gone.
      auto reply = co_await replies.recv();
      if (!reply) {
        *result = End::ClientClosed;
        co_return;
      }
      next = std::move(*reply);
    }
    auto end = co_await send_or_end(sink, end_rx, *next);
    if (!end) continue;
    if (*end != End::SendFailed) co_await sink.terminal(*end);
    *result = *end;
    co_return;
  }
}

void log_panic(const async::TaskOutcome& outcome) {
  if (outcome.is_failed()) logging::log_error("Audio socket task panicked");
}

// Refuses a Viewer who may not listen, or runs the three tasks until the monitor or the writer
// ends. It then winds down the other one and finally the pump, joining each so that none is still
// running when the handler returns.
boost::asio::awaitable<void> run_socket(std::shared_ptr<http::WebSocketConnection> ws, Permission permission,
                                        TransportTimings timings) {
  if (!permission.allowed()) {
    const bool privileged = permission.privileged();
    const bool disabled = !permission.state->internal_audio_enabled;
    // Someone whose role would permit listening is told that audio is switched off; the rest get
    // the general refusal, which doesn't reveal the switch.
    const std::string refusal = error_text(privileged && disabled ? kInternalAudioDisabled : kListenRefused);
    // Held in a named variable because a coroutine lambda's captures live in the closure object,
    // which must outlast the coroutine.
    auto refuse = [ws, refusal]() -> boost::asio::awaitable<void> {
      auto sent = co_await ws->send_text(refusal);
      (void)sent;
      co_await ws->close(0, {});
    };
    auto task = refuse();
    co_await async::first_of(std::move(task), async::sleep_for(kRefusalLimit));
    co_return;
  }

  auto shared = std::make_shared<SocketShared>();
  shared->ws = ws;
  shared->permission = permission;
  shared->timings = timings;
  shared->listener = std::make_shared<ListenerGuard>(permission.state);
  auto queue = async::bounded_channel<http::WsMessage>(kReplyCapacity);
  // Each task writes its end into a shared slot, since the join yields only how the task finished.
  auto reader_end = std::make_shared<std::optional<End>>();
  auto writer_end = std::make_shared<std::optional<End>>();
  const auto executor = ws->executor();
  auto pump = async::spawn(executor, pump_socket(shared, std::move(queue.first)), "audio-pump");
  auto reader = async::spawn(executor, read_and_monitor(shared, reader_end), "audio-reader");
  auto writer =
      async::spawn(executor, write_audio(shared, std::move(queue.second), writer_end), "audio-writer");

  auto first = co_await async::first_of(reader.join(), writer.join());
  if (first.index() == 0) {
    const auto outcome = std::get<0>(first);
    // A monitor that failed, or left no end, is passed on as SendFailed, for which terminal() has
    // no final text.
    shared->end_tx.send(outcome.is_completed() && *reader_end ? **reader_end : End::SendFailed);
    auto finished = co_await async::first_of(writer.join(), async::sleep_for(kWriterGrace));
    // Index 1 means the grace time ran out. The join below still waits for the aborted writer to
    // finish.
    if (finished.index() == 1) writer.abort();
    co_await writer.join();
  } else {
    shared->end_tx.send(End::SendFailed);
    // With the writer gone nothing can be sent, so the monitor is stopped at once and gets no
    // grace time.
    reader.abort();
    co_await reader.join();
  }
  log_panic(reader.outcome());
  log_panic(writer.outcome());
  // Stopped last, so that its read stays in flight while the writer sends the final message.
  pump.abort();
  co_await pump.join();
  log_panic(pump.outcome());
}

}  // namespace

// The roster lock is held throughout, validate_session included, so quarantine and role come from
// the same roster. The result is worked out anew on each call, so a role change counts from the
// next message. Quarantine, shutdown and the audio switch apply even when sessions aren't checked.
bool Permission::allowed() const {
  auto roster = session::lock_roster(*state);
  if (roster->quarantined) return false;
  if (!state->audio_lifecycle || state->audio_lifecycle->shutdown_signalled()) return false;
  if (!state->internal_audio_enabled) return false;
  if (!session_check) return true;
  if (!validate_session(token, *state)) return false;
  return roster->is_admin(token) || roster->is_controller(token);
}

// Looks at the role alone, leaving out shutdown, the audio switch and the session's validity.
// run_socket uses it to choose the refusal text, not to grant access.
bool Permission::privileged() const {
  auto roster = session::lock_roster(*state);
  if (roster->quarantined) return false;
  if (!session_check) return true;
  return roster->is_admin(token) || roster->is_controller(token);
}

std::string status_message(AppState& state, bool without_codec) {
  const auto s = current_status(state);
  nlohmann::json j;
  j["backend"] = s.backend;
  j["bytesSent"] = s.bytes_sent;
  j["captureActive"] = s.capture_active;
  j["captureAvailable"] = s.capture_available;
  j["channels"] = optional_json(s.channels);
  j["enabled"] = s.enabled;
  j["lastPacketTimestampMs"] = s.last_packet_timestamp_ms;
  j["lastSequence"] = s.last_sequence;
  j["message"] = s.message;
  j["packetsDropped"] = s.packets_dropped;
  j["packetsProduced"] = s.packets_produced;
  j["packetsSent"] = s.packets_sent;
  j["playbackAvailable"] = false;
  j["sampleFormat"] = optional_json(s.sample_format);
  j["sampleRate"] = optional_json(s.sample_rate);
  j["state"] = s.state;
  j["type"] = "status";
  // The status sent on connecting leaves this key out; the reply to getStatus includes it.
  if (!without_codec) j["wireCodec"] = s.wire_codec;
  return j.dump();
}

std::string hello_message(const AudioStatus& status) {
  // Only the exact state "running" counts as capturing; any other state gives the idle text.
  const bool capturing = status.state == "running";
  nlohmann::json j;
  j["backend"] = status.backend;
  j["capturing"] = capturing;
  j["channel"] = "audio";
  j["message"] = capturing ? "Audio WebSocket connected. Streaming audio packets."
                           : "Audio WebSocket connected. No capture active.";
  j["type"] = "hello";
  return j.dump();
}

std::string protocol_message(const AudioStatus& status) {
  const bool capturing = status.state == "running";
  nlohmann::json j;
  j["channels"] = optional_json(status.channels);
  j["clock"] = "monotonic";
  j["mediaVersion"] = 1;
  j["message"] = capturing ? "Audio packets are being streamed. Playback is not implemented yet."
                           : "Media packet format is defined. Start capture to stream packets.";
  j["sampleRate"] = optional_json(status.sample_rate);
  j["supportsAudioPackets"] = capturing;
  j["type"] = "protocol";
  return j.dump();
}

boost::asio::awaitable<void> handle_audio_socket(std::shared_ptr<http::WebSocketConnection> ws,
                                                 std::shared_ptr<AppState> state, bool direct_access,
                                                 bool effective_auth_required,
                                                 boost::asio::ip::address client_address,
                                                 TransportTimings timings) {
  // The monitor dereferences the lifecycle without a check and relies on this one.
  if (!state->audio_lifecycle) co_return;
  // Subscribed before the value is read, so a shutdown that starts between the two still ends the
  // wait below.
  auto shutdown = state->audio_lifecycle->subscribe_shutdown();
  if (shutdown.borrow()) co_return;
  auto authenticate = session::authenticate_websocket_session(*ws, state, "/ws/audio", direct_access,
                                                              effective_auth_required, client_address);
  auto raced = co_await async::first_of(shutdown.changed(), std::move(authenticate),
                                        async::sleep_for(timings.auth_limit));
  // Only index 1 is a finished authentication; on shutdown or when the time limit passes, the
  // handler returns without sending a message.
  if (raced.index() != 1) co_return;
  auto& auth = std::get<1>(raced);
  if (!auth) co_return;
  Permission permission;
  if (const auto* token = std::get_if<std::string>(&*auth)) permission.token = *token;
  permission.state = state;
  // Where authentication isn't required, allowed() and privileged() return before they look at the
  // token.
  permission.session_check = effective_auth_required;
  co_await run_socket(std::move(ws), std::move(permission), timings);
}

}  // namespace virelant::audio

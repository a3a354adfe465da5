#include "server/live/socket_session.hpp"

#include "server/core/app_state.hpp"
#include "server/live/registration.hpp"
#include "server/live/roster_lock.hpp"
#include "server/live/ws_handler.hpp"
#include "shared/async/channel.hpp"
#include "shared/async/task.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using logging::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionExpired = "Session expired or revoked";
constexpr std::string_view kConnectionRevoked = "Screen connection revoked";
constexpr std::string_view kAuthorityRevoked = "Screen connection authority revoked";
constexpr std::size_t kMaxViewerMessageBytes = 64ull << 20;

// The sink half: every frame passes the live check; the close is sent once.
struct Sink {
  std::shared_ptr<http::WebSocketConnection> ws;
  std::shared_ptr<ConnectionAuthority> authority;
  bool closed = false;

  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) {
    // The transition lock is not held across the write: a coroutine may
    // resume on another thread. A revocation during the write is seen by the
    // next frame.
    if (!authority->lock_if_live()) co_return std::unexpected(std::string(kAuthorityRevoked));
    co_return co_await ws->send_text(text);
  }

  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) {
    if (closed) co_return;
    closed = true;
    co_await ws->close(code, reason);
  }

  // 4001, or 4002 for a wide revocation; nothing while live.
  boost::asio::awaitable<void> revocation_close() {
    if (!authority->is_revoked() || closed) co_return;
    co_await close(authority->is_superseded() ? kCloseLeaseRejected : kCloseSessionGone, kConnectionRevoked);
  }
};

// The receiver's handle of the reply queue: every push and its end wake the
// sender.
class ReplySender {
 public:
  ReplySender(async::ChannelSender<std::string> tx, std::shared_ptr<ConnectionWaker> waker)
      : tx_(std::move(tx)), waker_(std::move(waker)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (!waker_) return;
    tx_ = {};
    waker_->notify();
  }
  boost::asio::awaitable<bool> send(std::string text) {
    const bool ok = co_await tx_.send(std::move(text));
    waker_->notify();
    co_return ok;
  }

 private:
  async::ChannelSender<std::string> tx_;
  std::shared_ptr<ConnectionWaker> waker_;
};

struct SenderInputs {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<ConnectionWaker> waker;
  async::BroadcastReceiver<std::string> events;
  async::ChannelReceiver<std::string> replies;
  std::string session_key;
  std::string public_id;
  bool has_session = false;
  bool direct_access = false;
  bool effective_auth_required = false;
  Clock::duration session_check_period;
};

void closed_session_log(const SenderInputs& in, std::optional<std::string_view> cause) {
  const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  if (cause) {
    logging::log(Level::Info, logging::kDefaultTarget, "Direct Access runtime diagnostic",
                 {{"event", "da_ws_closed_session_invalid"},
                  {"route", "/ws"},
                  {"direct_access", flag(in.direct_access)},
                  {"effective_auth_required", flag(in.effective_auth_required)},
                  {"session_validation_succeeded", "false"},
                  {"close_code", "4001"},
                  {"cause", std::string(*cause)}});
  } else {
    logging::log(Level::Info, logging::kDefaultTarget, "Direct Access runtime diagnostic",
                 {{"event", "da_ws_closed_session_invalid"},
                  {"route", "/ws"},
                  {"direct_access", flag(in.direct_access)},
                  {"effective_auth_required", flag(in.effective_auth_required)},
                  {"session_validation_succeeded", "false"},
                  {"close_code", "4001"}});
  }
}

// Wakes the sender for every item of the shared event channel.
boost::asio::awaitable<void> relay_events(async::BroadcastReceiver<std::string> rx,
                                          std::shared_ptr<ConnectionWaker> waker) {
  for (;;) {
    auto item = co_await rx.recv();
    waker->notify();
    if (item.is_closed()) co_return;
  }
}

boost::asio::awaitable<void> run_sender(std::shared_ptr<SenderInputs> in) {
  auto& sink = *in->sink;
  if (sink.authority->is_revoked()) {
    co_await sink.revocation_close();
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  const auto relay = async::spawn(executor, relay_events(in->events, in->waker), "viewer_event_relay");
  struct AbortOnExit {
    async::TaskHandle task;
    ~AbortOnExit() { task.abort(); }
  } relay_guard{relay};

  auto next_check = Clock::now() + in->session_check_period;
  std::optional<std::string> event;
  std::optional<std::string> reply;
  bool ended = false;
  auto poll = [&]() -> std::optional<SenderSource> {
    if (sink.authority->is_revoked()) return SenderSource::Authority;
    if (Clock::now() >= next_check) return SenderSource::SessionCheck;
    for (;;) {
      auto item = in->events.try_recv();
      if (item.has_value()) {
        event = std::move(*item);
        return SenderSource::Event;
      }
      if (item.is_closed()) {
        ended = true;
        return SenderSource::None;
      }
      if (item.is_empty()) break;  // lagged: the lost items are skipped
    }
    async::RecvStatus status = async::RecvStatus::TimedOut;
    reply = in->replies.recv_blocking(std::chrono::milliseconds(0), &status);
    if (reply) return SenderSource::Reply;
    if (status == async::RecvStatus::Closed) {
      ended = true;
      return SenderSource::None;
    }
    return std::nullopt;
  };

  for (;;) {
    const auto source = co_await select_next_source(*in->waker, poll, next_check);
    if (source == SenderSource::None) break;
    if (source == SenderSource::Authority) break;
    if (source == SenderSource::SessionCheck) {
      next_check = Clock::now() + in->session_check_period;
      if (!in->effective_auth_required || validate_session(in->session_key, *in->state)) continue;
      // Block Target Input fails open here once no authenticated session is
      // left, when its coordinator exists.
      closed_session_log(*in, std::nullopt);
      const bool valid_again = validate_session(in->session_key, *in->state);
      co_await sink.close(valid_again ? kCloseLeaseRejected : kCloseSessionGone, kSessionExpired);
      co_return;
    }
    if (source == SenderSource::Event) {
      const std::string text = std::move(*event);
      event.reset();
      bool quarantined = false;
      {
        auto guard = lock_roster(*in->state);
        quarantined = guard->quarantined;
      }
      if (quarantined) {
        co_await sink.close(kCloseSessionGone, kSessionExpired);
        co_return;
      }
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      const bool kicked_here = parsed.is_object() && parsed.value("type", nlohmann::json()) == "session_kicked" &&
                               parsed.value("targetSessionId", nlohmann::json()) == in->public_id;
      if (kicked_here) {
        (void)co_await sink.send_text(text);
        closed_session_log(*in, "session_kicked");
        co_await sink.close(kCloseSessionGone, kSessionExpired);
        co_return;
      }
      // Freshness diagnostics join other events here once they exist.
      if (!co_await sink.send_text(text)) break;
      continue;
    }
    if (source == SenderSource::Reply) {
      std::string text = std::move(*reply);
      reply.reset();
      if (!co_await sink.send_text(std::move(text))) break;
    }
  }
  (void)ended;
  co_await sink.revocation_close();
}

boost::asio::awaitable<void> run_receiver(std::shared_ptr<AppState> state, std::shared_ptr<Sink> sink,
                                          async::WatchReceiver<bool> revocation, async::WatchReceiver<bool> stop,
                                          ReplySender replies, std::uint64_t connection_id) {
  (void)replies;  // written by the message dispatch and the caret session
  auto& ws = *sink->ws;
  for (;;) {
    if (revocation.borrow() || stop.borrow()) co_return;
    auto result = co_await (revocation.changed() || stop.changed() || ws.read(kMaxViewerMessageBytes));
    if (result.index() != 2) co_return;
    if (revocation.borrow() || stop.borrow()) co_return;  // the message is dropped unread
    auto& read = std::get<2>(result);
    if (!read) {
      const auto& failure = read.error();
      if (failure.error == http::WsReadError::Closed && failure.close_code != std::uint16_t{1001})
        cancel_upload_picker(*state, connection_id);
      co_return;
    }
    if (read->kind == http::WsMessageKind::Binary) continue;
    // Text messages go to the Viewer message dispatch once it lands.
  }
}

}  // namespace

boost::asio::awaitable<void> handle_socket(std::shared_ptr<http::WebSocketConnection> ws,
                                           std::shared_ptr<AppState> state, SocketSessionParams params,
                                           const RateLimitConfig& rate_limits) {
  (void)rate_limits;  // for the input path's admission
  auto lifecycle = std::make_unique<ConnectionLifecycle>(state, params.session_key, params.connection_id);
  auto waker = std::make_shared<ConnectionWaker>();
  auto events = state->viewer_events.subscribe();
  auto queue = async::bounded_channel<std::string>(kReplyQueueCapacity);
  auto stop = lifecycle->subscribe_stop();

  auto boot = bootstrap_presence(*state, params.session_key, params.connection_id);
  if (!boot) {
    co_await ws->close(kCloseSessionGone, kSessionExpired);
    co_await ConnectionLifecycle::finish_before_tasks(std::move(lifecycle));
    co_return;
  }
  auto sink = std::make_shared<Sink>(Sink{ws, boot->authority, false});
  boot->authority->set_sender_waker(waker);
  auto revocation = boot->authority->subscribe_revocation();

  bool opened = true;
  if (boot->presence) opened = static_cast<bool>(co_await sink->send_text(*boot->presence));
  // The Privacy Screen and Block Target Input status events and the current
  // clipboard follow here once those areas exist.
  if (!opened || boot->authority->is_revoked()) {
    co_await sink->revocation_close();
    co_await ConnectionLifecycle::finish_before_tasks(std::move(lifecycle));
    co_return;
  }

  auto inputs = std::make_shared<SenderInputs>(SenderInputs{state, sink, waker, std::move(events),
                                                            std::move(queue.second), params.session_key,
                                                            boot->public_id, params.has_session, params.direct_access,
                                                            params.effective_auth_required,
                                                            params.session_check_period});
  const auto executor = ws->executor();
  auto sender = async::spawn(executor, run_sender(inputs), "sender");
  auto receiver = async::spawn(
      executor,
      run_receiver(state, sink, revocation, stop, ReplySender(std::move(queue.first), waker), params.connection_id),
      "receiver");
  lifecycle->set_tasks(sender, receiver);

  auto first = co_await (sender.join() || receiver.join());
  lifecycle->stop();
  bool sender_aborted = false;
  if (first.index() == 1) {
    bool live = false;
    {
      auto guard = lock_roster(*state);
      const auto* entry = guard->find(params.session_key);
      live = entry && entry->connection_id == params.connection_id && !entry->authority->is_revoked();
    }
    if (live) {
      sender.abort();
      sender_aborted = true;
    } else {
      auto finished = co_await (sender.join() || async::sleep_for(std::chrono::milliseconds(250)));
      if (finished.index() == 1) {
        sender.abort();
        sender_aborted = true;
      }
    }
    co_await sender.join();
  } else {
    co_await receiver.join();
  }
  observe_outcome("sender", sender.outcome(), sender_aborted);
  observe_outcome("receiver", receiver.outcome(), false);
  co_await finish_connection(state, params.session_key, params.connection_id);
  lifecycle.reset();
}

}  // namespace virelant::live

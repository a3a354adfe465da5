#include "server/live/sender_loop.hpp"

#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/live/roster_lock.hpp"
#include "server/live/socket_session.hpp"
#include "server/live/ws_handler.hpp"
#include "shared/async/task.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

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

}  // namespace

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

}  // namespace virelant::live

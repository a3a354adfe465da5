#include "server/live/sender_loop.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/core/app_state.hpp"
#include "server/core/runtime_diagnostic.hpp"
#include "server/device/fail_open.hpp"
#include "server/live/send_cadence.hpp"
#include "server/live/socket_session.hpp"
#include "server/live/ws_handler.hpp"
#include "server/media/freshness_controller.hpp"
#include "server/media/freshness_diagnostics.hpp"
#include "server/media/image_planning.hpp"
#include "server/media/image_updates.hpp"
#include "server/media/remote_perf_metrics.hpp"
#include "server/media/shared_encoder.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/heap_trimmer.hpp"
#include "shared/async/wake.hpp"
#include "shared/log/log.hpp"

namespace virelant::live {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

void closed_session_log(const SenderInputs& in, std::optional<std::string_view> cause) {
  const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  std::vector<logging::Field> fields{{"direct_access", flag(in.direct_access)},
                                     {"effective_auth_required", flag(in.effective_auth_required)},
                                     {"session_validation_succeeded", "false"},
                                     {"close_code", "4001"}};
  if (cause) fields.push_back({"cause", std::string(*cause)});
  runtime_diagnostic(Level::Info, "da_ws_closed_session_invalid", "/ws", fields);
}

// Takes the next item of a broadcast into an empty slot; lost items of a
// lagging receiver are skipped, a closed channel ends the sender.
void take_broadcast(async::BroadcastReceiver<std::string>& rx, std::optional<std::string>& slot,
                    bool& ended) {
  while (!slot && !ended) {
    auto item = rx.try_recv();
    if (item.has_value()) {
      slot = std::move(*item);
    } else if (item.is_closed()) {
      ended = true;
    } else if (item.is_empty()) {
      break;
    }
  }
}

struct AwaitingAck {
  std::uint64_t generation = 0;
  std::uint64_t backlog = 0;
};

// The per-connection image stream: what was sent, what is awaited, pacing.
struct ImageStream {
  explicit ImageStream(const SenderInputs& in)
      : freshness(in.state->target_fps),
        displayed(in.stream->subscribe_displayed()),
        wake(in.stream->subscribe_wake()),
        last_requested{0, 0, in.state->jpeg_quality},
        last_effective_quality(in.state->jpeg_quality),
        journal(in.state->damage_journal),
        perf(in.state->remote_perf) {
    telemetry.metrics_enabled = perf->enabled();
  }

  media::freshness::ViewerFreshnessController freshness;
  media::image_planning::ImageViewerState viewer;
  async::WatchReceiver<std::uint64_t> displayed;
  async::WatchReceiver<std::uint64_t> wake;
  std::optional<std::uint64_t> last_sent_frame_id;
  std::optional<AwaitingAck> awaiting;
  SendCadence cadence;
  // The capture's count of frames that changed the screen itself, as of the
  // last send: a send that only moved the pointer holds no change back.
  std::uint64_t last_sent_screen_generation = 0;
  media::ClientStreamPrefs last_requested;
  std::uint8_t last_effective_quality;
  // Read by the freshness diagnostics of performance reports.
  std::optional<media::ClientStreamPrefs> last_sent_effective;
  bool send_opportunity = false;
  std::shared_ptr<media::image_updates::SharedDamageJournal> journal;
  std::shared_ptr<media::RemotePerfMetrics> perf;
  media::ImageAckTelemetry telemetry;
};

// One encoded update and what its encoding measured: the Viewer's own header
// and the JPEG, which stays in the shared result (Viewers of the same image
// send it from there, none copies it).
struct EncodedMessage {
  media::image_updates::ImageUpdateHeader header;
  media::image_updates::SharedImageEncoder::Result result;
  std::span<const std::uint8_t> jpeg;
  media::EncodeStageTimings timings;
  std::chrono::nanoseconds crop{0};
};

// Patches up to this many output pixels (a pointer's old and new places, a
// caret, a typed word) are encoded on the sender's own thread: tens of
// microseconds of work.
constexpr std::uint64_t kInlineEncodePixels = 128 * 128;

// The encoded JPEG wrapped in the binary image-update message; nothing when
// encoding fails, the JPEG is too small to be a real image, or the message is
// refused.
boost::asio::awaitable<std::optional<EncodedMessage>> encode_update(
    const AppState& state, media::FrameWatchValue frame, media::image_planning::ImageUpdatePlan plan,
    std::uint8_t quality) {
  auto job = media::image_planning::image_update_job(*frame, plan, quality);
  auto& encoder = *state.image_encoder;
  media::image_updates::SharedImageEncoder::Result result;
  try {
    // A small part costs less to encode than the two thread hand-offs of a
    // trip to the blocking pool and back.
    if (plan.patch && std::uint64_t{plan.rect.width} * plan.rect.height <= kInlineEncodePixels) {
      result = co_await encoder.encode_here(std::move(job));
    } else {
      auto encode = [job = std::move(job), encoder = state.image_encoder] { return encoder->encode(job); };
      result = co_await async::run_blocking(std::move(encode));
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!result || !*result) co_return std::nullopt;
  const auto& encoded = **result;
  if (encoded.jpeg.size() <= media::image_planning::kMinSentJpegBytes) co_return std::nullopt;
  const auto& f = *frame->frame;
  const auto header = media::image_updates::build_image_update_header(
      plan.patch, frame->frame_id, frame->capture_ms, frame->wall_ms, plan.generation, plan.base_generation,
      plan.output_width, plan.output_height, f.width, f.height, plan.rect, encoded.jpeg);
  if (!header) co_return std::nullopt;
  co_return EncodedMessage{*header, result, encoded.jpeg, encoded.timings, encoded.crop};
}

// One update planned and encoded, ready to be sent.
struct PreparedUpdate {
  media::image_planning::ImageUpdatePlan plan;
  EncodedMessage message;
};

// Plans (under the live check) and encodes one update and records it in the
// metrics; nothing when the frame is dropped: no plan, a failed or too small
// encoding, or a revocation meanwhile.
boost::asio::awaitable<std::optional<PreparedUpdate>> prepare_update(
    SenderInputs& in, ImageStream& img, const media::FrameWatchValue& frame,
    media::ClientStreamPrefs effective, media::image_planning::ImageUpdateReason reason,
    Clock::time_point work_started) {
  auto& sink = *in.sink;
  // The transition lock is not held across the encoding, so revocation is
  // looked at again afterwards.
  auto plan_step = [&] {
    return media::image_planning::plan_image_update(*frame, effective, img.viewer, *img.journal, reason);
  };
  const auto plan_started = Clock::now();
  const auto planned = sink.authority->with_live(plan_step);
  const auto damage_processing = Clock::now() - plan_started;
  if (!planned || !*planned) co_return std::nullopt;
  const media::image_planning::ImageUpdatePlan plan = **planned;

  auto message = co_await encode_update(*in.state, frame, plan, effective.quality);
  if (!message || sink.authority->is_revoked()) co_return std::nullopt;
  auto& perf = *img.perf;
  if (perf.enabled()) {
    const auto encoded_at = Clock::now();
    perf.record_published_frame(encoded_at - work_started, encoded_at - frame->frame->callback_at,
                                message->jpeg.size());
    perf.record_encode_stages({message->timings.resize, message->timings.resized,
                               message->timings.jpeg_encode, message->timings.frame_build});
    perf.record_output_size(plan.output_width, plan.output_height);
    perf.record_image_update({plan.patch, static_cast<std::uint8_t>(plan.reason), plan.rect,
                              plan.damage_total, plan.damage_rects, plan.coverage, message->jpeg.size(),
                              damage_processing, message->crop, message->timings.jpeg_encode});
  }
  co_return PreparedUpdate{plan, std::move(*message)};
}

// Sends a prepared update and records it as the Viewer's current image (on
// send, not on acknowledgement); false when the send failed.
boost::asio::awaitable<bool> send_update(SenderInputs& in, ImageStream& img,
                                         const media::FrameWatchValue& frame, const PreparedUpdate& update,
                                         media::ClientStreamPrefs requested,
                                         media::ClientStreamPrefs effective, std::uint64_t backlog) {
  const auto& message = update.message;
  const auto& plan = update.plan;
  auto& perf = *img.perf;
  const auto send_started = Clock::now();
  const std::size_t message_bytes = message.header.size() + message.jpeg.size();
  const auto sent = co_await in.sink->send_binary_parts(message.header, message.jpeg);
  const auto send_duration = Clock::now() - send_started;
  perf.record_websocket_send(send_duration, sent.has_value());
  perf.record_image_socket_send(send_duration);
  img.last_sent_effective = effective;
  if (!sent) co_return false;
  // Streaming churns through JPEGs and messages of a megabyte or more.
  async::heap_trimmer().freed(message_bytes);

  img.awaiting = AwaitingAck{plan.generation, backlog};
  img.last_sent_frame_id = frame->frame_id;
  img.last_sent_screen_generation = frame->frame->screen_generation;
  img.viewer.commit(*frame, plan);
  img.last_requested = requested;
  img.last_effective_quality = effective.quality;
  co_return true;
}

boost::asio::awaitable<void> send_capture_unavailable(AuthorizedSender& sink) {
  (void)co_await sink.send_text(std::string(kCaptureUnavailableText));
  co_await sink.close(kCloseCaptureUnavailable, kCaptureUnavailableReason);
}

enum class FrameOutcome { Continue, CaptureLost, End };

// Whether only the pointer changed since the frame of `sent_generation`: a
// back end that does not count says nothing of the kind.
bool pointer_only_since(const media::CapturedScreenFrame& frame, std::uint64_t sent_generation) {
  const std::uint64_t generation = frame.frame ? frame.frame->screen_generation : 0;
  return generation != 0 && generation == sent_generation;
}

// One run of the frame branch.
boost::asio::awaitable<FrameOutcome> frame_branch(SenderInputs& in, ImageStream& img,
                                                  async::WatchReceiver<media::FrameWatchValue>& frames) {
  using media::image_planning::ImageUpdateReason;
  auto& stream = *in.stream;
  img.send_opportunity = false;

  if (stream.reset_pending()) {
    // The acknowledgement of an image the Viewer threw away will not come.
    if (img.awaiting && img.telemetry.metrics_enabled) ++img.telemetry.deliveries_canceled;
    img.awaiting.reset();
    (void)img.freshness.complete_send(Clock::now(), 0);
  } else if (img.awaiting) {
    // The newest frame is looked at again once the acknowledgement arrives.
    frames.mark_unchanged();
    co_return FrameOutcome::Continue;
  } else {
    const auto current = frames.borrow_and_update();
    const auto requested = stream.prefs();
    if (current &&
        !media::image_planning::image_source_needs_update(*current, requested, img.freshness, img.viewer,
                                                          img.last_requested, img.last_effective_quality)) {
      img.last_requested = requested;
      co_return FrameOutcome::Continue;
    }
  }

  // Only the id: holding the frame itself would keep a whole screen alive
  // through the wait and the encode of a newer one.
  std::optional<std::uint64_t> peeked_id;
  bool pointer_only = false;
  {
    const auto peeked = frames.borrow();
    if (peeked) {
      peeked_id = peeked->frame_id;
      pointer_only = pointer_only_since(*peeked, img.last_sent_screen_generation);
    }
  }

  const auto delay = img.cadence.delay(img.freshness, pointer_only, Clock::now());
  if (delay > std::chrono::nanoseconds::zero()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  img.cadence.started(Clock::now());

  if (in.state->capture_health->is_unavailable()) co_return FrameOutcome::CaptureLost;

  const auto frame = frames.borrow_and_update();
  if (!frame) co_return FrameOutcome::Continue;
  if (!pointer_only_since(*frame, img.last_sent_screen_generation)) img.cadence.screen_changed();
  if (img.last_sent_frame_id && frame->frame_id > *img.last_sent_frame_id + 1) {
    img.perf->record_watch_gap(frame->frame_id - (*img.last_sent_frame_id + 1));
  }
  const auto work_started = Clock::now();
  std::uint64_t backlog = 0;
  if (img.last_sent_frame_id && peeked_id && *peeked_id > *img.last_sent_frame_id + 1) {
    backlog = *peeked_id - (*img.last_sent_frame_id + 1);
  }

  const auto requested = stream.prefs();
  const auto effective = media::image_planning::effective_stream_prefs(img.freshness, requested, *frame);
  if (!stream.reset_pending() &&
      !media::image_planning::image_source_needs_update(*frame, requested, img.freshness, img.viewer,
                                                        img.last_requested, img.last_effective_quality)) {
    img.last_requested = requested;
    co_return FrameOutcome::Continue;
  }
  const auto reason = stream.take_reset() ? ImageUpdateReason::DecodeRecovery : ImageUpdateReason::Dirty;
  const auto update = co_await prepare_update(in, img, frame, effective, reason, work_started);
  if (!update) co_return FrameOutcome::Continue;
  if (in.state->capture_health->is_unavailable()) co_return FrameOutcome::CaptureLost;
  // Only acknowledgements that arrive after this send count, and the
  // freshness controller times the send from here.
  img.displayed.mark_unchanged();
  img.freshness.set_send_started_at(Clock::now());
  const bool sent = co_await send_update(in, img, frame, *update, requested, effective, backlog);
  co_return sent ? FrameOutcome::Continue : FrameOutcome::End;
}

enum class Step { Next, End, Return };

// The sender's state between rounds and one handler per source. The
// agent-wide channels and watches poke the connection's waker through their
// links; the connection's own sources (authority, stream control, reply
// queue) poke it themselves.
class SenderTask {
 public:
  SenderTask(SenderInputs& in, const boost::asio::any_io_executor& executor)
      : in_(in),
        sink_(*in.sink),
        links_{in.waker->wake_on(in.events), in.waker->wake_on(in.clipboard), in.waker->wake_on(in.frames),
               in.waker->wake_on(in.capture_state)},
        session_check_(executor, in.waker) {
    session_check_.wake_at(Clock::now() + in_.session_check_period);
  }

  // The first image, when a usable frame exists already. The frame is let go
  // once sent: a whole screen must not stay pinned for the connection's life.
  boost::asio::awaitable<Step> first_image() {
    auto first = in_.frames.borrow_and_update();
    if (!first) co_return Step::Next;
    const auto requested = in_.stream->prefs();
    const auto effective = media::image_planning::effective_stream_prefs(img_.freshness, requested, *first);
    const auto work_started = Clock::now();
    if (!media::image_planning::image_capture_capabilities(*first, effective)) co_return Step::Next;
    const auto update = co_await prepare_update(
        in_, img_, first, effective, media::image_planning::ImageUpdateReason::Initial, work_started);
    if (!update) co_return Step::Next;
    // The first image opens the pacing: the cadence and the freshness
    // controller count from here, even when capture turns out lost below.
    const auto now = Clock::now();
    img_.cadence.started(now);
    img_.cadence.screen_changed();
    img_.freshness.set_send_started_at(now);
    img_.displayed.mark_unchanged();
    if (in_.state->capture_health->is_unavailable()) {
      co_await send_capture_unavailable(sink_);
      co_return Step::Return;
    }
    const bool sent = co_await send_update(in_, img_, first, *update, requested, effective, 0);
    if (!sent) {
      co_await sink_.revocation_close();
      co_return Step::Return;
    }
    co_return Step::Next;
  }

  boost::asio::awaitable<SenderSource> next_source() {
    return select_next_source(*in_.waker, [this] { return poll(); });
  }

  boost::asio::awaitable<Step> handle(SenderSource source) {
    switch (source) {
      case SenderSource::None:
      case SenderSource::Authority:
        co_return Step::End;
      case SenderSource::CaptureState:
        co_return co_await on_capture_state();
      case SenderSource::Displayed:
        on_displayed();
        co_return Step::Next;
      case SenderSource::SessionCheck:
        co_return co_await on_session_check();
      case SenderSource::Wake:
        img_.wake.mark_unchanged();
        img_.send_opportunity = true;
        co_return Step::Next;
      case SenderSource::Frame:
        co_return co_await on_frame();
      case SenderSource::Event:
        co_return co_await on_event();
      case SenderSource::Clipboard:
        co_return co_await forward(clip_);
      case SenderSource::Reply:
        co_return co_await forward(reply_);
    }
    co_return Step::End;
  }

 private:
  std::optional<SenderSource> poll() {
    if (sink_.authority->is_revoked()) return SenderSource::Authority;
    if (in_.capture_state.has_changed() || in_.capture_state.is_closed()) return SenderSource::CaptureState;
    if (img_.awaiting && img_.displayed.has_changed()) return SenderSource::Displayed;
    if (session_check_.due(Clock::now())) return SenderSource::SessionCheck;
    // Messages are taken out here so that the wake and frame branches can
    // stand back while any is waiting; they are sent in the branches below.
    take_broadcast(in_.events, event_, ended_);
    take_broadcast(in_.clipboard, clip_, ended_);
    if (!reply_ && !ended_) {
      bool closed = false;
      reply_ = in_.replies.try_recv(closed);
      if (!reply_ && closed) ended_ = true;
    }
    const bool waiting = event_.has_value() || clip_.has_value() || reply_.has_value();
    if (!waiting && !ended_) {
      if (img_.wake.has_changed()) return SenderSource::Wake;
      const bool frame_ready =
          (img_.send_opportunity && !img_.awaiting) || in_.frames.has_changed() || in_.frames.is_closed();
      if (frame_ready) return SenderSource::Frame;
    }
    if (event_) return SenderSource::Event;
    if (clip_) return SenderSource::Clipboard;
    if (reply_) return SenderSource::Reply;
    if (ended_) return SenderSource::None;
    return std::nullopt;
  }

  boost::asio::awaitable<Step> on_capture_state() {
    const bool changed = in_.capture_state.has_changed();
    const auto state = in_.capture_state.borrow_and_update();
    if (!changed && in_.capture_state.is_closed()) co_return Step::End;
    if (state == media::CaptureState::Unavailable) {
      co_await send_capture_unavailable(sink_);
      co_return Step::Return;
    }
    co_return Step::Next;
  }

  void on_displayed() {
    // The watch's sender lives in the connection's stream control, which
    // outlives this task, so it cannot close under us.
    const auto generation = img_.displayed.borrow_and_update();
    if (!img_.awaiting || generation != img_.awaiting->generation) return;
    const auto backlog = img_.awaiting->backlog;
    img_.awaiting.reset();
    const auto took = img_.freshness.complete_send(Clock::now(), backlog);
    if (img_.telemetry.metrics_enabled) img_.telemetry.record(took);
    img_.send_opportunity = true;
  }

  boost::asio::awaitable<Step> on_session_check() {
    session_check_.wake_at(Clock::now() + in_.session_check_period);
    if (!in_.effective_auth_required || validate_session(in_.session_key, *in_.state)) co_return Step::Next;
    device::fail_open::fail_open_after_auth_expiry(in_.state, in_.effective_auth_required);
    closed_session_log(in_, std::nullopt);
    const bool valid_again = validate_session(in_.session_key, *in_.state);
    co_await sink_.close(valid_again ? session::kCloseLeaseRejected : session::kCloseSessionGone,
                         kSessionExpired);
    co_return Step::Return;
  }

  boost::asio::awaitable<Step> on_frame() {
    if (in_.frames.is_closed() && !in_.frames.has_changed()) co_return Step::End;
    const FrameOutcome outcome = co_await frame_branch(in_, img_, in_.frames);
    if (outcome == FrameOutcome::CaptureLost) {
      co_await send_capture_unavailable(sink_);
      co_return Step::Return;
    }
    co_return outcome == FrameOutcome::End ? Step::End : Step::Next;
  }

  boost::asio::awaitable<Step> on_event() {
    const std::string text = std::move(*event_);
    event_.reset();
    bool quarantined = false;
    {
      auto guard = session::lock_roster(*in_.state);
      quarantined = guard->quarantined;
    }
    if (quarantined) {
      co_await sink_.close(session::kCloseSessionGone, kSessionExpired);
      co_return Step::Return;
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    const bool kicked_here = parsed.is_object() &&
                             parsed.value("type", nlohmann::json()) == "session_kicked" &&
                             parsed.value("targetSessionId", nlohmann::json()) == in_.public_id;
    if (kicked_here) {
      (void)co_await sink_.send_text(text);
      closed_session_log(in_, "session_kicked");
      co_await sink_.close(session::kCloseSessionGone, kSessionExpired);
      co_return Step::Return;
    }
    // Performance reports get this Viewer's own figures; every other text
    // passes unchanged.
    img_.telemetry.reset_requests_received = in_.stream->reset_requests();
    auto forwarded = media::with_viewer_freshness_diagnostics(text, img_.freshness, in_.stream->prefs(),
                                                              img_.last_sent_effective, img_.telemetry);
    const auto sent = co_await sink_.send_text(std::move(forwarded));
    co_return sent ? Step::Next : Step::End;
  }

  // Clipboard texts and replies are forwarded unchanged.
  boost::asio::awaitable<Step> forward(std::optional<std::string>& slot) {
    std::string text = std::move(*slot);
    slot.reset();
    const auto sent = co_await sink_.send_text(std::move(text));
    co_return sent ? Step::Next : Step::End;
  }

  SenderInputs& in_;
  AuthorizedSender& sink_;
  std::array<async::WakeLink, 4> links_;
  async::WakeTimer session_check_;
  ImageStream img_{in_};
  std::optional<std::string> event_;
  std::optional<std::string> clip_;
  std::optional<std::string> reply_;
  bool ended_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_sender(std::shared_ptr<SenderInputs> in) {
  auto& sink = *in->sink;
  if (sink.authority->is_revoked()) {
    co_await sink.revocation_close();
    co_return;
  }
  SenderTask sender(*in, co_await boost::asio::this_coro::executor);
  if (sink.authority->is_revoked()) {
    co_await sink.revocation_close();
    co_return;
  }
  if (in->state->capture_health->is_unavailable()) {
    co_await send_capture_unavailable(sink);
    co_return;
  }
  if (co_await sender.first_image() == Step::Return) co_return;
  for (;;) {
    const Step step = co_await sender.handle(co_await sender.next_source());
    if (step == Step::Return) co_return;
    if (step == Step::End) break;
  }
  co_await sink.revocation_close();
}

}  // namespace virelant::live

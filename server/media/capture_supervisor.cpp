/*
 * Runs one coroutine that takes frames from the back end's slot, drops those whose picture has not
 * changed, numbers the rest and publishes them, after noting their damage in the journal if there
 * is one. The same loop serves control messages and checks the back end periodically, so the frame
 * counter and the stored hash need no lock. It ends on a stop signal, a closed slot or a back end
 * that no longer runs, and then withdraws the frame before it stops the back end.
 */
#include "server/media/capture_supervisor.hpp"

#include <fmt/format.h>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "shared/async/wake.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::pair<async::ChannelSender<CaptureControl>, async::ChannelReceiver<CaptureControl>>
capture_control_channel() {
  return async::bounded_channel<CaptureControl>(kCaptureControlCapacity);
}

// Each byte is xored in before the multiply, which wraps modulo 2^64. Empty input returns the
// starting value.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {

// The supervisor's sources, in the order it looks at them.
enum class Source { Stop, Control, Frame, SlotClosed, Status };

// Rounds toward zero. The duration must not be negative: minus 2 ms would become a huge unsigned
// number.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class Supervisor {
 public:
  explicit Supervisor(ScreenCaptureLoopInputs& in) : in_(in) {}

  asio::awaitable<void> run() {
    // Made before the back end starts, so that the early return below also runs its destructor and
    // marks capture unavailable.
    auto publisher = std::make_unique<media::CapturePublisher>(in_.health, in_.frames);
    capture_started_at_ = Clock::now();
    const auto preference = in_.preference.value_or(capture_backend_preference_from_env());
    auto started = start_capture_backend(preference, in_.target_fps, in_.factory);
    if (!started) {
      logging::log_error("[screen-capture] no capture backend could start: " + started.error());
      co_return;
    }
    active_ = std::move(*started);
    ScreenCaptureBackend& backend = *active_.backend;
    if (in_.metrics) in_.metrics->set_capture_backend(backend.name(), active_.stats);
    const auto status = backend.status();
    logging::log_info(fmt::format("[screen-capture] active={} size={}x{} pixel_format={}", backend.name(),
                                  status.width, status.height, status.pixel_format));

    // One wake-up serves every source: the slot's publish pokes it from the
    // capture thread, so a frame reaches the supervisor in one hand-off.
    auto waker = std::make_shared<async::Waker>();
    const std::array links{waker->wake_on(in_.stop), waker->wake_on(in_.control),
                           active_.slot->wake_on_change(*waker)};
    const auto executor = co_await asio::this_coro::executor;
    async::WakeTimer status_check(executor, waker);
    status_check.wake_at(Clock::now());  // the first check runs at once

    for (;;) {
      // poll fills these and the code after the wait reads them, so a message or frame already
      // taken from its source is not lost in between.
      std::optional<CaptureControl> control;
      std::optional<std::shared_ptr<const CapturedFrame>> frame;
      auto poll = [&]() -> std::optional<Source> {
        // A stop raised before the supervisor looked counts too.
        if (in_.stop.borrow() || in_.stop.is_closed()) return Source::Stop;
        // The order of these tests is the priority. A waiting control message is served before the
        // next frame, and the slot is tried for a frame before it is tested for being closed.
        if ((control = in_.control.try_recv())) return Source::Control;
        if ((frame = active_.slot->try_take())) return Source::Frame;
        if (active_.slot->is_closed()) return Source::SlotClosed;
        if (status_check.due(Clock::now())) return Source::Status;
        return std::nullopt;
      };
      const Source source = co_await async::wait_any(*waker, poll);
      if (source == Source::Stop || source == Source::SlotClosed) break;
      if (source == Source::Control) {
        serve(std::move(*control));
      } else if (source == Source::Frame) {
        handle_frame(std::move(*frame), *publisher);
      } else {
        status_check.wake_at(next_status_check(status_check.deadline()));
        if (!backend_healthy()) break;
        note_viewers(backend);
      }
    }

    // Stop sequence.
    publisher.reset();
    // The loop was the slot's only consumer, so the slot is closed before the back end is told to
    // stop. The publisher is already gone by now, so Viewers do not keep an old picture while the
    // stop runs.
    active_.slot->close();
    if (auto stopped = backend.stop(); stopped) {
      logging::log_info(fmt::format("[screen-capture] backend={} stopped", backend.name()));
    } else {
      logging::log_warn(
          fmt::format("[screen-capture] backend={} shutdown_error={}", backend.name(), stopped.error()));
    }
  }

 private:
  void serve(CaptureControl control) {
    // The result is logged before it is moved into the reply. The outcome of sending the reply is
    // ignored, as a requester may have given up waiting.
    if (auto* set_display = std::get_if<SetDisplay>(&control)) {
      auto result = active_.set_capture_display(set_display->display_id);
      if (result) {
        // The first hashed frame after a switch must be published even if its bytes equal the last
        // ones, because it belongs to another display. A failed switch leaves the hash as it was.
        last_hash_valid_ = false;
        logging::log_info(fmt::format("[screen-capture] active capture display={} requested={}", *result,
                                      set_display->display_id));
      } else {
        logging::log_error("[screen-capture] display switch failed: " + result.error());
      }
      (void)set_display->reply.send(std::move(result));
      return;
    }
    // Whatever is not SetDisplay must be this type. A third message type needs its own branch
    // above, or std::get throws here.
    auto& exclusion = std::get<SetPrivacyExcludedWindowIds>(control);
    (void)exclusion.reply.send(active_.backend->set_privacy_excluded_window_ids(exclusion.window_ids));
  }

  // Decides whether the picture changed, by the back end's damage if it is valid and by a hash of
  // the bytes otherwise. An unchanged frame still counts as a capture in the metrics but gets no
  // id and no journal entry.
  void handle_frame(std::shared_ptr<const CapturedFrame> frame, media::CapturePublisher& publisher) {
    if (in_.metrics) {
      // A capture duration of zero is taken as not measured, and the copy time stands in for it.
      const auto duration =
          frame->capture_duration.count() != 0 ? frame->capture_duration : frame->copy_duration;
      in_.metrics->record_capture(duration, true);
    }
    bool changed = false;
    if (frame->damage_valid) {
      changed = !frame->damage.empty();
      // This frame becomes the newest without being hashed, so the stored hash no longer describes
      // what Viewers see. If picture A was hashed, B came with damage and A then came back without
      // any, the old hash would match and the return to A would be dropped.
      if (changed) last_hash_valid_ = false;
    } else {
      const auto start = Clock::now();
      const std::uint64_t hash = fnv1a_64(frame->bytes());
      if (in_.metrics) in_.metrics->record_hash(Clock::now() - start);
      changed = !(last_hash_valid_ && hash == last_hash_);
      if (changed) {
        last_hash_ = hash;
        last_hash_valid_ = true;
      }
    }
    if (!changed) {
      if (in_.metrics && in_.metrics->enabled()) in_.metrics->record_skipped_unchanged();
      return;
    }
    // Counted only for frames that are published, so ids run 1, 2, 3 without gaps.
    const std::uint64_t frame_id = ++frame_counter_;
    const auto now = Clock::now();
    const std::uint64_t since_start = whole_ms(now - capture_started_at_);
    const std::uint64_t since_callback = whole_ms(now - frame->callback_at);
    // Places the callback on a clock that starts with capture. If capture began 5000 ms ago and
    // the callback came 30 ms ago, this gives 4970. A callback from before the start gives 0
    // instead of wrapping.
    const std::uint64_t capture_ms = since_start > since_callback ? since_start - since_callback : 0;
    auto screen_frame = std::make_shared<CapturedScreenFrame>();
    screen_frame->display = active_.backend->capture_display_id();
    screen_frame->frame = frame;
    screen_frame->frame_id = frame_id;
    screen_frame->capture_ms = capture_ms;
    screen_frame->wall_ms = frame->wall_ms;
    if (in_.journal) {
      media::image_updates::DamageEntry entry{frame->damage,
                                              frame->native_dirty_rect_count,
                                              frame->damage_valid,
                                              screen_frame->display,
                                              frame_id,
                                              frame->width,
                                              frame->height};
      // Pushed before the frame is published, so a stream that sees this frame id can already find
      // its damage. The lock ends with this block and is not held while publishing.
      std::lock_guard lock(in_.journal->mutex);
      in_.journal->journal.push(std::move(entry));
    }
    publisher.publish(std::move(screen_frame));
  }

  // False when capture must end: the back end has stopped.
  bool backend_healthy() {
    const auto status = active_.backend->status();
    const auto name = active_.backend->name();
    if (!status.running) {
      // Without an error nothing is logged here, and the stop sequence writes the only line about
      // it.
      if (status.last_error) {
        logging::log_error(fmt::format("[screen-capture] backend={} stopped: {}", name, *status.last_error));
      }
      return false;
    }
    // A back end that still runs keeps capturing through a failed frame (a
    // legacy screenshot that failed once): report the error, do not end
    // capture for the agent's life.
    if (status.last_error && status.last_error != last_reported_error_) {
      logging::log_warn(
          fmt::format("[screen-capture] backend={} capture_error={}", name, *status.last_error));
      // Remembered so that the same text is not logged at each check. It is not cleared when the
      // back end recovers, so the same error coming back stays silent until a different one has
      // been logged.
      last_reported_error_ = status.last_error;
    }
    return true;
  }

  // Every Viewer stream holds a receiver of the frame watch; the back end
  // hears when the first one comes and the last one goes.
  void note_viewers(ScreenCaptureBackend& backend) {
    // Sampled at status checks only, so a Viewer that comes and goes between two checks is not
    // noticed.
    const bool streaming = in_.frames.receiver_count() > 0;
    if (streaming == viewers_streaming_) return;
    viewers_streaming_ = streaming;
    backend.set_viewers_streaming(streaming);
  }

  // Once a period after the last due time; a check that ran late starts
  // the count again from now.
  Clock::time_point next_status_check(Clock::time_point last) const {
    // With a period of 1000 ms and a check due at 5000, running it at 5020 sets the next for 6000,
    // so small delays do not add up. Running it at 6300 sets 7300, so missed checks are not made
    // up in a burst.
    const auto next = last + in_.status_period;
    const auto now = Clock::now();
    return next <= now ? now + in_.status_period : next;
  }

  ScreenCaptureLoopInputs& in_;
  ActiveCaptureBackend active_;
  Clock::time_point capture_started_at_{};
  std::uint64_t frame_counter_ = 0;
  bool last_hash_valid_ = false;
  std::uint64_t last_hash_ = 0;
  std::optional<std::string> last_reported_error_;
  // Starts false, and only changes are passed on, so the back end hears nothing until a first
  // Viewer is seen.
  bool viewers_streaming_ = false;
};

}  // namespace

// Taken by value so that the inputs live in this coroutine's frame. The supervisor keeps only a
// reference to them and needs them until run ends.
asio::awaitable<void> screen_capture_loop(ScreenCaptureLoopInputs inputs) {
  Supervisor supervisor(inputs);
  co_await supervisor.run();
}

}  // namespace virelant::media

#include "server/media/capture_supervisor.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "shared/log/log.hpp"

namespace virelant::screen_capture {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::pair<async::ChannelSender<CaptureControl>, async::ChannelReceiver<CaptureControl>>
capture_control_channel() {
  return async::bounded_channel<CaptureControl>(kCaptureControlCapacity);
}

std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {

// What the helper tasks hand to the supervisor, which waits on one wake-up
// (the slot's, which every publish pokes) and then looks at its sources in a
// fixed order. A helper never consumes anything the supervisor has not
// taken: a control message waits here until the supervisor took it, and
// frames stay in the slot.
struct Inbox {
  explicit Inbox(std::shared_ptr<LatestFrameSlot> s) : slot(std::move(s)) {}
  std::shared_ptr<LatestFrameSlot> slot;
  std::mutex mutex;
  bool stop = false;
  bool status_due = true;  // the first check runs at once
  std::optional<CaptureControl> control;
  async::AsyncNotify control_taken;
};

asio::awaitable<void> watch_stop(std::shared_ptr<Inbox> inbox, async::WatchReceiver<bool> stop) {
  // A signal raised before the supervisor looked counts too.
  // co_await stays out of conditions: g++ 12 miscompiles it there.
  bool raised = stop.borrow_and_update();
  while (!raised) {
    const bool changed = co_await stop.changed();
    if (!changed) break;  // sender gone
    raised = stop.borrow();
  }
  {
    std::lock_guard lock(inbox->mutex);
    inbox->stop = true;
  }
  inbox->slot->wake_consumer();
  co_return;
}

asio::awaitable<void> forward_control(std::shared_ptr<Inbox> inbox,
                                      async::ChannelReceiver<CaptureControl> control) {
  for (;;) {
    auto message = co_await control.recv();
    // Closed: cannot happen while the agent's state lives; nothing to do.
    if (!message) co_return;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->control = std::move(*message);
    }
    inbox->slot->wake_consumer();
    const bool taken = co_await inbox->control_taken.wait();
    if (!taken) co_return;
  }
}

// The status check's clock: a timer of its own, so that waiting for frames
// arms no timer.
asio::awaitable<void> tick_status(std::shared_ptr<Inbox> inbox, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    next += period;
    const auto now = Clock::now();
    if (next <= now) next = now + period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(inbox->mutex);
      inbox->status_due = true;
    }
    inbox->slot->wake_consumer();
  }
}

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class Supervisor {
 public:
  explicit Supervisor(ScreenCaptureLoopInputs& in) : in_(in) {}

  asio::awaitable<void> run() {
    auto publisher = std::make_unique<capture_health::CapturePublisher>(in_.health, in_.frames);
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

    const auto executor = co_await asio::this_coro::executor;
    strand_.emplace(asio::make_strand(executor));
    inbox_ = std::make_shared<Inbox>(active_.slot);
    auto& inbox = inbox_;
    const auto launch = [&](asio::awaitable<void> task) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      // The completion handler keeps the signal alive for as long as the
      // task's cancellation slot points into it.
      asio::co_spawn(*strand_, std::move(task),
                     asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
      helpers_.push_back(std::move(signal));
    };
    launch(watch_stop(inbox, std::move(in_.stop)));
    launch(forward_control(inbox, std::move(in_.control)));
    launch(tick_status(inbox, in_.status_period));

    for (;;) {
      bool stop = false;
      bool status_due = false;
      std::optional<CaptureControl> control;
      {
        std::lock_guard lock(inbox->mutex);
        stop = inbox->stop;
        if (!stop) control = std::exchange(inbox->control, std::nullopt);
        status_due = inbox->status_due;
      }
      if (stop) break;
      if (control) {
        serve(std::move(*control));
        inbox->control_taken.notify_one();
        continue;
      }
      if (auto frame = active_.slot->try_take()) {
        handle_frame(std::move(*frame), *publisher);
        continue;
      }
      if (active_.slot->is_closed()) break;
      if (status_due) {
        {
          std::lock_guard lock(inbox->mutex);
          inbox->status_due = false;
        }
        if (!backend_healthy()) break;
        note_viewers(backend);
        continue;
      }
      co_await active_.slot->wait_for_publish();
    }

    // Stop sequence.
    publisher.reset();
    active_.slot->close();
    if (auto stopped = backend.stop(); stopped) {
      logging::log_info(fmt::format("[screen-capture] backend={} stopped", backend.name()));
    } else {
      logging::log_warn(
          fmt::format("[screen-capture] backend={} shutdown_error={}", backend.name(), stopped.error()));
    }
    end_helpers();
  }

  ~Supervisor() { end_helpers(); }

 private:
  void serve(CaptureControl control) {
    if (auto* set_display = std::get_if<SetDisplay>(&control)) {
      auto result = active_.set_capture_display(set_display->display_id);
      if (result) {
        last_hash_valid_ = false;
        logging::log_info(fmt::format("[screen-capture] active capture display={} requested={}", *result,
                                      set_display->display_id));
      } else {
        logging::log_error("[screen-capture] display switch failed: " + result.error());
      }
      (void)set_display->reply.send(std::move(result));
      return;
    }
    auto& exclusion = std::get<SetPrivacyExcludedWindowIds>(control);
    (void)exclusion.reply.send(active_.backend->set_privacy_excluded_window_ids(exclusion.window_ids));
  }

  void handle_frame(std::shared_ptr<const CapturedFrame> frame, capture_health::CapturePublisher& publisher) {
    if (in_.metrics) {
      const auto duration =
          frame->capture_duration.count() != 0 ? frame->capture_duration : frame->copy_duration;
      in_.metrics->record_capture(duration, true);
    }
    bool changed = false;
    if (frame->damage_valid) {
      changed = !frame->damage.empty();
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
    const std::uint64_t frame_id = ++frame_counter_;
    const auto now = Clock::now();
    const std::uint64_t since_start = whole_ms(now - capture_started_at_);
    const std::uint64_t since_callback = whole_ms(now - frame->callback_at);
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
      last_reported_error_ = status.last_error;
    }
    return true;
  }

  // Every Viewer stream holds a receiver of the frame watch; the back end
  // hears when the first one comes and the last one goes.
  void note_viewers(ScreenCaptureBackend& backend) {
    const bool streaming = in_.frames.receiver_count() > 0;
    if (streaming == viewers_streaming_) return;
    viewers_streaming_ = streaming;
    backend.set_viewers_streaming(streaming);
  }

  // Cancels the helper tasks on their strand, where their cancellation
  // slots live.
  void end_helpers() {
    if (inbox_) inbox_->control_taken.close();
    for (auto& signal : helpers_) {
      asio::post(*strand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    helpers_.clear();
  }

  ScreenCaptureLoopInputs& in_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<Inbox> inbox_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> helpers_;
  ActiveCaptureBackend active_;
  Clock::time_point capture_started_at_{};
  std::uint64_t frame_counter_ = 0;
  bool last_hash_valid_ = false;
  std::uint64_t last_hash_ = 0;
  std::optional<std::string> last_reported_error_;
  bool viewers_streaming_ = false;
};

}  // namespace

asio::awaitable<void> screen_capture_loop(ScreenCaptureLoopInputs inputs) {
  Supervisor supervisor(inputs);
  co_await supervisor.run();
}

}  // namespace virelant::screen_capture

/*
 * Runs native audio starts and stops one at a time on a worker thread and keeps them in step with
 * the latest intent. request records an intent under a generation; operate waits for the operation
 * lock, discards a superseded generation and gives the rest to a thread that runs execute. A start
 * opens the delivery gate only if its permission and generation still hold afterwards, while a
 * stop request closes it at once. Where both are needed, the roster is locked before the intent
 * mutex.
 */
#include "server/media/audio/audio_lifecycle.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "server/core/app_state.hpp"
#include "server/core/sessions.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/first_of.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// --- CapturePermission ---

bool CapturePermission::allowed_locked(AppState& state, const virelant::session::PresenceSessions& roster,
                                       bool for_start) const {
  // The roster must be locked by the caller, and the answer holds only while it stays locked.
  // Start and stop differ in one test, the internal-audio switch.
  if (roster.quarantined) return false;
  if (!state.audio_lifecycle || state.audio_lifecycle->shutdown_signalled()) return false;
  if (for_start && !state.internal_audio_enabled) return false;
  if (validate_token) {
    if (session.empty() || !validate_session(session, state)) return false;
  } else if (session.empty()) {
    // A local caller without a session.
    return true;
  }
  if (!roster.admin_session_id || *roster.admin_session_id != session) return false;
  // Not bound means that admit found no roster entry for the session, so there is no registration
  // to compare.
  if (!bound) return false;
  const auto* entry = roster.find(session);
  // The same session under another connection_id no longer matches, so a permission does not carry
  // over to a new registration.
  return entry != nullptr && entry->connection_id == registration;
}

bool CapturePermission::allowed(AppState& state, bool for_start) const {
  auto roster = session::lock_roster(state);
  return allowed_locked(state, *roster, for_start);
}

std::expected<CapturePermission, std::string> CapturePermission::admit(AppState& state, std::string session,
                                                                       bool validate_token, bool for_start) {
  CapturePermission permission;
  permission.session = std::move(session);
  permission.validate_token = validate_token;
  {
    // This lock ends with the block because allowed takes the roster lock itself. If the entry
    // changes in between, the connection_id comparison refuses the permission.
    auto roster = session::lock_roster(state);
    if (const auto* entry = roster->find(permission.session)) {
      permission.bound = true;
      permission.registration = entry->connection_id;
    }
  }
  if (!permission.allowed(state, for_start)) return std::unexpected(text(kControlRevoked));
  return permission;
}

// --- AudioLifecycle ---

AudioLifecycle::AudioLifecycle(AudioStatus initial)
    : shutdown_tx_(async::watch_channel<bool>(false).first), status_(std::move(initial)) {}

AudioLifecycle::~AudioLifecycle() {
  gate_->set(false);
  if (!shutdown_tx_.borrow()) shutdown_tx_.send(true);
  if (producer_) producer_->abort();
  // A joinable std::thread must be joined or detached before it is destroyed, or the program
  // terminates. A join from the worker itself could never finish, hence the thread id test below.
  if (worker_ && worker_->thread.joinable()) {
    // A worker that still runs (or that is destroying us) is let go.
    if (worker_->done->load() && worker_->thread.get_id() != std::this_thread::get_id()) {
      worker_->thread.join();
    } else {
      worker_->thread.detach();
    }
  }
}

void AudioLifecycle::own_producer(async::TaskHandle producer) {
  std::lock_guard lock(producer_mutex_);
  // The flag stays set after shutdown has taken the producer out, so a second producer is refused
  // even then.
  if (producer_owned_) throw std::logic_error("audio producer already owned");
  producer_owned_ = true;
  producer_ = std::move(producer);
}

// A repeated start shares the generation of the first, while a stop takes a new one and cannot
// fail. With a start recorded as 4, another start gets 4, a stop 5 and the next start 6.
std::expected<std::uint64_t, std::string> AudioLifecycle::request(bool start) {
  std::lock_guard lock(intent_mutex_);
  if (start) {
    if (intent_.shutting_down) return std::unexpected(text(kShuttingDown));
    if (intent_.start) return intent_.generation;
    ++intent_.generation;
    intent_.start = true;
    return intent_.generation;
  }
  ++intent_.generation;
  intent_.start = false;
  // Closed under the intent mutex, which execute also holds when it opens the gate after a start,
  // so an overtaken start cannot open it again.
  gate_->set(false);
  return intent_.generation;
}

// Shutdown makes a start out of date but not a stop.
bool AudioLifecycle::current(std::uint64_t generation, bool start) {
  std::lock_guard lock(intent_mutex_);
  return intent_.generation == generation && intent_.start == start && !(start && intent_.shutting_down);
}

void AudioLifecycle::begin_shutdown() {
  {
    std::lock_guard lock(intent_mutex_);
    // A repeat must not supersede the shutdown's own stop.
    if (intent_.shutting_down) return;
    intent_.start = false;
    intent_.shutting_down = true;
    ++intent_.generation;
  }
  // By now shutting_down is recorded, which keeps execute from opening the gate again. The signal
  // goes last, so whoever it wakes finds the intent already changed.
  gate_->set(false);
  shutdown_tx_.send(true);
}

std::optional<std::string> AudioLifecycle::last_error() {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

AudioStatus AudioLifecycle::status(AppState& state) {
  AudioStatus s;
  std::optional<async::PoisonGuard<AudioEngine>> engine;
  // The worker holds the engine's lock during a native call, so waiting here could take as long as
  // that call. When the lock is taken, the copy last published by run_worker is used.
  if (state.audio_engine) engine = state.audio_engine->try_lock();
  if (engine) {
    s = (*engine)->status();
    engine.reset();
  } else {
    std::lock_guard lock(status_mutex_);
    s = status_;
  }
  const bool delivering = gate_->is_enabled();
  // The engine runs but nothing is delivered: a start is not yet confirmed or a stop is still to
  // be carried out.
  if (s.state == "running" && !delivering) {
    s.capture_active = false;
    s.message = text(kTransitionPending);
  }
  // An error is shown only while the gate is closed, so a failed second start does not hide a
  // capture that is still delivered.
  if (!delivering) {
    if (auto error = last_error()) {
      s.state = "error";
      s.last_error = *error;
      s.message = *error;
    }
  }
  return s;
}

std::optional<std::uint64_t> AudioLifecycle::stop_if_allowed(AppState& state,
                                                             const CapturePermission& permission) {
  auto roster = session::lock_roster(state);
  if (!permission.allowed_locked(state, *roster, false)) return std::nullopt;
  // Dereferencing is fine because a stop request has no error path. The roster stays locked from
  // the test to the record, so the authority cannot change in between.
  return *request(false);
}

AudioResult AudioLifecycle::execute(AppState& state, std::uint64_t generation,
                                    const std::optional<StartRequest>& request) {
  auto& engine_mutex = *state.audio_engine;
  // No permission is tested for a stop: that was settled when its intent was recorded.
  if (!request) {
    auto engine = engine_mutex.lock();
    auto stopped = engine->stop();
    if (!stopped) return std::unexpected(stopped.error());
    return engine->status();
  }
  const auto& permission = request->permission;
  // The wait for the operation lock may have been long, so intent and authority are tested again
  // before anything is touched.
  if (!current(generation, true) || !permission.allowed(state, true))
    return std::unexpected(text(kStartRevoked));

  // Delivery pauses while the codec changes, and the old gate state is kept for the roll-back.
  const bool was_open = gate_->is_enabled();
  gate_->set(false);
  AudioWireCodec previous = AudioWireCodec::Opus;
  std::expected<void, std::string> started;
  {
    auto engine = engine_mutex.lock();
    previous = engine->wire_codec();
    engine->backend().set_delivery_gate(gate_);
    engine->set_wire_codec(request->codec);
    engine->backend().set_wire_codec(request->codec);
    // If capture already runs, this succeeds without a native start, and only the codec has
    // changed.
    started = engine->start();
  }
  if (started) {
    bool opened = false;
    {
      // Both locks are held while the gate opens, so neither a roster change nor a new intent can
      // come between the test and the opening.
      auto roster = session::lock_roster(state);
      if (permission.allowed_locked(state, *roster, true)) {
        std::lock_guard lock(intent_mutex_);
        if (intent_.generation == generation && intent_.start && !intent_.shutting_down) {
          gate_->set(true);
          opened = true;
        }
      }
    }
    if (opened) return engine_mutex.lock()->status();
  }

  // Roll back: the start failed, lost its authority or was overtaken.
  const std::string error = started ? text(kStartOvertaken) : started.error();
  {
    auto engine = engine_mutex.lock();
    engine->set_wire_codec(previous);
    engine->backend().set_wire_codec(previous);
  }
  if (was_open) {
    auto roster = session::lock_roster(state);
    std::lock_guard lock(intent_mutex_);
    // This holds when a second start shared the generation of a running capture and then failed:
    // the first capture goes on with its previous codec.
    if (!roster->quarantined && !intent_.shutting_down && intent_.generation == generation && intent_.start) {
      // The capture that ran before stays delivered.
      gate_->set(true);
      return std::unexpected(error);
    }
  }
  auto engine = engine_mutex.lock();
  auto stopped = engine->stop();
  // A failed stop replaces the start's error, since the engine may then still be running.
  if (!stopped) return std::unexpected(stopped.error());
  return std::unexpected(error);
}

void AudioLifecycle::run_worker(std::shared_ptr<AppState> state, std::uint64_t generation,
                                std::optional<StartRequest> request,
                                async::OneshotSender<AudioResult> result_tx, async::AsyncMutex::Guard guard) {
  // Waits until the spawner has stored this thread's handle.
  { std::lock_guard lock(worker_mutex_); }
  std::optional<AudioResult> result;
  try {
    result = execute(*state, generation, request);
  } catch (const std::exception& e) {
    // The result stays empty, so nothing is sent and operate answers with kNoResult.
    logging::log_error(std::string("audio native operation failed: ") + e.what());
  }
  // Published before the result is sent, so a caller who has its answer does not then read an
  // older copy.
  AudioStatus published;
  { published = state->audio_engine->lock()->status(); }
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(published);
  }
  if (result) {
    bool still_current = false;
    {
      std::lock_guard lock(intent_mutex_);
      still_current = intent_.generation == generation;
    }
    // A superseded operation still answers its own caller but must not overwrite the error that
    // belongs to a newer one.
    if (still_current) {
      std::lock_guard lock(last_error_mutex_);
      if (*result) {
        last_error_.reset();
      } else {
        last_error_ = result->error();
      }
    }
    (void)result_tx.send(std::move(*result));
  }
  // Released last, so the next operation starts only after status, error and result have been
  // handed over.
  guard.release();
}

boost::asio::awaitable<AudioResult> AudioLifecycle::operate(std::shared_ptr<AppState> state,
                                                            std::uint64_t generation,
                                                            std::optional<StartRequest> request,
                                                            bool for_shutdown) {
  // Subscribing before the first look at the flag leaves no gap in which a shutdown could go
  // unnoticed.
  auto shutdown_rx = shutdown_tx_.subscribe();
  if (!for_shutdown && shutdown_rx.borrow()) co_return std::unexpected(text(kShuttingDown));
  async::AsyncMutex::Guard guard;
  if (for_shutdown) {
    guard = co_await op_lock_.lock();
  } else {
    auto first = co_await async::first_of(shutdown_rx.changed(), op_lock_.lock());
    if (first.index() == 0) co_return std::unexpected(text(kShuttingDown));
    guard = std::move(std::get<1>(first));
  }
  // A start with generation 3 may have waited here while a stop took 4; it then ends without
  // touching the engine.
  if (!for_shutdown && !current(generation, request.has_value())) {
    guard.release();
    co_return std::unexpected(text(kSuperseded));
  }

  auto channel = async::oneshot<AudioResult>();
  auto result_rx = std::move(channel.second);
  {
    // Held until the new handle is stored; run_worker first waits for this mutex.
    std::unique_lock slot(worker_mutex_);
    if (worker_ && worker_->thread.joinable()) {
      // Short: the previous thread released the operation lock among its last steps.
      worker_->thread.join();
    }
    worker_.reset();
    // Shared with the thread, so it can still be set after a detached worker has outlived the
    // lifecycle.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The operation lock moves into the thread and stays held until the native call ends, even
      // if the coroutine has returned by then.
      std::thread thread([this, state, generation, request = std::move(request),
                          tx = std::move(channel.first), guard = std::move(guard), done]() mutable {
        // Linux keeps 15 characters of a thread name.
        pthread_setname_np(pthread_self(), "audio-native-op");
        run_worker(std::move(state), generation, std::move(request), std::move(tx), std::move(guard));
        done->store(true);
      });
      worker_ = Worker{std::move(thread), done};
    } catch (const std::system_error&) {
      co_return std::unexpected(text(kNoNativeThread));
    }
  }

  if (!for_shutdown) {
    if (shutdown_rx.borrow()) co_return std::unexpected(text(kShuttingDown));
    // A shutdown ends only this wait; the worker carries on with its call.
    auto outcome = co_await async::first_of(shutdown_rx.changed(), result_rx.recv());
    if (outcome.index() == 0) co_return std::unexpected(text(kShuttingDown));
    auto result = std::move(std::get<1>(outcome));
    if (!result) co_return std::unexpected(text(kNoResult));
    co_return std::move(*result);
  }
  auto result = co_await result_rx.recv();
  if (!result) co_return std::unexpected(text(kNoResult));
  co_return std::move(*result);
}

boost::asio::awaitable<void> AudioLifecycle::shutdown(std::shared_ptr<AppState> state,
                                                      std::chrono::steady_clock::duration producer_limit,
                                                      std::chrono::steady_clock::duration stop_limit) {
  begin_shutdown();
  std::optional<async::TaskHandle> producer;
  {
    std::lock_guard lock(producer_mutex_);
    // Taken out under the mutex so that the waits below run without holding it.
    producer = std::exchange(producer_, std::nullopt);
  }
  if (producer) {
    auto ended = co_await async::first_of(producer->join(), async::sleep_for(producer_limit));
    // Index 1 is the time limit. The second join makes sure that the aborted producer has ended
    // before the stop begins.
    if (ended.index() == 1) {
      producer->abort();
      co_await producer->join();
    }
  }

  // The stop runs as its own task so that a hung native stop only costs the limit.
  auto outcome = std::make_shared<std::optional<AudioResult>>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto stop_task = async::spawn(
      executor,
      [this, state, outcome]() -> boost::asio::awaitable<void> {
        const std::uint64_t generation = *request(false);
        std::optional<StartRequest> stop_request;
        // The last argument is needed because the shutdown flag is already up, and operate would
        // otherwise refuse the stop.
        auto result = co_await operate(state, generation, std::move(stop_request), true);
        *outcome = std::move(result);
      },
      "audio-shutdown-stop");
  auto finished = co_await async::first_of(stop_task.join(), async::sleep_for(stop_limit));
  if (finished.index() == 1) {
    logging::log_error("Audio shutdown: " + text(kShutdownOverrun));
  } else if (*outcome && !**outcome) {
    logging::log_error("Audio shutdown: " + (*outcome)->error());
  }
}

}  // namespace virelant::audio

/*
 * Wires audio into the agent in steps that build on each other. The engine comes first, with the
 * frame broadcast and the shared counters. Engine and broadcast then go into AppState, where the
 * lifecycle is built from the engine's status and its gate is handed back to the back end. The
 * packet loop comes last, because handing over its task dereferences that lifecycle.
 */
#include "server/media/audio/audio_setup.hpp"

#include "server/core/app_state.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/packet_loop.hpp"
#include "shared/async/task.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/settings.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {

async::BroadcastSender<AudioMediaFrame> audio_frame_broadcast() {
  return async::broadcast_channel<AudioMediaFrame>(kAudioFrameCapacity).first;
}

std::string audio_backend_name(const std::optional<std::string>& settings_backend) {
  if (auto value = base::read(base::setting::audio_backend)) return *value;
  if (settings_backend) return *settings_backend;
  return std::string(kSystemAudioBackendName);
}

AudioStartup create_audio_engine(const std::string& backend_name,
                                 async::BroadcastSender<AudioMediaFrame> frames) {
  AudioConfig config;
  config.backend = backend_name;
  AudioStartup out;
  out.engine = std::make_shared<async::PoisonMutex<AudioEngine>>(std::in_place, config);
  out.stats = std::make_shared<AudioTransportStats>();
  // Copied before the parameter is moved into the back end, so the producer and the returned
  // AudioStartup hold senders of the same broadcast.
  out.frames = frames;
  auto engine = out.engine->lock();
  engine->backend().set_packet_tx(std::move(frames));
  engine->backend().set_transport_stats(out.stats);
  const auto status = engine->status();
  logging::log_info("Audio engine initialized (backend: " + base::bound_text(status.backend) +
                    ", state: " + status.state + ") \u2014 capture starts only on explicit enable");
  return out;
}

void install_audio_state(AppState& state, const AudioStartup& audio) {
  state.audio_engine = audio.engine;
  state.audio_frames = audio.frames;
  AudioStatus initial;
  {
    // This lock ends with the block, before the engine is locked again to set the gate, which
    // exists only once the lifecycle is built.
    auto engine = audio.engine->lock();
    initial = engine->status();
    state.internal_audio_enabled = engine->capabilities().internal_audio;
  }
  state.audio_lifecycle = std::make_shared<AudioLifecycle>(std::move(initial));
  audio.engine->lock()->backend().set_delivery_gate(state.audio_lifecycle->gate());
}

void start_audio_packet_loop(const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<AppState>& state, const AudioStartup& audio,
                             async::WatchReceiver<bool> shutdown) {
  // The loop gets a weak pointer because AppState holds the lifecycle that owns this task; a
  // shared pointer here could keep both alive.
  auto task = async::spawn(
      executor,
      audio_packet_loop(std::weak_ptr<AppState>(state), audio.frames, audio.stats, std::move(shutdown)),
      "audio-packet-loop");
  state->audio_lifecycle->own_producer(std::move(task));
}

}  // namespace virelant::audio

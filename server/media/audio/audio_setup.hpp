#pragma once
// What the agent's start-up does for audio: the engine over the chosen back
// end (with its packet output and transport counters), the lifecycle and
// feature switch in AppState, and the packet loop owned by the lifecycle.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_frame.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/poison_mutex.hpp"
#include "shared/async/watch.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::audio {

struct AudioStartup {
  std::shared_ptr<async::PoisonMutex<AudioEngine>> engine;
  std::shared_ptr<AudioTransportStats> stats;
  async::BroadcastSender<AudioMediaFrame> frames;
};

// A new audio frame broadcast, keeping the kAudioFrameCapacity most recent.
async::BroadcastSender<AudioMediaFrame> audio_frame_broadcast();

// VIRELANT_AUDIO_BACKEND when set (even empty), else the settings file's
// value, else the system-audio back end.
std::string audio_backend_name(const std::optional<std::string>& settings_backend);

// Creates the engine with `frames` as its packet output and logs its state.
AudioStartup create_audio_engine(const std::string& backend_name,
                                 async::BroadcastSender<AudioMediaFrame> frames);

// The lifecycle from the engine's status, its gate handed to the back end,
// and the internal-audio switch.
void install_audio_state(AppState& state, const AudioStartup& audio);

// Starts the packet loop and hands its task to the lifecycle.
void start_audio_packet_loop(const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<AppState>& state, const AudioStartup& audio,
                             async::WatchReceiver<bool> shutdown);

}  // namespace virelant::audio

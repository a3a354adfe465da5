/*
 * Runs one system-audio capture stream at a time and reports its condition. start() opens a stream
 * and attaches an output handler, which shares the counters, codec choice, encoder and epoch with
 * the back end through shared_; status() reads its figures from there. Each start begins a new
 * epoch, and stop() and the destructor end it before they touch the stream. The packet sender must
 * be set before start(). Sender and gate are handed to the handler at that point, so replacing
 * either one later takes effect with the next start.
 */
#include "server/media/audio/system_audio_backend.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

constexpr std::string_view kDeniedMessage =
    "Screen Recording permission is 'denied'. Grant it in System Settings → Privacy & Security → Screen "
    "Recording.";

// The screenshot program installed beside the agent, by absolute path.
std::filesystem::path screenshot_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The failure path is absolute too, so a failed lookup does not become a bare name resolved
  // against the working directory.
  if (ec) return "/nonexistent/screencapture";
  return self.parent_path() / "screencapture";
}

}  // namespace

MacosScreenCaptureKitAudioBackend::MacosScreenCaptureKitAudioBackend(
    AudioConfig config, std::shared_ptr<platform::system_audio::SystemAudioCapture> capture,
    std::function<std::string()> probe)
    : config_(std::move(config)),
      capture_(std::move(capture)),
      probe_(
          probe
              ? std::move(probe)
              : [] { return platform::system_audio::check_screen_recording_permission(screenshot_program()); }),
      shared_(std::make_shared<SckAudioShared>()),
      gate_(std::make_shared<DeliveryGate>()) {
  // Open from the outset, so a back end that is given no gate of its own still delivers.
  gate_->set(true);
  // Probed here so that status() can report the permission before the first start; start() tests
  // this cached answer.
  shared_->set_permission(probe_());
}

MacosScreenCaptureKitAudioBackend::~MacosScreenCaptureKitAudioBackend() {
  // The handler holds its own references to the shared state and may still be called while the
  // stream is torn down, so the epoch ends first.
  shared_->epoch.end();
  if (stop_failure_)
    logging::log_error("Audio backend teardown after native stop failure: " + *stop_failure_);
  stream_.reset();
}

void MacosScreenCaptureKitAudioBackend::set_delivery_gate(std::shared_ptr<DeliveryGate> gate) {
  if (gate) gate_ = std::move(gate);
}

std::expected<void, std::string> MacosScreenCaptureKitAudioBackend::start() {
  // A restart stops the old stream first. If that fails, the old stream stays in place and its
  // error is returned.
  if (stream_) {
    if (auto stopped = stop(); !stopped) return stopped;
  }
  // Only "denied" refuses the start; "unknown" goes on and lets the capture calls decide. This
  // refusal is also kept as the last error, unlike the failures below, which are just returned.
  if (shared_->get_permission() == "denied") {
    shared_->set_last_error(std::string(kDeniedMessage));
    return std::unexpected(std::string(kDeniedMessage));
  }
  auto displays = capture_->display_count();
  if (!displays) return std::unexpected("SCShareableContent::get() failed: " + displays.error());
  if (*displays == 0)
    return std::unexpected(std::string("No display found. ScreenCaptureKit requires at least one display."));
  auto stream = capture_->create_stream({config_.sample_rate, config_.channels});
  // From here on, each failing exit has to end the epoch again before it returns.
  const std::uint64_t epoch = shared_->epoch.begin();
  if (!packet_tx_) {
    shared_->epoch.end();
    return std::unexpected(std::string("packet_tx not set. Call set_packet_tx() before start()."));
  }
  // The sender is passed without being moved out of packet_tx_, so a later restart can use it
  // again.
  auto handler = std::make_shared<AudioOutputHandler>(shared_, gate_, *packet_tx_, epoch, config_.sample_rate,
                                                      config_.bitrate);
  if (!stream->add_output_handler([handler](auto type, auto buffers) { (*handler)(type, buffers); })) {
    shared_->epoch.end();
    return std::unexpected(std::string("SCStream::add_output_handler failed (output type not enabled?)"));
  }
  if (auto started = stream->start_capture(); !started) {
    shared_->epoch.end();
    return std::unexpected("SCStream::start_capture() failed: " + started.error());
  }
  // Adopted only once capture has started, so a non-null stream_ means a start that succeeded; on
  // the failures above the local stream is simply released.
  stream_ = std::move(stream);
  stop_failure_.reset();
  shared_->set_last_error(std::nullopt);
  shared_->running.store(true);
  shared_->set_permission(probe_());
  logging::log_info("SCK audio backend started: " + std::string(kSystemAudioBackendName) +
                    " (sample_rate=" + std::to_string(config_.sample_rate) +
                    ", channels=" + std::to_string(config_.channels) + ")");
  return {};
}

std::expected<void, std::string> MacosScreenCaptureKitAudioBackend::stop() {
  // Ended before the native stop, so buffers arriving during the stop belong to a finished epoch.
  shared_->epoch.end();
  if (stream_) {
    if (auto stopped = stream_->stop_capture(); !stopped) {
      std::string message = "SCStream::stop_capture() failed: " + stopped.error();
      // stream_, the running flag and the counters stay as they are, so the next stop() or start()
      // tries the native stop again.
      stop_failure_ = message;
      shared_->set_last_error(message);
      return std::unexpected(message);
    }
    stream_.reset();
  }
  // Also reached when there is no stream: stopping twice succeeds and clears an earlier error.
  stop_failure_.reset();
  shared_->set_last_error(std::nullopt);
  shared_->drop_encoder();
  // The packet figures go back to zero for the next capture, while buffers_observed and
  // bytes_observed keep counting across stops.
  shared_->packets_produced.store(0);
  shared_->bytes_produced.store(0);
  shared_->last_sequence.store(0);
  shared_->last_timestamp_ms.store(0);
  shared_->running.store(false);
  logging::log_info("SCK audio backend stopped: " + std::string(kSystemAudioBackendName));
  return {};
}

AudioBackendState MacosScreenCaptureKitAudioBackend::state() const {
  if (stop_failure_) return {AudioBackendState::Kind::Error, *stop_failure_};
  return {shared_->running.load() ? AudioBackendState::Kind::Running : AudioBackendState::Kind::Stopped, {}};
}

AudioStatus MacosScreenCaptureKitAudioBackend::status() const {
  AudioStatus s;
  const bool running = shared_->running.load();
  const bool capturing = stream_ != nullptr && running;
  s.state = stop_failure_ ? "error" : (running ? "running" : "stopped");
  s.backend = std::string(kSystemAudioBackendName);
  const auto last_error = shared_->get_last_error();
  const auto permission = shared_->get_permission();
  // The first match wins: a recorded error hides the permission text, which hides the capture
  // progress. After a failed stop the message is the error and the state is "error", yet
  // capture_active is still true.
  if (last_error) {
    s.message = "SCK backend error: " + *last_error;
  } else if (permission == "denied") {
    s.message = "Screen Recording permission denied. Grant it in System Settings.";
  } else if (capturing) {
    s.message = "SCK backend capturing: " + std::to_string(shared_->buffers_observed.load()) + " buffers, " +
                std::to_string(shared_->bytes_observed.load()) + " bytes observed";
  } else {
    s.message = "SCK backend ready (permission: " + permission + "). Start capture to begin.";
  }
  s.wire_codec = std::string(wire_codec_text(shared_->wire_codec.load()));
  s.permission_hint = permission;
  s.last_error = last_error;
  s.sample_format = "pcm_f32";
  s.sample_rate = config_.sample_rate;
  s.channels = config_.channels;
  s.buffers_observed = shared_->buffers_observed.load();
  s.bytes_observed = shared_->bytes_observed.load();
  s.packets_produced = shared_->packets_produced.load();
  s.packets_sent = s.packets_produced;
  s.packets_dropped = 0;
  s.bytes_sent = shared_->bytes_produced.load();
  s.last_sequence = shared_->last_sequence.load();
  s.last_packet_timestamp_ms = shared_->last_timestamp_ms.load();
  s.enabled = config_.enabled;
  s.internal_audio_enabled = config_.enabled;
  s.capture_available = permission == "granted";
  s.capture_active = capturing;
  return s;
}

void MacosScreenCaptureKitAudioBackend::set_packet_tx(async::BroadcastSender<AudioMediaFrame> tx) {
  packet_tx_ = std::move(tx);
}

void MacosScreenCaptureKitAudioBackend::set_wire_codec(AudioWireCodec codec) {
  shared_->wire_codec.store(codec);
  // The new codec is stored before the encoder goes, and a switch to Opus leaves an existing
  // encoder alone.
  if (codec != AudioWireCodec::Opus) shared_->drop_encoder();
}

void MacosScreenCaptureKitAudioBackend::set_transport_stats(std::shared_ptr<AudioTransportStats> stats) {
  transport_stats_ = stats;
  // The handler's side holds the same shared state, so its pointer is replaced under the lock.
  std::lock_guard lock(shared_->stats_mutex);
  shared_->transport_stats = std::move(stats);
}

// No probe is passed, so the permission comes from the screenshot program.
std::unique_ptr<AudioBackend> create_system_audio_backend(const AudioConfig& config) {
  return std::make_unique<MacosScreenCaptureKitAudioBackend>(
      config, platform::system_audio::pulse_system_audio_capture());
}

}  // namespace virelant::audio

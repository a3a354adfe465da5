/*
 * Turns captured system audio buffers into packets on a broadcast channel. Each callback must
 * first enter the shared epoch and then the delivery gate; its buffers are then joined into
 * interleaved float samples, stamped with a sequence number and a time, and sent in the wire codec
 * selected at that moment. A buffer that cannot go out as Opus is sent as JSON or raw PCM under
 * the number it already has. The encoder, the codec choice and the counters sit in SckAudioShared,
 * where the encoder and the transport statistics each have their own mutex.
 */
#include "server/media/audio/audio_output_handler.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "server/media/audio/audio_wire.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {

using platform::system_audio::AudioBufferView;
using platform::system_audio::OutputType;

// The frame counts of 2.5, 5, 10, 20, 40 and 60 ms at 48 kHz, for example 960 / 48000 = 20 ms.
// Opus takes only fixed durations, so publish_opus sends other lengths another way.
constexpr std::array<std::uint32_t, 6> kOpusFrameCounts = {120, 240, 480, 960, 1920, 2880};
// The room given to the encoder for one packet; encode shrinks the buffer to the length really
// written.
constexpr std::size_t kOpusMaxPacket = 4000;

// Diagnostics of the first buffers of the process; no start resets them.
std::atomic<std::uint64_t> g_handler_entries{0};
// Counted apart from the handler entries, so screen or microphone callbacks that come first do not
// use up the three traced audio buffers.
std::atomic<std::uint64_t> g_audio_buffers{0};

std::string_view output_type_text(OutputType type) {
  switch (type) {
    case OutputType::Screen:
      return "Screen";
    case OutputType::Audio:
      return "Audio";
    case OutputType::Microphone:
      return "Microphone";
  }
  // Reached only for a value that none of the cases names.
  return "Audio";
}

void trace(const std::string& line) { logging::log_warn(line); }

}  // namespace

// Fits the request to what Opus accepts: a rate outside its list becomes 48000, so 44100 gives a
// 48000 encoder, and a channel count other than 1 becomes 2. The bit rate is capped at 512000
// before it is applied.
std::expected<std::unique_ptr<OpusAudioEncoder>, std::string> OpusAudioEncoder::create(
    std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t bitrate) {
  const std::uint32_t rate =
      (sample_rate == 8000 || sample_rate == 12000 || sample_rate == 16000 || sample_rate == 24000)
          ? sample_rate
          : 48000;
  const std::uint32_t ch = channels == 1 ? 1 : 2;
  int error = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(static_cast<opus_int32>(rate), static_cast<int>(ch),
                                           OPUS_APPLICATION_AUDIO, &error);
  if (enc == nullptr || error != OPUS_OK) return std::unexpected(std::string(opus_strerror(error)));
  // A bit rate the library refuses leaves its default in use.
  (void)opus_encoder_ctl(enc,
                         OPUS_SET_BITRATE(static_cast<opus_int32>(std::min<std::uint32_t>(bitrate, 512000))));
  return std::unique_ptr<OpusAudioEncoder>(new OpusAudioEncoder(enc, rate, ch));
}

// The handle is owned here alone; create passes on only one that is not null.
OpusAudioEncoder::~OpusAudioEncoder() { opus_encoder_destroy(enc_); }

// The samples are interleaved and must cover the given frames for every encoder channel, because
// opus_encode_float gets no length for its input and reads that many floats regardless.
std::optional<std::vector<std::uint8_t>> OpusAudioEncoder::encode(std::span<const float> samples,
                                                                  std::uint32_t frames) {
  std::vector<std::uint8_t> out(kOpusMaxPacket, 0);
  const opus_int32 n = opus_encode_float(enc_, samples.data(), static_cast<int>(frames), out.data(),
                                         static_cast<opus_int32>(out.size()));
  // A negative count is an Opus error code; the caller then sends the buffer as raw PCM.
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Waits for an encode in progress, since publish_opus holds the same mutex. The next Opus packet
// builds a new encoder with no history from earlier audio.
void SckAudioShared::drop_encoder() {
  std::lock_guard lock(encoder_mutex);
  encoder.reset();
}
void SckAudioShared::set_last_error(std::optional<std::string> error) {
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(error);
}
// Returns a copy made under the lock, so the caller never holds a reference to text that another
// thread may replace.
std::optional<std::string> SckAudioShared::get_last_error() {
  std::lock_guard lock(last_error_mutex);
  return last_error;
}
void SckAudioShared::set_permission(std::string value) {
  std::lock_guard lock(permission_mutex);
  permission = std::move(value);
}
std::string SckAudioShared::get_permission() {
  std::lock_guard lock(permission_mutex);
  return permission;
}

// Gives one interleaved block of 32-bit samples from either layout: a single buffer is copied as
// it is, several are treated as one plane per channel and woven together. Nothing is returned when
// no buffer holds a whole frame.
std::optional<AssembledPcm> assemble_pcm(std::span<const AudioBufferView> buffers) {
  std::vector<const AudioBufferView*> kept;
  AssembledPcm out;
  std::uint64_t total_frames = 0;
  for (const auto& b : buffers) {
    if (b.bytes.empty() || b.channels == 0) continue;
    // Four bytes per sample: a stereo buffer has 8 bytes per frame, and one with fewer than 8
    // bytes is skipped.
    const std::uint64_t bytes_per_frame = 4ull * b.channels;
    if (b.bytes.size() < bytes_per_frame) continue;
    if (kept.empty()) out.channels = b.channels;
    // The division drops a partial frame from the count: 20 bytes of stereo count as 2 frames.
    total_frames += b.bytes.size() / bytes_per_frame;
    kept.push_back(&b);
  }
  if (total_frames == 0 || kept.empty()) return std::nullopt;
  out.buffers_kept = kept.size();
  if (kept.size() == 1) {
    out.bytes.assign(kept[0]->bytes.begin(), kept[0]->bytes.end());
    out.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(total_frames, UINT32_MAX));
    return out;
  }
  // Planes: frame i takes sample i of every plane in turn.
  const std::uint64_t per_channel = total_frames / kept.size();
  // The number of planes replaces the channel count taken from the first buffer. Two mono planes
  // of 3840 bytes count 960 frames each, 1920 in total, which gives 960 frames per channel, 2
  // channels and 7680 bytes.
  out.channels = static_cast<std::uint32_t>(kept.size());
  out.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_channel, UINT32_MAX));
  out.bytes.reserve(static_cast<std::size_t>(per_channel * kept.size() * 4));
  for (std::uint64_t i = 0; i < per_channel; ++i) {
    for (const auto* plane : kept) {
      const std::uint64_t at = 4 * i;
      // Keeps a plane that is shorter than the average from being read past its end.
      if (at + 4 <= plane->bytes.size()) {
        out.bytes.insert(out.bytes.end(), plane->bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         plane->bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
      }
    }
  }
  return out;
}

// The largest frame count whose payload still has a byte length that fits 16 bits. For stereo,
// 65535 / 8 gives 8191 frames, or 65528 bytes; for mono it is 16383. Zero channels give 0 instead
// of a division by zero.
std::uint32_t max_frames_per_audio_frame(std::uint32_t channels) {
  if (channels == 0) return 0;
  return std::min<std::uint32_t>(0xFFFF, 0xFFFF / (4 * channels));
}

AudioOutputHandler::AudioOutputHandler(std::shared_ptr<SckAudioShared> shared,
                                       std::shared_ptr<DeliveryGate> gate,
                                       async::BroadcastSender<AudioMediaFrame> tx, std::uint64_t epoch,
                                       std::uint32_t sample_rate, std::uint32_t bitrate)
    : started_(std::chrono::steady_clock::now()),
      shared_(std::move(shared)),
      gate_(std::move(gate)),
      tx_(std::move(tx)),
      epoch_(epoch),
      sample_rate_(sample_rate),
      bitrate_(bitrate) {}

// Runs once per captured buffer list. Both entry results stay in scope until the return, so
// publishing happens while they are held; when either is refused, the buffer is dropped before any
// counter moves.
void AudioOutputHandler::operator()(OutputType type, std::span<const AudioBufferView> buffers) {
  auto epoch = shared_->epoch.enter(epoch_);
  if (!epoch) return;
  auto gate = gate_->enter();
  if (!gate) return;
  // fetch_add returns the value before the addition, so entries 0 to 4 are traced, whatever their
  // type.
  if (const auto n = g_handler_entries.fetch_add(1); n < 5) {
    trace("[perf-trace] audio_handler_enter: type=" + std::string(output_type_text(type)) +
          " ht=" + std::to_string(n));
  }
  if (type != OutputType::Audio) return;
  const auto observed = shared_->buffers_observed.fetch_add(1) + 1;
  const auto at = g_audio_buffers.fetch_add(1);
  const bool traced = at < 3;
  if (traced) {
    trace("[perf-trace] audio_handler_type: is_audio=true at=" + std::to_string(at) +
          " sample_buffers_received=" + std::to_string(observed));
    trace(buffers.empty()
              ? std::string("[perf-trace] audio_buffer_list: present=false (returning None)")
              : "[perf-trace] audio_buffer_list: present=true num_buffers=" + std::to_string(buffers.size()));
  }
  // An empty list has already been counted as observed, so buffers_observed can run ahead of the
  // packets produced.
  if (buffers.empty()) return;
  auto pcm = assemble_pcm(buffers);
  if (traced) {
    if (pcm) {
      trace("[perf-trace] audio_buffers: num_list_buffers=" + std::to_string(buffers.size()) +
            " buffers_data_count=" + std::to_string(pcm->buffers_kept) +
            " total_frames=" + std::to_string(pcm->frames) + " channels=" + std::to_string(pcm->channels));
    } else {
      trace("[perf-trace] audio_buffers: EMPTY — total_frames=0 buffers_data_empty=true");
    }
  }
  if (!pcm) return;
  const auto bytes_observed = shared_->bytes_observed.fetch_add(pcm->bytes.size()) + pcm->bytes.size();
  if (traced) {
    trace("[perf-trace] audio_pcm: all_pcm_bytes=" + std::to_string(pcm->bytes.size()) +
          " total_frames=" + std::to_string(pcm->frames) + " channels=" + std::to_string(pcm->channels) +
          " bytes_observed=" + std::to_string(bytes_observed));
  }
  // Time is measured from the construction of this handler, not taken from the buffer, so each new
  // handler starts again near zero.
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const auto timestamp_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The codec is read for each buffer, so a change applies from the next one. The sequence number
  // is drawn once here and passed down, which lets a fallback to another format reuse it without
  // leaving a gap.
  switch (shared_->wire_codec.load()) {
    case AudioWireCodec::PcmF32:
      publish_pcm(*pcm, next_sequence(), timestamp_ms);
      break;
    case AudioWireCodec::Opus:
      publish_opus(*pcm, next_sequence(), timestamp_ms);
      break;
    case AudioWireCodec::PcmJson:
      publish_json(*pcm, next_sequence(), timestamp_ms);
      break;
  }
}

// The last step for all formats. The payload size is the audio data alone, while the wire size is
// the whole packet with its header or JSON text.
void AudioOutputHandler::publish(AudioMediaFrame frame, std::uint64_t sequence, std::uint64_t timestamp_ms,
                                 std::size_t payload_bytes) {
  // Read before the send, which moves the frame away.
  const std::size_t wire = frame.data.size();
  shared_->packets_produced.fetch_add(1);
  shared_->last_sequence.store(sequence);
  shared_->last_timestamp_ms.store(timestamp_ms);
  shared_->bytes_produced.fetch_add(wire);
  {
    std::lock_guard lock(shared_->stats_mutex);
    // Without transport statistics only the shared totals move. The lock covers the test and the
    // updates, so the object cannot be swapped between them.
    if (auto& stats = shared_->transport_stats) {
      stats->packets.fetch_add(1);
      stats->payload_bytes.fetch_add(payload_bytes);
      stats->wire_bytes.fetch_add(wire);
    }
  }
  // No listener: the packet is lost, which is fine.
  (void)tx_.send(std::move(frame));
}

void AudioOutputHandler::publish_pcm(const AssembledPcm& pcm, std::uint64_t sequence,
                                     std::uint64_t timestamp_ms) {
  // A buffer too long for one frame's 16-bit fields goes out as several
  // frames, each with its own sequence number and the time of its first sample.
  const std::uint32_t max_frames = max_frames_per_audio_frame(pcm.channels);
  const std::size_t frame_bytes = 4ull * pcm.channels;
  std::uint32_t offset = 0;
  bool first = true;
  while (offset < pcm.frames) {
    // For 10000 stereo frames at 48000 Hz the first frame carries 8191 and the second 1809,
    // stamped 8191 * 1000 / 48000 = 170 ms later.
    const std::uint32_t n = std::min(max_frames, pcm.frames - offset);
    const auto payload =
        std::span<const std::uint8_t>(pcm.bytes).subspan(offset * frame_bytes, n * frame_bytes);
    // The first piece uses the number drawn by the caller; only further pieces draw new ones.
    const std::uint64_t seq = first ? sequence : next_sequence();
    const std::uint64_t ts =
        timestamp_ms + (sample_rate_ == 0 ? 0 : static_cast<std::uint64_t>(offset) * 1000 / sample_rate_);
    // The header takes the low 32 bits of the sequence, while the shared statistics keep all 64.
    auto bytes = build_frame(kCodecPcmF32, static_cast<std::uint8_t>(pcm.channels),
                             static_cast<std::uint16_t>(sample_rate_), static_cast<std::uint32_t>(seq), ts,
                             static_cast<std::uint16_t>(n), payload);
    publish(AudioMediaFrame{true, std::string(bytes.begin(), bytes.end())}, seq, ts, payload.size());
    offset += n;
    first = false;
  }
}

// Sends the whole buffer as one text packet, with no splitting by frame count. The first field of
// the media frame is false here and true for the binary frames.
void AudioOutputHandler::publish_json(const AssembledPcm& pcm, std::uint64_t sequence,
                                      std::uint64_t timestamp_ms) {
  auto text = build_pcm_json_packet(sequence, timestamp_ms, sample_rate_,
                                    static_cast<std::uint16_t>(pcm.channels), pcm.frames, pcm.bytes);
  publish(AudioMediaFrame{false, std::move(text)}, sequence, timestamp_ms, pcm.bytes.size());
}

// Encodes one buffer as one Opus packet. A frame count outside the list goes out as JSON; a
// failure to create the encoder or to encode goes out as raw PCM.
void AudioOutputHandler::publish_opus(const AssembledPcm& pcm, std::uint64_t sequence,
                                      std::uint64_t timestamp_ms) {
  // A buffer of 1024 frames, for example, is not in the list and takes the JSON path.
  if (std::find(kOpusFrameCounts.begin(), kOpusFrameCounts.end(), pcm.frames) == kOpusFrameCounts.end()) {
    publish_json(pcm, sequence, timestamp_ms);
    return;
  }
  std::vector<float> samples(pcm.bytes.size() / 4);
  // Copied instead of cast, because a byte vector does not hold float objects that could be read
  // in place.
  std::memcpy(samples.data(), pcm.bytes.data(), samples.size() * 4);
  // Counts samples over all channels: 960 stereo frames need 1920 floats.
  const std::uint64_t expected = static_cast<std::uint64_t>(pcm.frames) * pcm.channels;
  if (expected != samples.size() || expected == 0) {
    logging::log_debug("audio opus: unexpected geometry frames=" + std::to_string(pcm.frames) +
                       " channels=" + std::to_string(pcm.channels) +
                       " samples=" + std::to_string(samples.size()) + " — PCM fallback");
    publish_pcm(pcm, sequence, timestamp_ms);
    return;
  }
  std::optional<std::vector<std::uint8_t>> packet;
  {
    // Held through creation and encoding: an Opus encoder carries state from packet to packet, and
    // drop_encoder may otherwise destroy it in the middle of a call.
    std::lock_guard lock(shared_->encoder_mutex);
    if (!shared_->encoder) {
      auto created = OpusAudioEncoder::create(sample_rate_, pcm.channels, bitrate_);
      if (created) {
        shared_->encoder = std::move(*created);
      } else {
        // The encoder stays empty after a failure, so the next Opus buffer tries to create it
        // again and logs again if that fails.
        logging::log_error("audio opus: encoder init failed: " + created.error());
      }
    }
    if (shared_->encoder) packet = shared_->encoder->encode(samples, pcm.frames);
  }
  if (!packet) {
    publish_pcm(pcm, sequence, timestamp_ms);
    return;
  }
  // The frame count passed the list check, so it is at most 2880 and fits the 16-bit field without
  // splitting.
  auto bytes = build_frame(kCodecOpus, static_cast<std::uint8_t>(pcm.channels),
                           static_cast<std::uint16_t>(sample_rate_), static_cast<std::uint32_t>(sequence),
                           timestamp_ms, static_cast<std::uint16_t>(pcm.frames), *packet);
  publish(AudioMediaFrame{true, std::string(bytes.begin(), bytes.end())}, sequence, timestamp_ms,
          packet->size());
}

}  // namespace virelant::audio

/*
 * Serializes audio into a binary frame or into JSON text, without shared state, so each result
 * depends on the arguments alone. The two JSON forms order their keys differently: the PCM packet
 * relies on sorted keys, while the media packet keeps the order of assignment. The silence packet
 * is built as a media packet first and becomes text in a separate step, which can fail for other
 * payloads.
 */
#include "server/media/audio/audio_wire.hpp"

#include "shared/base/base64.hpp"

namespace virelant::audio {
namespace {

// Writes the low `bytes` bytes, most significant first. For 48000 in two bytes, the shift by 8
// gives 0xBB and the shift by 0 gives 0x80; the cast drops higher bits.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> build_frame(std::uint8_t codec, std::uint8_t channels, std::uint16_t sample_rate,
                                      std::uint32_t sequence, std::uint64_t timestamp_ms,
                                      std::uint16_t frames_per_channel,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + payload.size());
  // The order of these writes is the layout: sample rate at byte 4, sequence at 6, timestamp at
  // 10, frames at 18, payload length at 20, payload at 22. A changed field width must be matched
  // in kFrameHeaderBytes.
  out.push_back(kFrameMagic);
  out.push_back(kFrameVersion);
  out.push_back(codec);
  out.push_back(channels);
  put_be(out, sample_rate, 2);
  put_be(out, sequence, 4);
  put_be(out, timestamp_ms, 8);
  put_be(out, frames_per_channel, 2);
  put_be(out, static_cast<std::uint16_t>(payload.size()), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string build_pcm_json_packet(std::uint64_t sequence, std::uint64_t timestamp_ms,
                                  std::uint32_t sample_rate, std::uint16_t channels,
                                  std::uint32_t frames_per_channel, std::span<const std::uint8_t> samples) {
  // A zero rate gives a duration of 0 instead of a division by zero.
  const double seconds = sample_rate == 0 ? 0.0 : static_cast<double>(frames_per_channel) / sample_rate;
  // nlohmann::json keeps keys sorted, which is the order these packets use.
  nlohmann::json payload;
  payload["channels"] = channels;
  payload["codec"] = "pcm_f32";
  payload["frames"] = frames_per_channel;
  payload["sampleRate"] = sample_rate;
  payload["samplesBase64"] = base::base64_encode(samples);
  nlohmann::json packet;
  // The cast truncates: 1024 frames at 48000 Hz last 21.33 ms and are written as 21.
  packet["duration_ms"] = static_cast<std::uint32_t>(seconds * 1000.0);
  packet["kind"] = "audio";
  packet["payload"] = std::move(payload);
  packet["sequence"] = sequence;
  packet["timestamp_ms"] = timestamp_ms;
  packet["track_id"] = "audio.system";
  packet["version"] = 1;
  return packet.dump();
}

}  // namespace virelant::audio

namespace virelant::audio::packet {
namespace {

std::string_view kind_text(MediaKind kind) {
  switch (kind) {
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Video:
      return "video";
    case MediaKind::Control:
      return "control";
    case MediaKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace

std::expected<std::string, std::string> MediaPacket::to_json_text() const {
  // A binary payload has no JSON form here, so it is refused before any key is written.
  if (std::holds_alternative<BinaryPayload>(payload)) {
    return std::unexpected(std::string("the enum variant MediaPayload::Binary cannot be serialized"));
  }
  // The ordered type keeps insertion order, so moving one of these assignments changes the text
  // sent.
  nlohmann::ordered_json j;
  j["version"] = version;
  j["kind"] = kind_text(kind);
  j["track_id"] = track_id;
  j["sequence"] = sequence;
  j["timestamp_ms"] = timestamp_ms;
  // A missing duration is written as null, which keeps the key present in every packet.
  j["duration_ms"] = duration_ms ? nlohmann::ordered_json(*duration_ms) : nlohmann::ordered_json(nullptr);
  if (const auto* value = std::get_if<nlohmann::json>(&payload)) {
    // A generic value keeps its own (sorted) key order.
    j["payload"] = nlohmann::ordered_json::parse(value->dump());
  } else {
    // Only the empty payload is left at this point.
    j["payload"] = nullptr;
  }
  std::string out;
  out.reserve(128);
  out = j.dump();
  return out;
}

MediaPacket silence_packet(std::uint64_t sequence, std::uint64_t timestamp_ms) {
  nlohmann::json payload;
  // Describes 960 frames at 48000 Hz, which is 20 ms and matches kPacketInterval. There is no
  // samples key, and the duration stays unset, so it serializes as null.
  payload["codec"] = "pcm_f32";
  payload["sampleRate"] = 48000;
  payload["channels"] = 2;
  payload["frames"] = 960;
  MediaPacket p;
  p.version = 1;
  p.kind = MediaKind::Audio;
  p.track_id = "audio.system";
  p.sequence = sequence;
  p.timestamp_ms = timestamp_ms;
  p.payload = std::move(payload);
  return p;
}

}  // namespace virelant::audio::packet

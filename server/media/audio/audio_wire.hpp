#pragma once
// The three forms of an audio media frame: the 22-byte-header binary frame
// (Opus or 32-bit float PCM), the JSON media packet of the silence metadata,
// and the PCM JSON packet of the "pcm_json" wire codec. All JSON is compact.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelant::audio {

inline constexpr std::uint8_t kFrameMagic = 0xA5;
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 22;
inline constexpr std::uint8_t kCodecOpus = 1;
inline constexpr std::uint8_t kCodecPcmF32 = 2;

// Header (big-endian) and payload, exactly 22 + payload bytes. Values wider
// than their fields are cut to their low bits; the caller keeps within them.
std::vector<std::uint8_t> build_frame(std::uint8_t codec, std::uint8_t channels, std::uint16_t sample_rate,
                                      std::uint32_t sequence, std::uint64_t timestamp_ms,
                                      std::uint16_t frames_per_channel,
                                      std::span<const std::uint8_t> payload);

// The PCM JSON packet: keys in byte order, samples in standard Base64.
std::string build_pcm_json_packet(std::uint64_t sequence, std::uint64_t timestamp_ms,
                                  std::uint32_t sample_rate, std::uint16_t channels,
                                  std::uint32_t frames_per_channel, std::span<const std::uint8_t> samples);

}  // namespace virelant::audio

namespace virelant::audio::packet {

enum class MediaKind : std::uint8_t { Audio = 0, Video = 1, Control = 2, Unknown = 3 };

struct EmptyPayload {};
struct BinaryPayload {
  std::vector<std::uint8_t> bytes;
};
using MediaPayload = std::variant<EmptyPayload, nlohmann::json, BinaryPayload>;

struct MediaPacket {
  std::uint8_t version = 1;
  MediaKind kind = MediaKind::Audio;
  std::string track_id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::uint32_t> duration_ms;
  MediaPayload payload;

  // The seven keys in field order; fails for a binary payload.
  std::expected<std::string, std::string> to_json_text() const;
};

// The silence metadata packet of the audio packet loop.
MediaPacket silence_packet(std::uint64_t sequence, std::uint64_t timestamp_ms);

}  // namespace virelant::audio::packet

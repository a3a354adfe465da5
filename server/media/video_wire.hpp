#pragma once
// The binary H.264 message and the decoder configuration derived from a
// keyframe. No encoder exists in the agent; these bind whatever encoder is
// put in a Viewer stream's slot.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace virelant::media::video_wire {

inline constexpr std::size_t kVlvdHeaderBytes = 24;

enum class VlvdKind : std::uint8_t { Delta = 0, Keyframe = 1, DecoderConfig = 2 };

std::vector<std::uint8_t> build_vlvd_message(std::uint64_t frame_id, std::uint64_t timestamp_us,
                                             std::uint8_t kind, std::span<const std::uint8_t> payload);

// The first SPS and the first PPS of an access unit of 4-byte length-prefixed
// NAL units; nothing unless both are there.
std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> extract_sps_pps(
    std::span<const std::uint8_t> access_unit);

// The AVC decoder configuration record with one SPS and one PPS. Nothing
// (with a warning) when either is longer than its 16-bit length field holds.
std::optional<std::vector<std::uint8_t>> build_avc_decoder_config(std::span<const std::uint8_t> sps,
                                                                  std::span<const std::uint8_t> pps);

}  // namespace virelant::media::video_wire

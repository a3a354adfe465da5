/*
 * Builds the binary message that carries H.264 data and the decoder configuration taken from a
 * keyframe. For a configuration, extract_sps_pps picks the two parameter sets out of an access
 * unit, build_avc_decoder_config packs them into a record, and build_vlvd_message can wrap that
 * record as a payload. The functions keep no state and return their own copies, so input spans
 * need to live only for the call.
 */
#include "server/media/video_wire.hpp"

#include <string>

#include "shared/log/log.hpp"

namespace virelant::media::video_wire {
namespace {

// Appends the low `bytes` bytes of v, highest first: 1500000 in 8 bytes ends in 16 E3 60. Higher
// bits are dropped silently, so callers check the range first.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The header is 4 letters, a 1, the kind, two zeros and two 8-byte numbers: 24 bytes, as
// kVlvdHeaderBytes says. The kind is written as given, without a check against VlvdKind.
std::vector<std::uint8_t> build_vlvd_message(std::uint64_t frame_id, std::uint64_t timestamp_us,
                                             std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kVlvdHeaderBytes + payload.size());
  // Byte by byte: g++ 12 at -O2 takes a list inserted after reserve() for a
  // write past the end (-Wstringop-overflow).
  for (const std::uint8_t byte : {std::uint8_t{'V'}, std::uint8_t{'L'}, std::uint8_t{'V'}, std::uint8_t{'D'},
                                  std::uint8_t{1}, kind, std::uint8_t{0}, std::uint8_t{0}}) {
    out.push_back(byte);
  }
  put_be(out, frame_id, 8);
  put_be(out, timestamp_us, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> extract_sps_pps(
    std::span<const std::uint8_t> au) {
  std::optional<std::span<const std::uint8_t>> sps;
  std::optional<std::span<const std::uint8_t>> pps;
  const std::size_t n = au.size();
  if (n < 4) return std::nullopt;
  // pos is where a unit starts, just past its 4-byte length. The walk stops once both sets are
  // found.
  for (std::size_t pos = 4; pos <= n && !(sps && pps);) {
    const std::uint64_t len = (std::uint64_t{au[pos - 4]} << 24) | (std::uint64_t{au[pos - 3]} << 16) |
                              (std::uint64_t{au[pos - 2]} << 8) | std::uint64_t{au[pos - 1]};
    // Compared with the bytes left rather than added to pos, so a huge length cannot overflow.
    // Sets found earlier still count.
    if (len > n - pos) break;
    const std::size_t end = pos + static_cast<std::size_t>(len);
    if (len > 0) {
      const auto unit = au.subspan(pos, end - pos);
      // The low five bits are the NAL unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS).
      const std::uint8_t type = unit[0] & 0x1F;
      if (type == 7 && !sps) sps = unit;
      if (type == 8 && !pps) pps = unit;
    }
    pos = end + 4;
  }
  if (!sps || !pps) return std::nullopt;
  return std::pair{std::vector<std::uint8_t>(sps->begin(), sps->end()),
                   std::vector<std::uint8_t>(pps->begin(), pps->end())};
}

std::optional<std::vector<std::uint8_t>> build_avc_decoder_config(std::span<const std::uint8_t> sps,
                                                                  std::span<const std::uint8_t> pps) {
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
    // A truncated length field would describe a different record.
    logging::log_warn("[h264] SPS or PPS too long for the decoder configuration; not sent",
                      {{"sps_bytes", std::to_string(sps.size())}, {"pps_bytes", std::to_string(pps.size())}});
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  // 11 fixed bytes: 6 up to the SPS count, 2 for its length, 1 for the PPS count and 2 for its
  // length.
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);
  // Profile, compatibility and level are copied from the SPS after its header byte; a shorter SPS
  // leaves zeros.
  out.push_back(sps.size() > 1 ? sps[1] : 0);
  out.push_back(sps.size() > 2 ? sps[2] : 0);
  out.push_back(sps.size() > 3 ? sps[3] : 0);
  // The low two bits, 3, declare 4-byte NAL lengths, the same prefix that extract_sps_pps reads.
  // The low five bits of the next byte count one SPS.
  out.push_back(0xFF);
  out.push_back(0xE1);
  put_be(out, sps.size(), 2);
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  put_be(out, pps.size(), 2);
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace virelant::media::video_wire

#pragma once
#include <cstdint>

namespace virelant::media {

// The JPEG quality range of image updates, whatever the setting or a Viewer asks.
inline constexpr std::uint8_t kMinImageQuality = 65;
inline constexpr std::uint8_t kMaxImageQuality = 85;

// What a Viewer asked for: output width and height (0: the source size) and
// JPEG quality. Written by the connection's receiver, read by its sender.
struct ClientStreamPrefs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t quality = kMaxImageQuality;

  friend bool operator==(const ClientStreamPrefs&, const ClientStreamPrefs&) = default;
};

}  // namespace virelant::media

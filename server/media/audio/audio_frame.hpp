#pragma once
// One item of the agent's audio frame broadcast: a JSON packet (sent as a
// text message) or a binary audio frame (sent as a binary message).
#include <cstddef>
#include <string>

namespace virelant::audio {

struct AudioMediaFrame {
  bool binary = false;
  std::string data;
};

inline constexpr std::size_t kAudioFrameCapacity = 256;

}  // namespace virelant::audio

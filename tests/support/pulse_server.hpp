// A private PulseAudio daemon for audio tests: its own runtime folder and
// socket, one null sink as the default sink (so its monitor is what
// "the computer plays"), and a way to play a tone into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

namespace virelant::testkit {

class PulseServer {
 public:
  // Nothing when no daemon can be run here (the reason in `why`).
  static std::optional<PulseServer> start(std::string* why);

  // The value for PULSE_SERVER.
  const std::string& address() const { return address_; }

  // Plays a sine tone of `hz` for `seconds` (48 kHz stereo float) into the
  // default sink, in the background; the player is returned so the test can
  // stop it early.
  std::expected<ChildProcess, std::string> play_tone(double hz, double seconds) const;

 private:
  PulseServer(TempDir dir, ChildProcess daemon, std::string address)
      : dir_(std::move(dir)), daemon_(std::move(daemon)), address_(std::move(address)) {}
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
};

// The frequency of a tone from the rising zero crossings of its loud part.
double tone_frequency(const std::vector<float>& samples, double rate);

}  // namespace virelant::testkit

/*
 * Runs a PulseAudio daemon inside a temporary folder, plays tones made by sox into its null sink,
 * and measures the frequency of recorded samples. start() looks for the programs it needs, spawns
 * the daemon on a unix socket and polls until it answers. The object it returns holds folder,
 * daemon and address together, and play_tone() depends on that folder and address for its file and
 * its player.
 */
#include "tests/support/pulse_server.hpp"

#include <cmath>
#include <sstream>

#include "tests/support/wait.hpp"

namespace virelant::testkit {

std::optional<PulseServer> PulseServer::start(std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<PulseServer> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  for (const char* program : {"pulseaudio", "pactl", "paplay", "sox"}) {
    if (!find_program(program)) return refuse(std::string(program) + " is not installed");
  }
  TempDir dir("virelant-pulse");
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  const auto socket = runtime / "native";
  ChildOptions options;
  options.program = "pulseaudio";
  // As root too (CI): no system mode, no D-Bus, no autospawned helpers; the
  // daemon lives until the test ends it.
  options.args = {"-n",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--disable-shm=yes",
                  "--load=module-null-sink sink_name=virelant_test rate=48000 channels=2",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                  "--load=module-always-sink"};
  options.set_env = {{"HOME", (dir / "home").string()},
                     {"XDG_RUNTIME_DIR", runtime.string()},
                     {"PULSE_RUNTIME_PATH", runtime.string()}};
  options.unset_env = {"DISPLAY", "PULSE_SERVER"};
  options.fresh_home = false;
  options.stdin_mode = StreamMode::null;
  options.stdout_mode = StreamMode::null;
  std::filesystem::create_directories(dir / "home");
  auto daemon = ChildProcess::start(std::move(options));
  if (!daemon) return refuse("pulseaudio did not start: " + daemon.error());
  const std::string address = "unix:" + socket.string();
  // A spawned daemon is not yet listening, so the probe is repeated. Setting the default sink
  // serves as that probe: it succeeds once the socket answers and the null sink is loaded, so the
  // sink is already the default when start() returns.
  const bool up = wait_until(
      [&] {
        auto r = run_command({"pactl", "--server=" + address, "set-default-sink", "virelant_test"}, 2s);
        return r && r->ok();
      },
      10s, 100ms);
  if (!up) return refuse("pulseaudio did not answer on " + address);
  // Members are destroyed in reverse order of declaration, daemon_ before dir_, so the folder
  // object outlives the process object that uses it.
  return PulseServer(std::move(dir), std::move(*daemon), address);
}

std::expected<ChildProcess, std::string> PulseServer::play_tone(double hz, double seconds) const {
  // A stream drops trailing zeros where std::to_string keeps them: 440.0 becomes "440" and the
  // file tone-440.wav.
  const auto text = [](double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  const auto file = dir_ / ("tone-" + text(hz) + ".wav");
  auto made = run_command({"sox", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point",
                           file.string(), "synth", text(seconds), "sine", text(hz), "vol", "0.5"},
                          20s);
  if (!made || !made->ok())
    return std::unexpected("sox could not make the tone: " + (made ? made->err : made.error()));
  ChildOptions options;
  options.program = "paplay";
  options.args = {"--server=" + address_, file.string()};
  options.fresh_home = false;
  options.stdin_mode = StreamMode::null;
  options.stdout_mode = StreamMode::null;
  return ChildProcess::start(std::move(options));
}

// Counts whole periods between the first and last crossing. At 48000 samples a second, crossings
// at 100, 200 and 300 are two periods in 200 samples: 2 * 48000 / 200 = 480 Hz. Fewer than two
// crossings give 0, which also avoids dividing by zero.
double tone_frequency(const std::vector<float>& s, double rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // The minimum step of 0.01 skips faint noise around zero. It also sets a lower bound: a sine
    // of amplitude 0.5 at 48 kHz rises that steeply only above about 153 Hz.
    if (s[i - 1] < 0 && s[i] >= 0 && std::fabs(s[i] - s[i - 1]) > 0.01) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace virelant::testkit

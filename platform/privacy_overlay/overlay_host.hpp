#pragma once
// The host side of the Privacy Screen's overlay program: finds the program,
// starts it, speaks its line protocol over the program's standard streams,
// watches it while its overlays are shown and stops it.
//
// Protocol (one line each, ended by a line feed): the program first writes
// "READY <display count> <id>,<id>,..." with its hidden overlay windows, or
// "ERROR <reason>"; on "SHOW" it reveals them and answers "ON"; after that
// every line it writes is an event that is logged; on "STOP", or when its
// standard input closes, it removes them and exits. Every read waits at most
// 5 seconds, on a short-lived thread, so a silent program cannot hold its
// caller longer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/settings.hpp"
#include "shared/base/unique_fd.hpp"

namespace virelant::platform::privacy_overlay {

using VoidResult = std::expected<void, std::string>;

// One running overlay program; destroying it stops it first.
class OverlaySession {
 public:
  virtual ~OverlaySession() = default;
  virtual std::vector<std::uint32_t> window_ids() const = 0;
  virtual std::uint64_t display_count() const = 0;
  virtual VoidResult show() = 0;
  virtual VoidResult stop() = 0;
};

class OverlayFactory {
 public:
  virtual ~OverlayFactory() = default;
  // Starts a program and waits for its handshake; overlays still hidden.
  virtual std::expected<std::unique_ptr<OverlaySession>, std::string> stage() = 0;
};

// Empty notifications: "the overlay program ended by itself". Closed when
// the factory goes away.
class ExitNotifications {
 public:
  void notify();
  // Waits for the next notification; false once closed.
  bool recv();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// The name the agent looks for beside itself, and the older one after it.
inline constexpr std::string_view kOverlayProgramName = "virelant-privacy-overlay-host";
inline constexpr std::string_view kOverlayProgramOldName = "privacy_overlay_host";
inline constexpr std::string_view kOverlayHostVariable = base::setting::privacy_overlay_host.info.name;

// The overlay program found, held open so that the file checked is the one
// that runs.
struct LocatedProgram {
  std::filesystem::path path;
  base::UniqueFd fd;  // O_PATH
};

// Where the overlay program is: `env_value` (the variable's value, when set)
// must name an executable regular file that, like every folder on the way to
// it, is owned by root or by the agent's user and writable by nobody else;
// otherwise the program beside `agent_executable`.
std::expected<LocatedProgram, std::string> locate_overlay_program(
    const std::optional<std::string>& env_value,
    const std::expected<std::filesystem::path, std::string>& agent_executable);

// The handshake line, trimmed: the display count and the window ids.
struct ReadyLine {
  std::uint64_t display_count = 0;
  std::vector<std::uint32_t> window_ids;
};
std::expected<ReadyLine, std::string> parse_handshake(std::string_view trimmed);

// Trims white space at both ends (ASCII and the common Unicode spaces).
std::string_view trim_line(std::string_view line);

class ProcessOverlayFactory final : public OverlayFactory {
 public:
  // Finds the program (variable, else beside the agent's /proc/self/exe).
  static std::expected<std::pair<std::unique_ptr<ProcessOverlayFactory>, std::shared_ptr<ExitNotifications>>,
                       std::string>
  create();
  // The program at `path`, unchecked, for tests.
  static std::pair<std::unique_ptr<ProcessOverlayFactory>, std::shared_ptr<ExitNotifications>> at(
      std::filesystem::path path);

  ~ProcessOverlayFactory() override;
  const std::filesystem::path& host_path() const { return host_path_; }
  std::expected<std::unique_ptr<OverlaySession>, std::string> stage() override;

 private:
  ProcessOverlayFactory(LocatedProgram program, int open_error, std::shared_ptr<ExitNotifications> exits)
      : host_path_(std::move(program.path)),
        program_(std::move(program.fd)),
        open_error_(open_error),
        exits_(std::move(exits)) {}
  std::filesystem::path host_path_;
  // What runs: the descriptor opened when the program was found.
  base::UniqueFd program_;
  int open_error_ = 0;
  std::shared_ptr<ExitNotifications> exits_;
};

}  // namespace virelant::platform::privacy_overlay

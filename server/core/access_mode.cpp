/*
 * Works out how the agent can be reached (this machine only, the same network or Tailscale) and
 * which address it should listen on. Discovery sorts interface addresses into a DetectedIps, and
 * select_access_mode combines that with settings, environment and possibly a terminal prompt into
 * a mode and host. When a mode is chosen without asking and its address is absent, the selection
 * is flagged, and wait_for_access_address can poll discovery until the address appears or the
 * limit passes. The parameters for discovery, environment, picker, clock and sleep let callers
 * replace the real system. Separate helpers at the end find the web client folder and capture a
 * program's output.
 */
#include "server/core/access_mode.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "platform/network/network_interfaces.hpp"
#include "platform/system_programs/program_runner.hpp"
#include "server/core/access_mode_picker.hpp"
#include "shared/base/env.hpp"
#include "shared/base/settings.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// Compares characters directly instead of calling std::isspace, so the result doesn't depend on
// the locale and bytes above 127 are harmless even where char is signed.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text, so it is valid only while that text lives.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Returns views into `text`, which must outlive them; callers copy the words they keep.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // Trailing whitespace leaves an empty last word, which must be dropped. For "  a b " the final
    // pass skips index 5 and stops with start and i both at 6, so nothing is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Gives nullopt where parent_path would return the root itself or an empty path. "/" and the bare
// name "agent" both end here, so callers climbing upwards can't stay at the root or drop to the
// current directory.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;  // the root has no parent
  auto parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

// --- Address discovery ---

std::vector<std::string> parse_interface_list(std::string_view ifconfig_list_output) {
  std::vector<std::string> names;
  for (const auto word : split_whitespace(ifconfig_list_output)) {
    if (word != "lo0") names.emplace_back(word);
  }
  return names;
}

std::optional<std::string> parse_first_inet_address(std::string_view ifconfig_output) {
  std::size_t start = 0;
  // `<=` lets the last line be handled when it has no newline: end becomes the text's size, start
  // moves one past it and the loop ends.
  while (start <= ifconfig_output.size()) {
    std::size_t end = ifconfig_output.find('\n', start);
    if (end == std::string_view::npos) end = ifconfig_output.size();
    std::string_view line = ifconfig_output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The space after "inet" is what keeps "inet6" lines from matching.
    if (trim(line).starts_with("inet ")) {
      const auto words = split_whitespace(line);
      if (words.size() < 2) return std::nullopt;
      return std::string(words[1]);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Order matters, since the first fitting address of each kind is kept: en0 is preferred to en1.
// The list is built once and lives for the whole program, so the reference stays valid.
const std::vector<std::string>& fallback_interface_names() {
  static const std::vector<std::string> names = {
      "tailscale0", "utun0", "utun1", "utun2", "utun3", "utun4", "utun5", "utun6",
      "utun7",      "utun8", "utun9", "en0",   "en1",   "en2",   "en3",
  };
  return names;
}

bool is_tailscale_address(std::string_view address) { return address.starts_with("100."); }

bool is_same_network_address(std::string_view address) {
  if (address.starts_with("10.") || address.starts_with("192.168.")) return true;
  if (!address.starts_with("172.")) return false;
  const std::string_view rest = address.substr(4);
  const std::string_view field = rest.substr(0, rest.find('.'));
  // This length limit and the digit check below ensure std::stoi neither throws nor overflows.
  if (field.empty() || field.size() > 3) return false;
  if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int second = std::stoi(std::string(field));
  return second >= 16 && second <= 31;
}

// The first match of each kind wins and later ones never replace it, so the result depends on the
// order of calls. Empty and loopback addresses are ignored.
void consider_address_candidate(DetectedIps& detected, std::string_view first_address) {
  if (first_address.empty() || first_address.starts_with("127.")) return;
  if (!detected.tailscale && is_tailscale_address(first_address))
    detected.tailscale = std::string(first_address);
  if (!detected.same_network && is_same_network_address(first_address) &&
      detected.tailscale != first_address) {
    detected.same_network = std::string(first_address);
  }
}

DetectedIps discover_ips(const platform::network::NetworkInterfaces& interfaces) {
  std::vector<std::string> names = interfaces.interface_names();
  std::erase(names, "lo0");
  // The fixed names are used only when nothing but loopback was listed; they are not added to a
  // real list.
  if (names.empty()) names = fallback_interface_names();
  DetectedIps detected;
  for (const auto& name : names) {
    if (const auto address = interfaces.first_ipv4_address(name))
      consider_address_candidate(detected, *address);
  }
  return detected;
}

DetectedIps discover_ips() { return discover_ips(platform::network::system_network_interfaces()); }

// --- Mode and listening host ---

AccessMode determine_mode_from_config(const AppConfig& app, const config::AgentConfig& file,
                                      const EnvLookup& env) {
  // Precedence, highest first: the mode already in `app`, the environment flags, the file's mode,
  // then the flags in `app`. The last are consulted only when the file names no mode at all.
  const bool allow_tailscale = base::read(base::setting::allow_tailscale, env);
  const bool allow_lan = base::read(base::setting::allow_lan, env);
  if (app.access_mode) return *app.access_mode;
  if (allow_tailscale && allow_lan) {
    logging::log_warn("Both VIRELANT_ALLOW_TAILSCALE and VIRELANT_ALLOW_LAN are set; preferring Tailscale");
    return AccessMode::Tailscale;
  }
  if (allow_tailscale) return AccessMode::Tailscale;
  if (allow_lan) return AccessMode::SameNetwork;
  if (!file.access_mode) {
    if (app.allow_tailscale) return AccessMode::Tailscale;
    if (app.allow_same_network) return AccessMode::SameNetwork;
    return AccessMode::Local;
  }
  // An unrecognised value in the file falls to Local, so a misspelt mode doesn't open the agent to
  // a network.
  if (*file.access_mode == "tailscale") return AccessMode::Tailscale;
  if (*file.access_mode == "same-network" || *file.access_mode == "lan") return AccessMode::SameNetwork;
  return AccessMode::Local;
}

AccessMode determine_mode_from_config(const AppConfig& app, const config::AgentConfig& file) {
  return determine_mode_from_config(app, file, process_env());
}

// A mode whose address is missing yields loopback, never a wildcard address. There is no default
// case, so compilers that check switches can warn when a mode is added.
std::string resolve_bind_host(AccessMode mode, const DetectedIps& detected) {
  switch (mode) {
    case AccessMode::Tailscale:
      return detected.tailscale.value_or(std::string(kLoopbackHost));
    case AccessMode::SameNetwork:
      return detected.same_network.value_or(std::string(kLoopbackHost));
    case AccessMode::Local:
      break;
  }
  return std::string(kLoopbackHost);
}

std::string determine_bind_host(const AppConfig& app, const DetectedIps& detected) {
  if (app.allow_tailscale) {
    if (detected.tailscale) return *detected.tailscale;
    logging::log_warn("VIRELANT_ALLOW_TAILSCALE is set but no Tailscale IP detected; falling back to " +
                      app.bind_host);
  }
  if (app.allow_same_network) {
    if (detected.same_network) return *detected.same_network;
    logging::log_warn("VIRELANT_ALLOW_LAN is set but no LAN IP detected; falling back to " + app.bind_host);
    return app.bind_host;
  }
  return app.bind_host;
}

std::expected<AccessSelection, AccessModePickerExit> select_access_mode(const AppConfig& app,
                                                                        const config::AgentConfig& file,
                                                                        const AccessSelectionInputs& inputs) {
  AccessSelection selection;
  selection.detected = inputs.discover();
  const DetectedIps& detected = selection.detected;

  // With an explicit environment override, or with no terminal to ask on, the mode comes from
  // configuration and the picker is never called.
  if (has_explicit_env_override(inputs.env) || !inputs.stdin_is_terminal) {
    selection.mode = determine_mode_from_config(app, file, inputs.env);
    selection.host =
        app.access_mode ? resolve_bind_host(selection.mode, detected) : determine_bind_host(app, detected);
    // The mode is kept although its address is missing, so the host chosen above isn't that mode's
    // address. The flag reports this.
    selection.address_wait_needed = (selection.mode == AccessMode::Tailscale && !detected.tailscale) ||
                                    (selection.mode == AccessMode::SameNetwork && !detected.same_network);
    return selection;
  }
  // The picker runs only if at least one network address exists; otherwise Local is the result
  // without a question. A picker exit is passed to the caller as the error.
  if (detected.tailscale || detected.same_network) {
    auto picked = inputs.picker(detected);
    if (!picked) return std::unexpected(std::move(picked.error()));
    selection.mode = *picked;
    selection.host = resolve_bind_host(selection.mode, detected);
    return selection;
  }
  selection.mode = AccessMode::Local;
  selection.host = std::string(kLoopbackHost);
  return selection;
}

std::expected<AccessSelection, AccessModePickerExit> select_access_mode(const AppConfig& app,
                                                                        const config::AgentConfig& file,
                                                                        int stop_fd) {
  AccessSelectionInputs inputs;
  inputs.discover = [] { return discover_ips(); };
  inputs.env = process_env();
  inputs.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  // stop_fd is captured by value, but the descriptor itself must stay open while the picker runs.
  inputs.picker = [stop_fd](const DetectedIps& detected) {
    return run_access_mode_picker(detected, stop_fd);
  };
  return select_access_mode(app, file, inputs);
}

// --- Address wait ---

boost::asio::awaitable<std::expected<std::string, AddressWaitGaveUp>> wait_for_access_address(
    AccessMode mode, DetectedIps& detected, AddressWaitOptions options) {
  if (!options.discover) options.discover = [] { return discover_ips(); };
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  if (!options.sleep) {
    // The timer sits in this coroutine's frame, so it survives the suspension. With use_awaitable
    // a cancelled wait throws, and the exception leaves the outer wait too.
    options.sleep = [](std::chrono::steady_clock::duration duration) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
  }

  const bool tailscale = mode == AccessMode::Tailscale;
  logging::log_info(tailscale ? "Tailscale mode selected but no Tailscale IP detected, waiting up to 30s..."
                              : "LAN mode selected but no LAN IP detected, waiting up to 30s...");
  const auto start = options.now();
  while (true) {
    DetectedIps fresh = options.discover();
    // Only the address of the selected mode counts and is copied back to `detected`; the other
    // kind found in this round is discarded.
    std::optional<std::string>& found = tailscale ? fresh.tailscale : fresh.same_network;
    if (found) {
      (tailscale ? detected.tailscale : detected.same_network) = *found;
      logging::log_info((tailscale ? "Tailscale IP detected: " : "LAN IP detected: ") + *found);
      co_return *found;
    }
    // Checked after discovery, so there is always at least one attempt, and one more after the
    // last sleep. With a limit of 30s and an interval of 4s, an exact clock gives attempts at 0, 4
    // and so on to 32, where the wait ends.
    if (options.now() - start > options.limit) {
      if (tailscale) {
        logging::log_error("Tailscale IP not available after 30s; retrying on next launch");
        co_return std::unexpected(AddressWaitGaveUp{75, kTailscaleBlockedSentence});
      }
      logging::log_error("LAN IP not available after 30s; retrying on next launch");
      co_return std::unexpected(AddressWaitGaveUp{76, kSameNetworkBlockedSentence});
    }
    co_await options.sleep(options.interval);
  }
}

// --- Web client folder and system programs ---

std::optional<std::filesystem::path> bundled_static_dir_for(const std::filesystem::path& executable) {
  // Looks beside the executable's folder: "/a/bin/agent" leads to "/a/Resources/web". The folder
  // counts only if it holds a regular index.html; the error_code overload turns a failed check
  // into nullopt instead of an exception.
  const auto parent = parent_folder(executable);
  if (!parent) return std::nullopt;
  const auto grandparent = parent_folder(*parent);
  if (!grandparent) return std::nullopt;
  auto candidate = *grandparent / "Resources" / "web";
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate / "index.html", error)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> bundled_static_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return bundled_static_dir_for(executable);
}

// Failure to run, an unsuccessful exit, invalid UTF-8 and whitespace-only output all give nullopt,
// so a returned string is never empty and callers can't tell these cases apart.
std::optional<std::string> command_output(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds time_limit) {
  const auto result = platform::system_programs::run_program(program, arguments, {.time_limit = time_limit});
  if (!result || !result->exited_ok()) return std::nullopt;
  if (!base::is_valid_utf8(result->stdout_bytes)) return std::nullopt;
  const std::string_view trimmed = trim(result->stdout_bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace virelant

/*
 * Keeps login items as desktop entries in the user's autostart folder, and passes the reboot item
 * to the systemd daemon object. Status combines two facts: whether the program exists, and what
 * its entry file says. Registering checks the program, writes the entry and starts the program if
 * no verified copy runs; unregistering deletes the entry and then, for the broker, ends its
 * processes. The entry file is the only record of a user's switch-off, so it is read before it is
 * rewritten.
 */
#include "platform/login_items/xdg_login_items.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system_programs/detached_start.hpp"
#include "shared/base/env.hpp"
#include "shared/base/trusted_program.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/store/atomic_write.hpp"
#include "shared/store/private_folder.hpp"

namespace virelant::platform::login_items {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// Returns a view into the caller's text, which must outlive it. Stripping \r lets lines that end
// in CRLF match.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

enum class EntryState { Missing, Enabled, Disabled, Unreadable };

// Only keys inside the [Desktop Entry] group count, so Hidden=true under another group is ignored.
// One switch-off is enough: a later Hidden=false does not undo it. A text without the group is
// Unreadable, not Enabled.
EntryState read_entry(const fs::path& path) {
  const auto text = store::read_file(path, kMaxEntryBytes);
  if (!text)
    return text.error() == std::errc::no_such_file_or_directory ? EntryState::Missing
                                                                : EntryState::Unreadable;
  if (!base::is_valid_utf8(*text)) return EntryState::Unreadable;
  bool in_group = false;
  bool seen_group = false;
  bool disabled = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kEntryGroup;
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      disabled = true;
    }
  }
  if (!seen_group) return EntryState::Unreadable;
  return disabled ? EntryState::Disabled : EntryState::Enabled;
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Failure system_failure(const std::error_code& ec) { return Failure{ec.message()}; }

// glibc's declarations of these lack C linkage in C++; the system calls are plain.
int open_pidfd(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
bool signal_pidfd(int fd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

}  // namespace

fs::path default_autostart_folder() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, in favour of .config under HOME.
  // Without HOME the path starts at the current folder.
  if (const auto xdg = base::env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / "autostart";
  }
  const auto home = base::env_text("HOME");
  return fs::path(home.value_or(".")) / ".config" / "autostart";
}

std::string desktop_entry_exec(const fs::path& program) {
  // The argument is always quoted; inside quotes ", `, $ and \ take a
  // backslash. The value as a whole is then a desktop-entry string, where a
  // backslash is written twice, and % is the field-code escape.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // This pass must follow the quoting one, so that the backslashes added there are doubled too:
  // a$b becomes a\$b, then a\\$b. A raw newline would end the Exec line early.
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

XdgLoginItems::XdgLoginItems(XdgOptions options)
    : options_(std::move(options)), reboot_daemon_(options_.reboot_daemon) {}

fs::path XdgLoginItems::entry_path(Item item) const {
  return options_.autostart_folder / (std::string(item_label(item)) + ".desktop");
}

std::optional<fs::path> XdgLoginItems::program(Item item) const {
  switch (item) {
    case Item::Broker:
      return options_.program_folder / "virelant-background-broker";
    case Item::LegacyAgent:
      return options_.program_folder / "virelant-server";
    case Item::RebootDaemon:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t XdgLoginItems::status(Item item) {
  if (item == Item::RebootDaemon) return reboot_daemon_.status();
  const auto prog = program(item);
  if (!prog) return kUnreadable;
  // Checked before the entry, so an entry left behind by a removed program gives kNotFound, not
  // kEnabled.
  if (!has_metadata(*prog)) return kNotFound;
  switch (read_entry(entry_path(item))) {
    case EntryState::Missing:
      return kNotRegistered;
    case EntryState::Enabled:
      return kEnabled;
    case EntryState::Disabled:
      return kRequiresApproval;
    case EntryState::Unreadable:
      return kUnreadable;
  }
  return kUnreadable;
}

Outcome XdgLoginItems::register_item(Item item) {
  if (item == Item::RebootDaemon) return reboot_daemon_.register_daemon();
  if (item != Item::Broker) {
    return std::unexpected(Failure{"This login item cannot be registered on this system."});
  }
  // Only Broker gets this far, and program() has a path for it, so the optional holds a value.
  const fs::path prog = *program(item);
  if (!has_metadata(prog))
    return std::unexpected(Failure{"The login item's program is not in the application bundle."});
  // It will run as this user at every login: nobody else may be able to
  // replace it, nor any folder above it.
  if (const auto trusted = base::open_trusted_program(prog); !trusted) {
    return std::unexpected(
        Failure{"The login item's program could be replaced by another user: " + trusted.error().where});
  }
  const fs::path entry = entry_path(item);
  const EntryState state = read_entry(entry);
  // An entry the user switched off stays off, and nothing starts.
  if (state == EntryState::Disabled) return {};
  if (auto made = store::create_private_folder(options_.autostart_folder); !made) {
    return std::unexpected(system_failure(made.error()));
  }
  const std::string text =
      std::string(kEntryGroup) +
      "\nType=Application\nName=Virelant Background Startup\nExec=" + desktop_entry_exec(prog) +
      "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  // Written before the start: if starting fails, the call reports that, but the entry stays for
  // the next login.
  if (auto written = store::atomic_replace(entry, text); !written) {
    return std::unexpected(system_failure(written.error()));
  }
  // Like a service manager, start no second copy of a program that runs.
  if (options_.probe.list) {
    if (const auto running = options_.probe.list(prog); running) {
      for (const RunningProcess& p : *running) {
        // An unverified match does not count as a running copy, and neither does a failed listing;
        // the program is then started.
        if (p.verified) return {};
      }
    }
  }
  if (auto started = system_programs::start_detached(prog.string(), {}); !started) {
    return std::unexpected(system_failure(started.error()));
  }
  return {};
}

Outcome XdgLoginItems::unregister_item(Item item) {
  if (item == Item::RebootDaemon) return reboot_daemon_.unregister_daemon();
  const auto prog = program(item);
  if (!prog) return std::unexpected(Failure{"This login item cannot be registered on this system."});
  std::error_code ec;
  // Removing a missing entry is no error, so a repeated call gets past this step. A user's
  // switch-off goes with the file: a later register_item() finds it Missing and writes an enabled
  // entry.
  fs::remove(entry_path(item), ec);
  if (ec) return std::unexpected(system_failure(ec));
  // The entry is already gone here, so a failure to stop the broker does not bring it back at the
  // next login. For LegacyAgent only the entry is removed.
  if (item == Item::Broker) return stop_processes(*prog);
  return {};
}

// Sends SIGTERM to each process that still matches the listing, waits up to stop_grace for all of
// them together, then sends SIGKILL to those left. It does not wait again after SIGKILL.
Outcome XdgLoginItems::stop_processes(const fs::path& prog) {
  if (!options_.probe.list || !options_.probe.start_time) return std::unexpected(Failure{});
  const auto listed = options_.probe.list(prog);
  if (!listed) return std::unexpected(Failure{listed.error()});
  std::vector<base::UniqueFd> signalled;
  for (const RunningProcess& p : *listed) {
    if (!p.verified || p.pid == 0) continue;
    // Held through a pidfd, the process cannot be swapped for another one
    // between the check and the signal.
    base::UniqueFd fd(open_pidfd(p.pid));
    if (!fd.valid()) continue;
    // The pid may have been reused since the listing. If pid 4242 was listed with start second 100
    // and now reports 130, fd names another process and is dropped without a signal.
    const auto started = options_.probe.start_time(p.pid);
    if (!started || started->first != p.start_sec || started->second != p.start_usec) continue;
    if (signal_pidfd(fd.get(), SIGTERM)) signalled.push_back(std::move(fd));
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
  while (!signalled.empty()) {
    std::vector<pollfd> fds;
    for (const auto& fd : signalled) fds.push_back({fd.get(), POLLIN, 0});
    // Worked out again each round, so exits and interrupted polls do not extend the wait. The cast
    // drops fractions: 0.6 ms left becomes 0 and ends the loop. A negative timeout would make poll
    // wait without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    std::vector<base::UniqueFd> running;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A pidfd turns readable when its process exits. fds was filled in the order of signalled,
      // so index i means the same process in both; after EINTR revents are zero and all are kept.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) running.push_back(std::move(signalled[i]));
    }
    signalled = std::move(running);
  }
  for (const auto& fd : signalled) signal_pidfd(fd.get(), SIGKILL);
  return {};
}

// Tries xdg-open even when the folder could not be made.
void XdgLoginItems::open_settings() {
  // The folder must exist for a file manager to show it; failures here are
  // not reported, as the caller promises to answer without an error.
  (void)store::create_private_folder(options_.autostart_folder);
  (void)system_programs::start_detached("xdg-open", {options_.autostart_folder.string()});
}

}  // namespace virelant::platform::login_items

/*
 * Gathers what the desktop can find out locally about the agent and turns it into a list of
 * checks, a short summary and a time stamp. run_diagnostics collects the facts, awaiting the slow
 * reads, and build_diagnostics turns them into entries without touching the system. The lifecycle
 * generation is read first and compared last, and if the agent changed in between, the listener
 * findings are dropped instead of shown as current. Entries say "ok" only for what was confirmed;
 * what was not measured stays "unknown". open_privacy_settings stands apart and opens a settings
 * pane.
 */
#include "apps/desktop/supervision/diagnostics.hpp"

#include <boost/url/parse.hpp>

#include <cstdio>
#include <mutex>

#include "platform/system_programs/program_runner.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::supervision {
namespace {

using Json = nlohmann::ordered_json;
using discovery::PortObservation;

// An answer of exactly this size is accepted. The runner is allowed one byte more, so that a
// cut-off answer is never mistaken for a whole one.
constexpr std::size_t kTailscaleOutputLimit = 1024 * 1024;
constexpr std::chrono::seconds kTailscaleTimeLimit{3};
constexpr std::string_view kDiagnosticsOpener = "xdg-open";

// Leaving out the description stores an empty optional, which to_json writes as null, so the key
// is present in every entry.
DiagnosticCheck diagnostic_entry(std::string_view key, std::string_view label, std::string_view state,
                                 std::string status_text,
                                 std::optional<std::string> description = std::nullopt) {
  return {std::string(key), std::string(label), std::string(state), std::move(status_text),
          std::move(description)};
}

Json diagnostic_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Takes the exact stored names. readiness_checks handles an empty mode before calling this, so the
// last line is for saved values it does not know.
std::string_view saved_mode_name(std::string_view mode) {
  if (mode == "tailscale") return "Tailscale";
  if (mode == "same-network") return "Same Network";
  return "Unrecognized saved mode";
}

// The target URL's host and port as a socket address, when the host is an
// IP address; the scheme's port when none is given.
std::optional<discovery::SocketAddress> target_socket_address(const std::string& url) {
  // Needs an absolute URL with a scheme; anything else yields no address, which bind_address_check
  // treats as no match.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::uint16_t port = 0;
  if (parsed->has_port() && !parsed->port().empty()) {
    port = parsed->port_number();
    // port_number gives 0 for a value that does not fit 16 bits as well as for a literal 0;
    // neither can be a target.
    if (port == 0) return std::nullopt;
  } else {
    switch (parsed->scheme_id()) {
      case boost::urls::scheme::http:
      case boost::urls::scheme::ws:
        port = 80;
        break;
      case boost::urls::scheme::https:
      case boost::urls::scheme::wss:
        port = 443;
        break;
      default:
        return std::nullopt;
    }
  }
  std::string host;
  if (parsed->host_type() == boost::urls::host_type::ipv4) {
    host = parsed->host_ipv4_address().to_string();
  } else if (parsed->host_type() == boost::urls::host_type::ipv6) {
    host = "[" + parsed->host_ipv6_address().to_string() + "]";
  } else {
    return std::nullopt;
  }
  return discovery::SocketAddress::parse(host + ":" + std::to_string(port));
}

bool same_endpoint(const discovery::SocketAddress& a, const discovery::SocketAddress& b) {
  return a.v6 == b.v6 && a.bytes == b.bytes && a.port == b.port;
}

// Verified and Unchecked return from inside the switch. Only Failed reaches the end, where the
// kind of failure picks between an unreachable listener and one whose identity could not be
// established.
DiagnosticCheck server_health_check(const ListenerVerification& target) {
  constexpr std::string_view key = "server-health";
  constexpr std::string_view label = "Server Health";
  switch (target.kind) {
    case ListenerVerification::Kind::Verified:
      return diagnostic_entry(
          key, label, "ok", "Verified Agent responded to a local probe.",
          "This check does not verify Viewer authentication, capture, input or audio, firewall policy, "
          "or reachability from another device.");
    case ListenerVerification::Kind::Unchecked:
      return diagnostic_entry(
          key, label, "unknown",
          "Current Agent response not verified. Refresh Checks after checking Server Status.");
    case ListenerVerification::Kind::Failed:
      break;
  }
  return diagnostic_entry(key, label, "warning",
                          discovery::is_not_ready_yet(target.failure) ? "Agent listener unreachable"
                                                                      : "Agent identity unverified",
                          "Diagnostic code: " + std::string(discovery::display_name(target.failure)));
}

// Sources whose first process list and first socket snapshot are kept and
// handed out once more; later calls read the system afresh.
class DiagnosticsFirstLook {
 public:
  using ProcessList = std::expected<std::vector<discovery::ProcessIdentity>, std::string>;
  using Snapshot = std::expected<discovery::SocketSnapshot, std::string>;

  // The returned functions capture `this`, so this object must outlive every copy of the sources
  // and every snapshot still being awaited.
  discovery::Sources sources() {
    discovery::Sources out = discovery::Sources::system();
    // The copy keeps the system's own functions: `out.processes` and `out.socket_snapshot` are
    // replaced below, and calling them from inside would recurse.
    auto system = out;
    out.processes = [this, system](const std::filesystem::path& exe) {
      std::lock_guard lock(mutex_);
      // The first call reads and stores, the second returns the stored list and sets the flag, and
      // the third and later calls read again. A reused list ignores `exe`, so the first two calls
      // must ask for the same executable, as run_diagnostics does by passing owner->executable to
      // both.
      if (processes_ && !processes_reused_) {
        processes_reused_ = true;
        return *processes_;
      }
      ProcessList list = system.processes(exe);
      // A failed read is kept like a good one, so the second caller sees the same error instead of
      // trying again.
      if (!processes_) processes_ = list;
      return list;
    };
    out.socket_snapshot = [this, system]() -> boost::asio::awaitable<Snapshot> {
      // Follows the same store, reuse once, then read afresh order as the process list.
      if (snapshot_ && !snapshot_reused_) {
        snapshot_reused_ = true;
        co_return *snapshot_;
      }
      Snapshot taken = co_await system.socket_snapshot();
      if (!snapshot_) snapshot_ = taken;
      co_return taken;
    };
    return out;
  }

 private:
  std::mutex mutex_;  // the process list is read on the blocking pool
  std::optional<ProcessList> processes_;
  bool processes_reused_ = false;
  std::optional<Snapshot> snapshot_;
  bool snapshot_reused_ = false;
};

}  // namespace

// The ordered json type keeps keys in the order written here, and PermissionCheck adds its own key
// after these five.
Json DiagnosticCheck::to_json() const {
  Json out = Json::object();
  out["key"] = key;
  out["label"] = label;
  out["state"] = state;
  out["status_text"] = status_text;
  out["description"] = diagnostic_text_or_null(description);
  return out;
}

Json PermissionCheck::to_json() const {
  Json out = entry.to_json();
  out["action_label"] = diagnostic_text_or_null(action_label);
  return out;
}

Json DiagnosticsPayload::to_json() const {
  Json out = Json::object();
  Json perms = Json::array();
  for (const auto& p : permissions) perms.push_back(p.to_json());
  Json checks = Json::array();
  for (const auto& c : diagnostics) checks.push_back(c.to_json());
  out["permissions"] = std::move(perms);
  out["diagnostics"] = std::move(checks);
  out["summary"] = summary;
  out["updated_at"] = updated_at;
  return out;
}

// Fixed entries that read nothing: the desktop cannot see the agent's permissions, so each state
// is "unknown" and the text says where to look. The audio entry has no action label because there
// is no pane to offer.
std::vector<PermissionCheck> permission_checks() {
  return {
      {diagnostic_entry(
           "screen-recording", "Screen Recording", "unknown",
           "Not checked for the Agent \u2014 verify in System Settings \u2192 Privacy & Security \u2192 "
           "Screen "
           "Recording.",
           "Check the actual Virelant Agent/app used for capture. Desktop tool availability or Desktop's own "
           "permission does not establish Agent permission. macOS may require a restart after approval."),
       "Open Screen Recording Settings"},
      {diagnostic_entry(
           "accessibility", "Accessibility", "unknown",
           "Not checked for the Agent \u2014 verify in System Settings \u2192 Privacy & Security \u2192 "
           "Accessibility.",
           "Required for authorized mouse/keyboard control. Check the correct Virelant Agent/app, then test "
           "control in an authenticated Viewer."),
       "Open Accessibility Settings"},
      {diagnostic_entry("system-audio", "System / Internal Audio", "unknown",
                        "Not checked \u2014 Desktop has no authoritative audio capture status.",
                        "Test system audio in an authenticated Viewer with the required authority. A running "
                        "Agent does not "
                        "prove audio readiness. The microphone is never captured."),
       std::nullopt},
  };
}

DiagnosticCheck bind_address_check(const std::optional<PortObservation>& port,
                                   const std::optional<std::string>& target_url) {
  constexpr std::string_view key = "bind-address";
  constexpr std::string_view label = "Bind Address";
  // No observation and an observation without addresses read the same here; port_check tells them
  // apart.
  if (!port || port->addresses.empty()) {
    return diagnostic_entry(key, label, "unknown", "Tracked Agent bind address not verified.");
  }
  std::string listed;
  for (const auto& address : port->addresses) {
    if (!listed.empty()) listed += ", ";
    listed += address.to_string();
  }
  const auto target = target_url ? target_socket_address(*target_url) : std::nullopt;
  // One matching address is enough. With no usable target the result is a warning, even though a
  // listener was found, because there is nothing to confirm it against.
  const bool matches = target && std::ranges::any_of(port->addresses, [&](const discovery::SocketAddress& a) {
                         return same_endpoint(a, *target);
                       });
  if (matches) {
    return diagnostic_entry(
        key, label, "ok", std::move(listed),
        "OS-verified listener matches the target address; remote reachability is untested.");
  }
  return diagnostic_entry(
      key, label, "warning", std::move(listed),
      "OS-verified listener does not match a confirmed target address. Refresh Server Status.");
}

// Runs from strongest to weakest evidence: an address owned by the tracked agent, then a listener
// of unproven ownership, then none. Seeing none is "unknown", not "ok", because another program
// may take the port at any time.
DiagnosticCheck port_check(const std::optional<PortObservation>& port) {
  constexpr std::string_view key = "port";
  constexpr std::string_view label = "Port (19826)";
  if (!port) return diagnostic_entry(key, label, "unknown", "OS listener inspection unavailable.");
  if (!port->addresses.empty()) {
    return diagnostic_entry(key, label, "ok", "OS ownership verified for the tracked Agent listener.",
                            "Listener ownership is not a remote access or firewall test.");
  }
  if (port->listener_seen) {
    return diagnostic_entry(key, label, "warning",
                            "A TCP listener was observed; ownership by the tracked Agent was not verified.");
  }
  return diagnostic_entry(key, label, "unknown",
                          "No TCP listener observed; port availability is not reserved or confirmed.");
}

// Needs both BackendState "Running" and Self.Online true. Malformed text, a missing key or a wrong
// type gives false, never an error.
bool tailscale_confirmed(std::string_view status_json) {
  const auto read = base::parse_json_strict(status_json);
  if (!read || !read->is_object()) return false;
  const nlohmann::json& parsed = *read;
  const auto backend = parsed.find("BackendState");
  // The type is tested before get, which would throw on a value that is not a string.
  if (backend == parsed.end() || !backend->is_string() || backend->get<std::string>() != "Running")
    return false;
  const auto self = parsed.find("Self");
  if (self == parsed.end() || !self->is_object()) return false;
  const auto online = self->find("Online");
  return online != self->end() && online->is_boolean() && online->get<bool>();
}

// The mode is tested first, so output is ignored unless the saved mode is Tailscale. The result is
// "ok" or "unknown" but never a warning, since a missing or unhelpful command line tool proves
// nothing about the app.
DiagnosticCheck tailscale_check(std::string_view access_mode, const std::optional<std::string>& output) {
  constexpr std::string_view key = "tailscale";
  constexpr std::string_view label = "Tailscale";
  if (access_mode != "tailscale")
    return diagnostic_entry(key, label, "unknown", "Not checked (saved mode is not Tailscale).");
  if (!output) {
    return diagnostic_entry(
        key, label, "unknown",
        "Tailscale CLI status unavailable. Check the Tailscale app; CLI absence does not prove the app is "
        "disconnected.");
  }
  if (tailscale_confirmed(*output)) {
    return diagnostic_entry(key, label, "ok",
                            "Local Tailscale reports Running and Online; peer reachability is not tested.");
  }
  return diagnostic_entry(
      key, label, "unknown",
      "Tailscale running/online state was not confirmed. Check the Tailscale app and login.");
}

// Returns nine entries in a fixed order that the summary repeats. When the lifecycle changed,
// `target` and `port` are blanked first, so health, bind address, target URL and port all fall
// back to "unknown" without a test of their own. Later code here should read these locals, not
// facts.target or facts.port.
std::vector<DiagnosticCheck> readiness_checks(const DiagnosticsFacts& facts) {
  const ListenerVerification target =
      facts.lifecycle_unchanged ? facts.target : ListenerVerification::unchecked();
  const std::optional<PortObservation> port = facts.lifecycle_unchanged ? facts.port : std::nullopt;
  const bool verified = target.kind == ListenerVerification::Kind::Verified;
  std::vector<DiagnosticCheck> out;
  // Matches the number of entries pushed below.
  out.reserve(9);

  if (!facts.lifecycle_unchanged) {
    out.push_back(diagnostic_entry("server-process", "Server Process", "unknown",
                                   "Agent lifecycle changed during checks. Refresh Checks."));
  } else if (verified) {
    out.push_back(diagnostic_entry("server-process", "Server Process", "ok",
                                   "Tracked Agent identity and local listener verified."));
  } else {
    out.push_back(diagnostic_entry(
        "server-process", "Server Process", "unknown",
        "Desktop lifecycle: " + facts.state_word + "; current Agent response not confirmed."));
  }
  out.push_back(server_health_check(target));
  out.push_back(bind_address_check(port, facts.target_url));
  out.push_back(diagnostic_entry(
      "firewall", "Firewall (macOS)", "unknown",
      "Not checked \u2014 firewall policy and incoming access are unverified.",
      "If connection fails, check the listener, network and System Settings \u2192 Network \u2192 "
      "Firewall \u2192 Options. A successful local probe does not test access from another device."));
  // The only access-mode case that warns. A saved mode stays "unknown", since a preference does
  // not show that access works.
  if (facts.access_mode.empty()) {
    out.push_back(diagnostic_entry("access-mode", "Access Mode", "warning", "No saved access mode"));
  } else {
    out.push_back(diagnostic_entry("access-mode", "Access Mode", "unknown",
                                   "Saved preference: " + std::string(saved_mode_name(facts.access_mode)) +
                                       "; active access readiness is not verified."));
  }
  if (verified) {
    out.push_back(
        diagnostic_entry("target-url", "Target URL", "ok",
                         "Local Agent response verified at the target URL; remote reachability untested."));
  } else {
    out.push_back(
        diagnostic_entry("target-url", "Target URL", "unknown", "Current target response not verified."));
  }
  out.push_back(diagnostic_entry(
      "pairing-code", "Pairing Code", "unknown",
      facts.pairing_code_cached
          ? "A code is cached; validity/consumption has not been checked."
          : "No code cached. Use Generate Pairing Code on Access after Agent verification."));
  // Uses the facts directly, as Tailscale's state belongs to the machine and does not go stale
  // when the agent restarts.
  out.push_back(tailscale_check(facts.access_mode, facts.tailscale_output));
  out.push_back(port_check(port));
  return out;
}

// Writes label and state only, one line per check, such as "Tailscale: unknown". Status texts,
// which can hold listener addresses, stay out of it.
std::string build_summary(const std::vector<PermissionCheck>& permissions,
                          const std::vector<DiagnosticCheck>& diagnostics) {
  std::string out = "Virelant Diagnostics (local checks; remote access is not certified)";
  const auto line = [&out](const DiagnosticCheck& c) { out += "\n" + c.label + ": " + c.state; };
  for (const auto& p : permissions) line(p.entry);
  for (const auto& c : diagnostics) line(c);
  return out;
}

std::string updated_at_text(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 shows as 00:00:00 UTC, since negative remainders would print minus
  // signs.
  const long long seconds = since_epoch < 0 ? 0 : since_epoch;
  char text[16];
  // The time of day comes from remainders, without a calendar: 90061 seconds are 25 h, 1 min and 1
  // s, shown as "01:01:01 UTC". That is 12 characters and a closing zero, which fits the 16 bytes.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld UTC", (seconds / 3600) % 24, (seconds / 60) % 60,
                seconds % 60);
  return text;
}

DiagnosticsPayload build_diagnostics(const DiagnosticsFacts& facts,
                                     std::chrono::system_clock::time_point now) {
  DiagnosticsPayload out{permission_checks(), readiness_checks(facts), {}, updated_at_text(now)};
  // Built from the finished lists, so the summary cannot disagree with the entries beside it.
  out.summary = build_summary(out.permissions, out.diagnostics);
  return out;
}

// Blocks until the program ends or the time limit passes, so run_diagnostics calls it on the
// blocking pool.
std::optional<std::string> tailscale_status_output() {
  namespace sp = platform::system_programs;
  sp::RunOptions options;
  options.time_limit = kTailscaleTimeLimit;
  // One byte past the limit tells an oversized answer from one that fits.
  options.max_output_bytes = kTailscaleOutputLimit + 1;
  const auto ran = sp::run_program("tailscale", {"status", "--json"}, options);
  // A program that could not run, did not exit cleanly or wrote too much gives no output at all,
  // which tailscale_check reports as status unavailable.
  if (!ran || !ran->exited_ok() || ran->stdout_bytes.size() > kTailscaleOutputLimit) return std::nullopt;
  return std::move(ran->stdout_bytes);
}

// `s` and its services are used across every await here, so they must outlive the whole run.
boost::asio::awaitable<DiagnosticsPayload> run_diagnostics(ServerProcessState& s) {
  Services& services = s.services();
  DiagnosticsFacts facts;
  // Must be read before any other fact: a change after this point then shows up in the comparison
  // at the end.
  const std::uint64_t generation = s.lifecycle_generation.load(std::memory_order_acquire);
  facts.state_word = s.state.get();
  const auto agent_pid = s.pid.get();
  facts.access_mode = s.access_mode.get().value_or("");
  facts.target_url = s.target_url.get();
  facts.pairing_code_cached = s.pairing_code.get().has_value();

  const auto owner = co_await s.diagnostic_listener_owner(agent_pid, generation);

  // The port observation's process list and socket snapshot also serve as
  // the first look of the target check, which takes its second look afresh:
  // each socket snapshot costs a run of lsof.
  DiagnosticsFirstLook first_look;
  const discovery::Sources sources = first_look.sources();
  std::optional<std::filesystem::path> executable;
  if (owner) {
    executable = owner->executable;
  } else if (auto bundled = services.server_binary()) {
    executable = std::move(*bundled);
  }
  if (executable) {
    const std::optional<discovery::ProcessGeneration> tracked =
        owner ? std::optional(owner->identity) : std::nullopt;
    facts.port = co_await discovery::port_observation(*executable, tracked, sources);
  }

  // The order decides which reason is shown: an agent that is not running was not checked, while a
  // running one without a proven owner or a target URL counts as failed.
  if (facts.state_word != "running") {
    facts.target = ListenerVerification::unchecked();
  } else if (!owner) {
    facts.target = ListenerVerification::failed(owner.error());
  } else if (!facts.target_url) {
    facts.target = ListenerVerification::failed(ListenerFailure::TargetMissing);
  } else {
    const auto found =
        co_await discovery::discover_at(owner->executable, *facts.target_url, owner->identity, sources);
    facts.target = found ? ListenerVerification::verified() : ListenerVerification::failed(found.error());
  }

  // Skipped in other modes, where tailscale_check ignores the output; the run could otherwise add
  // up to three seconds.
  if (facts.access_mode == "tailscale")
    facts.tailscale_output = co_await async::run_blocking(tailscale_status_output);

  bool unchanged = s.target_url.get() == facts.target_url;
  // A pid can be reused, so the same number is not proof enough. The start time, in seconds and
  // microseconds, must match too, and a process that has gone counts as changed.
  if (unchanged && owner) {
    const std::uint32_t owner_pid = owner->identity.pid;
    auto read = [&services, owner_pid] { return services.process_generation(owner_pid); };
    const auto now = co_await async::run_blocking(read);
    unchanged =
        now && now->start_sec == owner->identity.start_sec && now->start_usec == owner->identity.start_usec;
  }
  // Read last, after every await above, so a change during any of them is caught.
  facts.lifecycle_unchanged =
      unchanged && s.lifecycle_generation.load(std::memory_order_acquire) == generation;
  co_return build_diagnostics(facts, std::chrono::system_clock::now());
}

boost::asio::awaitable<std::expected<void, std::string>> open_privacy_settings(ServerProcessState& s,
                                                                               PrivacyPane pane) {
  using Result = std::expected<void, std::string>;
  const bool screen = pane == PrivacyPane::ScreenRecording;
  const std::string url =
      screen ? "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
             : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  Services& services = s.services();
  // Captures `url` by reference. That holds because the coroutine frame keeps it alive until the
  // await below returns.
  auto open = [&services, &url] { return services.run_program(std::string(kDiagnosticsOpener), {url}); };
  const auto ran = co_await async::run_blocking(open);
  // Two failures are kept apart: here the opener could not be run at all, and its error is passed
  // on. Below it ran without success, so the user gets the manual route to the pane that was asked
  // for.
  if (!ran) co_return Result(std::unexpect, "Failed to open Settings: " + ran.error());
  if (!ran->succeeded()) {
    co_return Result(
        std::unexpect,
        screen ? "Could not open Settings automatically. Please open System Settings \u2192 Privacy & "
                 "Security \u2192 Screen Recording manually."
               : "Could not open Settings automatically. Please open System Settings \u2192 Privacy & "
                 "Security \u2192 Accessibility manually.");
  }
  co_return Result{};
}

}  // namespace virelant::supervision

/*
 * Holds the desktop's record of its agent and keeps it consistent while launches, log readers,
 * readiness checks and stops run at the same time. Each launch has a generation number, and work
 * begun for an older one is dropped when the numbers differ. Agent output passes through
 * add_agent_log, which picks out the URL and pairing code; to_payload turns the record into the
 * status that is shown. Where locks nest, the order is command_lock, lifecycle_lock, child.mutex,
 * launch.mutex.
 */
#include "apps/desktop/supervision/server_process_state.hpp"

#include "apps/desktop/supervision/login_status.hpp"
#include "apps/desktop/supervision/stop.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/setting.hpp"
#include "shared/base/unicode.hpp"
#include "shared/settings/desktop_config.hpp"

namespace virelant::supervision {
namespace {

using Json = nlohmann::ordered_json;

// An empty value becomes null and is not left out, so its key is present in each payload.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string exit_code_text(const ChildExit& exit) {
  return exit.code ? "Some(" + std::to_string(*exit.code) + ")" : std::string("None");
}

// Exit codes with advice for the user; for other codes reap_if_exited falls back to the agent's
// last error line.
std::optional<std::string_view> exit_sentence(int code) {
  switch (code) {
    case 75:
      return "Tailscale has no address available to this macOS user. Open Tailscale, confirm it is "
             "connected, "
             "then start the server again. You can also select Same Network for a trusted local network.";
    case 76:
      return "No Same Network address is available. Connect this Mac to a trusted local network, then start "
             "the "
             "server again.";
    case 77:
      return "Native input could not initialize. Open Permissions, check Accessibility for the Virelant "
             "app/Agent "
             "you are running, then start the server again.";
    default:
      return std::nullopt;
  }
}

}  // namespace

// The text is also the marker that reap_if_exited hands to last_error_line, so for pid 77 the
// logged line and the marker must both be "[desktop] Server started (PID: 77)".
std::string server_started_line(std::uint32_t pid) {
  return "[desktop] Server started (PID: " + std::to_string(pid) + ")";
}

Json ServerStatusPayload::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["pid"] = optional_json(pid);
  out["message"] = message;
  Json entries = Json::array();
  for (const auto& e : logs) entries.push_back(e.to_json());
  out["logs"] = std::move(entries);
  out["access_mode"] = optional_json(access_mode);
  out["target_url"] = optional_json(target_url);
  out["pairing_code"] = optional_json(pairing_code);
  out["url_verified"] = url_verified;
  out["listener_failure"] =
      listener_failure ? Json(std::string(discovery::json_name(*listener_failure))) : Json(nullptr);
  out["persistent"] = persistent;
  return out;
}

// The warning sink shares ownership of this relay, so a warning that arrives during or after the
// record's destruction still finds a valid mutex and a null `state`.
struct ServerProcessState::WarningRelay {
  std::mutex mutex;
  ServerProcessState* state = nullptr;  // none once the record is gone
  base::SettingWarningSink previous;
};

ServerProcessState::ServerProcessState(Services services)
    : services_(std::move(services)), warning_relay_(std::make_shared<WarningRelay>()) {
  const auto cfg = settings::DesktopConfig::load_from(services_.config_dir());
  persistent.set(normalized_status(*services_.login_items, platform::login_items::Item::LegacyAgent) == 1);
  add_log("[desktop] Virelant Desktop Shell started");
  // A warning given meanwhile waits for the new sink.
  warning_relay_->previous = base::set_setting_warning_sink(nullptr);
  // Filled in before the new sink is installed, while nothing else can reach the relay, so no lock
  // is needed.
  warning_relay_->state = this;
  base::set_setting_warning_sink([relay = warning_relay_](std::string_view warning) {
    std::lock_guard lock(relay->mutex);
    if (relay->state) relay->state->add_log("[desktop] " + std::string(warning));
#ifdef VIRELANT_DESKTOP_TEST_BUILD
    // Tests read them on standard error as well, as the process log writes them.
    if (relay->previous) relay->previous(warning);
#endif
  });
  if (!cfg.access_mode) add_log("[desktop] Server not started \u2014 choose an access mode first");
  message.set(cfg.access_mode ? "Remote Access is stopped" : "Choose an access mode before starting");
  access_mode.set(cfg.access_mode);
}

ServerProcessState::~ServerProcessState() {
  {
    // Taking the mutex waits for a warning that is being logged right now; later ones find null
    // and leave the dying record alone.
    std::lock_guard lock(warning_relay_->mutex);
    warning_relay_->state = nullptr;
  }
  base::set_setting_warning_sink(warning_relay_->previous);
  // A destructor cannot co_await, so the mutex is only tried, and the child is killed here only if
  // that succeeds.
  auto held = child.mutex.try_lock();
  if (held.owns_lock() && child.value) {
    (void)child.value->kill();
    child.value.reset();
  }
}

std::expected<void, std::string> ServerProcessState::ensure_desktop_active() const {
  if (quitting.load()) return std::unexpected(std::string(kQuittingText));
  return {};
}

ServerStatusPayload ServerProcessState::to_payload() const {
  ServerStatusPayload p;
  // The generation is read before and after the verification. If it moved, the verification may
  // belong to another launch and is reported as "unknown".
  const std::uint64_t generation = lifecycle_generation.load();
  p.state = state.get();
  p.pid = pid.get();
  p.target_url = target_url.get();
  p.pairing_code = pairing_code.get();
  ListenerVerification verification = listener_verification.get();
  if (lifecycle_generation.load() != generation) verification = ListenerVerification::unchecked();
  // Message, logs and access mode are read nested, in this order; the fields above are read one at
  // a time and may come from slightly different moments.
  message.with([&](const std::string& m) {
    p.message = m;
    logs.with([&](const LogRing& ring) {
      p.logs.assign(ring.entries().begin(), ring.entries().end());
      p.access_mode = access_mode.get();
    });
  });
  switch (verification.kind) {
    case ListenerVerification::Kind::Unchecked:
      p.url_verified = "unknown";
      break;
    case ListenerVerification::Kind::Verified:
      p.url_verified = "verified";
      break;
    case ListenerVerification::Kind::Failed:
      p.url_verified = std::string(discovery::url_verified_text(verification.failure));
      p.listener_failure = verification.failure;
      break;
  }
  p.persistent = persistent.get();
  return p;
}

// Guards what an agent's output may write into the record. "starting" is accepted so that a URL
// printed before the state turns to "running" is not lost; an empty pid matches no agent.
bool ServerProcessState::lifecycle_can_publish_connection_state(std::uint64_t generation,
                                                                std::uint32_t agent_pid) const {
  if (lifecycle_generation.load() != generation) return false;
  const std::string word = state.get();
  if (word != "starting" && word != "running") return false;
  return pid.get() == agent_pid;
}

// The caller must hold child.mutex, which keeps `owned_child` valid, and must not hold
// launch.mutex, which is taken here. The answer holds only while child.mutex stays held, and even
// then the process may exit or a flag may change.
boost::asio::awaitable<bool> ServerProcessState::verifier_still_owns_lifecycle(
    AgentChild* owned_child, const ManagedAgentLaunch& expected) {
  if (logout_in_progress.load() || quitting.load()) co_return false;
  {
    auto held = co_await launch.mutex.lock();
    if (launch.value != expected) co_return false;
  }
  if (state.get() != "running") co_return false;
  if (lifecycle_generation.load() != expected.lifecycle_generation) co_return false;
  if (pid.get() != expected.pid) co_return false;
  if (owned_child == nullptr || owned_child->pid() != expected.pid) co_return false;
  const auto polled = owned_child->try_wait();
  // The outer result is false if polling failed, and the inner value is set once the child has
  // exited. Only a successful poll without an exit counts as owned.
  co_return polled && !*polled;
}

// Finds which executable and process start the listener should belong to. An owned child takes
// precedence and must match the launch record; the attached external agent is considered only when
// the child slot is empty.
boost::asio::awaitable<std::expected<ListenerOwner, ListenerFailure>>
ServerProcessState::diagnostic_listener_owner(std::optional<std::uint32_t> agent_pid,
                                              std::uint64_t generation) {
  using Result = std::expected<ListenerOwner, ListenerFailure>;
  std::optional<discovery::ProcessIdentity> attached;
  {
    auto held = co_await child.mutex.lock();
    if (child.value) {
      std::optional<ManagedAgentLaunch> record;
      {
        auto launch_held = co_await launch.mutex.lock();
        record = launch.value;
      }
      // Without a start time, a reused pid could not be told from the launched process, so no
      // owner is named.
      if (!record || !record->start)
        co_return Result(std::unexpect, ListenerFailure::ProcessGenerationUnavailable);
      if (record->lifecycle_generation != generation || agent_pid != record->pid ||
          !co_await verifier_still_owns_lifecycle(child.value.get(), *record)) {
        co_return Result(std::unexpect, ListenerFailure::LifecycleChanged);
      }
      co_return ListenerOwner{record->executable, *record->start};
    }
    attached = external_agent.get();
  }
  // An empty `agent_pid` does not equal a pid, so it ends here as well.
  if (!attached || agent_pid != attached->pid)
    co_return Result(std::unexpect, ListenerFailure::ExpectedProcessMissing);
  const auto executable = services_.server_binary();
  if (!executable) co_return Result(std::unexpect, ListenerFailure::ExpectedBinaryUnavailable);
  co_return ListenerOwner{*executable, {attached->start_sec, attached->start_usec, attached->pid}};
}

void ServerProcessState::add_log(std::string_view text) {
  const std::uint64_t stamp = unix_millis(std::chrono::system_clock::now());
  // No budget: the agent's lines come within its own, and cutting one again
  // would change a line that is already as the log writes it.
  std::string line = base::escape_line_text(text);
  logs.with([&](LogRing& ring) { ring.append({stamp, std::move(line)}); });
}

// The line is examined before it is logged, because the label rule below needs the newest entry to
// be the line before this one. Values are stored inside the callbacks and announced only after the
// line itself, so the log reads in the order of events.
void ServerProcessState::add_agent_log(const std::string& line, std::uint64_t generation,
                                       std::uint32_t agent_pid) {
  const std::string_view trimmed = base::trim_unicode_white_space(line);
  auto current = [&] { return lifecycle_generation.load() == generation; };
  bool url_stored = false;
  bool code_stored = false;
  auto publish_code = [&](const std::string& code, bool replace) {
    pairing_code.with([&](std::optional<std::string>& stored) {
      if (stored && !replace) return;
      // Checked again inside the callback, since a stop or a new launch may have come after the
      // outer current() test.
      if (!lifecycle_can_publish_connection_state(generation, agent_pid)) return;
      stored = code;
      code_stored = true;
    });
  };

  if (current()) {
    if (const auto url = listener_url_in_line(trimmed)) {
      target_url.with([&](std::optional<std::string>& stored) {
        // The first URL of a launch is kept until clear_connection_state; later ones are ignored.
        if (stored) return;
        if (!lifecycle_can_publish_connection_state(generation, agent_pid)) return;
        stored = *url;
        url_stored = true;
      });
    }
  }
  bool rule_a = false;
  if (current()) {
    // A regenerated code replaces the stored one because the old code is out of date. A code from
    // an invite link or below a label only fills an empty slot.
    if (const auto code = regenerated_pairing_code_from_line(trimmed)) {
      rule_a = true;
      publish_code(*code, true);
    } else if (const auto invite = invite_link_code(trimmed)) {
      publish_code(*invite, false);
    }
  }
  // Handles a code printed on the line after its label: with "Pairing code:" as the newest entry,
  // a following line holding 123456 gives the code. An entry logged between the two prevents the
  // match, and without the label six digits are not taken as a code.
  if (current() && !rule_a && !pairing_code.get()) {
    const bool after_label = logs.with([](const LogRing& ring) {
      const DesktopLogEntry* newest = ring.newest();
      return newest != nullptr && base::trim_unicode_white_space(newest->message) == "Pairing code:";
    });
    if (after_label) {
      if (const auto code = only_six_digit_code_in_line(line)) publish_code(*code, false);
    }
  }
  add_log(line);
  // The URL is read again and may have been cleared since it was stored, hence the empty fallback.
  if (url_stored) add_log("[desktop] Agent listener discovered: " + target_url.get().value_or(""));
  if (code_stored) add_log("[desktop] Pairing code is now available");
}

// Takes launch.mutex itself, so the caller must not hold it; callers here hold child.mutex, which
// comes first in the lock order.
boost::asio::awaitable<void> ServerProcessState::clear_connection_state() {
  target_url.set(std::nullopt);
  pairing_code.set(std::nullopt);
  listener_verification.set(ListenerVerification::unchecked());
  auto held = co_await launch.mutex.lock();
  launch.value.reset();
}

// Changes only the record and leaves the child slot alone, so stop_foreground empties that slot
// first.
boost::asio::awaitable<void> ServerProcessState::mark_agent_stopped() {
  external_agent.set(std::nullopt);
  state.set("stopped");
  message.set("Server stopped");
  pid.set(std::nullopt);
  co_await clear_connection_state();
}

// Only the call that finds the child exited returns a sentence; later calls find an empty slot and
// return nothing. child.mutex is held to the end, so two callers cannot report the same exit.
boost::asio::awaitable<std::optional<std::string>> ServerProcessState::reap_if_exited() {
  auto held = co_await child.mutex.lock();
  if (!child.value) co_return std::nullopt;
  const std::uint32_t child_pid = child.value->pid();
  const auto polled = child.value->try_wait();
  // A failed poll does not show that the agent ended, so the handle is kept and a later call can
  // try again.
  if (!polled) {
    add_log("[desktop] Error checking server process: " + polled.error());
    co_return std::nullopt;
  }
  if (!*polled) co_return std::nullopt;
  const ChildExit exit = **polled;
  // Read now because clear_connection_state resets it below, and the sentence depends on it.
  const bool was_verified = listener_verification.get().kind == ListenerVerification::Kind::Verified;
  const auto last_error =
      logs.with([&](const LogRing& ring) { return ring.last_error_line(server_started_line(child_pid)); });
  const std::string id = std::to_string(child_pid);
  std::string sentence;
  // The first match wins. Exit code 75 before verification gives the Tailscale advice even if the
  // agent also logged an error; after verification it is just an unexpected stop.
  if (was_verified) {
    sentence = "Agent stopped unexpectedly (PID: " + id + ")";
  } else if (const auto known = exit.code ? exit_sentence(*exit.code) : std::nullopt) {
    sentence = "Agent exited before becoming ready (PID: " + id + "): " + std::string(*known);
  } else if (last_error) {
    sentence = "Agent exited before becoming ready (PID: " + id + "): " + *last_error;
  } else {
    sentence = "Agent exited before becoming ready (PID: " + id + ")";
  }
  add_log("[desktop] Server exited (PID: " + id + ", code: " + exit_code_text(exit) + ")");
  child.value.reset();
  state.set("stopped");
  message.set(sentence);
  pid.set(std::nullopt);
  co_await clear_connection_state();
  co_return sentence;
}

boost::asio::awaitable<std::expected<void, std::string>> ServerProcessState::stop_foreground(
    const Committed& committed) {
  auto command = co_await command_lock.lock();
  auto lifecycle = co_await lifecycle_lock.lock();
  auto held = co_await child.mutex.lock();
  // With no child and no start under way there is nothing to stop, and the generation stays as it
  // is. A launch still "starting" without a child goes on, so that the step below can cancel it.
  if (!child.value && state.get() != "starting") co_return std::expected<void, std::string>{};
  // Advanced before the stop, so waiters and log readers of the old generation give up while the
  // child is still ending. It stays advanced even if the stop fails, in which case the child
  // handle and the shown state are kept.
  advance_generation();
  if (child.value) {
    const auto stopped = co_await stop_owned_child(*child.value, committed);
    if (!stopped) co_return std::unexpected("Could not stop owned Agent: " + stopped.error());
    child.value.reset();
  }
  co_await mark_agent_stopped();
  add_log("[desktop] Foreground Remote Access stopped");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> ServerProcessState::change_settings(
    SettingsWriter::Change change, const Committed& committed) {
  const std::filesystem::path folder = services_.config_dir();
  // The references point into this coroutine's frame, which stays alive while the blocking call is
  // awaited; `committed` belongs to the caller and must live until then too.
  auto apply = [this, &folder, &change, &committed] {
    return settings_writer.apply(folder, change, committed);
  };
  co_return co_await async::run_blocking(apply);
}

}  // namespace virelant::supervision

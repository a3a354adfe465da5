/*
 * Supervises one agent process for the current user with coroutines. run keeps the instance lock
 * from start_checks, then wakes once per tick to notice an ended agent, probe the journal lock
 * and, when a launch is due, hold that lock across Agent::start. start goes from the launch lock
 * and bundle checks through the spawn to the identity checks and the readiness wait, and returns
 * an Agent that owns the child. Locks, discovery and spawning go through Services, which is passed
 * by reference and must outlive the coroutines.
 */
#include "apps/background-broker/broker.hpp"

#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/background-broker/agent_verification.hpp"
#include "shared/base/trusted_program.hpp"

namespace virelant::background_broker {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The timer lives in the coroutine frame, so it lasts through the wait, and the executor's thread
// stays free for other work.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Drains the agent's standard output to its end; the queue keeps what fits.
asio::awaitable<void> read_output(asio::posix::stream_descriptor pipe, std::shared_ptr<OutputQueue> queue) {
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Reading goes on after eight chunks are stored and later data is dropped, because an agent
    // whose pipe is no longer emptied would block on its writes once the pipe is full. An entry is
    // one read of up to 4096 bytes, not one line.
    if (n > 0 && queue->entries.size() < OutputQueue::kCapacity)
      queue->entries.emplace_back(buffer.data(), n);
    // End of input arrives as an error code too, so this is also the normal way out.
    if (ec) co_return;
  }
}

// Kills a child that failed its checks and reaps it.
asio::awaitable<Code> kill_rejected(child_process::AgentChild* child, std::string_view code) {
  // A failed kill or wait replaces the reason for the rejection, since the child may then still be
  // running.
  if (!child->kill()) co_return Code("agent_cleanup_failed");
  const auto ended = co_await child->wait();
  // The view is read after a suspension, so its text must live that long; start passes string
  // literals.
  co_return ended ? Code(code) : Code("agent_cleanup_failed");
}

// Components compared one by one: "a//b/" and "a/b" are the same folder.
bool same_path(const fs::path& a, const fs::path& b) {
  auto i = a.begin(), j = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    // A trailing separator makes the iterator yield an empty component: "a/b/" gives a, b and an
    // empty one. Both sides skip these before each comparison.
    skip_empty(i, a.end());
    skip_empty(j, b.end());
    // Equal only when both sides run out together, so a/b against a/b/c is false. Links are not
    // resolved.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

// An entry without '=' makes find return npos, and the whole entry is then its name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::optional<std::string> broker_access_mode(const std::optional<std::string>& saved) {
  if (!saved) return std::nullopt;
  if (*saved == "tailscale") return "tailscale";
  // Both saved names give the agent one value. Case matters: "LAN" falls through to nullopt, which
  // start reports as access_mode_required.
  if (*saved == "same-network" || *saved == "lan") return "same-network";
  return std::nullopt;
}

// Nothing of own_environment gets through except the three names looked up below, so a PATH or
// LD_PRELOAD set for the broker does not reach the agent.
std::vector<std::string> agent_environment(const fs::path& home, std::string_view access_mode,
                                           const fs::path& web_dir,
                                           const std::vector<std::string>& own_environment) {
  std::vector<std::string> env{
      "HOME=" + home.string(),
      std::string("PATH=") + std::string(kPath),
      "VIRELANT_ACCESS_MODE=" + std::string(access_mode),
      "VIRELANT_STATIC_DIR=" + web_dir.string(),
      "VIRELANT_BACKGROUND_AGENT_LAUNCH=1",
      "VIRELANT_BROKER_PIPE=1",
      "VIRELANT_DIRECT_ACCESS_ENABLED=1",
      "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED=1",
      "VIRELANT_PROBE_ENABLED=1",
      "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED=1",
  };
  // Without its display (and the sound server's folder) the agent cannot
  // serve a session.
  for (const std::string_view name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    // Searching the entries once per name gives a fixed output order, whatever the order of
    // own_environment.
    for (const std::string& entry : own_environment) {
      // The size test drops empty values: "DISPLAY=" has 8 characters, the name plus one is also
      // 8, and 8 > 8 is false. The search then goes on to a later entry of the same name.
      if (name_of(entry) == name && entry.size() > name.size() + 1) {
        env.push_back(entry);
        break;
      }
    }
  }
  return env;
}

Services Services::system() {
  Services s;
  s.binary = [](std::string_view name) { return vault::agent::binary(name); };
  s.home = [] { return vault::home(); };
  s.config_dir = [] { return settings::DesktopConfig::config_dir(); };
  s.load_config = [] { return settings::DesktopConfig::load(); };
  s.vault_lock = [](std::string_view name) { return vault::lock(name); };
  s.launch_lock = [](const fs::path& folder) { return discovery::launch_lock(folder); };
  // The path is taken by value so that the coroutine owns its copy while it is suspended; discover
  // below does the same.
  s.require_vacant = [](fs::path exe) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await discovery::require_vacant(exe);
  };
  s.processes = [](const fs::path& exe) { return discovery::processes(exe); };
  s.pid_valid = [](std::int32_t pid) { return virelant_background_agent_pid_valid(pid) == 1; };
  s.open_agent =
      [](const fs::path& exe) -> std::expected<platform::code_signature::VerifiedFile, std::string> {
    auto opened = discovery::open_agent_program(exe);
    if (!opened) return std::unexpected(std::string(discovery::display_name(opened.error())));
    return std::move(*opened);
  };
  s.own_location_trusted = [] {
    std::error_code ec;
    // An unreadable link counts as an untrusted location.
    const fs::path own = fs::read_symlink("/proc/self/exe", ec);
    return !ec && base::open_trusted_program(own).has_value();
  };
  s.discover =
      [](fs::path exe) -> asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> {
    co_return co_await discovery::discover(exe);
  };
  s.spawn = [](const child_process::AgentSpawn& spawn) { return child_process::spawn_agent(spawn); };
  s.own_environment = [] { return child_process::current_environment(); };
  s.working_dir = [] {
    std::error_code ec;
    // On failure this gives an empty path instead of an exception.
    return fs::current_path(ec);
  };
  return s;
}

// Whatever can be refused without a child is refused before the spawn. Once the child has a pid,
// each failing exit has to end it here, through kill_rejected or stop, since kill_on_drop is off.
asio::awaitable<std::expected<Agent, Code>> Agent::start(const Services& services) {
  const auto exe = services.binary("virelant-server");
  if (!exe) co_return std::unexpected(Code("bundle_unavailable"));
  // Held until the coroutine ends, so the vacancy check, the spawn and the readiness wait all run
  // under the same launch lock.
  const auto launch_lock = services.launch_lock(services.config_dir());
  if (!launch_lock) co_return std::unexpected(Code("agent_launch_busy"));
  const auto vacant = co_await services.require_vacant(*exe);
  if (!vacant) co_return std::unexpected(Code("agent_ownership_conflict"));

  // The program is at Contents/MacOS/virelant-server, so two parents up is Contents.
  const fs::path bundle_contents = exe->parent_path().parent_path();
  std::error_code ec;
  if (bundle_contents.empty() || !fs::is_directory(bundle_contents, ec)) {
    co_return std::unexpected(Code("bundle_unavailable"));
  }
  const fs::path web_dir = bundle_contents / "Resources" / "web";
  if (!fs::is_regular_file(web_dir / "index.html", ec))
    co_return std::unexpected(Code("web_assets_unavailable"));
  const auto home = services.home();
  if (!home) co_return std::unexpected(Code(home.error()));
  const auto mode = broker_access_mode(services.load_config().access_mode);
  if (!mode) co_return std::unexpected(Code("access_mode_required"));

  // What runs is the file checked here, through one descriptor: an agent
  // that fails the check never runs, and none can be swapped in before the
  // start. The checks of the running child below still follow.
  const auto program = services.open_agent(*exe);
  if (!program) co_return std::unexpected(Code("agent_identity_unavailable"));
  child_process::AgentSpawn request{*exe, services.working_dir(),
                                    agent_environment(*home, *mode, web_dir, services.own_environment())};
  request.stderr_to_null = true;
  request.kill_on_drop = false;
  // Only the number is lent. program keeps ownership and stays in scope past the spawn, so the
  // descriptor is still open when it is used.
  request.program_fd = program->fd.get();
  // A stop right after this start must meet the agent's own handlers.
  request.blocked_signals = child_process::agent_signals();
  auto spawned = services.spawn(request);
  if (!spawned || !spawned->child || spawned->child->pid() == 0)
    co_return std::unexpected(Code("agent_launch_failed"));
  auto& child = *spawned->child;
  const std::uint32_t pid = child.pid();

  std::optional<discovery::ProcessIdentity> identity;
  if (const auto listed = services.processes(*exe)) {
    for (const auto& p : *listed) {
      // Both the pid and the verified mark must fit. A failed listing leaves identity empty as
      // well and ends in the same code as an unlisted child.
      if (p.pid == pid && p.verified) {
        identity = p;
        break;
      }
    }
  }
  // The first failing test names the code. A pid above 0x7fffffff is refused before the cast to a
  // signed number, which would hand pid_valid a negative one.
  std::string_view rejected;
  if (!identity) {
    rejected = "agent_identity_unavailable";
  } else if (pid > 0x7fffffffu || !services.pid_valid(static_cast<std::int32_t>(pid))) {
    rejected = "agent_signing_identity_invalid";
  } else if (!spawned->stdout_fd.valid()) {
    rejected = "agent_pipe_unavailable";
  }
  if (!rejected.empty()) {
    const Code code = co_await kill_rejected(&child, rejected);
    co_return std::unexpected(code);
  }

  Agent agent(std::move(spawned->child), *identity);
  const auto executor = co_await asio::this_coro::executor;
  // Runs beside the readiness wait and shares the queue by shared_ptr, so it may outlast the
  // Agent. release() gives up the pipe so that the stream descriptor is its single owner.
  asio::co_spawn(
      executor,
      read_output(asio::posix::stream_descriptor(executor, spawned->stdout_fd.release()), agent.output_),
      asio::detached);

  // Readiness: this very child is the verified listener.
  const auto deadline = Clock::now() + services.readiness_limit;
  while (true) {
    const auto found = co_await services.discover(*exe);
    // A discovery error and an empty answer both mean "not yet". Comparing identities keeps
    // another agent's listener from ending the wait.
    if (found && *found && (*found)->identity == agent.identity_) co_return agent;
    // Tested after the discovery, so one pass is made even when readiness_limit is 0.
    if (Clock::now() >= deadline) break;
    co_await sleep_for(services.readiness_pause);
  }
  // A failed stop outranks agent_not_ready, because the child may then still exist.
  const auto stopped = co_await stop(std::move(agent), services);
  co_return std::unexpected(Code(stopped ? "agent_not_ready" : "agent_cleanup_failed"));
}

asio::awaitable<std::expected<void, Code>> Agent::stop(Agent agent, const Services& services) {
  auto& child = *agent.child_;
  child.close_stdin();
  // The result has two layers: an error if the wait itself failed, else an optional exit that is
  // empty when the grace time ran out.
  const auto ended = co_await child.wait_for(services.stop_grace);
  if (!ended) co_return std::unexpected(Code("agent_cleanup_failed"));
  if (*ended) co_return std::expected<void, Code>{};
  if (!child.kill()) co_return std::unexpected(Code("agent_cleanup_failed"));
  const auto killed = co_await child.wait();
  if (!killed) co_return std::unexpected(Code("agent_cleanup_failed"));
  co_return std::expected<void, Code>{};
}

// The location test precedes the lock, so a program that fails it never asks for one. The caller
// has to keep the returned lock; on the later failures it is dropped with the local variable.
std::expected<vault::HeldLock, Code> start_checks(const Services& services) {
  if (!services.own_location_trusted()) return std::unexpected(Code(vault::agent::kBundleUnavailable));
  auto instance = services.vault_lock(vault::kInstanceLock);
  if (!instance) return std::unexpected(instance.error());
  const auto home = services.home();
  if (!home) return std::unexpected(Code(vault::kUserIdentityUnavailable));
  const fs::path expected = *home / "Library" / "Application Support" / "Virelant";
  if (!same_path(services.config_dir(), expected)) return std::unexpected(Code("wrong_user_home"));
  return instance;
}

asio::awaitable<Code> run(const Services& services) {
  // Stays in this frame, which keeps the instance lock for as long as the loop runs.
  auto instance = start_checks(services);
  if (!instance) co_return instance.error();
  std::optional<Agent> held;
  // Already reached at the first tick, so the first launch does not wait out a retry delay.
  auto deadline = Clock::now();

  // Stops the held agent; a failure is fatal.
  auto stop_held = [&]() -> asio::awaitable<std::optional<Code>> {
    // The reset is needed because a moved-from optional still counts as filled, and the loop tests
    // held to decide whether a launch is allowed.
    auto agent = std::move(*held);
    held.reset();
    const auto stopped = co_await Agent::stop(std::move(agent), services);
    if (!stopped) co_return stopped.error();
    co_return std::nullopt;
  };

  while (true) {
    co_await sleep_for(services.tick);
    if (held) {
      const auto state = held->child().try_wait();
      // An error from try_wait is treated like an exit. After the stop the deadline is already
      // reached, so the replacement can start in this same tick.
      if (!state || *state) {
        const auto fatal = co_await stop_held();
        if (fatal) co_return *fatal;
        deadline = Clock::now();
      }
    }
    {
      // A probe only: the lock goes at the end of the block. Busy skips the tick and leaves a held
      // agent running, while another error stops that agent before the tick is skipped.
      auto journal = services.vault_lock(vault::kJournalLock);
      if (!journal) {
        if (journal.error() == vault::kBrokerBusy) continue;
        if (held) {
          const auto fatal = co_await stop_held();
          if (fatal) co_return *fatal;
        }
        continue;
      }
    }
    if (Clock::now() < deadline || held) continue;

    std::optional<vault::HeldLock> journal;
    // The probe's lock is gone, so someone else may have taken it since. The default of 150 tries,
    // 100 ms apart, waits about 15 seconds.
    for (int attempt = 0; attempt < services.journal_attempts; ++attempt) {
      auto taken = services.vault_lock(vault::kJournalLock);
      if (taken) {
        journal = std::move(*taken);
        break;
      }
      // Unlike in the probe, an error other than busy ends the broker here, and so does running
      // out of tries.
      if (taken.error() != vault::kBrokerBusy) co_return taken.error();
      co_await sleep_for(services.journal_pause);
    }
    if (!journal) co_return Code(vault::kBrokerBusy);
    auto started = co_await Agent::start(services);
    journal.reset();
    if (started) {
      held = std::move(*started);
      // Nothing re-checks a held agent, so the deadline only matters once
      // it is gone, and then a new one is due at once.
      deadline = Clock::now();
    } else {
      // Fixed: repeated failures do not lengthen it.
      deadline = Clock::now() + services.retry_delay;
    }
  }
}

}  // namespace virelant::background_broker

/*
 * Starts the agent process for one lifecycle generation and hands it over to background
 * coroutines. start_server_inner first does the checks that need no lock, then takes the lifecycle
 * lock, the launch lock and the journal in that order, and repeats the checks that waiting may
 * have outdated. After the spawn it publishes the child, its record and the "running" state
 * together. It then detaches two output relays and the readiness check, and returns without
 * waiting for them. Early returns drop whatever locks are held through their owners' destructors.
 */
#include "apps/desktop/supervision/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/desktop/supervision/agent_process.hpp"
#include "apps/desktop/supervision/ownership.hpp"
#include "apps/desktop/supervision/readiness.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/env.hpp"

namespace virelant::supervision {
namespace {

using Outcome = std::expected<void, std::string>;

Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

// The error_code overload does not throw; a missing or unreadable path simply counts as no index.
bool holds_regular_index(const std::filesystem::path& web_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(web_dir / "index.html", ec);
}

// Cancellation before anything is started: the generation moved on, the
// state is no longer "starting", a sign-out or the quit began.
bool launch_still_wanted(const ServerProcessState& s, std::uint64_t generation) {
  if (s.lifecycle_generation.load() != generation) return false;
  if (s.state.get() != "starting") return false;
  if (s.logout_in_progress.load()) return false;
  return s.ensure_desktop_active().has_value();
}

}  // namespace

// Text is collected in pending across reads, because a read may end anywhere in a line: "ab\r\nc"
// followed by "d" and the end of the stream gives the lines "ab" and "cd". The coroutine runs
// detached and keeps a reference to s, so s must outlive it.
boost::asio::awaitable<void> relay_agent_output(ServerProcessState& s, base::UniqueFd stream,
                                                std::string prefix, std::uint64_t generation,
                                                std::uint32_t pid) {
  // The descriptor passes from the UniqueFd to the Asio object, which closes it when the coroutine
  // ends.
  boost::asio::posix::stream_descriptor in(co_await boost::asio::this_coro::executor, stream.release());
  std::string pending;
  bool appending = true;
  auto deliver = [&](std::string line, bool ended_by_feed) {
    // A carriage return is dropped only as part of a line ending; an unfinished last line keeps
    // its own.
    if (ended_by_feed && !line.empty() && line.back() == '\r') line.pop_back();
    // Whole lines are checked, not chunks, since a multi-byte character may be split between two
    // reads.
    if (!base::is_valid_utf8(line)) {
      appending = false;
      return;
    }
    s.add_agent_log(prefix + line, generation, pid);
  };
  std::array<char, 16384> buffer{};
  while (true) {
    boost::system::error_code ec;
    const std::size_t got = co_await in.async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // End of file arrives as an error code too, so this is also the normal way out.
    if (ec) break;
    if (!appending) continue;
    std::string_view chunk(buffer.data(), got);
    // deliver can clear appending in the middle of a chunk; the rest of that chunk is then dropped
    // as well.
    while (appending && !chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // The exchange leaves pending empty for the next line.
      deliver(std::exchange(pending, {}), true);
    }
  }
  // The last line may lack its line feed.
  if (appending && !pending.empty()) deliver(std::move(pending), false);
}

boost::asio::awaitable<std::expected<void, std::string>> start_server_inner(AgentStartProfile profile,
                                                                            ServerProcessState& s,
                                                                            std::uint64_t generation,
                                                                            const Committed& committed) {
  if (s.quitting.load()) co_return failure(std::string(kQuittingText));
  const auto access = profile.legacy_access_environment();
  if (!access) co_return failure(access.error());
  Services& services = s.services();
  const auto exe = services.server_binary();
  if (!exe) co_return failure(exe.error());
  const auto web = services.web_dir();
  if (!web) co_return failure(web.error());
  const std::filesystem::path working_dir = exe->parent_path();
  if (working_dir.empty()) co_return failure("Bundled Agent has no parent directory");
  if (!holds_regular_index(*web)) co_return failure("Remote web assets are missing at " + web->string());

  auto lifecycle = co_await s.lifecycle_lock.lock();
  // Waiting for the lock may have taken a while, so the request is judged again once it is held.
  // Giving way here is a success for the caller, not an error.
  if (!launch_still_wanted(s, generation)) {
    s.add_log("[desktop] Start cancelled before Agent launch");
    co_return Outcome{};
  }
  std::error_code ec;
  // Symbolic links are resolved once, so that the vacancy check, the opening and the spawn all
  // name the same file.
  const std::filesystem::path program = std::filesystem::canonical(*exe, ec);
  if (ec) co_return failure("Could not resolve the executable selected for Agent launch");

  // Held until this returns: no second agent can appear between the checks and the spawn.
  auto launch_lock = services.launch_lock(services.config_dir());
  if (!launch_lock) co_return failure(launch_lock.error());
  auto allow = [&services] { return background_agent::require_foreground_launch_allowed(services); };
  // Runs on the blocking pool to keep the executor free. The result is kept in journal until the
  // end, not just tested, because it holds a lock.
  auto journal = co_await async::run_blocking(allow);
  if (!journal) co_return failure(journal.error());
  // Asked only with the launch lock and the journal in hand, so the answer still holds at the
  // spawn.
  const auto vacant = co_await services.require_vacant(program);
  if (!vacant) co_return failure(vacant.error());

  s.add_log("[desktop] Starting Agent (mode: " + profile.log_label() + ")");
  s.message.set("Launching server\u2026");
  auto environment = agent_environment(services.environment(), profile, *web);
  if (!environment) co_return failure(environment.error());
  // The quit may have begun during the awaits since the first test.
  if (s.quitting.load()) co_return failure(std::string(kQuittingText));
  // What runs is the file checked here, through one descriptor: an agent
  // that is not the signed build never runs, not even until the readiness
  // checks, and none can be swapped in before the start.
  auto open = [&services, &program] { return services.open_agent(program); };
  const auto checked = co_await async::run_blocking(open);
  if (!checked) co_return failure(managed_listener_error(checked.error()));
  AgentSpawn request{program, working_dir, std::move(*environment)};
  // Only borrowed: checked keeps ownership and must stay alive until spawn_agent has returned.
  request.program_fd = checked->fd.get();
  // A stop right after this start must meet the agent's own handlers.
  request.blocked_signals = child_process::agent_signals();
  auto spawned = services.spawn_agent(request);
  if (!spawned) co_return failure("Failed to start server: " + spawned.error());

  // The generation can move on while the binary is being opened and checked. The new child is then
  // killed and waited for while the locks are still held, so the next launch does not meet it.
  if (s.lifecycle_generation.load() != generation) {
    (void)spawned->child->kill();
    (void)co_await spawned->child->wait();
    s.add_log("[desktop] Start cancelled during Agent launch");
    co_return Outcome{};
  }
  const std::uint32_t pid = spawned->child->pid();
  if (pid == 0) co_return failure("Failed to get server PID");
  auto read_start = [&services, pid] { return services.process_generation(pid); };
  const auto start = co_await async::run_blocking(read_start);
  const ManagedAgentLaunch record{start, program, generation, pid};
  {
    // The child mutex is taken before the launch mutex; code that needs both must keep this order
    // to avoid a deadlock. The child mutex stays held until pid, state and message are set, so
    // whoever holds it sees them agree with the handle.
    auto held = co_await s.child.mutex.lock();
    {
      auto launch_held = co_await s.launch.mutex.lock();
      s.launch.value = record;
    }
    // An earlier child still running is killed as its handle drops.
    s.child.value = std::move(spawned->child);
    s.pid.set(pid);
    s.state.set("running");
    s.message.set("Agent started (PID: " + std::to_string(pid) + "); checking readiness\u2026");
  }
  s.add_log(server_started_line(pid));
  // The record is complete, so other lifecycle work may proceed; a stop need not wait for the
  // coroutines started below.
  lifecycle.release();

  const auto executor = co_await boost::asio::this_coro::executor;
  // Both pipes need a reader for as long as the agent runs, or its writes would block once a pipe
  // is full.
  boost::asio::co_spawn(executor, relay_agent_output(s, std::move(spawned->stdout_fd), "", generation, pid),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        relay_agent_output(s, std::move(spawned->stderr_fd), "[err] ", generation, pid),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, verify_url_reachability(s, record, committed), boost::asio::detached);
  // journal.lock closes first, then the launch lock.
  journal->release();
  co_return Outcome{};
}

}  // namespace virelant::supervision

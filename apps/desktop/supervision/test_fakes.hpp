/*
 * Stands in for the system below the supervision code. A test sets FakeWorld's public fields,
 * hands services() to the code under test and reads the counters and recorded calls afterwards.
 * The callbacks look the fields up at each call, so a change made between two calls takes effect;
 * they hold a pointer to the world, which must outlive them and stay where it is. FakeChild does
 * the same for one process: its Script says how it reacts, and its shared Record can outlive it.
 * run() takes a coroutine from plain test code to its result.
 */
#pragma once
// Fakes for the supervision tests: a scripted world of processes, bundle
// paths and lock files behind Services, and a scripted owned child.
#include <fcntl.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/supervision/agent_child.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "apps/desktop/supervision/services.hpp"
#include "platform/login_items/fake_login_items.hpp"
#include "shared/async/test_support.hpp"
#include "tests/support/files.hpp"

namespace virelant::supervision::testing {

namespace fs = std::filesystem;

// The point and the proof of a call made on its own, outside any command.
inline CommitPoint outside() { return CommitPoint::outside_command(); }
inline Committed proof() { return CommitPoint::outside_command_proof(); }

inline const fs::path kServer = "/bundle/Virelant.app/Contents/MacOS/virelant-server";
// bundled_program joins the name it is asked for to kServer's folder, so this path must stay in
// that folder for the process map to match it.
inline const fs::path kBroker = "/bundle/Virelant.app/Contents/MacOS/virelant-background-broker";

inline ProcessIdentity running(std::uint32_t pid, bool verified = true) {
  return {pid, 100, 5, verified, {}};
}

// Processes, lock files and paths as a test sets them. Sleeping only
// counts, and may change the world through on_sleep.
struct FakeWorld {
  std::shared_ptr<platform::login_items::FakeLoginItems> items =
      std::make_shared<platform::login_items::FakeLoginItems>();
  // A path with no entry lists as empty, not as a failure; for a failed listing the path goes into
  // unlistable.
  std::map<fs::path, std::vector<ProcessIdentity>> processes;
  std::set<fs::path> unlistable;                   // listing these fails
  std::map<std::string, std::string> lock_errors;  // lock name -> reason code
  std::optional<std::string> bundle_error;         // bundled_program fails with it
  std::optional<std::string> server_binary_error;
  fs::path server_binary = kServer;
  std::optional<std::string> launch_lock_error;
  std::optional<std::string> vacancy_error;
  testkit::TempDir home{"virelant-supervision"};
  std::function<void(int sleeps)> on_sleep;
  // The agent's world: its web folder, start times, discovery answers, the
  // spawn and the programs run.
  std::optional<std::string> web_dir_error;
  // Initialised from home, which must stay declared above it. The folder is named here, not
  // created.
  fs::path web_dir = home / "web";
  std::map<std::uint32_t, discovery::ProcessGeneration> generations;
  std::function<std::expected<discovery::Agent, discovery::ListenerFailure>()> discover_at_answer = [] {
    return std::unexpected(discovery::ListenerFailure::SocketNotReady);
  };
  // The default is a successful search that found no agent, not an error.
  std::expected<std::optional<discovery::Agent>, std::string> discover_answer = std::nullopt;
  // While this is empty, a spawn fails as if the file were missing, yet the request is still
  // recorded.
  std::function<std::expected<SpawnedAgent, std::string>(const AgentSpawn&)> spawn;
  std::vector<AgentSpawn> spawned;
  // The launch's check of the agent file: none passes; the descriptor
  // handed out stands for the checked file.
  std::optional<discovery::ListenerFailure> agent_file_refused;
  std::vector<fs::path> agents_opened;
  // Number of the descriptor last handed out. The VerifiedFile owns it, so this may name a closed
  // descriptor later.
  int agent_fd = -1;
  std::vector<std::string> environment{"PATH=/usr/bin", "VIRELANT_BROKER_PIPE=1"};
  std::function<std::expected<ProgramRun, std::string>(const std::string&, const std::vector<std::string>&)>
      program = [](const std::string&, const std::vector<std::string>&) {
        return ProgramRun{0, ""};
      };
  std::vector<std::vector<std::string>> programs_run;
  int discoveries = 0;
  // Runs under the records lock and before the answer is copied, so it may set discover_answer for
  // the very call that triggered it.
  std::function<void()> during_discovery;

  int sleeps = 0;
  std::vector<std::chrono::milliseconds> slept;
  int process_lists = 0;
  // Runs before each process list, outside the records' lock, so that it
  // may hold a caller where it is.
  std::function<void(const fs::path&)> before_process_list;
  // The code under test runs its tasks on two threads (a launch's readiness
  // wait beside its verification), and both reach these records.
  std::shared_ptr<std::recursive_mutex> records = std::make_shared<std::recursive_mutex>();

  fs::path config_dir() const { return home / "Library/Application Support/Virelant"; }

  // The hooks spawn, program, on_sleep and during_discovery run while the records lock is held.
  // The lock is recursive so that such a hook can call another service on the same thread without
  // a deadlock.
  Services services() {
    Services s;
    s.login_items = items;
    s.processes = [this](const fs::path& exe) -> std::expected<std::vector<ProcessIdentity>, std::string> {
      if (before_process_list) before_process_list(exe);
      std::lock_guard lock(*records);
      // Counted before the failure check, so a listing that fails is counted too. An unlistable
      // path fails even if processes has an entry for it.
      ++process_lists;
      if (unlistable.count(exe)) return std::unexpected(std::string("Agent process identity is unavailable"));
      const auto it = processes.find(exe);
      return it == processes.end() ? std::vector<ProcessIdentity>{} : it->second;
    };
    s.vault_lock = [this](std::string_view name) -> std::expected<vault::HeldLock, std::string> {
      if (const auto it = lock_errors.find(std::string(name)); it != lock_errors.end()) {
        return std::unexpected(it->second);
      }
      // With no error scripted for the name, the lock is really taken, under the temporary home.
      return vault::lock_at(home.path(), name);
    };
    s.bundled_program = [this](std::string_view name) -> std::expected<fs::path, std::string> {
      if (bundle_error) return std::unexpected(*bundle_error);
      return kServer.parent_path() / std::string(name);
    };
    s.server_binary = [this]() -> std::expected<fs::path, std::string> {
      if (server_binary_error) return std::unexpected(*server_binary_error);
      return server_binary;
    };
    s.config_dir = [this] { return config_dir(); };
    s.launch_lock = [this](const fs::path& folder) -> std::expected<discovery::LaunchLock, std::string> {
      if (launch_lock_error) return std::unexpected(*launch_lock_error);
      return discovery::launch_lock(folder);
    };
    s.require_vacant =
        [this](const fs::path& exe) -> boost::asio::awaitable<std::expected<void, std::string>> {
      if (vacancy_error) co_return std::unexpected(*vacancy_error);
      if (!processes[exe].empty()) co_return std::unexpected(std::string("occupied"));
      co_return std::expected<void, std::string>{};
    };
    s.web_dir = [this]() -> std::expected<fs::path, std::string> {
      if (web_dir_error) return std::unexpected(*web_dir_error);
      return web_dir;
    };
    s.process_generation = [this](std::uint32_t pid) -> std::optional<discovery::ProcessGeneration> {
      const auto it = generations.find(pid);
      if (it == generations.end()) return std::nullopt;
      return it->second;
    };
    s.discover_at = [this](fs::path, std::string, discovery::ProcessGeneration)
        -> boost::asio::awaitable<std::expected<discovery::Agent, discovery::ListenerFailure>> {
      co_return discover_at_answer();
    };
    s.discover =
        [this](
            fs::path) -> boost::asio::awaitable<std::expected<std::optional<discovery::Agent>, std::string>> {
      std::expected<std::optional<discovery::Agent>, std::string> answer;
      {
        std::lock_guard lock(*records);
        ++discoveries;
        if (during_discovery) during_discovery();
        answer = discover_answer;
      }
      co_return answer;
    };
    s.open_agent = [this](const fs::path& exe)
        -> std::expected<platform::code_signature::VerifiedFile, discovery::ListenerFailure> {
      std::lock_guard lock(*records);
      agents_opened.push_back(exe);
      if (agent_file_refused) return std::unexpected(*agent_file_refused);
      platform::code_signature::VerifiedFile file;
      // A real descriptor, so that the code under test can own and close it like any other;
      // /dev/null has no content to depend on.
      file.fd = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      agent_fd = file.fd.get();
      return file;
    };
    s.spawn_agent = [this](const AgentSpawn& request) -> std::expected<SpawnedAgent, std::string> {
      std::lock_guard lock(*records);
      spawned.push_back(request);
      if (!spawn) return std::unexpected(std::string("No such file or directory"));
      return spawn(request);
    };
    s.environment = [this] { return environment; };
    s.run_program = [this](const std::string& name, const std::vector<std::string>& arguments) {
      std::lock_guard lock(*records);
      std::vector<std::string> call{name};
      call.insert(call.end(), arguments.begin(), arguments.end());
      programs_run.push_back(call);
      return program(name, arguments);
    };
    // Returns without waiting. The count goes up before on_sleep runs, so the hook gets 1 on the
    // first sleep, and a change it makes is in place when the sleeper goes on.
    s.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(*records);
        ++sleeps;
        slept.push_back(d);
        if (on_sleep) on_sleep(sleeps);
      }
      co_return;
    };
    return s;
  }
};

// A child that behaves as scripted and records what was done to it.
class FakeChild final : public AgentChild {
 public:
  // The child keeps its own copy and changes it as it goes: closing the input clears holds_stdin,
  // and each way of ending fills exited.
  struct Script {
    std::uint32_t pid = 4242;
    std::optional<ChildExit> exited;  // already over
    bool holds_stdin = true;
    bool exits_on_stdin_close = true;
    bool exits_on_sigterm = true;
    bool terminate_works = true;
    std::optional<std::string> try_wait_error;
    std::optional<std::string> kill_error;
  };
  struct Record {
    bool stdin_closed = false;
    bool terminated = false;
    bool killed = false;
    // Limits given to wait_for, in call order; wait() adds nothing.
    std::vector<std::chrono::milliseconds> waits;
  };

  FakeChild(Script script, std::shared_ptr<Record> record) : s_(std::move(script)), r_(std::move(record)) {}

  std::uint32_t pid() const override { return s_.pid; }
  std::expected<std::optional<ChildExit>, std::string> try_wait() override {
    // A scripted error hides any exit, so the caller cannot learn whether the child has ended.
    if (s_.try_wait_error) return std::unexpected(*s_.try_wait_error);
    return s_.exited;
  }
  bool close_stdin() override {
    const bool had = s_.holds_stdin;
    s_.holds_stdin = false;
    // Once true it stays true: a second call returns false, as the pipe is gone, but does not undo
    // the record.
    r_->stdin_closed = r_->stdin_closed || had;
    if (had && s_.exits_on_stdin_close) s_.exited = ChildExit{0, 0};
    return had;
  }
  bool terminate() override {
    if (!s_.terminate_works) return false;
    r_->terminated = true;
    if (s_.exits_on_sigterm) s_.exited = ChildExit{std::nullopt, 15};
    return true;
  }
  std::expected<void, std::string> kill() override {
    // A refused kill changes neither the record nor the exit, so the child goes on as running.
    if (s_.kill_error) return std::unexpected(*s_.kill_error);
    r_->killed = true;
    s_.exited = ChildExit{std::nullopt, 9};
    return {};
  }
  // Answers at once: an empty value means the limit passed with the child still running. An exit
  // has to be scripted, or caused by an earlier call, to be seen here.
  boost::asio::awaitable<std::expected<std::optional<ChildExit>, std::string>> wait_for(
      std::chrono::milliseconds limit) override {
    r_->waits.push_back(limit);
    co_return s_.exited;
  }
  boost::asio::awaitable<std::expected<ChildExit, std::string>> wait() override {
    // Waiting on a child that has no exit could last forever, so the fake fails instead of hanging
    // the test.
    if (!s_.exited) co_return std::unexpected(std::string("No child processes"));
    co_return *s_.exited;
  }

  // Ends the child from the test's side, as if it had exited on its own.
  void finish(ChildExit exit) { s_.exited = exit; }

 private:
  Script s_;
  std::shared_ptr<Record> r_;
};

// The messages of the state's log, oldest first.
inline std::vector<std::string> messages(const ServerProcessState& s) {
  std::vector<std::string> out;
  for (const auto& e : s.to_payload().logs) out.push_back(e.message);
  return out;
}

// Runs `c` to its end on a strand of a fresh run time with two threads, as
// the desktop runs its commands.
template <class T>
T run(boost::asio::awaitable<T> c) {
  // A context per call, so work left over from one run cannot carry into the next.
  boost::asio::io_context io;
  return async::test_support::run_on_strand_until_done(io, std::move(c), 2);
}

}  // namespace virelant::supervision::testing

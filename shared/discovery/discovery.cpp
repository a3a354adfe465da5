// Discovery proper: pairs of a process and a listener, checked end to end.
#include <algorithm>

#include "shared/async/blocking_pool.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

namespace fs = std::filesystem;

// Both refusals in require_vacant, for a process and for a seen address, give this same text, and
// the tests compare it word for word.
constexpr std::string_view kOccupied =
    "An Agent process or listener already exists. Refresh status before starting another Agent.";

// Meant for an identity whose verified flag is false. A recorded reason is passed on; without one
// the result is RunningSignatureUnverified, so a refusal is never left without a reason.
ListenerFailure failure_of(const ProcessIdentity& identity) {
  return identity.verification_failure.value_or(ListenerFailure::RunningSignatureUnverified);
}

// The result points into the caller's vector, so it holds only while that list lives and is not
// changed. Null means the pid is not in the list.
const ProcessIdentity* find_pid(const std::vector<ProcessIdentity>& list, std::uint32_t pid) {
  const auto it = std::ranges::find(list, pid, &ProcessIdentity::pid);
  return it == list.end() ? nullptr : &*it;
}

// A pid can be reused once its process ends, so pid and start time together stand for one process.
// Both parts must match: 1700000000 s with 250000 µs is a different process from 1700000000 s with
// 250001 µs.
bool same_start(const ProcessIdentity& identity, std::uint64_t start_sec, std::uint64_t start_usec) {
  return identity.start_sec == start_sec && identity.start_usec == start_usec;
}

bool held_by_other(const std::vector<ListenerEntry>& list, const ListenerEntry& entry) {
  return std::ranges::any_of(list, [&](const ListenerEntry& other) {
    return other.address == entry.address && other.pid != entry.pid;
  });
}

std::optional<SocketAddress> parse_target(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  auto address = SocketAddress::parse(url.substr(kScheme.size()));
  // The null test must stay first, as the other two read through the optional.
  if (!address || address->port != kAgentPort || !is_accepted_address(*address)) return std::nullopt;
  return address;
}

}  // namespace

// Takes both tables as arguments so that the caller decides how fresh they are. The whole identity
// must be in the process list, not just its pid, and the exact pair of address and pid must be in
// the listener list.
bool verified_socket_owner(const ProcessIdentity& identity, const ListenerEntry& entry,
                           const std::vector<ProcessIdentity>& processes,
                           const std::vector<ListenerEntry>& listener_list) {
  return identity.verified && entry.pid == identity.pid &&
         std::ranges::find(processes, identity) != processes.end() &&
         std::ranges::find(listener_list, entry) != listener_list.end();
}

// Keeps the order of the listener list. Without a tracked generation, or with no processes, the
// result is empty.
std::vector<SocketAddress> verified_listener_addresses(const std::vector<ListenerEntry>& listener_list,
                                                       const std::vector<ProcessIdentity>& processes,
                                                       const std::optional<ProcessGeneration>& generation) {
  std::vector<SocketAddress> out;
  if (!generation || processes.empty()) return out;
  for (const auto& entry : listener_list) {
    const bool owned = std::ranges::any_of(processes, [&](const ProcessIdentity& p) {
      // Generation picks the process, then the owner check ties the socket to it. For a tracked
      // pid 4242, a listener of 4243 is dropped, and so is one of 4242 if that process started at
      // another time or is not verified.
      return p.pid == generation->pid && same_start(p, generation->start_sec, generation->start_usec) &&
             verified_socket_owner(p, entry, processes, listener_list);
    });
    if (owned) out.push_back(entry.address);
  }
  return out;
}

// The discovery:: prefix is needed: inside this member function a plain name would find the field
// of Sources before the free function.
Sources Sources::system() {
  return Sources{
      [](const fs::path& exe) { return discovery::processes(exe); },
      [] { return discovery::socket_snapshot(); },
      [] { return discovery::listener_client(); },
  };
}

// Swaps only the process source. The lambda keeps a reference, so the verifier must outlive the
// returned Sources and every copy of it.
Sources Sources::system(platform::code_signature::CodeVerifier& verifier) {
  Sources sources = system();
  sources.processes = [&verifier](const fs::path& exe) { return discovery::processes(exe, verifier); };
  return sources;
}

namespace {

// The process walk hashes files and reads /proc: off the event loop.
boost::asio::awaitable<std::expected<std::vector<ProcessIdentity>, std::string>> list_processes(
    const Sources& sources, const fs::path& exe) {
  // Holds references only, so sources and exe must stay alive until the walk has ended. Callers
  // here keep them in their own coroutine frames or await with their caller's objects still in
  // place.
  auto job = [&sources, &exe] { return sources.processes(exe); };
  co_return co_await async::run_blocking(std::move(job));
}

}  // namespace

// Asks over HTTP first and reads both tables afterwards, because the process may exit or the
// socket change hands while the request is under way. Tables read before the request could not
// show that. The reference parameters are used after several suspensions, so the caller must keep
// them alive to the end.
boost::asio::awaitable<std::expected<Agent, ListenerFailure>> verify_listener(
    const ListenerClient& client, const fs::path& expected_executable, const ProcessIdentity& identity,
    const ListenerEntry& entry, const Sources& sources) {
  if (!identity.verified) co_return std::unexpected(failure_of(identity));
  std::string url = "http://" + entry.address.to_string();
  const auto answer = co_await client.get_status(entry.address);
  if (!answer) {
    // Only Unreachable keeps its own meaning; every other transport failure is reported as a
    // rejected status.
    co_return std::unexpected(answer.error() == HttpFailure::Unreachable
                                  ? ListenerFailure::HttpUnreachable
                                  : ListenerFailure::HttpStatusRejected);
  }
  if (const auto failure = verify_http_identity(answer->status, answer->headers, identity.pid))
    co_return std::unexpected(*failure);

  const auto again = co_await list_processes(sources, expected_executable);
  if (!again) co_return std::unexpected(ListenerFailure::ProcessEnumerationFailed);
  const ProcessIdentity* now = find_pid(*again, identity.pid);
  // The pid was listed before the request, so vanishing and coming back with another start time
  // are reported alike, as a changed identity.
  if (now == nullptr || !same_start(*now, identity.start_sec, identity.start_usec))
    co_return std::unexpected(ListenerFailure::ProcessIdentityChanged);
  // Verification may come out differently on the second walk, so the newer reason is the one
  // reported.
  if (!now->verified) co_return std::unexpected(failure_of(*now));

  const auto snapshot = co_await sources.socket_snapshot();
  if (!snapshot) co_return std::unexpected(ListenerFailure::SocketInspectionFailed);
  // Compares the identity from before the request with the lists read after it, so a difference
  // that == sees fails here even when pid and start time still match. A second pid on the address
  // fails too, since either could have answered.
  if (!verified_socket_owner(identity, entry, *again, snapshot->listeners) ||
      held_by_other(snapshot->listeners, entry)) {
    co_return std::unexpected(ListenerFailure::SocketOwnerMismatch);
  }
  co_return Agent{std::move(url), identity};
}

// Makes no HTTP request. Null means a table could not be read, which callers must keep apart from
// an observation with no addresses.
boost::asio::awaitable<std::optional<PortObservation>> port_observation(
    const fs::path& exe, const std::optional<ProcessGeneration>& tracked, const Sources& sources) {
  const auto list = co_await list_processes(sources, exe);
  if (!list) co_return std::nullopt;
  const auto snapshot = co_await sources.socket_snapshot();
  if (!snapshot) co_return std::nullopt;
  co_return PortObservation{verified_listener_addresses(snapshot->listeners, *list, tracked),
                            snapshot->address_seen};
}

// Awaits instead of handing the inner awaitable back: the inner coroutine refers to sources, which
// lives in this frame. The other overloads without a Sources argument rely on the same thing.
boost::asio::awaitable<std::optional<PortObservation>> port_observation(
    const fs::path& exe, const std::optional<ProcessGeneration>& tracked) {
  const Sources sources = Sources::system();
  co_return co_await port_observation(exe, tracked, sources);
}

// Checks run from cheap to costly, and the first that fails names the result: file, target,
// process, socket, then HTTP. Unlike discover, it accepts only the one process and the one address
// it was given.
boost::asio::awaitable<std::expected<Agent, ListenerFailure>> discover_at(const fs::path& exe,
                                                                          std::string_view target_url,
                                                                          const ProcessGeneration& generation,
                                                                          const Sources& sources) {
  // With an error code the file test does not throw; a missing path and a folder both come out as
  // false.
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) co_return std::unexpected(ListenerFailure::ExpectedBinaryUnavailable);
  const auto target = parse_target(target_url);
  if (!target) co_return std::unexpected(ListenerFailure::TargetInvalid);

  const auto list = co_await list_processes(sources, exe);
  if (!list) co_return std::unexpected(ListenerFailure::ProcessEnumerationFailed);
  const ProcessIdentity* process = find_pid(*list, generation.pid);
  if (process == nullptr) co_return std::unexpected(ListenerFailure::ExpectedProcessMissing);
  if (!same_start(*process, generation.start_sec, generation.start_usec))
    co_return std::unexpected(ListenerFailure::ProcessIdentityChanged);
  if (!process->verified) co_return std::unexpected(failure_of(*process));

  const auto snapshot = co_await sources.socket_snapshot();
  if (!snapshot) co_return std::unexpected(ListenerFailure::SocketInspectionFailed);
  const ListenerEntry entry{*target, generation.pid};
  if (std::ranges::find(snapshot->listeners, entry) == snapshot->listeners.end()) {
    // The wanted pair is missing. If the snapshot saw the address at all, someone else is taken to
    // hold it; if not, nothing listens yet.
    co_return std::unexpected(snapshot->address_seen ? ListenerFailure::SocketOwnerMismatch
                                                     : ListenerFailure::SocketNotReady);
  }
  // Being listed is not enough: a second pid on the same address is refused before any request is
  // sent.
  if (held_by_other(snapshot->listeners, entry))
    co_return std::unexpected(ListenerFailure::SocketOwnerMismatch);

  const auto client = sources.listener_client();
  if (!client) co_return std::unexpected(ListenerFailure::HttpClientUnavailable);
  // process points into list and client is a local, so both must stay in this frame until the
  // check is done.
  co_return co_await verify_listener(*client, exe, *process, entry, sources);
}

boost::asio::awaitable<std::expected<Agent, ListenerFailure>> discover_at(
    const fs::path& exe, std::string_view target_url, const ProcessGeneration& generation) {
  const Sources sources = Sources::system();
  co_return co_await discover_at(exe, target_url, generation, sources);
}

// Three outcomes: an Agent, an empty optional when nothing is there, or an error text when
// something exists but cannot be confirmed or a source fails.
boost::asio::awaitable<std::expected<std::optional<Agent>, std::string>> discover(const fs::path& exe,
                                                                                  const Sources& sources) {
  const auto list = co_await list_processes(sources, exe);
  if (!list) co_return std::unexpected(list.error());
  const auto snapshot = co_await sources.socket_snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Created before any listener is looked at, so a missing client is an error even on a machine
  // where nothing runs.
  const auto client = sources.listener_client();
  if (!client) {
    co_return std::unexpected("Agent listener verification failed: " +
                              std::string(display_name(client.error())));
  }

  // Stands when no listener belongs to a listed process, because the loop then never reaches a
  // check.
  ListenerFailure last = ListenerFailure::ExpectedProcessMissing;
  for (const auto& entry : snapshot->listeners) {
    const ProcessIdentity* process = find_pid(*list, entry.pid);
    if (process == nullptr) continue;
    // One listener at a time, and the first that passes wins. Only the latest failure is kept:
    // HttpUnreachable followed by HttpPidMismatch reports HttpPidMismatch.
    auto verified = co_await verify_listener(*client, exe, *process, entry, sources);
    if (verified) co_return std::optional<Agent>(std::move(*verified));
    last = verified.error();
  }
  // Either sign is enough: a process that does not listen yet, or an address in use without a
  // known process. Only when both are absent does the caller learn that there is no Agent.
  if (snapshot->address_seen || !list->empty()) {
    co_return std::unexpected("An Agent process or listener already exists but could not be verified [" +
                              std::string(display_name(last)) +
                              "]. Wait for startup, or stop it in the app that launched it, then Retry. No "
                              "duplicate Agent was launched.");
  }
  co_return std::optional<Agent>();
}

boost::asio::awaitable<std::expected<std::optional<Agent>, std::string>> discover(const fs::path& exe) {
  const Sources sources = Sources::system();
  co_return co_await discover(exe, sources);
}

// Any listed process counts, verified or not. A table that cannot be read is an error as well, so
// success means both were read and both were empty.
boost::asio::awaitable<std::expected<void, std::string>> require_vacant(const fs::path& exe,
                                                                        const Sources& sources) {
  const auto list = co_await list_processes(sources, exe);
  if (!list) co_return std::unexpected(list.error());
  if (!list->empty()) co_return std::unexpected(std::string(kOccupied));
  const auto snapshot = co_await sources.socket_snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (snapshot->address_seen) co_return std::unexpected(std::string(kOccupied));
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> require_vacant(const fs::path& exe) {
  const Sources sources = Sources::system();
  co_return co_await require_vacant(exe, sources);
}

}  // namespace virelant::discovery

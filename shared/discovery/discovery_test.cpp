/*
 * Runs the discovery functions against scripted process lists, socket snapshots and HTTP replies,
 * so no real Agent, socket or /proc entry is needed. Fake holds the scripts and turns them into a
 * Sources object; run drives the resulting coroutine to its end on a fresh io_context. Most tests
 * start from a Fake in which one verified process listens and answers, change one thing, and
 * compare the failure reported. Since the code under test reads both tables again after the HTTP
 * answer, a script with two entries shows what happens when the world changes during the request.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "shared/async/test_support.hpp"
#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using ProcessList = std::expected<std::vector<ProcessIdentity>, std::string>;
using Snapshot = std::expected<SocketSnapshot, std::string>;
using Reply = std::expected<HttpAnswer, HttpFailure>;

// Judges status and headers alone, always against pid 42, without any coroutine or Fake.
TEST(VerifyHttpIdentity, AcceptsOnlyTheAgentsOwnAnswer) {
  struct Case {
    const char* what;
    unsigned status;
    Headers headers;
    // Null means the answer is accepted.
    std::optional<ListenerFailure> expected;
  };
  // The redirect carries correct headers and is still refused, so the status alone can reject. 503
  // has a failure of its own, apart from other bad statuses. A repeated header is refused even if
  // both values are right. The too-large pid 4294967338 is 2^32 + 42: cut to 32 bits it would be
  // 42 and match, so the row fails if the number is ever truncated.
  const Case cases[] = {
      {"the agent", 200, {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "42"}}, std::nullopt},
      {"names in any case, pid with a plus",
       204,
       {{"X-Virelant-Agent", "1"}, {"X-VIRELANT-AGENT-PID", "+42"}},
       std::nullopt},
      {"503 without marker", 503, {}, ListenerFailure::HttpNotReady},
      {"a redirect",
       301,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "42"}},
       ListenerFailure::HttpStatusRejected},
      {"a 500", 500, {}, ListenerFailure::HttpStatusRejected},
      {"no marker", 200, {{"x-virelant-agent-pid", "42"}}, ListenerFailure::HttpAgentMarkerMismatch},
      {"marker twice",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "42"}},
       ListenerFailure::HttpAgentMarkerMismatch},
      {"marker not 1",
       200,
       {{"x-virelant-agent", "true"}, {"x-virelant-agent-pid", "42"}},
       ListenerFailure::HttpAgentMarkerMismatch},
      {"marker not ASCII",
       200,
       {{"x-virelant-agent", "1\xc3\xa9"}, {"x-virelant-agent-pid", "42"}},
       ListenerFailure::HttpAgentMarkerMismatch},
      {"no pid", 200, {{"x-virelant-agent", "1"}}, ListenerFailure::HttpPidMismatch},
      {"another pid",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "43"}},
       ListenerFailure::HttpPidMismatch},
      {"pid twice",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "42"}, {"x-virelant-agent-pid", "42"}},
       ListenerFailure::HttpPidMismatch},
      {"pid not a number",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "4x2"}},
       ListenerFailure::HttpPidMismatch},
      {"pid with two signs",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "++42"}},
       ListenerFailure::HttpPidMismatch},
      {"pid too large",
       200,
       {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", "4294967338"}},
       ListenerFailure::HttpPidMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_http_identity(c.status, c.headers, 42), c.expected) << c.what;
}

constexpr std::uint32_t kPid = 4242;
// The process that the other tests treat as the real Agent: verified and with no failure reason.
// Variants are made by copying it and changing one field.
const ProcessIdentity kAgent{kPid, 1700000000, 250000, true, std::nullopt};

// Reads the parse result without a check, so it may only be given text that parses.
SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }
const ListenerEntry kListener{address("127.0.0.1:19826"), kPid};

// A complete, acceptable reply for the given pid. Passing a pid other than the listener's gives a
// well-formed answer from the wrong process.
HttpAnswer agent_answer(std::uint32_t pid) {
  return {200, {{"x-virelant-agent", "1"}, {"x-virelant-agent-pid", std::to_string(pid)}}};
}

// Sets address_seen even for an empty list. A snapshot in which nothing listens is written
// SocketSnapshot{} instead, and one where an address was seen but no entry kept is
// SocketSnapshot{{}, true}.
SocketSnapshot snapshot_of(std::vector<ListenerEntry> entries) { return {std::move(entries), true}; }

// Scripted tables: the n-th call takes the n-th answer, the last one repeats.
struct Fake {
  // Both scripts start with one empty answer, which describes a machine without an Agent. They
  // must never be left empty: the index is capped at size() - 1, which would wrap around for size
  // 0.
  std::vector<ProcessList> processes{std::vector<ProcessIdentity>{}};
  std::vector<Snapshot> snapshots{SocketSnapshot{}};
  // Keyed by the text form of the address, with brackets for IPv6, as in "[::1]:19826".
  std::map<std::string, Reply> replies;
  bool client_available = true;
  // Plain counters suffice, as the code under test awaits each read before it starts the next.
  std::size_t process_calls = 0;
  std::size_t snapshot_calls = 0;

  // The lambdas capture this, so the Fake must stay in place and outlive the Sources. Changes to
  // the scripts made after this call still take effect, because nothing is copied here.
  Sources sources() {
    Sources s;
    s.processes = [this](const std::filesystem::path&) {
      // With two answers, calls 0, 1 and 2 take entries 0, 1 and 1. The counter itself goes on
      // rising, so tests can also check how often the table was read.
      return processes[std::min(process_calls++, processes.size() - 1)];
    };
    s.socket_snapshot = [this]() -> boost::asio::awaitable<Snapshot> {
      co_return snapshots[std::min(snapshot_calls++, snapshots.size() - 1)];
    };
    s.listener_client = [this]() -> std::expected<ListenerClient, ListenerFailure> {
      if (!client_available) return std::unexpected(ListenerFailure::HttpClientUnavailable);
      // This lambda is itself a coroutine and reaches the Fake through its closure, so the
      // ListenerClient holding it must live until the reply has been taken.
      return ListenerClient{[this](const SocketAddress& a) -> boost::asio::awaitable<Reply> {
        const auto it = replies.find(a.to_string());
        // An address without a scripted reply counts as unreachable, so clearing replies is enough
        // to play a silent listener. The reply is copied and can be served again.
        co_return it == replies.end() ? Reply(std::unexpected(HttpFailure::Unreachable)) : it->second;
      }};
    };
    return s;
  }

  // One verified agent process listening on 127.0.0.1:19826 and answering.
  static Fake with_agent() {
    // Each script gets a single entry, so the first and the second read see the same unchanged
    // state.
    Fake fake;
    fake.processes = {std::vector{kAgent}};
    fake.snapshots = {snapshot_of({kListener})};
    fake.replies["127.0.0.1:19826"] = agent_answer(kPid);
    return fake;
  }
};

template <class T>
T run(boost::asio::awaitable<T> coroutine) {
  // A new context for each call means that nothing carries over between runs but the state of the
  // Fake.
  boost::asio::io_context io;
  return async::test_support::run_until_done(io, std::move(coroutine));
}

// Any existing regular file will do: discover_at tests the path on disk, while the scripted
// process source ignores it.
const std::filesystem::path kExe = "/bin/sh";

// Spells the message out instead of sharing it with the code under test, so a change of wording
// there has to be made here too.
std::string unverified_text(ListenerFailure failure) {
  return "An Agent process or listener already exists but could not be verified [" +
         std::string(display_name(failure)) +
         "]. Wait for startup, or stop it in the app that launched it, then Retry. No duplicate Agent was "
         "launched.";
}

TEST(Discover, FindsNothingWhereNothingIs) {
  Fake fake;
  // The temporary Sources lives until the end of the full expression, that is until run has
  // returned. Keeping the awaitable in a variable and running it in a later statement would leave
  // it with a dangling reference.
  const auto found = run(discover(kExe, fake.sources()));
  ASSERT_TRUE(found) << found.error();
  // Finding nothing is a success with an empty optional, not an error.
  EXPECT_FALSE(found->has_value());
}

TEST(Discover, FindsTheVerifiedAgent) {
  Fake fake = Fake::with_agent();
  const auto found = run(discover(kExe, fake.sources()));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, (Agent{"http://127.0.0.1:19826", kAgent}));
  // Processes and sockets are read again after the HTTP answer.
  EXPECT_EQ(fake.process_calls, 2u);
  EXPECT_EQ(fake.snapshot_calls, 2u);
}

// Each row spoils a working setup in one way and expects the matching failure name inside the
// brackets of the message.
TEST(Discover, NamesWhyAnExistingAgentIsNotAccepted) {
  // Still carries no reason, which makes it the case for the fallback to
  // RunningSignatureUnverified.
  ProcessIdentity unverified = kAgent;
  unverified.verified = false;
  ProcessIdentity disk = unverified;
  disk.verification_failure = ListenerFailure::DiskSignatureUnverified;
  ProcessIdentity restarted = kAgent;
  // One microsecond is enough to make it another process with the same pid.
  restarted.start_usec += 1;
  // Same address as the real listener, but owned by the next pid.
  const ListenerEntry intruder{kListener.address, kPid + 1};

  struct Case {
    const char* what;
    std::function<void(Fake&)> change;
    ListenerFailure expected;
  };
  // The first three rows never reach verify_listener, since no listener belongs to a listed
  // process, so they keep the starting reason ExpectedProcessMissing. The later rows fail inside
  // verify_listener, in about the order of its checks.
  const Case cases[] = {
      {"only a wildcard listener",
       [](Fake& f) {
         // Drops the process as well, so address_seen is the only sign left that something is
         // there.
         f = Fake{};
         f.snapshots = {SocketSnapshot{{}, true}};
       },
       ListenerFailure::ExpectedProcessMissing},
      {"a listener of another process", [&](Fake& f) { f.snapshots = {snapshot_of({intruder})}; },
       ListenerFailure::ExpectedProcessMissing},
      {"an agent process without listener", [](Fake& f) { f.snapshots = {SocketSnapshot{}}; },
       ListenerFailure::ExpectedProcessMissing},
      {"a modified executable", [&](Fake& f) { f.processes = {std::vector{disk}}; },
       ListenerFailure::DiskSignatureUnverified},
      {"unverified without a reason", [&](Fake& f) { f.processes = {std::vector{unverified}}; },
       ListenerFailure::RunningSignatureUnverified},
      {"no answer", [](Fake& f) { f.replies.clear(); }, ListenerFailure::HttpUnreachable},
      {"a broken answer", [](Fake& f) { f.replies["127.0.0.1:19826"] = std::unexpected(HttpFailure::Other); },
       ListenerFailure::HttpStatusRejected},
      {"not ready yet",
       [](Fake& f) {
         f.replies["127.0.0.1:19826"] = HttpAnswer{503, {}};
       },
       ListenerFailure::HttpNotReady},
      {"another pid answers", [](Fake& f) { f.replies["127.0.0.1:19826"] = agent_answer(kPid + 1); },
       ListenerFailure::HttpPidMismatch},
      {"restarted during the request",
       [&](Fake& f) {
         // The first list serves discover, the second the recheck after the HTTP answer. The
         // request itself succeeds here, so only the second read can reveal the restart.
         f.processes = {std::vector{kAgent}, std::vector{restarted}};
       },
       ListenerFailure::ProcessIdentityChanged},
      {"gone during the request",
       [](Fake& f) {
         // A vanished process gives the same failure as a restarted one.
         f.processes = {std::vector{kAgent}, std::vector<ProcessIdentity>{}};
       },
       ListenerFailure::ProcessIdentityChanged},
      {"no process list the second time",
       [](Fake& f) {
         // On the second read the source's own text is dropped in favour of the failure name; on
         // the first read discover passes that text on unchanged.
         f.processes = {std::vector{kAgent}, std::unexpected("Agent process identity is unavailable")};
       },
       ListenerFailure::ProcessEnumerationFailed},
      {"no socket list the second time",
       [](Fake& f) {
         f.snapshots = {snapshot_of({kListener}), std::unexpected("Agent socket inspection timed out")};
       },
       ListenerFailure::SocketInspectionFailed},
      {"a second owner of the address appears",
       [&](Fake& f) {
         // The real listener is still in the second snapshot, so the ownership check alone would
         // pass; the other pid on the same address causes the refusal.
         f.snapshots = {snapshot_of({kListener}), snapshot_of({kListener, intruder})};
       },
       ListenerFailure::SocketOwnerMismatch},
      {"the listener closed",
       [&](Fake& f) {
         // Here the process is unchanged, but its entry is gone from the second snapshot, so
         // ownership can no longer be shown.
         f.snapshots = {snapshot_of({kListener}), SocketSnapshot{{}, true}};
       },
       ListenerFailure::SocketOwnerMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Fake for each row, because a row alters the scripts and a run advances the call
    // counters.
    Fake fake = Fake::with_agent();
    c.change(fake);
    const auto found = run(discover(kExe, fake.sources()));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), unverified_text(c.expected));
  }
}

// Only the IPv6 address answers. The IPv4 listener comes first and fails as unreachable, and the
// search must go on to the second instead of giving up.
TEST(Discover, TriesEveryListenerInOrder) {
  Fake fake = Fake::with_agent();
  const ListenerEntry v6{address("[::1]:19826"), kPid};
  fake.snapshots = {snapshot_of({kListener, v6})};
  fake.replies.clear();
  fake.replies["[::1]:19826"] = agent_answer(kPid);
  const auto found = run(discover(kExe, fake.sources()));
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->url, "http://[::1]:19826");
}

// Failures of the first reads reach the caller as the source worded them, without the text about
// an existing Agent.
TEST(Discover, PassesErrorsOfItsSourcesOn) {
  Fake no_processes;
  no_processes.processes = {std::unexpected("Agent process identity is unavailable")};
  EXPECT_EQ(run(discover(kExe, no_processes.sources())).error(), "Agent process identity is unavailable");
  Fake no_sockets;
  no_sockets.snapshots = {std::unexpected("Agent socket inspection timed out")};
  EXPECT_EQ(run(discover(kExe, no_sockets.sources())).error(), "Agent socket inspection timed out");
  // Nothing runs and nothing listens in this Fake, yet a missing client is still an error, as it
  // is created before the listeners are looked at.
  Fake no_client;
  no_client.client_available = false;
  EXPECT_EQ(run(discover(kExe, no_client.sources())).error(),
            "Agent listener verification failed: HttpClientUnavailable");
}

TEST(DiscoverAt, ChecksTheTargetAndTheKnownProcess) {
  // Here the pid comes last, after the two start times, whereas ProcessIdentity begins with it.
  const ProcessGeneration generation{kAgent.start_sec, kAgent.start_usec, kPid};
  ProcessIdentity owner_mismatch = kAgent;
  owner_mismatch.verified = false;
  owner_mismatch.verification_failure = ListenerFailure::ProcessOwnerMismatch;
  struct Case {
    const char* what;
    std::string url;
    std::function<void(Fake&)> change;
    std::filesystem::path exe;
    // Null means that the Agent must be found.
    std::optional<ListenerFailure> expected;
  };
  const auto none = [](Fake&) {};
  // Rows follow the order of the checks in discover_at. Those about the executable or the URL keep
  // a working Fake, so nothing but the argument can be the cause. "/" exists but is not a regular
  // file, and "/api" shows that only trailing slashes are forgiven, not a path.
  const Case cases[] = {
      {"the agent", "http://127.0.0.1:19826", none, kExe, std::nullopt},
      {"trailing slashes", "http://127.0.0.1:19826///", none, kExe, std::nullopt},
      {"no executable", "http://127.0.0.1:19826", none, "/nonexistent/virelant-server",
       ListenerFailure::ExpectedBinaryUnavailable},
      {"a folder as executable", "http://127.0.0.1:19826", none, "/",
       ListenerFailure::ExpectedBinaryUnavailable},
      {"empty", "", none, kExe, ListenerFailure::TargetInvalid},
      {"a host name", "http://localhost:19826", none, kExe, ListenerFailure::TargetInvalid},
      {"a path", "http://127.0.0.1:19826/api", none, kExe, ListenerFailure::TargetInvalid},
      {"another scheme", "https://127.0.0.1:19826", none, kExe, ListenerFailure::TargetInvalid},
      {"upper-case scheme", "HTTP://127.0.0.1:19826", none, kExe, ListenerFailure::TargetInvalid},
      {"another port", "http://127.0.0.1:19827", none, kExe, ListenerFailure::TargetInvalid},
      {"a public address", "http://8.8.8.8:19826", none, kExe, ListenerFailure::TargetInvalid},
      {"no process list", "http://127.0.0.1:19826",
       [](Fake& f) { f.processes = {std::unexpected("Agent process identity is unavailable")}; }, kExe,
       ListenerFailure::ProcessEnumerationFailed},
      {"no such process", "http://127.0.0.1:19826",
       [](Fake& f) { f.processes = {std::vector<ProcessIdentity>{}}; }, kExe,
       ListenerFailure::ExpectedProcessMissing},
      {"a reused pid", "http://127.0.0.1:19826",
       [](Fake& f) {
         ProcessIdentity other = kAgent;
         // Same pid, started five seconds later: the number now belongs to a different process.
         other.start_sec += 5;
         f.processes = {std::vector{other}};
       },
       kExe, ListenerFailure::ProcessIdentityChanged},
      {"another user's process", "http://127.0.0.1:19826",
       [&](Fake& f) { f.processes = {std::vector{owner_mismatch}}; }, kExe,
       ListenerFailure::ProcessOwnerMismatch},
      {"no socket list", "http://127.0.0.1:19826",
       [](Fake& f) { f.snapshots = {std::unexpected("Incomplete Agent socket snapshot")}; }, kExe,
       ListenerFailure::SocketInspectionFailed},
      {"nothing listens yet", "http://127.0.0.1:19826", [](Fake& f) { f.snapshots = {SocketSnapshot{}}; },
       kExe, ListenerFailure::SocketNotReady},
      {"something else listens", "http://127.0.0.1:19826",
       [](Fake& f) {
         // Differs from the row before only in address_seen, and that turns SocketNotReady into
         // SocketOwnerMismatch.
         f.snapshots = {SocketSnapshot{{}, true}};
       },
       kExe, ListenerFailure::SocketOwnerMismatch},
      {"shared with another process", "http://127.0.0.1:19826",
       [](Fake& f) {
         // The wanted entry is present, so the lookup succeeds and the refusal comes from the
         // other pid on the same address. A good HTTP reply is scripted too, but must not matter.
         f.snapshots = {snapshot_of({{kListener.address, kPid + 1}, kListener})};
       },
       kExe, ListenerFailure::SocketOwnerMismatch},
      {"no HTTP client", "http://127.0.0.1:19826", [](Fake& f) { f.client_available = false; }, kExe,
       ListenerFailure::HttpClientUnavailable},
      {"no answer", "http://127.0.0.1:19826", [](Fake& f) { f.replies.clear(); }, kExe,
       ListenerFailure::HttpUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fake fake = Fake::with_agent();
    c.change(fake);
    const auto result = run(discover_at(c.exe, c.url, generation, fake.sources()));
    if (!c.expected) {
      ASSERT_TRUE(result) << display_name(result.error());
      // The URL is rebuilt from the parsed address, so the row with trailing slashes gets the same
      // one as the plain row.
      EXPECT_EQ(*result, (Agent{"http://127.0.0.1:19826", kAgent}));
    } else {
      ASSERT_FALSE(result);
      // Compares names rather than enum values, so that a mismatch is readable in the test output.
      EXPECT_EQ(display_name(result.error()), display_name(*c.expected));
    }
  }
}

TEST(RequireVacant, RefusesAnyProcessOrListener) {
  const std::string occupied =
      "An Agent process or listener already exists. Refresh status before starting another Agent.";
  Fake empty;
  EXPECT_TRUE(run(require_vacant(kExe, empty.sources())));
  // A process that fails verification still blocks a new start; being listed is what counts.
  ProcessIdentity foreign = kAgent;
  foreign.verified = false;
  foreign.verification_failure = ListenerFailure::ProcessOwnerMismatch;
  Fake process;
  process.processes = {std::vector{foreign}};
  EXPECT_EQ(run(require_vacant(kExe, process.sources())).error(), occupied);
  Fake wildcard;
  // No entry is kept, but the address was seen, and that alone is enough to refuse.
  wildcard.snapshots = {SocketSnapshot{{}, true}};
  EXPECT_EQ(run(require_vacant(kExe, wildcard.sources())).error(), occupied);
  Fake broken;
  // When the sockets cannot be read, the caller gets the source's error and not the text for an
  // occupied port.
  broken.snapshots = {std::unexpected("Agent socket inspection timed out")};
  EXPECT_EQ(run(require_vacant(kExe, broken.sources())).error(), "Agent socket inspection timed out");
}

TEST(VerifiedListenerAddresses, KeepsTheSocketsOfTheVerifiedGeneration) {
  const ListenerEntry v6{address("[::1]:19826"), kPid};
  const ListenerEntry other{address("10.0.0.1:19826"), kPid + 1};
  // The foreign listener sits between the two of the Agent, so the result shows both that it is
  // dropped and that the order of the rest is kept.
  const std::vector listeners{kListener, other, v6};
  const ProcessGeneration generation{kAgent.start_sec, kAgent.start_usec, kPid};
  // Turns addresses into text so that a failed comparison can be read.
  const auto shown = [](const std::vector<SocketAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.to_string());
    return out;
  };
  EXPECT_EQ(shown(verified_listener_addresses(listeners, {kAgent}, generation)),
            (std::vector<std::string>{"127.0.0.1:19826", "[::1]:19826"}));
  EXPECT_TRUE(verified_listener_addresses(listeners, {kAgent}, std::nullopt).empty());
  EXPECT_TRUE(verified_listener_addresses(listeners, {}, generation).empty());
  ProcessGeneration older = generation;
  // Start 249999 µs against 250000 µs: the pid matches, the generation does not, and no socket is
  // credited to it.
  older.start_usec -= 1;
  EXPECT_TRUE(verified_listener_addresses(listeners, {kAgent}, older).empty());
  ProcessIdentity unverified = kAgent;
  unverified.verified = false;
  EXPECT_TRUE(verified_listener_addresses(listeners, {unverified}, generation).empty());
}

// The tracked generation decides whose sockets are listed, while address_seen is passed through
// whatever the owner.
TEST(PortObservation, ListsTheTrackedAgentsSocketsOrNothingWhenATableFails) {
  const ProcessGeneration tracked{kAgent.start_sec, kAgent.start_usec, kPid};
  const ListenerEntry stranger{address("10.0.0.1:19826"), kPid + 1};
  struct Case {
    const char* what;
    std::vector<ProcessList> processes;
    Snapshot snapshot;
    std::optional<ProcessGeneration> tracked;
    std::optional<PortObservation> expected;
  };
  // Two kinds of empty result must stay apart: an observation without addresses, when both tables
  // were read, and null, when one of them failed. Without a tracked Agent the list is empty
  // although its socket is in the snapshot, and address_seen remains true.
  const Case cases[] = {
      {"the agent's socket",
       {std::vector{kAgent}},
       snapshot_of({kListener, stranger}),
       tracked,
       PortObservation{{kListener.address}, true}},
      {"no agent tracked",
       {std::vector{kAgent}},
       snapshot_of({kListener}),
       std::nullopt,
       PortObservation{{}, true}},
      {"only an address the snapshot does not keep",
       {std::vector{kAgent}},
       SocketSnapshot{{}, true},
       tracked,
       PortObservation{{}, true}},
      {"nothing listens",
       {std::vector<ProcessIdentity>{}},
       SocketSnapshot{},
       tracked,
       PortObservation{{}, false}},
      {"process list fails",
       {std::unexpected("Agent process identity is unavailable")},
       snapshot_of({kListener}),
       tracked,
       std::nullopt},
      {"snapshot fails",
       {std::vector{kAgent}},
       std::unexpected("Agent socket inspection timed out"),
       tracked,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.processes = c.processes;
    // One entry is enough, since port_observation reads each table at most once.
    fake.snapshots = {c.snapshot};
    EXPECT_EQ(run(port_observation(kExe, c.tracked, fake.sources())), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace virelant::discovery

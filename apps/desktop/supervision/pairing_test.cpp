/*
 * Checks the pairing refresh in two layers: a table drives the pure decision functions with parsed
 * answers, and the PairingRefresh fixture runs the whole command against a fake credential socket.
 * The fixture's fake child can carry the pid of a real sleeping process, and its world uses the
 * system's program runner, so a signal shows in how that process ended. A separate table checks
 * when a change of agent pid drops the stored code.
 */
#include "apps/desktop/supervision/pairing.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "apps/desktop/supervision/fake_credential_socket.hpp"
#include "apps/desktop/supervision/status.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using Then = FakeCredentialSocket::Then;
using A = PairingRefreshAction::Kind;
using Exchanged = std::expected<CredentialResponse, CredentialExchangeFailure>;

constexpr std::string_view kNoSecureReturn =
    "The running Agent could not securely return the new pairing code.";
constexpr std::string_view kNotConfirmed =
    "The pairing refresh result could not be confirmed. No second refresh was attempted.";

// Goes through parse_credential_response, so the table works on parsed responses. It throws on a
// text the parser rejects, which keeps a typo in a row from passing as a failed exchange.
Exchanged answer(std::string_view text) {
  auto parsed = parse_credential_response(text);
  if (!parsed) throw std::runtime_error("bad test answer");
  return std::move(*parsed);
}

// Ownership changes the action only where the channel is unavailable: an owned child is signalled,
// an attached agent gives an error. A valid code is adopted in both cases.
TEST(PairingRefreshAction, FollowsTheExchangeAndWhetherTheChildIsOurs) {
  const auto delivered_nothing = [] {
    return Exchanged(std::unexpected(CredentialExchangeFailure::NotDelivered));
  };
  const auto maybe_delivered = [] {
    return Exchanged(std::unexpected(CredentialExchangeFailure::Indeterminate));
  };
  const struct {
    const char* what;
    // A function rather than a value, so the answer is parsed when its row runs and not while the
    // table is built.
    std::function<Exchanged()> exchanged;
    bool owned;
    // The codes are compared as text: "012345" must keep its leading zero. The non-ASCII row has
    // six characters but seven bytes, and only five of them are ASCII digits, so it must be
    // refused.
    PairingRefreshAction action;
  } cases[] = {
      {"new code",
       [] { return answer(R"({"status":"pairing_regenerated","pairing_code":"012345"})"); },
       true,
       {A::Adopt, "012345"}},
      {"new code, attached",
       [] { return answer(R"({"status":"pairing_regenerated","pairing_code":"999999"})"); },
       false,
       {A::Adopt, "999999"}},
      {"five digits",
       [] { return answer(R"({"status":"pairing_regenerated","pairing_code":"12345"})"); },
       true,
       {A::Fail, std::string(kNotConfirmed)}},
      {"seven digits",
       [] { return answer(R"({"status":"pairing_regenerated","pairing_code":"1234567"})"); },
       true,
       {A::Fail, std::string(kNotConfirmed)}},
      {"a letter",
       [] { return answer(R"({"status":"pairing_regenerated","pairing_code":"12a456"})"); },
       true,
       {A::Fail, std::string(kNotConfirmed)}},
      {"non-ASCII digits",
       [] { return answer("{\"status\":\"pairing_regenerated\",\"pairing_code\":\"12345\xd9\xa1\"}"); },
       true,
       {A::Fail, std::string(kNotConfirmed)}},
      {"unknown operation, owned",
       [] { return answer(R"({"status":"error","code":"unknown_operation","message":"m"})"); },
       true,
       {A::SignalChild, ""}},
      {"unknown operation, attached",
       [] { return answer(R"({"status":"error","code":"unknown_operation","message":"m"})"); },
       false,
       {A::Fail, std::string(kNoSecureReturn)}},
      {"another error",
       [] { return answer(R"({"status":"error","code":"busy","message":"Try later."})"); },
       true,
       {A::Fail, "Try later."}},
      {"another status",
       [] { return answer(R"({"status":"direct_access_already_active"})"); },
       true,
       {A::Fail, std::string(kNotConfirmed)}},
      {"not delivered, owned", delivered_nothing, true, {A::SignalChild, ""}},
      {"not delivered, attached", delivered_nothing, false, {A::Fail, std::string(kNoSecureReturn)}},
      {"maybe delivered, owned", maybe_delivered, true, {A::Fail, std::string(kNotConfirmed)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The action's operator== compares kind and text together, so a SignalChild that carried a
    // stray text would fail too.
    EXPECT_EQ(pairing_refresh_action(classify_pairing_exchange(c.exchanged()), c.owned), c.action);
  }
}

// The code stays when the recorded and next pid are equal, which includes none to none. A change
// such as 7 to 8, 7 to none or none to 7 drops it.
TEST(InvalidatePairing, KeepsTheCodeOnlyForTheSameAgent) {
  FakeWorld world;
  ServerProcessState s(world.services());
  const struct {
    std::optional<std::uint32_t> recorded;
    std::optional<std::uint32_t> next;
    bool dropped;
  } cases[] = {{7, 7, false},
               {std::nullopt, std::nullopt, false},
               {7, 8, true},
               {7, std::nullopt, true},
               {std::nullopt, 7, true}};
  for (const auto& c : cases) {
    s.pid.set(c.recorded);
    // Set again for each row, since a row that drops the code leaves none for the next.
    s.pairing_code.set("123456");
    EXPECT_EQ(invalidate_pairing_for_external_lifecycle_change(c.next, s), c.dropped);
    EXPECT_EQ(s.pairing_code.get().has_value(), !c.dropped);
  }
}

// A real process for the owned child, to see whether it was signalled.
class Sleeper {
 public:
  Sleeper() {
    // posix_spawn takes an array of non-const char pointers, so the arguments live in writable
    // arrays instead of string literals.
    char sleep_arg[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_arg, seconds, nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Sleeper() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it within `limit`, 0 while it still runs.
  int ended_by(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return at once, with 0 while the process still runs, so the loop
      // looks again every 10 ms until the limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // An ordinary exit gives -1, which keeps it apart from a signal number and from the 0 for
        // a process still running.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  pid_t pid_ = 0;
  // Set once ended_by has collected the exit status. The pid may then belong to another process,
  // so the destructor must not kill or wait for it.
  bool reaped_ = false;
};

class PairingRefresh : public ::testing::Test {
 protected:
  // Sets the child and the recorded pid together, so the state looks like one that launched this
  // agent. With `exited` given, the fake is scripted as already ended.
  void own_child(std::uint32_t pid, std::optional<ChildExit> exited = std::nullopt) {
    s_.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = pid, .exited = exited},
                                                 std::make_shared<FakeChild::Record>());
    s_.pid.set(pid);
  }
  void serve(std::string answer) {
    // The path lies in the same config directory that the refresh passes to the exchange. emplace
    // destroys an earlier fake socket before it makes the new one.
    socket_.emplace(world_.config_dir() / kCredentialSocketName,
                    FakeCredentialSocket::Script{Then::Answer, answer});
  }
  std::string newest_log() const { return s_.to_payload().logs.back().message; }
  std::string refresh_error() {
    const auto r = run(refresh_pairing_code(s_));
    return r ? "" : r.error();
  }

  // The real /bin/kill, so that the signal reaches the sleeper.
  FakeWorld world_ = [] {
    // The runner is replaced inside the initializer because s_ is built from world_ right after
    // it; members are initialized in the order of their declaration.
    FakeWorld w;
    w.program = Services::system(nullptr).run_program;
    return w;
  }();
  ServerProcessState s_{world_.services()};
  // While this is empty nothing listens at the path, which is how a test gets the undelivered
  // case.
  std::optional<FakeCredentialSocket> socket_;
};

TEST_F(PairingRefresh, OnlyWhileRunning) {
  // Neither a socket nor a child is set up, because the state check comes before both.
  for (const char* word : {"stopped", "starting", "stopping", "error"}) {
    s_.state.set(word);
    EXPECT_EQ(refresh_error(), "Server is not running.");
  }
}

TEST_F(PairingRefresh, ACodeFromTheSocketIsAdoptedAndTheChildIsNotSignalled) {
  Sleeper child;
  own_child(static_cast<std::uint32_t>(child.pid()));
  s_.state.set("running");
  // Differs from the code the socket gives, so the payload can only match if the new one was
  // adopted.
  s_.pairing_code.set("111111");
  serve(R"({"status":"pairing_regenerated","pairing_code":"654321"})");
  const auto payload = run(refresh_pairing_code(s_));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ((*payload)["pairing_code"], "654321");
  EXPECT_EQ(newest_log(), "[desktop] Pairing code refreshed");
  // The whole list is compared, so a second request would fail the test as well.
  EXPECT_EQ(socket_->requests(), std::vector<std::string>{R"({"operation":"regenerate_pairing_code"})"});
  // sleep does not handle SIGUSR1, whose default action ends a process. Still running after 200 ms
  // therefore means that no signal arrived.
  EXPECT_EQ(child.ended_by(std::chrono::milliseconds(200)), 0);
}

TEST_F(PairingRefresh, WithoutTheSocketOrItsOperationTheOwnedChildGetsSigusr1) {
  // The two ways to reach the signal: no socket at all, and an agent that answers
  // unknown_operation.
  for (const bool with_socket : {false, true}) {
    SCOPED_TRACE(with_socket ? "unknown operation" : "no socket");
    // Removes the socket of the round before, so each round begins without one.
    socket_.reset();
    if (with_socket) serve(R"({"status":"error","code":"unknown_operation","message":"no"})");
    Sleeper child;
    own_child(static_cast<std::uint32_t>(child.pid()));
    s_.state.set("running");
    s_.pairing_code.set("111111");
    const auto payload = run(refresh_pairing_code(s_));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ((*payload)["pairing_code"], "111111") << "the new code comes with the agent's output";
    EXPECT_EQ(newest_log(), "[desktop] Requested new pairing code from child Agent");
    EXPECT_EQ(child.ended_by(), SIGUSR1);
  }
}

// Each row ends in an error, and the old code and the number of log entries must stay as they
// were.
TEST_F(PairingRefresh, RefusalsLeaveEverythingAsItWas) {
  const auto exited = [] { return ChildExit{0, 0}; };
  const struct {
    const char* what;
    std::optional<std::string> answer;  // none: no socket
    bool owned;
    std::optional<ChildExit> child_exit;
    std::string error;
  } cases[] = {
      {"attached, no socket", std::nullopt, false, std::nullopt, std::string(kNoSecureReturn)},
      {"attached, unknown operation", R"({"status":"error","code":"unknown_operation","message":"no"})",
       false, std::nullopt, std::string(kNoSecureReturn)},
      {"owned but exited", std::nullopt, true, exited(),
       "The owned Agent has exited. Retry pairing refresh."},
      {"the agent's refusal", R"({"status":"error","code":"not_ready","message":"Pairing is paused."})", true,
       std::nullopt, "Pairing is paused."},
      {"a malformed code", R"({"status":"pairing_regenerated","pairing_code":"12345"})", true, std::nullopt,
       std::string(kNotConfirmed)},
      {"an empty answer", "", true, std::nullopt, std::string(kNotConfirmed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    socket_.reset();
    if (c.answer) serve(*c.answer);
    s_.child.value.reset();
    // The pid 4242 is made up while the program runner is real, so no row may get as far as the
    // signal. The exited child is stopped by try_wait, and the other owned rows end with the
    // agent's answer.
    if (c.owned) own_child(4242, c.child_exit);
    s_.state.set("running");
    s_.pairing_code.set("111111");
    // Counted again for each row, just before the command, so that only entries from this refresh
    // would show.
    const std::size_t logs_before = s_.to_payload().logs.size();
    EXPECT_EQ(refresh_error(), c.error);
    EXPECT_EQ(s_.pairing_code.get(), "111111");
    EXPECT_EQ(s_.to_payload().logs.size(), logs_before);
  }
}

}  // namespace
}  // namespace virelant::supervision

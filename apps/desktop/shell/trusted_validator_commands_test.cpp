// The Trusted Validator commands against a fake agent end: request files
// answered by a thread, and a scripted credential socket.
#include "apps/desktop/shell/trusted_validator_commands.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/desktop/supervision/enrollment_qr.hpp"
#include "apps/desktop/supervision/fake_bridge_agent.hpp"
#include "apps/desktop/supervision/fake_credential_socket.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_shell {
namespace trusted_validator_commands_test {

using namespace std::chrono_literals;
using nlohmann::json;
using supervision::ServerProcessState;
using supervision::testing::FakeBridgeAgent;
using supervision::testing::FakeCredentialSocket;
using supervision::testing::FakeWorld;
using Then = FakeCredentialSocket::Then;

// Expected when a start may have reached the agent but its outcome stays unknown. The tests
// compare the whole text, so a wording change in the commands must be made here too.
constexpr std::string_view kUncertain =
    "Enrollment start could not be confirmed. No new ceremony will be started automatically.";
// Expected when the fake agent leaves a request without an answer until the 400 ms bridge limit
// runs out.
constexpr std::string_view kTimedOut = "The Virelant Agent did not respond to the Direct Access request.";
// Expected when the answer is well formed but of a kind the command does not take.
constexpr std::string_view kInvalid = "The Virelant Agent returned an invalid response.";
const std::string kLink = "http://127.0.0.1:18080/validator/enroll/AbCdEf0123456789";

// The operations' answers by name; an operation without one gets none.
using Replies = std::map<std::string, std::function<std::optional<std::string>(const json&)>>;

// Builds an answer function for a Replies table. The name and fields are captured by value because
// the function is called later, on a request that arrives after this call has returned.
std::function<std::optional<std::string>(const json&)> kind(
    std::string kind_name, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  return [kind_name, fields](const json& request) -> std::optional<std::string> {
    return FakeBridgeAgent::reply(request, kind_name, fields);
  };
}

// The agent's answer leaves out validator_id on purpose: the decoded result must still have that
// key, as null.
const nlohmann::ordered_json kEnrollment = {{"enrollment_id", "enr-1"},
                                            {"state", "candidate_ready"},
                                            {"expires_in", 540},
                                            {"candidate_fingerprint", "SHA256:ab12"},
                                            {"display_label", "Phone"}};
// The request id of the lifecycle is sent as request_id_inner, since request_id already names the
// bridge request itself. The commands hand it on as request_id.
const nlohmann::ordered_json kLifecycle = {
    {"request_id_inner", "life-1"}, {"action", "replace"}, {"status", "approved"}, {"expires_in", 120}};

// The credential socket's answer to a successful start. The id enr-9 and the 600 seconds are
// checked again in the command's result.
std::string enrollment_started(std::string_view link) {
  return json{{"status", "enrollment_started"},
              {"enrollment_url", link},
              {"enrollment_id", "enr-9"},
              {"expires_in", 600}}
      .dump();
}

// Runs the commands on a thread of their own so that a test can block on an answer. Each test
// starts with the server state not running and no fake agent; running() and answer_with() change
// that.
class TrustedValidatorCommands : public ::testing::Test {
 protected:
  TrustedValidatorCommands() {
    // The directory has to exist before a fake agent or a fake socket puts its files there.
    std::filesystem::create_directories(world_.config_dir());
    // Short limits keep the silent cases quick: a bridge request gives up after 400 ms, a socket
    // read after 300 ms.
    add_trusted_validator_commands(dispatcher_, state_,
                                   {{.poll = 10ms, .limit = 400ms}, {.write = 1s, .read = 300ms}});
    // Started in the body, after the members are built, because the thread uses io_ at once.
    runner_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the agent stops first, then dropping the work guard lets io_.run() return,
  // and only then can the join finish. Destroying runner_ while still joinable would end the
  // process.
  ~TrustedValidatorCommands() override {
    agent_.reset();
    work_.reset();
    runner_.join();
  }

  // Sets the state text and the logout gate separately, since the bridge commands look at both and
  // the enrollment starts only at the text. An open gate means that no logout is in progress.
  void running(bool gate_open = true) {
    state_.state.set("running");
    state_.logout_in_progress = !gate_open;
  }
  // Puts a new agent in place with an empty request list. The new one is built before the old one
  // is destroyed, so a test that swaps agents calls agent_.reset() first; otherwise two would
  // serve the same directory for a moment.
  void answer_with(Replies replies) {
    agent_ = std::make_unique<FakeBridgeAgent>(
        world_.config_dir(),
        [replies = std::move(replies)](const json& request) -> std::optional<std::string> {
          const auto it = replies.find(request.value("operation", ""));
          // No table entry means no answer at all, which is how the tests produce a timeout; the
          // request is still recorded.
          if (it == replies.end()) return std::nullopt;
          return it->second(request);
        });
  }
  // The claimed requests without their ids.
  std::vector<json> requests() const {
    std::vector<json> out;
    if (!agent_) return out;
    for (const auto& text : agent_->requests()) {
      auto r = json::parse(text);
      // The id differs from run to run, so only its form is checked, the process id and a dash
      // such as "4321-", and then it is removed. What remains can be compared exactly.
      EXPECT_TRUE(r.value("request_id", "").starts_with(std::to_string(::getpid()) + "-")) << text;
      r.erase("request_id");
      out.push_back(r);
    }
    return out;
  }
  std::filesystem::path socket_path() const { return world_.config_dir() / "direct-access-credential.sock"; }

  // Dispatches a command and waits for its answer. The promise lives on this stack and is captured
  // by reference, which holds because get() does not return before it is set. Calling this on
  // runner_ would deadlock, as that thread has to produce the answer.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    std::promise<CommandResult> done;
    auto got = done.get_future();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [&done](CommandResult r) { done.set_value(std::move(r)); }));
    return got.get();
  }

  // The declaration order is a rule here: state_ takes its services from world_, and work_ and
  // dispatcher_ take their executor from io_, so each source must be built first and destroyed
  // last.
  FakeWorld world_;
  ServerProcessState state_{world_.services()};
  boost::asio::io_context io_;
  // Without the guard io_.run() would return as soon as it found nothing to do, and later commands
  // would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  CommandDispatcher dispatcher_{io_.get_executor()};
  std::unique_ptr<FakeBridgeAgent> agent_;
  std::thread runner_;
};

// A file bridge command with arguments it accepts and the exact sentence it gives when it may not
// run.
struct BridgeCall {
  const char* name;
  json args;
  const char* not_running;
};

// The longest id the commands accept; with k129 it marks both sides of the limit.
const std::string k128(128, 'e');
const std::string k129(129, 'e');

// The two enrollment starts over the credential socket are left out because their errors are
// objects with a category, not plain sentences. A new bridge command added here is covered by the
// id test and the not-running test.
const BridgeCall kBridgeCalls[] = {
    {"get_trusted_validator_enrollment_status",
     {{"enrollmentId", "enr-1"}},
     "Start the Virelant Agent to read enrollment status."},
    {"confirm_trusted_validator_enrollment",
     {{"enrollmentId", "enr-1"}},
     "Start the Virelant Agent to confirm enrollment."},
    {"cancel_trusted_validator_enrollment",
     {{"enrollmentId", "enr-1"}},
     "Start the Virelant Agent to cancel enrollment."},
    {"start_validator_replacement", json::object(),
     "Start the Virelant Agent to replace the Trusted Validator."},
    {"start_validator_removal", json::object(), "Start the Virelant Agent to remove the Trusted Validator."},
    {"get_validator_lifecycle_status",
     {{"lifecycleRequestId", "life-1"}},
     "Start the Virelant Agent to check lifecycle status."},
    {"cancel_validator_lifecycle",
     {{"lifecycleRequestId", "life-1"}},
     "Start the Virelant Agent to cancel lifecycle request."},
    {"cancel_replacement_validator_enrollment",
     {{"enrollmentId", "enr-1"}, {"lifecycleRequestId", "life-1"}},
     "Start the Virelant Agent to cancel replacement enrollment."},
    {"commit_replacement_enrollment",
     {{"enrollmentId", "enr-1"}, {"lifecycleRequestId", "life-1"}},
     "Start the Virelant Agent to confirm replacement enrollment."},
};

// The state is never set to running, so getting the id error instead of the "Start the Virelant
// Agent" sentence proves that the ids are checked first.
TEST_F(TrustedValidatorCommands, BadIdsAreRefusedBeforeTheRunningCheckWithoutAnyRequest) {
  answer_with({});
  for (const auto& c : kBridgeCalls) {
    // Spoils one argument at a time and keeps the other valid, so a command with two ids must
    // check both. Commands without arguments pass through with no iteration.
    for (const auto& [key, value] : c.args.items()) {
      // Just outside the accepted lengths at either end: 0 and 129 characters, where 1 to 128 is
      // the range.
      for (const std::string& bad : {std::string(), k129}) {
        SCOPED_TRACE(std::string(c.name) + " " + key + " of " + std::to_string(bad.size()));
        json args = c.args;
        args[key] = bad;
        // A bad lifecycle id gets the enrollment sentence as well.
        EXPECT_EQ(call(c.name, args), std::unexpected(Value("Enrollment is unavailable.")));
      }
    }
  }
  EXPECT_TRUE(requests().empty());
  // requests() shows only what the agent has claimed; this also catches a request file that was
  // written but not yet picked up.
  EXPECT_FALSE(std::filesystem::exists(world_.config_dir() / "direct-access-desktop-request.json"));
}

TEST_F(TrustedValidatorCommands, AStoppedAgentOrAClosedLogoutGateGivesEachCommandsSentence) {
  answer_with({});
  // The stopped pass must come first, as running() is not undone. The second pass sets the text to
  // running with the gate closed, so the gate alone causes the refusal.
  for (const bool stopped : {true, false}) {
    if (!stopped) running(/*gate_open=*/false);
    for (const auto& c : kBridgeCalls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(call(c.name, c.args), std::unexpected(Value(c.not_running)));
    }
  }
  EXPECT_TRUE(requests().empty());
}

// Follows each command from its camel case arguments to the operation and snake case fields on the
// bridge, then from the agent's answer to the result for the panel.
TEST_F(TrustedValidatorCommands, EachBridgeCommandSendsItsFieldsAndDecodesItsKind) {
  running();
  answer_with({{"get_validator_enrollment_status", kind("validator_enrollment", kEnrollment)},
               {"confirm_validator_enrollment", kind("validator_enrollment", kEnrollment)},
               {"cancel_validator_enrollment", kind("validator_enrollment_cancelled")},
               {"get_validator_lifecycle_status", kind("validator_lifecycle_status", kLifecycle)},
               {"cancel_validator_lifecycle", kind("validator_lifecycle_cancelled")},
               {"cancel_replacement_enrollment", kind("validator_lifecycle_cancelled")}});
  // The result is compared as text, so the key order counts and validator_id must appear last as
  // null although the agent did not send it.
  const std::string enrollment =
      R"({"enrollment_id":"enr-1","state":"candidate_ready","expires_in":540,"candidate_fingerprint":"SHA256:ab12","display_label":"Phone","validator_id":null})";
  const struct {
    const char* name;
    json args;
    json request;
    std::string result;
  } cases[] = {
      {"get_trusted_validator_enrollment_status",
       {{"enrollmentId", k128}},
       {{"operation", "get_validator_enrollment_status"}, {"enrollment_id", k128}},
       enrollment},
      {"confirm_trusted_validator_enrollment",
       {{"enrollmentId", "enr-1"}},
       {{"operation", "confirm_validator_enrollment"}, {"enrollment_id", "enr-1"}},
       enrollment},
      {"cancel_trusted_validator_enrollment",
       {{"enrollmentId", "enr-1"}},
       {{"operation", "cancel_validator_enrollment"}, {"enrollment_id", "enr-1"}},
       "null"},
      {"get_validator_lifecycle_status",
       {{"lifecycleRequestId", k128}},
       {{"operation", "get_validator_lifecycle_status"}, {"lifecycle_request_id", k128}},
       R"({"request_id":"life-1","action":"replace","status":"approved","expires_in":120})"},
      {"cancel_validator_lifecycle",
       {{"lifecycleRequestId", "life-1"}},
       {{"operation", "cancel_validator_lifecycle"}, {"lifecycle_request_id", "life-1"}},
       "null"},
      // The replacement's enrollment id travels as replacement_enrollment_id only.
      {"cancel_replacement_validator_enrollment",
       {{"enrollmentId", "enr-2"}, {"lifecycleRequestId", "life-1"}},
       {{"operation", "cancel_replacement_enrollment"},
        {"lifecycle_request_id", "life-1"},
        {"replacement_enrollment_id", "enr-2"}},
       "null"},
  };
  // One agent serves the whole table, so its list keeps growing. Raising the count by one per case
  // proves that a command sends exactly one request.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = call(c.name, c.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), c.result);
    const auto seen = requests();
    ASSERT_EQ(seen.size(), ++sent);
    EXPECT_EQ(seen.back(), c.request);
  }
}

// Three ways to fail: an error answer passes on its message and drops its code, an answer of
// another kind becomes the invalid response sentence, and silence becomes the timeout sentence.
TEST_F(TrustedValidatorCommands, ErrorAnswersUnexpectedKindsAndSilenceFollowTheDecodingRule) {
  running();
  const json args = {{"enrollmentId", "enr-1"}};
  const struct {
    Replies replies;
    std::string error;
  } cases[] = {
      {{{"get_validator_enrollment_status",
         kind("error", {{"message", "Enrollment is unavailable."}, {"code", "enrollment_unavailable"}})}},
       "Enrollment is unavailable."},
      {{{"get_validator_enrollment_status", kind("validator_enrollment_cancelled")}}, std::string(kInvalid)},
      {{}, std::string(kTimedOut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    answer_with(c.replies);
    EXPECT_EQ(call("get_trusted_validator_enrollment_status", args), std::unexpected(Value(c.error)));
    // Stops this agent before the next answer_with() builds another on the same directory.
    agent_.reset();
  }
  // A cancellation has no fields to decode, yet its kind is still checked: the enrollment's
  // cancelled kind does not pass for the lifecycle's.
  answer_with({{"cancel_validator_lifecycle", kind("validator_enrollment_cancelled")}});
  EXPECT_EQ(call("cancel_validator_lifecycle", {{"lifecycleRequestId", "life-1"}}),
            std::unexpected(Value(kInvalid)));
}

// A start takes two requests: the start itself, then a status read with the id from its answer.
// The result comes from the second when it can be read.
TEST_F(TrustedValidatorCommands, LifecycleStartsReadTheNewRequestsStatusOrAssumeItPending) {
  running();
  const auto started = [](const char* action) {
    return kind("validator_lifecycle_started", {{"request_id_inner", "life-7"}, {"action", action}});
  };
  // When the status read gets an error or another kind, the result is built from the start's
  // answer with status pending and 300 seconds. When it gets no answer, the command fails with the
  // timeout instead. A failed start is reported as it is, with no status read.
  const struct {
    const char* name;
    Replies replies;
    CommandResult result;
  } cases[] = {
      {"start_validator_replacement",
       {{"start_validator_replacement", started("replace")},
        {"get_validator_lifecycle_status", kind("validator_lifecycle_status", {{"request_id_inner", "life-7"},
                                                                               {"action", "replace"},
                                                                               {"status", "pending"},
                                                                               {"expires_in", 299}})}},
       Value::parse(R"({"request_id":"life-7","action":"replace","status":"pending","expires_in":299})")},
      {"start_validator_removal",
       {{"start_validator_removal", started("delete")},
        {"get_validator_lifecycle_status",
         kind("error", {{"message", "Lifecycle request is unavailable."}})}},
       Value::parse(R"({"request_id":"life-7","action":"delete","status":"pending","expires_in":300})")},
      {"start_validator_removal",
       {{"start_validator_removal", started("delete")},
        {"get_validator_lifecycle_status", kind("validator_lifecycle_cancelled")}},
       Value::parse(R"({"request_id":"life-7","action":"delete","status":"pending","expires_in":300})")},
      {"start_validator_replacement",
       {{"start_validator_replacement", started("replace")}},
       std::unexpected(Value(kTimedOut))},
      {"start_validator_removal",
       {{"start_validator_removal",
         kind("error", {{"message", "Direct Access must be active with an enrolled Trusted Validator."}})}},
       std::unexpected(Value("Direct Access must be active with an enrolled Trusted Validator."))},
      {"start_validator_removal",
       {{"start_validator_removal", kind("validator_lifecycle_cancelled")}},
       std::unexpected(Value(kInvalid))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result ? c.result->dump() : c.result.error().dump());
    answer_with(c.replies);
    const auto result = call(c.name, json::object());
    EXPECT_EQ(result, c.result);
    if (result && c.result) {
      EXPECT_EQ(result->dump(), c.result->dump());  // the key order too
    }
    const auto seen = requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], json({{"operation", c.name}}));
    // A start that failed sends no second request. Where there is one, it must carry life-7, the
    // id the agent has just given out.
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1],
                json({{"operation", "get_validator_lifecycle_status"}, {"lifecycle_request_id", "life-7"}}));
    }
    agent_.reset();
  }
}

// A commit also takes two requests, and its result is the enrollment read after it, not the
// commit's own answer with the validator id.
TEST_F(TrustedValidatorCommands, CommitReadsTheEnrollmentAfterwardsAndStopsAtAnError) {
  running();
  const json args = {{"enrollmentId", "enr-2"}, {"lifecycleRequestId", "life-1"}};
  answer_with({{"commit_replacement_enrollment", kind("replacement_enrolled", {{"validator_id", "val-2"}})},
               {"get_validator_enrollment_status", kind("validator_enrollment", kEnrollment)}});
  const auto committed = call("commit_replacement_enrollment", args);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ((*committed)["state"], "candidate_ready");
  // The same enr-2 goes out under two names: replacement_enrollment_id in the commit,
  // enrollment_id in the read that follows.
  EXPECT_EQ(requests(), (std::vector<json>{
                            {{"operation", "commit_replacement_enrollment"},
                             {"lifecycle_request_id", "life-1"},
                             {"replacement_enrollment_id", "enr-2"}},
                            {{"operation", "get_validator_enrollment_status"}, {"enrollment_id", "enr-2"}}}));
  // A new agent also starts the request list again, so the count at the end covers only the
  // failing commit.
  agent_.reset();
  // The status read would be answered here too, so the single request counted below shows that the
  // command stopped at the error by itself.
  answer_with({{"commit_replacement_enrollment",
                kind("error", {{"message", "No approved lifecycle request found for this replacement."}})},
               {"get_validator_enrollment_status", kind("validator_enrollment", kEnrollment)}});
  EXPECT_EQ(call("commit_replacement_enrollment", args),
            std::unexpected(Value("No approved lifecycle request found for this replacement.")));
  EXPECT_EQ(requests().size(), 1u);
}

// The error shape of the two enrollment starts. The category says whether the start is known not
// to have happened, is unknown, or was unknown and then cancelled.
Value failure(std::string_view category, std::string_view message) {
  return Value{{"category", category}, {"message", message}};
}

TEST_F(TrustedValidatorCommands, EnrollmentStartChecksOnlyTheStateTextAndAnswersTheQr) {
  EXPECT_EQ(call("start_trusted_validator_enrollment"),
            std::unexpected(
                failure("not_started", "Start the Virelant Agent before setting up a Trusted Validator.")));
  running(/*gate_open=*/false);  // the gate is not consulted
  // Bound only now, so the refusal above was given with no socket in place.
  FakeCredentialSocket agent(socket_path(), {Then::Answer, enrollment_started(kLink)});
  ASSERT_TRUE(agent.bound());
  const auto started = call("start_trusted_validator_enrollment");
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : started->items()) keys.push_back(key);
  // This order is neither alphabetical nor that of the agent's answer, so the result has to keep
  // the order in which it was built.
  EXPECT_EQ(keys, (std::vector<std::string>{"enrollment_id", "expires_in", "qr_svg", "enrollment_url"}));
  EXPECT_EQ((*started)["enrollment_id"], "enr-9");
  EXPECT_EQ((*started)["expires_in"], 600);
  EXPECT_EQ((*started)["enrollment_url"], kLink);
  // The picture must encode the very link that is returned beside it.
  EXPECT_EQ((*started)["qr_svg"], *supervision::enrollment_qr_svg(kLink));
  EXPECT_EQ(agent.requests(), std::vector<std::string>{R"({"operation":"start_validator_enrollment"})"});

  // An error status is a clear refusal, so the category is not_started and the agent's own message
  // is passed on.
  agent.set_script(
      {Then::Answer, R"({"status":"error","code":"enrollment_unavailable","message":"Not now."})"});
  EXPECT_EQ(call("start_trusted_validator_enrollment"), std::unexpected(failure("not_started", "Not now.")));
  // A status that is neither a start nor an error says nothing certain about the ceremony, hence
  // uncertain.
  agent.set_script({Then::Answer, R"({"status":"direct_access_already_active"})"});
  EXPECT_EQ(call("start_trusted_validator_enrollment"), std::unexpected(failure("uncertain", kUncertain)));
}

TEST_F(TrustedValidatorCommands, AnUndeliveredEnrollmentStartIsNotStartedAndNotRecovered) {
  running();
  // Nothing listens on the socket path yet, so the start cannot have been delivered and
  // not_started can be said with certainty.
  EXPECT_EQ(call("start_trusted_validator_enrollment"),
            std::unexpected(failure(
                "not_started", "The local credential channel is unavailable; enrollment was not started.")));
  EXPECT_EQ(call("start_replacement_validator_enrollment", {{"lifecycleRequestId", "life-1"}}),
            std::unexpected(failure(
                "not_started",
                "The local credential channel is unavailable; replacement enrollment was not started.")));
  // This agent would answer, but mode 0660 opens the socket to the group and the command gives up
  // before sending anything. The empty request list also rules out a recovery attempt.
  FakeCredentialSocket agent(socket_path(), {Then::Answer, enrollment_started(kLink)});
  ::chmod(socket_path().c_str(), 0660);
  EXPECT_EQ(call("start_trusted_validator_enrollment").error()["category"], "not_started");
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(TrustedValidatorCommands, AnUnconfirmedEnrollmentStartIsRecoveredOnANewConnection) {
  running();
  // Only the enrollment_start_recovered status gives uncertain_recovered. An error, an unrelated
  // status or no answer to the recovery leaves the start uncertain, and the agent's error message
  // is not shown.
  const struct {
    std::string recovery_answer;
    Then recovery;
    Value error;
  } cases[] = {
      {R"({"status":"enrollment_start_recovered"})", Then::Answer,
       failure(
           "uncertain_recovered",
           "Enrollment start could not be confirmed. The unclaimed ceremony was safely cancelled; choose Try "
           "Again to start a new one.")},
      {R"({"status":"error","code":"enrollment_claimed","message":"Validator enrollment can no longer be recovered automatically."})",
       Then::Answer, failure("uncertain", kUncertain)},
      {R"({"status":"enrollment_started"})", Then::Answer, failure("uncertain", kUncertain)},
      {"", Then::Hold, failure("uncertain", kUncertain)},
  };
  // The start is read and then left without an answer, or with half of one.
  const FakeCredentialSocket::Script unconfirmed[] = {{Then::Hold, ""}, {Then::Answer, "{\"status\":"}};
  for (const auto& c : cases) {
    for (const auto& first : unconfirmed) {
      SCOPED_TRACE(c.error.dump() + " after " + first.answer);
      // The queued script serves the first connection, the start; the one given to the constructor
      // then serves the recovery. Each of the four recovery answers is run after both kinds of
      // unconfirmed start, eight runs in all.
      FakeCredentialSocket agent(socket_path(), {c.recovery, c.recovery_answer});
      agent.queue_script(first);
      EXPECT_EQ(call("start_trusted_validator_enrollment"), std::unexpected(c.error));
      // Exactly two requests: the start is not repeated, and the recovery only cancels an
      // unclaimed ceremony.
      EXPECT_EQ(agent.requests(),
                (std::vector<std::string>{R"({"operation":"start_validator_enrollment"})",
                                          R"({"operation":"cancel_unclaimed_validator_enrollment"})"}));
    }
  }
}

TEST_F(TrustedValidatorCommands, ReplacementEnrollmentChecksRunningThenTheIdAndNeverRecovers) {
  // The id is empty too, but the running sentence wins: the order is the reverse of the bridge
  // commands.
  EXPECT_EQ(call("start_replacement_validator_enrollment", {{"lifecycleRequestId", ""}}),
            std::unexpected(
                failure("not_started", "Start the Virelant Agent before starting replacement enrollment.")));
  running(/*gate_open=*/false);
  // No socket is bound yet, so the id sentence, and not the one about the unavailable channel,
  // shows that the id is checked before connecting.
  for (const std::string& bad : {std::string(), k129}) {
    EXPECT_EQ(call("start_replacement_validator_enrollment", {{"lifecycleRequestId", bad}}),
              std::unexpected(failure("not_started", "Invalid lifecycle request ID.")));
  }
  FakeCredentialSocket agent(socket_path(), {Then::Answer, enrollment_started(kLink)});
  const auto started = call("start_replacement_validator_enrollment", {{"lifecycleRequestId", k128}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["enrollment_url"], kLink);
  EXPECT_EQ(
      agent.requests().back(),
      R"({"operation":"start_replacement_validator_enrollment","lifecycle_request_id":")" + k128 + R"("})");
  // The request is read and never answered. Unlike the first enrollment start, this one reports
  // uncertain without trying to cancel.
  agent.set_script({Then::Hold, ""});
  EXPECT_EQ(call("start_replacement_validator_enrollment", {{"lifecycleRequestId", "life-1"}}),
            std::unexpected(failure("uncertain", kUncertain)));
  // The successful start and the held one; a recovery would have made it three.
  EXPECT_EQ(agent.requests().size(), 2u);
}

// Each command that changes something on the agent meets the quit on
// either side of its point, right before its first request: a quit that
// comes first is answered at once and nothing reaches the agent; one that
// comes while the agent handles the request leaves the command to answer
// done. Driven on this thread, the quit from the agent's.
TEST_F(TrustedValidatorCommands, EachChangeMeetsTheQuitAtItsPoint) {
  running();
  // A separate context with no work guard and no thread: nothing runs until the test calls run(),
  // so the quit can be placed exactly.
  boost::asio::io_context io;
  CommandDispatcher dispatcher(io.get_executor());
  add_trusted_validator_commands(dispatcher, state_,
                                 {{.poll = 10ms, .limit = 400ms}, {.write = 1s, .read = 300ms}});
  // Atomic because the test sets it on its own thread and the fake agents read it on theirs.
  std::atomic<bool> quit_at_agent{false};
  const auto quit_here = [&] {
    // The exchange makes the quit fire once, at the first request, even for commands that send a
    // second one.
    if (quit_at_agent.exchange(false)) (void)dispatcher.begin_quit();
  };
  // Starts the quit before the reply is made, so it falls while the command is still waiting for
  // its answer.
  const auto answering = [&](std::function<std::optional<std::string>(const json&)> reply) {
    return [&quit_here, reply](const json& request) {
      quit_here();
      return reply(request);
    };
  };
  const auto started = [](const char* action) {
    return kind("validator_lifecycle_started", {{"request_id_inner", "life-1"}, {"action", action}});
  };
  // The two status reads are not wrapped: they follow a change that has already been sent, and the
  // quit belongs to the first request.
  answer_with({{"confirm_validator_enrollment", answering(kind("validator_enrollment", kEnrollment))},
               {"cancel_validator_enrollment", answering(kind("validator_enrollment_cancelled"))},
               {"cancel_validator_lifecycle", answering(kind("validator_lifecycle_cancelled"))},
               {"cancel_replacement_enrollment", answering(kind("validator_lifecycle_cancelled"))},
               {"start_validator_replacement", answering(started("replace"))},
               {"start_validator_removal", answering(started("delete"))},
               {"get_validator_lifecycle_status", kind("validator_lifecycle_status", kLifecycle)},
               {"commit_replacement_enrollment",
                answering(kind("replacement_enrolled", {{"validator_id", "val-2"}}))},
               {"get_validator_enrollment_status", kind("validator_enrollment", kEnrollment)}});
  FakeCredentialSocket socket(socket_path(), {Then::Answer, "", [&](const std::string&) {
                                                quit_here();
                                                return enrollment_started(kLink);
                                              }});
  ASSERT_TRUE(socket.bound());
  // Every operation that reached the agent, by either channel.
  const auto sent = [&] {
    // Bridge requests come first in this list and socket requests after them, whatever the order
    // in which they were sent.
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.value("operation", ""));
    for (const auto& r : socket.requests()) out.push_back(json::parse(r).value("operation", ""));
    return out;
  };
  const json enrollment = {{"enrollmentId", "enr-1"}};
  const json lifecycle = {{"lifecycleRequestId", "life-1"}};
  const json both = {{"enrollmentId", "enr-2"}, {"lifecycleRequestId", "life-1"}};
  // The two socket commands must stay last. The check below takes the entry at the old length as
  // the new request, and a bridge request sent after a socket one would land before that place.
  const struct {
    const char* command;
    json args;
    const char* operation;  // its first request
  } cases[] = {
      {"confirm_trusted_validator_enrollment", enrollment, "confirm_validator_enrollment"},
      {"cancel_trusted_validator_enrollment", enrollment, "cancel_validator_enrollment"},
      {"cancel_validator_lifecycle", lifecycle, "cancel_validator_lifecycle"},
      {"cancel_replacement_validator_enrollment", both, "cancel_replacement_enrollment"},
      {"start_validator_replacement", json::object(), "start_validator_replacement"},
      {"start_validator_removal", json::object(), "start_validator_removal"},
      {"commit_replacement_enrollment", both, "commit_replacement_enrollment"},
      {"start_trusted_validator_enrollment", json::object(), "start_validator_enrollment"},
      {"start_replacement_validator_enrollment", lifecycle, "start_replacement_validator_enrollment"},
  };
  for (const bool quit_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.command << (quit_first ? ", quit first" : ", quit at the agent"));
      const auto before = sent().size();
      quit_at_agent = !quit_first;
      std::optional<CommandResult> answer;
      ASSERT_TRUE(
          dispatcher.dispatch(c.command, c.args, [&answer](CommandResult r) { answer = std::move(r); }));
      // The command is dispatched but has not run yet, so the quit comes before its point.
      if (quit_first) (void)dispatcher.begin_quit();
      // A context whose run() has ended for lack of work stays stopped; without the restart the
      // next run() would return at once.
      io.restart();
      io.run();
      // Ends the quit for both passes, otherwise it would carry over and refuse the next command.
      dispatcher.end_quit();
      ASSERT_TRUE(answer);
      const auto now = sent();
      if (quit_first) {
        EXPECT_EQ(*answer, CommandResult(std::unexpect, Value("Virelant is quitting.")));
        EXPECT_EQ(now.size(), before) << "reached the agent: " << now.back();
        continue;
      }
      // A flag still set means that the quit never happened, and the case would have passed
      // without testing anything.
      EXPECT_FALSE(quit_at_agent) << "the agent never saw the request";
      EXPECT_TRUE(*answer) << answer->error().dump();
      // More than one new request is allowed, since the lifecycle starts and the commit read a
      // status afterwards. Only the first has to match.
      ASSERT_GT(now.size(), before);
      EXPECT_EQ(now[before], c.operation);
    }
  }
  // The agent's answer functions refer to quit_here and dispatcher on this stack. The fixture's
  // destructor would stop the agent only after those are gone, so it is stopped here.
  agent_.reset();
}

}  // namespace trusted_validator_commands_test
}  // namespace virelant::desktop_shell

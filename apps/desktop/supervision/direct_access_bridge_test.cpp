/*
 * Exercises the file exchange between the desktop and the agent, from the JSON of a request to the
 * decoded answer. The first tests feed strings straight to the request, parsing and decoding
 * functions. The BridgeExchange tests run whole round trips in a folder of their own: the exchange
 * writes a request, a FakeBridgeAgent hands it to a callback, and the answer is picked up by
 * polling. Failures are told apart by their sentence and by elapsed time: a folder that cannot be
 * used gives kBridgeNoContact early, while an answer that never qualifies gives kBridgeNoResponse
 * after the full limit.
 */
#include "apps/desktop/supervision/direct_access_bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "apps/desktop/supervision/fake_bridge_agent.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using BrJson = nlohmann::json;

// The limit is the 1000ms. It is short because some tests wait it out, but it must stay well above
// 300ms: one test subtracts that much from it and another uses 300ms to tell an early end from a
// timeout.
constexpr BridgeTiming kQuick{100ms, 1000ms};

// Gives a success a text of its own, so a comparison with an expected error fails readably.
// Calling error() on a result that holds a value would be undefined.
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
  return r ? std::string("(no error)") : r.error();
}

// The six flags without surrounding braces, so that a case can splice them in after the kind and
// any optional members. Leaves out canonical_endpoint, verified_at and connection_security, which
// a status may lack.
std::string status_fields() {
  return R"("configured":true,"activation_requested":false,"active":false,"entrance_configured":false,)"
         R"("validator_enrolled":true,"validator_online":false)";
}

TEST(BridgeRequest, IsCompactWithOnlyTheGivenFieldsInOrder) {
  // The four optional fields are unset here and must be missing from the text altogether, not
  // written as null.
  EXPECT_EQ(desktop_request_json("1-2-3", {"get_status"}).dump(),
            R"({"request_id":"1-2-3","operation":"get_status"})");
  // The values are positional: operation, endpoint, enrollment id, lifecycle request id,
  // replacement enrollment id. Reordering the struct's members would silently change what these
  // tests send.
  BridgeRequest all{"commit_replacement_enrollment", "https://h", "e", "l", "r"};
  EXPECT_EQ(desktop_request_json("7", all).dump(),
            R"({"request_id":"7","operation":"commit_replacement_enrollment","endpoint":"https://h",)"
            R"("enrollment_id":"e","lifecycle_request_id":"l","replacement_enrollment_id":"r"})");
  // Gaps on both sides of the one field that is set show that each field is left out on its own
  // account.
  BridgeRequest some{"cancel_replacement_enrollment", std::nullopt, std::nullopt, "l", std::nullopt};
  EXPECT_EQ(desktop_request_json("7", some).dump(),
            R"({"request_id":"7","operation":"cancel_replacement_enrollment","lifecycle_request_id":"l"})");
}

TEST(BridgeRequest, IdsArePidNanosecondsAndARisingSequence) {
  const std::regex shape(R"((\d+)-(\d+)-(\d+))");
  std::smatch a, b;
  // The two initialisers run in the order written, so `first` really is the earlier id.
  const std::string first = next_request_id(), second = next_request_id();
  ASSERT_TRUE(std::regex_match(first, a, shape)) << first;
  ASSERT_TRUE(std::regex_match(second, b, shape)) << second;
  EXPECT_EQ(a[1], std::to_string(::getpid()));
  // 1,700,000,000 seconds since 1970, written in nanoseconds. A clock counting from boot, or a
  // time in milliseconds, would fall far below it.
  EXPECT_GT(std::stoull(a[2]), 1'700'000'000'000'000'000ull);
  // The step is exactly one because nothing else in this process asks for an id between the two
  // calls. The sequence is what keeps two ids apart when the clock reads the same.
  EXPECT_EQ(std::stoull(b[3]), std::stoull(a[3]) + 1);
}

TEST(BridgeAnswer, ReadsEveryKindAndRefusesBrokenOnes) {
  // Most rows come as near pairs that differ in one rule. For verified_at, 5 is read but -5 and
  // 1.5 are refused; request_id must be present and a string, so 7 fails; spaces and a newline may
  // follow the object but an x may not. An unknown member such as "extra" is ignored, yet it still
  // has to parse.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"request_id":"x","kind":"verification","status":"verified","message":"m"})", true},
      {R"({"request_id":"x","kind":"verification","status":"verified","message":"m","canonical_endpoint":null})",
       true},
      {R"({"request_id":"x","kind":"verification","status":"verified"})", false},
      {R"({"request_id":"x","kind":"status",)" + status_fields() + "}", true},
      {R"({"request_id":"x","kind":"status","verified_at":5,"canonical_endpoint":"http://a",)" +
           status_fields() + "}",
       true},
      {R"({"request_id":"x","kind":"status","verified_at":-5,)" + status_fields() + "}", false},
      {R"({"request_id":"x","kind":"status","verified_at":1.5,)" + status_fields() + "}", false},
      {R"({"request_id":"x","kind":"status","configured":"yes"})", false},
      {R"({"request_id":"x","kind":"validator_enrollment","enrollment_id":"e","state":"completed","expires_in":3})",
       true},
      {R"({"request_id":"x","kind":"validator_enrollment","enrollment_id":"e","state":"completed"})", false},
      {R"({"request_id":"x","kind":"validator_enrollment_cancelled"})", true},
      {R"({"request_id":"x","kind":"validator_lifecycle_status","request_id_inner":"l","action":"replace",)"
       R"("status":"pending","expires_in":300})",
       true},
      {R"({"request_id":"x","kind":"validator_lifecycle_started","request_id_inner":"l"})", false},
      {R"({"request_id":"x","kind":"validator_lifecycle_started","request_id_inner":"l","action":"delete"})",
       true},
      {R"({"request_id":"x","kind":"validator_lifecycle_cancelled"})", true},
      {R"({"request_id":"x","kind":"replacement_enrolled","validator_id":"v"})", true},
      {R"({"request_id":"x","kind":"error","message":"No.","code":"c","extra":[1]})", true},
      {R"({"request_id":"x","kind":"error"})", false},
      {R"({"request_id":"x","kind":"activated"})", false},
      {R"({"request_id":"x"})", false},
      {R"({"kind":"validator_lifecycle_cancelled"})", false},
      {R"({"request_id":7,"kind":"validator_lifecycle_cancelled"})", false},
      {R"({"request_id":"x","kind":"validator_lifecycle_cancelled"}  )"
       "\n",
       true},
      {R"({"request_id":"x","kind":"validator_lifecycle_cancelled"} x)", false},
      {"", false},
      {"[]", false},
      // Nesting past the reader's limit, in a member nobody reads.
      {R"({"request_id":"x","kind":"validator_lifecycle_cancelled","extra":)" + std::string(129, '[') +
           std::string(129, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    // Only whether the text parses is compared here; the offending text is printed because the
    // rows have no names.
    EXPECT_EQ(parse_desktop_response(c.text).has_value(), c.readable) << c.text;
  }
}

// Decoding has three outcomes: the wanted kind gives its value, an error answer gives the agent's
// own message, and any other kind gives the fixed invalid sentence.
TEST(BridgeAnswer, DecodingGivesTheKindTheAgentsMessageOrTheInvalidSentence) {
  const auto status = parse_desktop_response(R"({"request_id":"x","kind":"status",)" + status_fields() + "}");
  const auto error =
      parse_desktop_response(R"({"request_id":"x","kind":"error","message":"No.","code":"c"})");
  const auto other = parse_desktop_response(R"({"request_id":"x","kind":"validator_enrollment_cancelled"})");
  ASSERT_TRUE(status && error && other);
  const auto ok = status_from_response(*status);
  ASSERT_TRUE(ok);
  // The optional members that the answer lacked come out as explicit nulls, and in a fixed order,
  // so the whole text can be compared.
  EXPECT_EQ(ok->to_json().dump(),
            R"({"configured":true,"activation_requested":false,"active":false,"canonical_endpoint":null,)"
            R"("verified_at":null,"connection_security":null,"entrance_configured":false,)"
            R"("validator_enrolled":true,"validator_online":false})");
  EXPECT_EQ(status_from_response(*error).error(), "No.");
  EXPECT_EQ(status_from_response(*other).error(), kBridgeInvalidResponse);
  // The same status that decoded above is a wrong kind for an enrollment: the caller decides which
  // kind is right, not the answer.
  EXPECT_EQ(enrollment_from_response(*status).error(), kBridgeInvalidResponse);
  EXPECT_EQ(expect_kind<ValidatorEnrollmentCancelled>(*error).error(), "No.");
  EXPECT_TRUE(expect_kind<ValidatorEnrollmentCancelled>(*other));
}

// Runs five state words against both gate positions. Of the ten combinations, just "running" with
// the gate open passes.
TEST(RequireRunning, OnlyARunningAgentWithTheGateOpen) {
  FakeWorld world;
  ServerProcessState s{world.services()};
  for (const char* word : {"stopped", "starting", "running", "stopping", "error"}) {
    for (const bool gate_closed : {false, true}) {
      s.state.set(word);
      s.logout_in_progress = gate_closed;
      const auto r = require_running(s, "Mine.");
      EXPECT_EQ(r.has_value(), std::string_view(word) == "running" && !gate_closed) << word << gate_closed;
      if (!r) {
        // The refusal is the caller's sentence unchanged, which lets every command explain itself
        // in its own words.
        EXPECT_EQ(r.error(), "Mine.");
      }
    }
  }
}

TEST(AtomicWriteJson, WritesCompactlyThroughAPrivateTemporary) {
  testkit::TempDir dir("virelant-bridge");
  // Neither a nor a/b exists yet, so the write has to create the parents as well.
  const auto target = dir / "a/b/direct-access-desktop-request.json";
  ASSERT_TRUE(atomic_write_json(target, {{"b", 1}, {"a", "x"}}));
  // Keys stay in the order given, b before a; a JSON type that sorts its keys would turn them
  // round. A missing file reads as an empty string and fails the comparison too.
  EXPECT_EQ(testkit::read_file(target).value_or(std::string()), R"({"b":1,"a":"x"})");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the folder means the target alone remains and the temporary has been renamed
  // away.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // A parent that is a file, and a target that is a folder: errors, no temporary left.
  ASSERT_TRUE(testkit::write_file(dir / "file", "x"));
  EXPECT_FALSE(atomic_write_json(dir / "file/x.json", BrJson::object()));
  // The inner folder makes taken.json a directory that is not empty, which a rename cannot
  // replace. The failure therefore comes at the last step, when a temporary may already exist.
  fs::create_directories(dir / "c/taken.json/inner");
  EXPECT_FALSE(atomic_write_json(dir / "c/taken.json", BrJson::object()));
  // Counts the entries of c: the folder taken.json and no forgotten temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "c"), fs::directory_iterator()), 1);
}

// Gives each test a fresh world whose config folder serves as the bridge folder. Tests that need
// the folder in a particular condition make it themselves before calling exchange().
class BridgeExchange : public ::testing::Test {
 protected:
  fs::path folder() const { return world_.config_dir(); }
  fs::path answer_path() const { return folder() / kBridgeResponseName; }
  // Runs the coroutine to its end before returning, so a test may check files and elapsed time
  // right after it. The default request only reads and thus needs no commit point.
  std::expected<DesktopResponse, std::string> exchange(BridgeRequest request = {"get_status"}) {
    return run(round_trip_full(folder(), std::move(request), kQuick));
  }
  // A ready answer carrying the request's id. Its kind need not fit the operation, since the
  // exchange matches answers by id and leaves the kind to the decoding step.
  static std::optional<std::string> cancelled(const BrJson& request) {
    return FakeBridgeAgent::reply(request, "validator_enrollment_cancelled");
  }

  FakeWorld world_;
};

TEST_F(BridgeExchange, CreatesTheFolderPrivatelyAndTakesTheAnswerWithItsOwnId) {
  FakeBridgeAgent agent(folder(), cancelled);
  const auto answer = exchange();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<ValidatorEnrollmentCancelled>(answer->body));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The expected request is built from the id in the answer, which proves that both belong to the
  // same exchange.
  EXPECT_EQ(requests[0], R"({"request_id":")" + answer->request_id + R"(","operation":"get_status"})");
  // Nothing of ours is left beside the agent's answer.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// Only the operations that read go without a commit point: one that
// changes the agent is never written without one (a debug build stops).
TEST_F(BridgeExchange, AChangeWithoutItsPointIsNeverSent) {
  // This style starts the test program afresh for the death test instead of carrying on in a
  // forked copy, which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_TRUE(bridge_operation_reads("get_status"));
  EXPECT_FALSE(bridge_operation_reads("deactivate"));
  // In a debug build the block must die with "commit point" in its output. With NDEBUG defined it
  // simply runs in this process, and then the two checks inside it count: no contact, and no
  // request file.
  EXPECT_DEBUG_DEATH(
      {
        EXPECT_EQ(exchange({"deactivate"}).error(), kBridgeNoContact);
        EXPECT_FALSE(fs::exists(folder() / kBridgeRequestName));
      },
      "commit point");
  BridgeRequest refused{"deactivate"};
  // A point that answers false stands for a quit that came first. The exchange then gives the
  // quit's text instead of a bridge error.
  refused.commit = CommitPoint::decided_by([] { return false; });
  EXPECT_EQ(exchange(std::move(refused)).error(), kQuittingText);
  EXPECT_FALSE(fs::exists(folder() / kBridgeRequestName));
}

TEST_F(BridgeExchange, AnswersThatAreNotTrustedAreWaitedOutToTheLimit) {
  // The folder itself is made private, so that it passes the exchange's check and the answer is
  // the one thing at fault in each case.
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  testkit::TempDir elsewhere("virelant-bridge-other");
  // Each way of planting a matching answer that must not be taken. Each is
  // made beside the answer and renamed into place, as the agent writes, so
  // the exchange never sees it half made (a file not yet given away, say).
  const fs::path staged = folder() / "planting.json";
  const struct {
    const char* name;
    std::function<void(const std::string& text)> plant;
  } cases[] = {
      {"another id",
       [&](const std::string&) {
         // A well-formed answer of an accepted kind; the id is all that fails to match.
         testkit::write_file(staged, R"({"request_id":"0-0-0","kind":"validator_lifecycle_cancelled"})");
       }},
      {"a link",
       [&](const std::string& text) {
         // The text behind the link is the correct answer, so being a link is the sole reason to
         // pass it over.
         testkit::write_file(elsewhere / "real.json", text);
         fs::create_symlink(elsewhere / "real.json", staged);
       }},
      {"another owner",
       [&](const std::string& text) {
         testkit::write_file(staged, text);
         ASSERT_EQ(::chown(staged.c_str(), ::geteuid() == 0 ? 65534 : 0, -1), 0);
       }},
      {"too long",
       [&](const std::string& text) {
         // Pads with spaces to one byte over the limit. Spaces after the object are allowed, so
         // length alone disqualifies it. With a limit of 65536 and a text of 70 bytes, 65467
         // spaces give 65537.
         testkit::write_file(staged, text + std::string(kMaxBridgeAnswerBytes + 1 - text.size(), ' '));
       }},
      {"unreadable", [&](const std::string& text) { testkit::write_file(staged, text + "}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so the case is skipped for anyone else.
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // Plants the file itself and returns no text, so the fake agent adds no proper answer that
    // could end the wait.
    FakeBridgeAgent agent(folder(), [&](const BrJson& request) -> std::optional<std::string> {
      fs::remove(answer_path());
      fs::remove(staged);
      c.plant(FakeBridgeAgent::reply(request, "validator_lifecycle_cancelled"));
      // Renaming a link moves the link and not the file it points to, so the link case arrives as
      // a link.
      fs::rename(staged, answer_path());
      return std::nullopt;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = exchange();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_text(answer), kBridgeNoResponse);
    // Waiting the full limit shows that a bad answer does not end the exchange: it keeps polling
    // in case the right one still arrives.
    EXPECT_GE(took, kQuick.limit);
    // Two seconds of slack for a busy machine; the bound only catches a wait that does not end.
    EXPECT_LT(took, kQuick.limit + 2s);
  }
}

// The accepted side of the length boundary: padding brings the text to exactly
// kMaxBridgeAnswerBytes, one byte less than the refused case above.
TEST_F(BridgeExchange, AnAnswerOfExactly64KiBIsTaken) {
  FakeBridgeAgent agent(folder(), [](const BrJson& request) -> std::optional<std::string> {
    const std::string text = FakeBridgeAgent::reply(request, "validator_lifecycle_cancelled");
    return text + std::string(kMaxBridgeAnswerBytes - text.size(), ' ');
  });
  EXPECT_TRUE(exchange());
}

TEST_F(BridgeExchange, AnUnsafeFolderEndsTheExchangeAtOnce) {
  testkit::TempDir real("virelant-bridge-real");
  // Each case prepares the folder's path in a state that the exchange must refuse before writing.
  // No agent runs, so a missed refusal would show up as a timeout with another sentence.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"group-writable",
       [&] {
         fs::create_directories(folder());
         ::chmod(folder().c_str(), 0770);
       }},
      {"other-writable",
       [&] {
         fs::create_directories(folder());
         ::chmod(folder().c_str(), 0703);
       }},
      {"a link",
       [&] {
         fs::create_directories(folder().parent_path());
         fs::create_symlink(real.path(), folder());
       }},
      {"another owner",
       [&] {
         fs::create_directories(folder());
         ASSERT_EQ(::chown(folder().c_str(), ::geteuid() == 0 ? 65534 : 0, -1), 0);
       }},
      {"a file",
       [&] {
         fs::create_directories(folder().parent_path());
         testkit::write_file(folder(), "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    std::error_code ec;
    // Clears what the previous case left. The error code covers a path that does not exist, and
    // for a link just the link goes, not the folder behind it.
    fs::remove_all(folder(), ec);
    c.make();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(exchange()), kBridgeNoContact);
    // Well under the 1000ms limit, so the refusal came from the folder check and not from waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(fs::exists(folder() / kBridgeRequestName));
    fs::remove(folder(), ec);
  }
}

TEST_F(BridgeExchange, AFolderTurnedUnsafeWhilePollingEndsIt) {
  // The agent acts once it has seen a request, so the folder was fine when the exchange began and
  // changes during the wait. This reaches the check made while polling, not the first one.
  FakeBridgeAgent agent(folder(), [&](const BrJson&) -> std::optional<std::string> {
    ::chmod(folder().c_str(), 0777);
    return std::nullopt;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(exchange()), kBridgeNoContact);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kQuick.limit);
}

TEST_F(BridgeExchange, ALateAnswerIsStillTakenBeforeTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  FakeBridgeAgent agent(folder(), [&](const BrJson& request) -> std::optional<std::string> {
    // Answers 700ms after `started`. That moment is taken before the exchange begins its own
    // count, so at least 300ms of the limit remain for the answer to be noticed.
    std::this_thread::sleep_until(started + kQuick.limit - 300ms);
    return FakeBridgeAgent::reply(request, "validator_lifecycle_cancelled");
  });
  const auto answer = exchange();
  EXPECT_TRUE(answer) << error_text(answer);
}

TEST_F(BridgeExchange, TwoExchangesTakeTurnsAndEachGetsItsOwnAnswer) {
  FakeBridgeAgent agent(folder(), [](const BrJson& request) -> std::optional<std::string> {
    // Echoes the enrollment id back as the validator id, so each answer reveals which request it
    // was made for.
    return FakeBridgeAgent::reply(request, "replacement_enrolled",
                                  {{"validator_id", request.value("enrollment_id", "")}});
  });
  boost::asio::io_context io;
  // Both exchanges use the same folder and therefore the same request and answer names. Without
  // taking turns, one could overwrite the other's request or answer.
  auto one = boost::asio::co_spawn(io, round_trip(folder(), "get_status", std::nullopt, "one", kQuick),
                                   boost::asio::use_future);
  auto two = boost::asio::co_spawn(io, round_trip(folder(), "get_status", std::nullopt, "two", kQuick),
                                   boost::asio::use_future);
  async::test_support::run_io(io, 2);
  const auto validator = [](std::future<std::expected<DesktopResponse, std::string>>& f) {
    // value() throws on a refused or wrong answer, so a failed exchange fails the test instead of
    // comparing an empty id.
    return expect_kind<ReplacementEnrolled>(async::test_support::take(f).value()).value().validator_id;
  };
  EXPECT_EQ(validator(one), "one");
  EXPECT_EQ(validator(two), "two");
  ASSERT_EQ(agent.requests().size(), 2u);
  EXPECT_NE(BrJson::parse(agent.requests()[0])["request_id"],
            BrJson::parse(agent.requests()[1])["request_id"]);
}

TEST_F(BridgeExchange, AFolderThatCannotBeMadeIsNoContact) {
  fs::create_directories(folder().parent_path().parent_path());
  // Puts a plain file where the folder's parent should be, so creating the folder must fail.
  testkit::write_file(folder().parent_path(), "x");
  EXPECT_EQ(error_text(exchange()), kBridgeNoContact);
}

}  // namespace
}  // namespace virelant::supervision

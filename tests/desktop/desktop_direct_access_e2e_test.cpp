// The Direct Access commands through the runner, as a created user, in a
// network namespace where the edge proxy on 127.0.0.1:18080 stands in front
// of the agent's proxy ingress: the real agent for status, verification,
// turning on and off and the connection package; an agent without a bridge
// for the request file and which answers the desktop takes.
#include <regex>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/edge_proxy.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/validator_simulator.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kEdge = "127.0.0.1:18080";
// The text after a request that got no acceptable answer in time, while kNoContact is the quick
// refusal when the folder's mode is too open.
constexpr std::string_view kNoResponse = "The Virelant Agent did not respond to the Direct Access request.";
constexpr std::string_view kNoContact = "The Desktop app could not contact the Virelant Agent.";
// Both files lie directly in folder(): the test reads the desktop's request from this one and
// writes the agent's answer to the other.
constexpr std::string_view kRequestName = "direct-access-desktop-request.json";
constexpr std::string_view kAnswerName = "direct-access-desktop-response.json";

// Puts an edge proxy into the namespace that the base fixture has set up, and holds what the tests
// need on the far side of it: a validator's key and a way to open secure links.
class DesktopDirectAccess : public DesktopAsUser {
 protected:
  // The base goes first because it provides ns_. A skip or fatal failure inside it only returns
  // from that call, so it has to be checked here before ns_ is used.
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto proxy = EdgeProxy::start(ns_->name());
    if (!proxy) GTEST_SKIP() << proxy.error();
    proxy_.emplace(std::move(*proxy));
  }

  // A Trusted Validator already enrolled, as the agent would have stored it.
  void enroll_validator_by_hand() {
    // Only the key is real, taken from validator_; the two 64-character values are one repeated
    // letter. The test that calls this does so before the agent starts, and then expects
    // validator_enrolled to be true.
    const std::string record = ordered{
        {"schema_version", 1},
        {"validator_id", std::string(64, 'a')},
        {"public_key_b64", validator_.public_key_text()},
        {"enrolled_at", 1700000000},
        {"display_label", "Test validator"},
        {"fingerprint",
         std::string(64, 'b')}}.dump();
    // The umask creates the folder as 0700 and the file as 0600 from the start, with no moment of
    // wider access. The record travels as an argument, so its quotes need no shell escaping.
    as_user("umask 077 && mkdir -p \"$1\" && printf %s \"$2\" > \"$1/validator.json\"",
            {folder().string(), record});
  }

  // GET of a secure link's path through the edge, from inside the namespace.
  int open_through_edge(const std::string& link) {
    // Keeps only the path: a link ending in "/c/abc" after its host and port becomes "/c/abc".
    const auto at = link.find("/c/");
    EXPECT_NE(at, std::string::npos) << link;
    // Stays -1 when no response came, which no HTTP status can equal.
    int status = -1;
    // Loopback belongs to each namespace, so the proxy can be reached only from inside this one.
    const auto ran = ns_->run_inside([&] {
      const auto r = http_request("127.0.0.1", 18080, "GET", link.substr(at));
      if (r) status = r->status;
    });
    EXPECT_TRUE(ran) << ran.error();
    return status;
  }

  // Every regular file below the home folder, read as root.
  std::vector<fs::path> home_files() const {
    // An error while walking ends the loop without throwing, and the files found up to then are
    // returned.
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(user_->home(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file(ec)) out.push_back(it->path());
    }
    return out;
  }

  // Joins the desktop's stderr, the log lines of its status and the contents of the home files,
  // then searches the whole for each secret. The desktop must still be running, since it is asked
  // for its status. The newline after each piece keeps two neighbours from forming a match
  // together.
  void expect_secret_nowhere(Desktop& d, const std::vector<std::string>& secrets) {
    std::string seen;
    for (const auto& line : d.process().stderr_lines()) seen += line + "\n";
    for (const auto& line : log_lines(d.ok("get_server_status"))) seen += line + "\n";
    for (const auto& file : home_files()) seen += read_file(file).value_or(std::string()) + "\n";
    for (const auto& secret : secrets) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret was written down";
    }
  }

  // Empty until SetUp has a namespace to start the proxy in.
  std::optional<EdgeProxy> proxy_;
  ValidatorSimulator validator_;
};

// The part after the last "/c/", whose three characters the +3 skips; the link must contain it.
// Searching for this part alone finds the secret however the rest of the link was written.
std::string entrance_secret(const std::string& link) { return link.substr(link.rfind("/c/") + 3); }

// The short time and the missing request file together show that the desktop looks for an agent
// before it asks anything.
TEST_F(DesktopDirectAccess, WithoutAnAgentStatusRefusesAtOnceWithoutARequest) {
  Desktop d = start_desktop();
  const auto began = Clock::now();
  EXPECT_EQ(d.err("get_direct_access_status"), "Start the Virelant Agent to read Direct Access status.");
  EXPECT_LT(Clock::now() - began, 2s);
  // Rotation refuses with an object holding a category, not with a plain string as the status
  // does; comparing the dump fixes the order of its keys too.
  EXPECT_EQ(
      d.err("rotate_direct_access_connection_package").dump(),
      R"({"category":"not_rotated","message":"Start the Virelant Agent before rotating the connection package."})");
  EXPECT_FALSE(fs::exists(folder() / kRequestName));
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// One agent serves the whole test and each step builds on the state left by the one before. The
// links first, second and third come from turning on, rotating and reconciling; after each change
// the newest link must open with 303 and the one before it must not.
TEST_F(DesktopDirectAccess, VerifyTurnOnRotateRestoreAndTurnOffThroughTheEdge) {
  enroll_validator_by_hand();
  Desktop d = start_desktop();
  // Uses call instead of ok for the longer time limit and for the whole reply, which the assertion
  // below can then print if the start failed.
  const ordered started = d.call("ensure_agent_for_direct_access", json::object(), 90s);
  ASSERT_EQ(started.value("ok", ordered()).value("state", ""), "running") << started.dump();

  const ordered before = d.ok("get_direct_access_status");
  // An enrolled validator alone does not turn Direct Access on.
  EXPECT_EQ(before["active"], false);
  EXPECT_EQ(before["validator_enrolled"], true);

  const auto began = Clock::now();
  EXPECT_EQ(d.err("verify_direct_access_endpoint", {{"endpoint", std::string(2049, 'a')}}),
            "The endpoint request is too large to verify.");
  EXPECT_LT(Clock::now() - began, 2s);
  // This comes before turning on, because enable_direct_access takes no endpoint; its status below
  // shows the one verified here.
  const ordered verified = d.ok("verify_direct_access_endpoint", {{"endpoint", kEdge}});
  EXPECT_EQ(
      verified.dump(),
      R"({"status":"verified","message":"Endpoint verified. This address routes to this Virelant device.",)"
      R"("canonical_endpoint":"http://127.0.0.1:18080"})");

  // On: a fresh link that opens the entrance, and a pairing code.
  const ordered on = d.ok("enable_direct_access");
  EXPECT_EQ(on["status"]["active"], true);
  EXPECT_EQ(on["status"]["canonical_endpoint"], "http://127.0.0.1:18080");
  const std::string first = on.value("fresh_secure_link", "");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(http://127\.0\.0\.1:18080/c/[A-Za-z0-9_-]{43})")))
      << first;
  EXPECT_EQ(open_through_edge(first), 303);
  const ordered after_on = d.ok("get_server_status");
  EXPECT_TRUE(std::regex_match(after_on.value("pairing_code", ""), std::regex(R"(\d{6})")))
      << after_on.dump();
  // Turning on what is already on succeeds but hands out no further link.
  EXPECT_TRUE(d.ok("enable_direct_access")["fresh_secure_link"].is_null());

  // Rotate: a new link and code; the old link gets the uniform 404.
  const ordered rotated = d.ok("rotate_direct_access_connection_package");
  const std::string second = rotated.value("secure_link", "");
  EXPECT_NE(second, first);
  // The ordered JSON keeps the order of the reply, so this checks that the link is its first key.
  EXPECT_EQ(rotated.begin().key(), "secure_link");
  EXPECT_TRUE(std::regex_match(rotated["server_status"].value("pairing_code", ""), std::regex(R"(\d{6})")));
  // The code in the reply is the one in force, not one that a later status replaces.
  EXPECT_EQ(rotated["server_status"]["pairing_code"], d.ok("get_server_status")["pairing_code"]);
  EXPECT_EQ(open_through_edge(first), 404);
  EXPECT_EQ(open_through_edge(second), 303);

  // Reconciling replaces the link just as rotating does, so the second link dies here.
  const ordered restored = d.ok("reconcile_direct_access_connection_package");
  const std::string third = restored.value("secure_link", "");
  EXPECT_NE(third, second);
  EXPECT_EQ(open_through_edge(second), 404);
  EXPECT_EQ(open_through_edge(third), 303);

  // The credential socket at the wrong mode, then replaced by a link.
  const fs::path socket = folder() / "direct-access-credential.sock";
  // The same condition is told in two shapes: turning on gives a plain string, while rotating and
  // reconciling give an object.
  const std::string channel_off =
      "The local credential channel is unavailable; Direct Access was not enabled.";
  const std::string not_rotated =
      R"({"category":"not_rotated","message":"The local credential channel is unavailable; the connection package was not rotated."})";
  as_user("chmod 0660 \"$1\"", {socket.string()});
  EXPECT_EQ(d.err("enable_direct_access"), channel_off);
  EXPECT_EQ(d.err("rotate_direct_access_connection_package").dump(), not_rotated);
  // The mode is put right before the socket is moved, so the link itself is the only thing left to
  // refuse.
  as_user("chmod 0600 \"$1\" && mv \"$1\" \"$1.real\" && ln -s \"$1.real\" \"$1\"", {socket.string()});
  EXPECT_EQ(d.err("enable_direct_access"), channel_off);
  EXPECT_EQ(d.err("reconcile_direct_access_connection_package").dump(), not_rotated);
  // Renaming keeps the same socket, so the agent's listener is back at its old path.
  as_user("rm \"$1\" && mv \"$1.real\" \"$1\"", {socket.string()});
  EXPECT_EQ(open_through_edge(third), 303);  // nothing was rotated meanwhile

  const ordered off = d.ok("disable_direct_access");
  EXPECT_EQ(off["active"], false);
  EXPECT_EQ(d.ok("get_direct_access_status")["active"], false);
  // Once off, the link only has to stop opening the entrance; no particular status is demanded.
  EXPECT_NE(open_through_edge(third), 303);

  expect_secret_nowhere(d, {entrance_secret(first), entrance_secret(second), entrance_secret(third)});
  EXPECT_EQ(d.ok("stop_server")["state"], "stopped");
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// An agent started by hand has no bridge: the test answers in its place.
TEST_F(DesktopDirectAccess, OnlyAProperAnswerWithItsOwnIdIsTaken) {
  Desktop d = start_desktop();
  auto by_hand = start_agent(agent());
  // The desktop must see the agent first, or it would refuse at once and write no request.
  ASSERT_EQ(d.ok("get_server_status")["state"], "running");

  std::optional<ordered> outcome;
  // The call blocks until the desktop has an answer or gives up, so it runs on its own thread
  // while this one plays the agent. outcome is read only after the join.
  std::thread asking([&] { outcome = d.call("get_direct_access_status", json::object(), 40s); });
  const auto began = Clock::now();
  std::string request;
  // A missing file and an empty one both count as not written yet.
  while (Clock::now() - began < 5s) {
    request = read_file(folder() / kRequestName).value_or(std::string());
    if (!request.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  std::smatch id;
  // For an id such as 4711-1-2, group 1 is the whole id and group 2 is 4711, the desktop's own
  // process number as the next check shows. The groups point into request, which must stay
  // unchanged while they are used.
  ASSERT_TRUE(std::regex_match(
      request, id, std::regex(R"re(\{"request_id":"((\d+)-\d+-\d+)","operation":"get_status"\})re")))
      << request;
  EXPECT_EQ(fs::read_symlink("/proc/" + id[2].str() + "/exe").filename(), "virelant-desktop");
  // Begins with the quote that closes the id, so any id can be put in front of it to make a whole
  // answer.
  const std::string status =
      R"(","kind":"status","configured":false,"activation_requested":false,"active":false,)"
      R"("entrance_configured":false,"validator_enrolled":false,"validator_online":false})";
  const std::string proper = R"({"request_id":")" + id[1].str() + status;
  const std::string answer = (folder() / kAnswerName).string();
  const std::string elsewhere = (user_->home() / "answer.json").string();
  // A link to a proper answer, root's own copy of it, an answer of another id.
  as_user("printf %s \"$1\" > \"$2\" && ln -sf \"$2\" \"$3\"", {proper, elsewhere, answer});
  // Each wrong answer lies there for four seconds. Had the desktop taken one of the first two,
  // outcome would hold a status instead of the error expected below.
  std::this_thread::sleep_for(4s);
  fs::remove(answer);
  ASSERT_TRUE(write_file(answer, proper));
  std::this_thread::sleep_for(4s);
  // Root's file has to go so that the user's shell can create its own at the same path.
  fs::remove(answer);
  // Right owner, regular file, well-formed content: only the id belongs to another request.
  as_user("printf %s \"$1\" > \"$2\"", {R"({"request_id":"1-2-3)" + status, answer});
  asking.join();
  const auto took = Clock::now() - began;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->value("err", ordered()), kNoResponse) << outcome->dump();
  // The desktop's own limit ends the wait, well before the 40 seconds allowed to the call. Wrong
  // answers placed at about 0, 4 and 8 seconds neither end it early nor start it afresh.
  EXPECT_GE(took, 13s);
  EXPECT_LE(took, 15s);

  asking = std::thread([&] { outcome = d.call("get_direct_access_status", json::object(), 40s); });
  const auto again = Clock::now();
  std::string second;
  while (Clock::now() - again < 5s) {
    second = read_file(folder() / kRequestName).value_or(std::string());
    // The first request may still be lying there, so only a text that differs from it counts as
    // the new one.
    if (!second.empty() && second != request) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::regex_match(second, id, std::regex(R"re(\{"request_id":"([0-9-]+)",.*)re"))) << second;
  // Written aside and renamed into place, so the desktop cannot read half an answer.
  as_user("printf %s \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
          {R"({"request_id":")" + id[1].str() + status, answer});
  asking.join();
  ASSERT_TRUE(outcome);
  // The default is true, so an answer without the field fails as well.
  EXPECT_EQ(outcome->value("ok", ordered()).value("configured", true), false) << outcome->dump();
  EXPECT_LT(Clock::now() - again, 5s);

  // A folder open to its group is refused before any waiting, hence the other message and the
  // short limit.
  as_user("chmod 0770 \"$1\"", {folder().string()});
  const auto unsafe = Clock::now();
  EXPECT_EQ(d.err("get_direct_access_status"), kNoContact);
  EXPECT_LT(Clock::now() - unsafe, 2s);
  as_user("chmod 0700 \"$1\"", {folder().string()});

  // This agent is the test's own, so the test ends it and does not leave it to the desktop's exit.
  by_hand.kill();
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

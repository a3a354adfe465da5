/*
 * Exercises the commands that read, verify, enable, disable and rotate Direct Access, against two
 * fake channels. Status, verification and deactivation travel over the file bridge; activation,
 * pairing codes and rotation go over the credential socket. Enabling uses both: it activates by
 * socket, reads the status by bridge, and for a new link then asks the socket for a fresh pairing
 * code. The shared ServerProcessState supplies the state word and the logout gate that decide
 * whether a command may run, and receives the new pairing code when one succeeds. Results are
 * mostly compared as text, so wording and JSON order are part of what is checked.
 */
#include "apps/desktop/supervision/direct_access.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include "apps/desktop/supervision/credential_client.hpp"
#include "apps/desktop/supervision/fake_bridge_agent.hpp"
#include "apps/desktop/supervision/fake_credential_socket.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using DaJson = nlohmann::json;
using Then = FakeCredentialSocket::Then;
using Category = RotationFailure::Category;

// Keeps the one test whose agent stays silent down to about a second.
constexpr BridgeTiming kFast{100ms, 1000ms};
// Has a part after /c/, which a rotated link must have to count as complete.
constexpr std::string_view kLink = "http://127.0.0.1:18080/c/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Rotating and reconciling send the same operation and can meet the same doubtful answer, but each
// reports it in its own sentence. This one belongs to rotating, the next to reconciling.
constexpr std::string_view kUncertainRotation =
    "The connection-package rotation result could not be confirmed. The Secure Link and Pairing Code may "
    "have "
    "changed. Rotate again to generate another complete package.";
constexpr std::string_view kUncertainRestore =
    "Direct Access connection details could not be restored automatically. The Secure Link and Pairing Code "
    "may "
    "have changed; choose Retry Connection Package to create a fresh usable package.";

// Three flags follow `active` together: activation_requested, active and entrance_configured. The
// rest is fixed, so tests can compare the full decoded status.
std::string status_answer(const DaJson& request, bool active) {
  return FakeBridgeAgent::reply(request, "status",
                                {{"configured", true},
                                 {"activation_requested", active},
                                 {"active", active},
                                 {"canonical_endpoint", "http://127.0.0.1:18080"},
                                 {"verified_at", 1700000000},
                                 {"connection_security", "private_http"},
                                 {"entrance_configured", active},
                                 {"validator_enrolled", true},
                                 {"validator_online", false}});
}

// Flattens both error types to text: bridge commands fail with a string, rotation commands with a
// RotationFailure, whose JSON shows category and message at once.
template <class T, class E>
std::string failure_text(const std::expected<T, E>& r) {
  if (r) return "(no error)";
  // Must be decided at compile time, as a plain string has no to_json() and the other branch would
  // not compile for it.
  if constexpr (std::is_same_v<E, std::string>) {
    return r.error();
  } else {
    return r.error().to_json().dump();
  }
}

// Built through the same to_json() as the actual failure, so a comparison checks the category and
// message, not the layout of the JSON.
std::string rotation_error(Category category, std::string_view message) {
  return RotationFailure{category, std::string(message)}.to_json().dump();
}

// Starts every test with a running agent state and a private config folder. The fakes are
// optional: a test without socket() has no credential channel, and calling bridge() or socket()
// again replaces the earlier fake.
class DirectAccessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.state.set("running");
    fs::create_directories(world_.config_dir());
    // The bridge exchange refuses a folder that group or others can write to, so the permissions
    // are set outright and do not depend on the umask.
    fs::permissions(world_.config_dir(), fs::perms::owner_all);
  }
  // The agent's bridge end, answering every request as `answer` says.
  void bridge(FakeBridgeAgent::Answer answer) { agent_.emplace(world_.config_dir(), std::move(answer)); }
  void bridge_status(bool active) {
    // Wrapping the text in an optional gives the lambda the return type that an answer callback
    // has; an empty optional would mean staying silent.
    bridge([active](const DaJson& r) { return std::optional(status_answer(r, active)); });
  }
  // The credential socket: `answers` by operation; others get "{}".
  void socket(std::map<std::string, std::string> answers, Then then = Then::Answer) {
    // The script's lambda takes its own copy of the answers, because requests arrive after this
    // call has returned and its parameter is gone.
    socket_.emplace(world_.config_dir() / kCredentialSocketName,
                    FakeCredentialSocket::Script{
                        then, "", [answers](const std::string& request) {
                          const auto op = DaJson::parse(request, nullptr, false).value("operation", "");
                          const auto it = answers.find(op);
                          return it == answers.end() ? std::string("{}") : it->second;
                        }});
  }
  // The operations in the order the current socket received them; empty when there is no socket.
  // Replacing the socket starts the list anew.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    if (socket_) {
      for (const auto& r : socket_->requests()) out.push_back(DaJson::parse(r).value("operation", ""));
    }
    return out;
  }
  bool request_written() const { return agent_ && !agent_->requests().empty(); }

  // Order matters: s_ is built from the world's services, so the world comes first. Members are
  // destroyed in reverse, so the fakes end before the state and the world whose folder they use.
  FakeWorld world_;
  ServerProcessState s_{world_.services()};
  std::optional<FakeBridgeAgent> agent_;
  std::optional<FakeCredentialSocket> socket_;
};

TEST_F(DirectAccessCommands, RefuseWithTheirSentenceWithoutAFile) {
  // An agent that would answer is in place, so a refusal can only come from the command's own
  // check, not from silence.
  bridge_status(true);
  // Called once per obstacle, since a wrong state and a closed gate must produce the same four
  // sentences.
  const auto sentences = [this] {
    return std::vector<std::string>{
        failure_text(run(get_direct_access_status(s_, kFast))),
        failure_text(run(disable_direct_access(s_, kFast, outside()))),
        failure_text(run(verify_direct_access_endpoint(s_, "127.0.0.1:18080", kFast))),
        failure_text(run(enable_direct_access(s_, kFast, outside()))),
    };
  };
  const std::vector<std::string> expected{
      "Start the Virelant Agent to read Direct Access status.",
      "Start the Virelant Agent to turn off Direct Access.",
      "Start the Virelant Agent before verifying an endpoint.",
      "Start the Virelant Agent to enable Direct Access.",
  };
  s_.state.set("starting");
  EXPECT_EQ(sentences(), expected);
  s_.state.set("running");
  // The state word is right again here; the logout gate alone now has to stop the commands.
  s_.logout_in_progress = true;
  EXPECT_EQ(sentences(), expected);
  EXPECT_FALSE(request_written());
  EXPECT_FALSE(fs::exists(world_.config_dir() / kBridgeRequestName));
}

TEST_F(DirectAccessCommands, ConnectionPackageCommandsLookOnlyAtTheStateText) {
  // Unlike the commands above, these two run with the gate closed, which the two successes below
  // show.
  s_.logout_in_progress = true;
  socket({{"rotate_connection_package", R"({"status":"connection_package_rotated","secure_link":")" +
                                            std::string(kLink) + R"(","pairing_code":"123456"})"}});
  // Both commands send rotate_connection_package, so a single scripted answer serves the two.
  EXPECT_TRUE(run(rotate_direct_access_connection_package(s_, outside())));
  EXPECT_TRUE(run(reconcile_direct_access_connection_package(s_, outside())));
  s_.state.set("stopping");
  // "stopping" is refused as not rotated, the category for a failure where nothing was changed.
  EXPECT_EQ(failure_text(run(rotate_direct_access_connection_package(s_, outside()))),
            rotation_error(Category::NotRotated,
                           "Start the Virelant Agent before rotating the connection package."));
  EXPECT_EQ(failure_text(run(reconcile_direct_access_connection_package(s_, outside()))),
            rotation_error(Category::NotRotated,
                           "Start the Virelant Agent before restoring Direct Access connection details."));
  // Two requests for four calls: the refused pair never reached the socket.
  EXPECT_EQ(operations().size(), 2u);
}

TEST_F(DirectAccessCommands, StatusAndDisableDecodeTheirAnswer) {
  std::vector<std::string> operations_seen;
  // Deactivation gets a status and any other operation an error, so this one agent covers both the
  // decoded value and the agent's message.
  bridge([&](const DaJson& r) -> std::optional<std::string> {
    if (r["operation"] == "deactivate") return status_answer(r, false);
    return FakeBridgeAgent::reply(r, "error",
                                  {{"message", "The Virelant Agent could not disable."}, {"code", "x"}});
  });
  const auto off = run(disable_direct_access(s_, kFast, outside()));
  ASSERT_TRUE(off) << off.error();
  // Disabling returns the status from the agent's answer to the deactivation itself, with the
  // endpoint and verification time still in it.
  EXPECT_EQ(off->to_json().dump(),
            R"({"configured":true,"activation_requested":false,"active":false,)"
            R"("canonical_endpoint":"http://127.0.0.1:18080","verified_at":1700000000,)"
            R"("connection_security":"private_http","entrance_configured":false,"validator_enrolled":true,)"
            R"("validator_online":false})");
  // The agent's message is passed on unchanged and its code is not shown.
  EXPECT_EQ(failure_text(run(get_direct_access_status(s_, kFast))), "The Virelant Agent could not disable.");
  EXPECT_EQ(DaJson::parse(agent_->requests().back()).size(), 2u);  // request_id and operation only
}

TEST_F(DirectAccessCommands, VerifyChecksTheLengthAndDecodesVerification) {
  bridge([](const DaJson& r) -> std::optional<std::string> {
    const std::string endpoint = r.value("endpoint", "");
    // The endpoint text picks the answer: this one gets a status, a well-formed answer of a kind
    // that verification cannot use.
    if (endpoint == "wrong-kind") return status_answer(r, false);
    return FakeBridgeAgent::reply(r, "verification", {{"status", "rejected"}, {"message", "No."}});
  });
  // Exactly the longest endpoint accepted; it must reach the agent whole, as checked below.
  const std::string at_limit(kMaxVerifiedEndpointBytes, 'a');
  const auto verified = run(verify_direct_access_endpoint(s_, at_limit, kFast));
  ASSERT_TRUE(verified) << verified.error();
  // A rejected endpoint is a successful answer to the command, not an error. The canonical
  // endpoint that the agent left out appears as null.
  EXPECT_EQ(verified->to_json().dump(), R"({"status":"rejected","message":"No.","canonical_endpoint":null})");
  EXPECT_EQ(DaJson::parse(agent_->requests().back())["endpoint"], at_limit);
  // The added letter takes two bytes in UTF-8, putting the text past the limit.
  EXPECT_EQ(failure_text(run(verify_direct_access_endpoint(s_, at_limit + "é", kFast))),
            "The endpoint request is too large to verify.");
  // Still the one request from the first call, so the length is checked before anything is sent.
  EXPECT_EQ(agent_->requests().size(), 1u);
  EXPECT_EQ(failure_text(run(verify_direct_access_endpoint(s_, "wrong-kind", kFast))),
            "The Virelant Agent returned an invalid response.");
}

TEST_F(DirectAccessCommands, EnableFollowsTheCredentialOutcome) {
  const std::string activated =
      R"({"status":"direct_access_activated","secure_link":")" + std::string(kLink) + R"("})";
  const std::string regenerated = R"({"status":"pairing_regenerated","pairing_code":"246810"})";
  const std::string unconfirmed =
      "The Direct Access activation result could not be confirmed. Status will refresh, but the secure link "
      "cannot be recovered if activation succeeded.";
  const std::string unavailable =
      "The local credential channel is unavailable; Direct Access was not enabled.";
  // Three failures look alike but differ. Without a socket, or with an agent that does not know
  // the operation, nothing was enabled, and the sentence says so. An unreadable or unexpected
  // answer leaves that open, so the sentence only says the result is unconfirmed. In the last row
  // activation succeeds but the code refresh is refused, and the command fails with that refusal.
  const struct {
    const char* name;
    // An empty map is not the same as none: the socket then exists and answers "{}", which the
    // command cannot read.
    std::optional<std::map<std::string, std::string>> answers;  // none: no socket
    std::string outcome;                                        // the fresh link, "null", or the error
    std::vector<std::string> operations;
  } cases[] = {
      {"activated",
       {{{"activate_direct_access", activated}, {"regenerate_pairing_code", regenerated}}},
       std::string(kLink),
       {"activate_direct_access", "regenerate_pairing_code"}},
      {"already active",
       {{{"activate_direct_access", R"({"status":"direct_access_already_active"})"}}},
       "null",
       {"activate_direct_access"}},
      {"unknown operation",
       {{{"activate_direct_access", R"({"status":"error","code":"unknown_operation","message":"x"})"}}},
       unavailable,
       {"activate_direct_access"}},
      {"agent refusal",
       {{{"activate_direct_access",
          R"({"status":"error","code":"validator_required","message":"Set up a Trusted Validator before enabling Direct Access."})"}}},
       "Set up a Trusted Validator before enabling Direct Access.",
       {"activate_direct_access"}},
      {"no socket", std::nullopt, unavailable, {}},
      {"unreadable answer", std::map<std::string, std::string>{}, unconfirmed, {"activate_direct_access"}},
      {"another status",
       {{{"activate_direct_access", regenerated}}},
       unconfirmed,
       {"activate_direct_access"}},
      {"refresh refused",
       {{{"activate_direct_access", activated},
         {"regenerate_pairing_code",
          R"({"status":"error","code":"pairing_not_required","message":"Pairing is not required."})"}}},
       "Pairing is not required.",
       {"activate_direct_access", "regenerate_pairing_code"}},
  };
  bridge_status(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's socket, so the "no socket" row really has none and operations()
    // counts this row alone.
    socket_.reset();
    if (c.answers) socket(*c.answers);
    s_.pairing_code.set("111111");
    const auto r = run(enable_direct_access(s_, kFast, outside()));
    // On success this is JSON text: a quoted link, or null when Direct Access was already active
    // and no new link exists.
    const std::string outcome = r ? r->to_json()["fresh_secure_link"].dump() : r.error();
    // The table holds the link without quotes, so it is dumped to gain them; "null" and error
    // sentences are compared as they stand.
    EXPECT_EQ(outcome, r && r->fresh_secure_link ? DaJson(c.outcome).dump() : c.outcome);
    if (r) {
      EXPECT_TRUE(r->status.active);
    }
    EXPECT_EQ(operations(), c.operations);
    // The pairing code changes just when a fresh link came back. Otherwise the old 111111 must
    // survive, including when the refresh itself is refused.
    EXPECT_EQ(*s_.pairing_code.get(), r && r->fresh_secure_link ? "246810" : "111111");
  }
}

// Activation has succeeded here, yet without a status the command returns an error and the new
// link with it is not handed out.
TEST_F(DirectAccessCommands, EnableWithoutAStatusAnswerDropsTheLink) {
  socket({{"activate_direct_access",
           R"({"status":"direct_access_activated","secure_link":")" + std::string(kLink) + R"("})"}});
  bridge([](const DaJson&) { return std::optional<std::string>(); });
  EXPECT_EQ(failure_text(run(enable_direct_access(s_, kFast, outside()))),
            "The Virelant Agent did not respond to the Direct Access request.");
  // The missing regenerate_pairing_code shows the order of steps: the status is read after
  // activation and before a new code is requested.
  EXPECT_EQ(operations(), std::vector<std::string>{"activate_direct_access"});
}

TEST_F(DirectAccessCommands, RotationSortsEveryOutcome) {
  const auto rotated = [](std::string_view link, std::string_view code) {
    return R"({"status":"connection_package_rotated","secure_link":")" + std::string(link) +
           R"(","pairing_code":")" + std::string(code) + R"("})";
  };
  const std::string not_rotated = "not_rotated", uncertain = "uncertain";
  const struct {
    const char* name;
    std::optional<std::string> answer;  // none: no socket
    // Uncertain rows leave the message empty, because the two commands word that outcome
    // differently.
    std::string category;               // empty: a package
    std::string message;
  } cases[] = {
      {"rotated", rotated(kLink, "654321"), "", ""},
      {"no socket", std::nullopt, not_rotated,
       "The local credential channel is unavailable; the connection package was not rotated."},
      {"unreadable answer", "{}", uncertain, ""},
      {"unknown operation", R"({"status":"error","code":"unknown_operation","message":"x"})", not_rotated,
       "The running Agent does not support connection-package rotation."},
      {"unavailable", R"({"status":"error","code":"rotation_unavailable","message":"Not now."})", not_rotated,
       "Not now."},
      {"incomplete", R"({"status":"error","code":"rotation_incomplete","message":"x"})", uncertain, ""},
      {"another status", R"({"status":"direct_access_already_active"})", uncertain, ""},
      {"link ends with /c/", rotated("http://h/c/", "654321"), uncertain, ""},
      {"link without /c/", rotated("http://h/x", "654321"), uncertain, ""},
      {"five digits", rotated(kLink, "65432"), uncertain, ""},
      {"seven digits", rotated(kLink, "6543210"), uncertain, ""},
      {"a letter", rotated(kLink, "65432a"), uncertain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket_.reset();
    if (c.answer) socket({{"rotate_connection_package", *c.answer}});
    s_.pairing_code.set("111111");
    const auto rotation = run(rotate_direct_access_connection_package(s_, outside()));
    // Runs on the same scripted answer as the rotation, so the two commands are held to the same
    // sorting in every row.
    const auto restore = run(reconcile_direct_access_connection_package(s_, outside()));
    if (c.category.empty()) {
      ASSERT_TRUE(rotation && restore);
      // The link is read through view() because it is held in a type of its own and not as a plain
      // string.
      EXPECT_EQ(rotation->secure_link.view(), kLink);
      const auto json = rotation->to_json();
      // The result keeps its members in the order they were written, with the link ahead of
      // server_status.
      EXPECT_EQ(json.begin().key(), "secure_link");
      // The status inside the result already carries the new code, so it was stored before the
      // result was put together.
      EXPECT_EQ(json["server_status"]["pairing_code"], "654321");
      // The log entry tells of the refresh without containing the code.
      EXPECT_EQ(s_.to_payload().logs.back().message, "[desktop] Pairing code refreshed");
      continue;
    }
    // A failed rotation leaves the stored code alone even when the outcome is uncertain.
    EXPECT_EQ(*s_.pairing_code.get(), "111111");
    // A sure failure carries the row's message for both commands; an uncertain one takes the fixed
    // sentence of each command.
    const bool sure = c.category == not_rotated;
    const Category category = sure ? Category::NotRotated : Category::Uncertain;
    EXPECT_EQ(failure_text(rotation), rotation_error(category, sure ? c.message : kUncertainRotation));
    EXPECT_EQ(failure_text(restore), rotation_error(category, sure ? c.message : kUncertainRestore));
  }
}

// The commands that change Direct Access meet the quit at their point,
// right before their first request: refused there, they answer the quit's
// text, nothing reaches the agent and the pairing code stays; passed, with
// nothing sent yet, the request goes out and the command answers done.
TEST_F(DirectAccessCommands, EachChangeMeetsTheQuitAtItsPoint) {
  bridge_status(true);
  // Answering "already active" makes enabling succeed without a new pairing code, so its row
  // expects 111111 to stay even after the point is passed.
  socket({{"activate_direct_access", R"({"status":"direct_access_already_active"})"},
          {"rotate_connection_package", R"({"status":"connection_package_rotated","secure_link":")" +
                                            std::string(kLink) + R"(","pairing_code":"654321"})"}});
  // Every operation that reached the agent, by either channel (the two
  // in no order between them).
  const auto sent = [this] {
    std::vector<std::string> out;
    for (const auto& r : agent_->requests()) out.push_back(DaJson::parse(r).value("operation", ""));
    const auto by_socket = operations();
    out.insert(out.end(), by_socket.begin(), by_socket.end());
    return out;
  };
  const std::string quitting(kQuittingText);
  // The rotation commands wrap the quit's text in their own failure type, as not rotated, since
  // the refusal comes before any request.
  const std::string rotation_quitting = rotation_error(Category::NotRotated, kQuittingText);
  // The calls return text, so commands with different result and error types fit in one table.
  const struct {
    const char* name;
    std::function<std::string(CommitPoint)> call;  // the error, or "(no error)"
    std::string refusal;
    const char* operation;     // its first request
    const char* pairing_code;  // once passed
  } cases[] = {
      {"enable",
       [this](CommitPoint p) { return failure_text(run(enable_direct_access(s_, kFast, std::move(p)))); },
       quitting, "activate_direct_access", "111111"},
      {"disable",
       [this](CommitPoint p) { return failure_text(run(disable_direct_access(s_, kFast, std::move(p)))); },
       quitting, "deactivate", "111111"},
      {"rotate",
       [this](CommitPoint p) {
         return failure_text(run(rotate_direct_access_connection_package(s_, std::move(p))));
       },
       rotation_quitting, "rotate_connection_package", "654321"},
      {"reconcile",
       [this](CommitPoint p) {
         return failure_text(run(reconcile_direct_access_connection_package(s_, std::move(p))));
       },
       rotation_quitting, "rotate_connection_package", "654321"},
  };
  // The refusals run first, then the same four commands are let through. The fakes stay in place
  // throughout, so each round compares what was sent before and after instead of absolute counts.
  for (const bool passes : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (passes ? ", past the point" : ", short of it"));
      s_.pairing_code.set("111111");
      const auto before = sent();
      // Stays empty if the command never asks its point, and the comparison below then fails.
      std::optional<std::size_t> sent_at_point;
      const auto outcome = c.call(CommitPoint::decided_by([&] {
        // Notes how many requests had gone out when the point was asked. Asking too late, or again
        // after the first request, leaves a number larger than before.
        sent_at_point = sent().size();
        return passes;
      }));
      const auto after = sent();
      EXPECT_EQ(sent_at_point, before.size()) << "asked once, before any request";
      if (!passes) {
        EXPECT_EQ(outcome, c.refusal);
        // Compares the full lists from both channels, so a request by either one would show.
        EXPECT_EQ(after, before);
        EXPECT_EQ(*s_.pairing_code.get(), "111111");
        continue;
      }
      EXPECT_EQ(outcome, "(no error)");
      // Counts the command's own operation, not the total, because enabling also sends a status
      // request over the bridge. The count must rise by exactly one, so a repeated request fails
      // too.
      EXPECT_EQ(std::ranges::count(after, c.operation), std::ranges::count(before, c.operation) + 1);
      EXPECT_EQ(*s_.pairing_code.get(), c.pairing_code);
    }
  }
}

}  // namespace
}  // namespace virelant::supervision

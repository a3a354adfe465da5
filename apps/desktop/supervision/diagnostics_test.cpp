/*
 * Checks how the facts of one diagnostics run turn into entries, a summary, a JSON payload and a
 * time text. The facts are built by hand, and the calls that run Tailscale, read the agent record
 * or open settings are not used, so results depend only on the values written in the tests. The
 * readiness test starts from one fully verified set of facts and changes it row by row, while the
 * bind address, port and Tailscale checks are also called directly with small tables. The later
 * tests build whole payloads from the same facts to pin line order, key order and null values. The
 * wording is compared exactly, so a changed sentence in the implementation needs the same change
 * here.
 */
#include "apps/desktop/supervision/diagnostics.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace virelant::supervision {
namespace {

using discovery::ListenerFailure;
using discovery::PortObservation;
using discovery::SocketAddress;

// Builds an observation from address literals, with IPv6 hosts in brackets as in
// "[fd00::1]:19826". Each literal must parse, because the result is dereferenced without a check.
// The two arguments are independent: observed({}) means a listener was seen but no address was
// verified, while observed({}, false) means no listener was seen at all.
PortObservation observed(std::vector<std::string_view> addresses, bool seen = true) {
  PortObservation out{{}, seen};
  for (auto text : addresses) out.addresses.push_back(*SocketAddress::parse(text));
  return out;
}

// A running, verified agent in Tailscale mode with its listener on the target.
DiagnosticsFacts verified_facts() {
  // The URL, the observed address and the verification agree with each other, and the lifecycle
  // flag keeps its default of true. Rows elsewhere rely on this: changing one fact is enough to
  // move one entry away from its verified text. An edit here shifts the expectations of several
  // tests.
  DiagnosticsFacts f;
  f.state_word = "running";
  f.access_mode = "tailscale";
  f.target_url = "http://100.64.1.2:19826";
  f.pairing_code_cached = true;
  f.target = ListenerVerification::verified();
  f.port = observed({"100.64.1.2:19826"});
  f.tailscale_output = R"({"BackendState":"Running","Self":{"Online":true}})";
  return f;
}

// Finds an entry by key, so rows need not depend on its position. The result refers into the
// vector passed in, so the caller must keep that vector in a named variable for as long as the
// entry is used.
const DiagnosticCheck& entry(const std::vector<DiagnosticCheck>& checks, std::string_view key) {
  for (const auto& c : checks) {
    if (c.key == key) return c;
  }
  // Throwing turns a missing key into a test failure that names the key, and leaves no path that
  // returns a dangling reference.
  throw std::runtime_error("no entry " + std::string(key));
}

TEST(ReadinessChecks, NineKeysInOrderWhateverWasSeen) {
  const std::vector<std::string> keys{"server-process", "server-health", "target-url"};
  // The two extremes: everything verified, and default facts with no state word, mode, URL, port
  // or Tailscale output. Both must give the same nine keys, so an entry with nothing to report is
  // still present rather than left out.
  for (const DiagnosticsFacts& facts : {verified_facts(), DiagnosticsFacts{}}) {
    std::vector<std::string> got;
    for (const auto& c : readiness_checks(facts)) got.push_back(c.key);
    EXPECT_EQ(got,
              (std::vector<std::string>{"server-process", "server-health", "bind-address", "firewall",
                                        "access-mode", "target-url", "pairing-code", "tailscale", "port"}));
  }
}

// Each row changes the verified facts and then looks at a single entry. Several rows repeat the
// same change with another key, because one fact feeds several entries: an unchecked target, for
// example, alters server-process, server-health and target-url.
TEST(ReadinessChecks, EntriesFollowWhatTheRunSaw) {
  struct Case {
    const char* what;
    // Edits the verified facts in place; an empty body means the row expects the verified result
    // itself.
    std::function<void(DiagnosticsFacts&)> change;
    std::string key;
    std::string state;
    std::string text;
    std::optional<std::string> description;
  };
  const std::string cli_unavailable =
      "Tailscale CLI status unavailable. Check the Tailscale app; CLI absence does not prove the app is "
      "disconnected.";
  // Failures are sorted into two sentences. TargetMissing and HttpNotReady read as an unreachable
  // listener, HttpPidMismatch as an unverified identity, and all three are warnings on
  // server-health with the failure's name in the description. The server-process entry stays at
  // unknown for a failure and only repeats the lifecycle word. For access-mode, an unrecognised
  // word such as "lan" is unknown, but an empty one is a warning.
  const std::vector<Case> cases = {
      {"verified agent", [](auto&) {}, "server-process", "ok",
       "Tracked Agent identity and local listener verified.", std::nullopt},
      {"verified health", [](auto&) {}, "server-health", "ok", "Verified Agent responded to a local probe.",
       "This check does not verify Viewer authentication, capture, input or audio, firewall policy, or "
       "reachability from another device."},
      {"verified target", [](auto&) {}, "target-url", "ok",
       "Local Agent response verified at the target URL; remote reachability untested.", std::nullopt},
      {"stopped agent",
       [](auto& f) {
         // The word is copied into the expected sentence, giving "Desktop lifecycle: stopped;
         // ...". The SocketOwnerMismatch row leaves it alone and so expects "running" in the same
         // sentence.
         f.state_word = "stopped";
         f.target = ListenerVerification::unchecked();
       },
       "server-process", "unknown", "Desktop lifecycle: stopped; current Agent response not confirmed.",
       std::nullopt},
      {"stopped health", [](auto& f) { f.target = ListenerVerification::unchecked(); }, "server-health",
       "unknown", "Current Agent response not verified. Refresh Checks after checking Server Status.",
       std::nullopt},
      {"stopped target", [](auto& f) { f.target = ListenerVerification::unchecked(); }, "target-url",
       "unknown", "Current target response not verified.", std::nullopt},
      {"no target URL",
       [](auto& f) { f.target = ListenerVerification::failed(ListenerFailure::TargetMissing); },
       "server-health", "warning", "Agent listener unreachable", "Diagnostic code: TargetMissing"},
      {"not ready", [](auto& f) { f.target = ListenerVerification::failed(ListenerFailure::HttpNotReady); },
       "server-health", "warning", "Agent listener unreachable", "Diagnostic code: HttpNotReady"},
      {"another pid answers",
       [](auto& f) { f.target = ListenerVerification::failed(ListenerFailure::HttpPidMismatch); },
       "server-health", "warning", "Agent identity unverified", "Diagnostic code: HttpPidMismatch"},
      {"identity failure keeps the lifecycle sentence",
       [](auto& f) { f.target = ListenerVerification::failed(ListenerFailure::SocketOwnerMismatch); },
       "server-process", "unknown", "Desktop lifecycle: running; current Agent response not confirmed.",
       std::nullopt},
      {"lifecycle changed", [](auto& f) { f.lifecycle_unchanged = false; }, "server-process", "unknown",
       "Agent lifecycle changed during checks. Refresh Checks.", std::nullopt},
      {"lifecycle changed drops the listener", [](auto& f) { f.lifecycle_unchanged = false; }, "bind-address",
       "unknown", "Tracked Agent bind address not verified.", std::nullopt},
      {"lifecycle changed drops the port", [](auto& f) { f.lifecycle_unchanged = false; }, "port", "unknown",
       "OS listener inspection unavailable.", std::nullopt},
      {"lifecycle changed drops the verification", [](auto& f) { f.lifecycle_unchanged = false; },
       "target-url", "unknown", "Current target response not verified.", std::nullopt},
      {"Tailscale mode", [](auto&) {}, "access-mode", "unknown",
       "Saved preference: Tailscale; active access readiness is not verified.", std::nullopt},
      {"Same Network mode", [](auto& f) { f.access_mode = "same-network"; }, "access-mode", "unknown",
       "Saved preference: Same Network; active access readiness is not verified.", std::nullopt},
      {"an old saved word", [](auto& f) { f.access_mode = "lan"; }, "access-mode", "unknown",
       "Saved preference: Unrecognized saved mode; active access readiness is not verified.", std::nullopt},
      {"no saved mode", [](auto& f) { f.access_mode.clear(); }, "access-mode", "warning",
       "No saved access mode", std::nullopt},
      {"no mode, no Tailscale check", [](auto& f) { f.access_mode.clear(); }, "tailscale", "unknown",
       "Not checked (saved mode is not Tailscale).", std::nullopt},
      {"Same Network, no Tailscale check", [](auto& f) { f.access_mode = "same-network"; }, "tailscale",
       "unknown", "Not checked (saved mode is not Tailscale).", std::nullopt},
      {"Tailscale unavailable", [](auto& f) { f.tailscale_output.reset(); }, "tailscale", "unknown",
       cli_unavailable, std::nullopt},
      {"Tailscale online", [](auto&) {}, "tailscale", "ok",
       "Local Tailscale reports Running and Online; peer reachability is not tested.", std::nullopt},
      {"code cached", [](auto&) {}, "pairing-code", "unknown",
       "A code is cached; validity/consumption has not been checked.", std::nullopt},
      {"no code", [](auto& f) { f.pairing_code_cached = false; }, "pairing-code", "unknown",
       "No code cached. Use Generate Pairing Code on Access after Agent verification.", std::nullopt},
      {"firewall never checked", [](auto&) {}, "firewall", "unknown",
       "Not checked \u2014 firewall policy and incoming access are unverified.",
       "If connection fails, check the listener, network and System Settings \u2192 Network \u2192 Firewall "
       "\u2192 Options. A successful local probe does not test access from another device."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's change cannot leak into the next.
    DiagnosticsFacts facts = verified_facts();
    c.change(facts);
    // Kept in a local because the entry taken from it below is a reference into this vector.
    const auto checks = readiness_checks(facts);
    const DiagnosticCheck& got = entry(checks, c.key);
    EXPECT_EQ(got.state, c.state) << c.what;
    EXPECT_EQ(got.status_text, c.text) << c.what;
    EXPECT_EQ(got.description, c.description) << c.what;
  }
}

// Covers the three outcomes: ok when a verified address equals the URL's host and port, warning
// when addresses were verified but none equals it, and unknown when there is no verified address
// to compare.
TEST(BindAddressCheck, MatchesOnlyAnOsVerifiedListenerAtTheTargetsAddress) {
  struct Case {
    const char* what;
    std::optional<PortObservation> port;
    std::optional<std::string> url;
    std::string state;
    std::string text;
  };
  const std::string unverified = "Tracked Agent bind address not verified.";
  const Case cases[] = {
      {"match", observed({"100.64.1.2:19826"}), "http://100.64.1.2:19826", "ok", "100.64.1.2:19826"},
      {"match with a path", observed({"100.64.1.2:19826"}), "http://100.64.1.2:19826/", "ok",
       "100.64.1.2:19826"},
      {"one of two", observed({"127.0.0.1:19826", "[fd00::1]:19826"}), "http://[fd00::1]:19826", "ok",
       "127.0.0.1:19826, [fd00::1]:19826"},
      {"no explicit port is 80 for http", observed({"10.0.0.2:80"}), "http://10.0.0.2", "ok", "10.0.0.2:80"},
      {"https defaults to 443", observed({"10.0.0.2:443"}), "https://10.0.0.2/", "ok", "10.0.0.2:443"},
      {"wss defaults to 443", observed({"10.0.0.2:443"}), "wss://10.0.0.2", "ok", "10.0.0.2:443"},
      {"http is not 19826 by default", observed({"10.0.0.2:19826"}), "http://10.0.0.2", "warning",
       "10.0.0.2:19826"},
      {"a host name never matches", observed({"127.0.0.1:19826"}), "http://localhost:19826", "warning",
       "127.0.0.1:19826"},
      {"another address", observed({"127.0.0.1:19826"}), "http://100.64.1.2:19826", "warning",
       "127.0.0.1:19826"},
      {"another port", observed({"127.0.0.1:19826"}), "http://127.0.0.1:19827", "warning", "127.0.0.1:19826"},
      {"no target URL", observed({"127.0.0.1:19826"}), std::nullopt, "warning", "127.0.0.1:19826"},
      {"unparsable URL", observed({"127.0.0.1:19826"}), "not a url at all", "warning", "127.0.0.1:19826"},
      {"unknown scheme without port", observed({"127.0.0.1:19826"}), "ftp://127.0.0.1", "warning",
       "127.0.0.1:19826"},
      {"nothing verified", observed({}), "http://127.0.0.1:19826", "unknown", unverified},
      {"no observation", std::nullopt, "http://127.0.0.1:19826", "unknown", unverified},
  };
  for (const auto& c : cases) {
    const auto got = bind_address_check(c.port, c.url);
    EXPECT_EQ(got.state, c.state) << c.what;
    EXPECT_EQ(got.status_text, c.text) << c.what;
    // The description depends on the state alone, so it is checked here instead of in each row. An
    // empty optional never equals a string, so a missing description fails the first two branches.
    if (c.state == "ok") {
      EXPECT_EQ(got.description,
                "OS-verified listener matches the target address; remote reachability is untested.");
    } else if (c.state == "warning") {
      EXPECT_EQ(got.description,
                "OS-verified listener does not match a confirmed target address. Refresh Server Status.");
    } else {
      EXPECT_EQ(got.description, std::nullopt);
    }
  }
}

TEST(PortCheck, ReadsTheObservation) {
  struct Case {
    std::optional<PortObservation> port;
    std::string state;
    std::string text;
  };
  // The absent observation and the one that saw nothing are both unknown but need different
  // sentences: the first means the inspection gave no result, the second that it ran and found no
  // listener. A verified address gives ok; a listener seen without one gives a warning.
  const Case cases[] = {
      {std::nullopt, "unknown", "OS listener inspection unavailable."},
      {observed({"127.0.0.1:19826"}), "ok", "OS ownership verified for the tracked Agent listener."},
      {observed({}, true), "warning",
       "A TCP listener was observed; ownership by the tracked Agent was not verified."},
      {observed({}, false), "unknown",
       "No TCP listener observed; port availability is not reserved or confirmed."},
  };
  for (const auto& c : cases) {
    const auto got = port_check(c.port);
    EXPECT_EQ(got.state, c.state) << c.text;
    EXPECT_EQ(got.status_text, c.text);
  }
}

TEST(TailscaleConfirmed, OnlyRunningAndTheBooleanOnline) {
  struct Case {
    const char* output;
    bool confirmed;
  };
  // Near misses around the one accepted shape. "Running" is case-sensitive, Online must be a JSON
  // boolean and not the string "true", and the root must be an object, so the same content inside
  // an array is refused. Other members are ignored. Truncated JSON, empty output and plain text
  // give false instead of an exception.
  const Case cases[] = {
      {R"({"BackendState":"Running","Self":{"Online":true}})", true},
      {R"({"Version":"1.2","BackendState":"Running","Self":{"HostName":"m","Online":true},"Peer":{}})", true},
      {R"({"BackendState":"Running","Self":{"Online":"true"}})", false},
      {R"({"BackendState":"Running","Self":{"Online":false}})", false},
      {R"({"BackendState":"Running","Self":{}})", false},
      {R"({"BackendState":"Running","Self":null})", false},
      {R"({"BackendState":"Running"})", false},
      {R"({"BackendState":"Stopped","Self":{"Online":true}})", false},
      {R"({"BackendState":"running","Self":{"Online":true}})", false},
      {R"({"Self":{"Online":true}})", false},
      {R"([{"BackendState":"Running","Self":{"Online":true}}])", false},
      {R"({"BackendState":"Running","Self":{"Online":true})", false},
      {"", false},
      {"Tailscale is stopped.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tailscale_confirmed(c.output), c.confirmed) << c.output;
  // Nesting past the reader's limit, in a member nobody reads.
  EXPECT_FALSE(tailscale_confirmed(R"({"BackendState":"Running","Self":{"Online":true},"Peer":)" +
                                   std::string(129, '[') + std::string(129, ']') + "}"));
  // Output that parses but lacks the state gets its own sentence, distinct from the one for a CLI
  // that gave no output at all.
  EXPECT_EQ(tailscale_check("tailscale", std::string("{}")).status_text,
            "Tailscale running/online state was not confirmed. Check the Tailscale app and login.");
}

// Thirteen is one heading, three permissions and nine readiness entries, in that order.
TEST(DiagnosticsSummary, ThirteenLinesOfLabelAndStateWithoutFinalLineFeed) {
  DiagnosticsFacts stopped;
  stopped.state_word = "stopped";
  stopped.access_mode = "lan";
  // No listener seen and no address verified, which keeps both Bind Address and Port at unknown.
  stopped.port = observed({}, false);
  const auto payload = build_diagnostics(stopped, std::chrono::system_clock::time_point{});
  EXPECT_EQ(payload.summary,
            "Virelant Diagnostics (local checks; remote access is not certified)\n"
            "Screen Recording: unknown\n"
            "Accessibility: unknown\n"
            "System / Internal Audio: unknown\n"
            "Server Process: unknown\n"
            "Server Health: unknown\n"
            "Bind Address: unknown\n"
            "Firewall (macOS): unknown\n"
            "Access Mode: unknown\n"
            "Target URL: unknown\n"
            "Pairing Code: unknown\n"
            "Tailscale: unknown\n"
            "Port (19826): unknown");
  const auto verified = build_diagnostics(verified_facts(), std::chrono::system_clock::time_point{});
  // The line feeds on both sides make this match a whole line, and ends_with below proves that
  // nothing follows the last entry.
  EXPECT_NE(verified.summary.find("\nServer Process: ok\n"), std::string::npos);
  EXPECT_TRUE(verified.summary.ends_with("\nPort (19826): ok"));
}

TEST(DiagnosticsPayload, KeysInTheirOrder) {
  // The ordered JSON type keeps insertion order, so the key lists below test the order in which
  // to_json writes its members.
  const auto json = build_diagnostics(verified_facts(), std::chrono::system_clock::time_point{}).to_json();
  const auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(json), (std::vector<std::string>{"permissions", "diagnostics", "summary", "updated_at"}));
  // These sizes are asserted, not just expected, because the indexing below is undefined past the
  // end of a const array.
  ASSERT_EQ(json["permissions"].size(), 3u);
  ASSERT_EQ(json["diagnostics"].size(), 9u);
  EXPECT_EQ(keys(json["permissions"][0]), (std::vector<std::string>{"key", "label", "state", "status_text",
                                                                    "description", "action_label"}));
  EXPECT_EQ(keys(json["diagnostics"][3]),
            (std::vector<std::string>{"key", "label", "state", "status_text", "description"}));
  EXPECT_EQ(json["permissions"][0]["action_label"], "Open Screen Recording Settings");
  EXPECT_EQ(json["permissions"][1]["action_label"], "Open Accessibility Settings");
  // A missing optional is written as null with its key kept, so a reader finds the same keys in
  // each entry. The third permission has no settings button to label.
  EXPECT_TRUE(json["permissions"][2]["action_label"].is_null());
  EXPECT_TRUE(json["diagnostics"][0]["description"].is_null());
  for (const auto& p : json["permissions"]) EXPECT_EQ(p["state"], "unknown");
}

TEST(UpdatedAt, TimeOfDayInUtc) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  // Times before the epoch are clamped: minus 5 s gives 00:00:00, not 23:59:55. Fractions are cut,
  // not rounded, so 86399.999 s stays at 23:59:59. In the last row, 1797564245 is 20805 whole days
  // plus 12245 s, which is 3 h, 24 min and 5 s.
  const Case cases[] = {
      {system_clock::time_point{}, "00:00:00 UTC"},
      {system_clock::time_point{seconds(-5)}, "00:00:00 UTC"},
      {system_clock::time_point{seconds(86399) + milliseconds(999)}, "23:59:59 UTC"},
      {system_clock::time_point{seconds(1797564245)}, "03:24:05 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(updated_at_text(c.at), c.text);
}

}  // namespace
}  // namespace virelant::supervision

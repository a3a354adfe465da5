// The readiness checks through the headless runner, as the created user in a
// namespace holding a Tailscale address: a stopped agent, a hand-started
// Tailscale agent with a scriptable `tailscale`, and the settings openers.
#include <regex>

#include "tests/desktop/desktop_as_user.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;

// The tests steer two fake command-line tools through files in the user's home: a test writes what
// a tool should answer, the desktop runs the tool, and the files the tool leaves behind show
// whether, how often and with which arguments it ran.
class Diagnostics : public DesktopAsUser {
 protected:
  fs::path bin() const { return user_->home() / "bin"; }

  void SetUp() override {
    DesktopAsUser::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before ns_ and user_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_->add_address("100.64.1.2/24"));
    // `tailscale` answers what $HOME/tailscale-says holds; "sleep" keeps it
    // running for 10 s under its own pid. `xdg-open` records its arguments,
    // and fails while $HOME/fail-open exists.
    install("tailscale",
            "#!/bin/sh\n"
            "echo $$ > \"$HOME/tailscale-pid\"\n"
            "printf '%s\\n' \"$@\" > \"$HOME/tailscale-args\"\n"
            "ok='{\"BackendState\":\"Running\",\"Self\":{\"Online\":true}}'\n"
            "case \"$(cat \"$HOME/tailscale-says\")\" in\n"
            "  sleep) exec sleep 10 ;;\n"
            "  fail) echo \"$ok\"; exit 1 ;;\n"
            "  big) echo \"$ok\"; head -c \"$(cat \"$HOME/tailscale-pad\")\" /dev/zero | tr '\\0' ' ' ;;\n"
            "  *) cat \"$HOME/tailscale-says\" ;;\n"
            "esac\n");
    // The argument count goes in front of the arguments, one per line, so an argument split in two
    // would show. The file is appended to, so a second run would show as well.
    install("xdg-open",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$#\" \"$@\" >> \"$HOME/opened\"\n"
            "if [ -e \"$HOME/fail-open\" ]; then exit 4; fi\n");
  }

  // The script travels as a positional argument and is written with printf %s, so neither the
  // shell nor printf interprets the quotes, dollars and percent signs in it.
  void install(const std::string& name, const std::string& script) {
    as_user("mkdir -p \"$1\" && printf %s \"$2\" > \"$1/$3\" && chmod 755 \"$1/$3\"",
            {bin().string(), script, name});
  }

  // The fakes' folder comes first in PATH and so wins over an installed tool of the same name. The
  // user's own PATH stays behind it because the scripts need cat, head, tr and sleep.
  Desktop start_with_fakes() {
    return start_desktop(desktop(), {{"PATH", bin().string() + ":" + user_->environment().at("PATH")}});
  }

  // A missing file and an empty one both read as "", so a test that needs the file to exist has to
  // check for that itself.
  std::string read_home(const std::string& name) { return read_file(user_->home() / name).value_or(""); }

  // The result refers into `payload`, which must outlive its use. A temporary passed in the same
  // expression as the comparison lives long enough; keeping the reference after that would not
  // work.
  static const ordered& entry(const ordered& payload, std::string_view key) {
    for (const auto& e : payload["diagnostics"]) {
      if (e["key"] == key) return e;
    }
    // Static, so that the reference returned for a missing key stays valid after the function
    // ends.
    static const ordered none;
    ADD_FAILURE() << "no entry " << key << " in " << payload.dump();
    return none;
  }
};

TEST_F(Diagnostics, AStoppedAgentWithAnOldSavedModeReadsAsUnverified) {
  // No agent is started here, and "lan" is a mode the desktop does not recognize, so it also
  // counts as not being Tailscale.
  write_settings(R"({"access_mode":"lan"})");
  Desktop d = start_with_fakes();
  const ordered p = d.ok("get_diagnostics");

  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // Comparing a vector checks the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "diagnostics", "summary", "updated_at"}));
  // Fatal, because the loop below would pass without checking anything on an empty list.
  ASSERT_EQ(p["permissions"].size(), 3u);
  for (const auto& e : p["permissions"]) EXPECT_EQ(e["state"], "unknown") << e.dump();
  std::vector<std::string> order;
  for (const auto& e : p["diagnostics"]) order.push_back(e["key"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"server-process", "server-health", "bind-address", "firewall",
                                      "access-mode", "target-url", "pairing-code", "tailscale", "port"}));
  // The firewall and pairing-code entries are left out of this table; only their place in the
  // order is checked above.
  const struct {
    const char* key;
    const char* state;
    const char* text;
  } expected[] = {
      {"server-process", "unknown", "Desktop lifecycle: stopped; current Agent response not confirmed."},
      {"server-health", "unknown",
       "Current Agent response not verified. Refresh Checks after checking Server Status."},
      {"bind-address", "unknown", "Tracked Agent bind address not verified."},
      {"access-mode", "unknown",
       "Saved preference: Unrecognized saved mode; active access readiness is not verified."},
      {"target-url", "unknown", "Current target response not verified."},
      {"tailscale", "unknown", "Not checked (saved mode is not Tailscale)."},
      {"port", "unknown", "No TCP listener observed; port availability is not reserved or confirmed."},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(entry(p, e.key)["state"], e.state) << e.key;
    EXPECT_EQ(entry(p, e.key)["status_text"], e.text) << e.key;
  }
  // Writing its pid is the first thing the fake does, so a missing file means that it was not
  // started.
  EXPECT_FALSE(fs::exists(user_->home() / "tailscale-pid")) << "tailscale runs only in Tailscale mode";

  const std::string summary = p["summary"];
  // Twelve line feeds separate thirteen lines, which fits one heading, three permissions and nine
  // checks. The last line has no line feed after it.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 12) << summary;
  EXPECT_FALSE(summary.ends_with("\n"));
  EXPECT_TRUE(
      summary.starts_with("Virelant Diagnostics (local checks; remote access is not certified)\n"
                          "Screen Recording: unknown\n"))
      << summary;
  EXPECT_EQ(d.ok("copy_diagnostics_summary"), summary);
  // Only the summary is compared, since updated_at may differ between two calls. The summary
  // itself must therefore hold nothing that changes with time.
  EXPECT_EQ(d.ok("refresh_diagnostics")["summary"], summary);
  EXPECT_TRUE(std::regex_match(p["updated_at"].get<std::string>(),
                               std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC")))
      << p["updated_at"];
}

TEST_F(Diagnostics, AnAttachedTailscaleAgentAndTheTailscaleCli) {
  write_settings(R"({"access_mode":"tailscale"})");
  as_user("echo '{\"BackendState\":\"Running\",\"Self\":{\"Online\":true}}' > \"$HOME/tailscale-says\"");
  auto agent_process = user_->start_ready(
      {agent().string()}, {{"VIRELANT_ACCESS_MODE", "tailscale"}, {"DISPLAY", display_}, {"NO_COLOR", "1"}},
      ns_->name(), ":19826");
  Desktop d = start_with_fakes();
  // The checks below expect "ok" for the agent, so they must wait until the desktop has verified
  // the address of an agent it did not start.
  const ordered status = await_status(d, [](const ordered& s) { return s["url_verified"] == "verified"; });
  ASSERT_EQ(status["target_url"], "http://100.64.1.2:19826") << status.dump();

  const ordered p = d.ok("get_diagnostics");
  for (const char* key :
       {"server-process", "server-health", "target-url", "port", "bind-address", "tailscale"}) {
    EXPECT_EQ(entry(p, key)["state"], "ok") << key << ": " << entry(p, key).dump();
  }
  EXPECT_EQ(entry(p, "bind-address")["status_text"], "100.64.1.2:19826");
  EXPECT_EQ(entry(p, "tailscale")["status_text"],
            "Local Tailscale reports Running and Online; peer reachability is not tested.");
  EXPECT_EQ(entry(p, "access-mode")["status_text"],
            "Saved preference: Tailscale; active access readiness is not verified.");
  // The fake overwrites this file on each run, with one argument per line: exactly two arguments,
  // `status` and `--json`.
  EXPECT_EQ(read_home("tailscale-args"), "status\n--json\n");

  const std::string unavailable =
      "Tailscale CLI status unavailable. Check the Tailscale app; CLI absence does not prove the app is "
      "disconnected.";
  const std::string unconfirmed =
      "Tailscale running/online state was not confirmed. Check the Tailscale app and login.";
  // "big" pads the confirming answer (50 bytes with its line feed) with spaces.
  const struct {
    // The words "fail" and "big" select a branch of the fake; other text is printed as it stands.
    // "fail" prints a confirming answer but exits with 1, so the exit status must count too. The
    // quoted "true" shows that Online has to be a boolean.
    std::string says;
    // Number of spaces after the answer. With 1048576 - 50 the output is exactly 1048576 bytes and
    // is still accepted; one space more makes 1048577 and the status becomes unavailable, although
    // the JSON is the same.
    std::string pad;
    std::string text;
  } answers[] = {
      {R"({"BackendState":"Running","Self":{"Online":"true"}})", "0", unconfirmed},
      {R"({"BackendState":"Running","Self":{"Online":false}})", "0", unconfirmed},
      {"fail", "0", unavailable},
      {"big", std::to_string(1048576 - 50),
       "Local Tailscale reports Running and Online; peer reachability is not tested."},
      {"big", std::to_string(1048576 - 49), unavailable},
  };
  // One desktop serves all the rows, so each call must run the tool again and not reuse an earlier
  // answer.
  for (const auto& a : answers) {
    as_user("printf %s \"$1\" > \"$HOME/tailscale-says\" && printf %s \"$2\" > \"$HOME/tailscale-pad\"",
            {a.says, a.pad});
    EXPECT_EQ(entry(d.ok("get_diagnostics"), "tailscale")["status_text"], a.text) << a.says << " " << a.pad;
  }

  // The earlier runs left their pids in this file. Without the removal, a stale pid could pass for
  // the sleeper's below.
  as_user("echo sleep > \"$HOME/tailscale-says\" && rm -f \"$HOME/tailscale-pid\"");
  const auto started = Clock::now();
  const ordered slow = d.ok("get_diagnostics");
  // The fake sleeps for 10 s, so an answer within 4 s means that the desktop gave up on it and did
  // not wait for its end.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(entry(slow, "tailscale")["status_text"], unavailable);
  EXPECT_EQ(entry(slow, "server-process")["state"], "ok") << "the other checks are unaffected";
  // The shell wrote its own pid and then replaced itself with `sleep` through exec, so this is the
  // pid of the sleeping process itself.
  const std::string sleeper = read_home("tailscale-pid");
  // Fatal, because std::stoi throws on an empty string.
  ASSERT_FALSE(sleeper.empty());
  // Killed and reaped: not even a zombie is left.
  EXPECT_FALSE(process_alive(std::stoi(sleeper))) << sleeper;
  EXPECT_TRUE(agent_process.running());
}

TEST_F(Diagnostics, SettingsOpenersRunTheOpenerOnceWithThePaneUrl) {
  Desktop d = start_with_fakes();
  EXPECT_EQ(d.ok("open_screen_recording_settings"), ordered());
  // A single record with a count of 1: the opener ran once and got the whole URL as one argument.
  EXPECT_EQ(read_home("opened"),
            "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n");
  // Removing the record makes the last comparison cover the two failing calls alone.
  as_user("touch \"$HOME/fail-open\" && rm \"$HOME/opened\"");
  EXPECT_EQ(
      d.err("open_accessibility_settings"),
      "Could not open Settings automatically. Please open System Settings \u2192 Privacy & Security \u2192 "
      "Accessibility manually.");
  EXPECT_EQ(
      d.err("open_screen_recording_settings"),
      "Could not open Settings automatically. Please open System Settings \u2192 Privacy & Security \u2192 "
      "Screen Recording manually.");
  // The fake records its arguments before it fails, so failed attempts are listed too. One record
  // for each call shows that a failure is not retried.
  EXPECT_EQ(read_home("opened"),
            "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n"
            "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n");
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

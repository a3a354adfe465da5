// The panel's screens through the real window: `virelant-desktop --runner`
// as a created user in a session of its own and a network namespace, signed
// in through its page against the scripted account service, the page read
// and clicked with test_page_eval, the tray through its snapshot and a
// recording xdg-open first on PATH.
#include <ctime>

#include "tests/desktop/panel_window.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using namespace testkit::account_fixtures;

// Put into the page as HTML, this would make an image whose failed load runs a script. It contains
// no slash, so it can also serve as the name of a single folder.
constexpr const char* kMarkup = "<img src=x onerror=alert(1)>";
// Higher than the installed 0.1.0 that the page shows, so the page has an update to offer.
constexpr const char* kLatest = "1.2.0";

class PanelScreensWindow : public PanelWindow {
 protected:
  void SetUp() override {
    PanelWindow::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, and control
    // comes back here. Without this check the next line could use a mock_ that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    mock_->set_default(kReleasesLatest, {200, release_body("production", kLatest)});
  }
};

TEST_F(PanelScreensWindow, ATailscaleAgentStartedFromThePageShowsInTheTrayWhoseStopStopsIt) {
  ASSERT_TRUE(ns_->add_address("100.64.1.2/24"));
  Desktop d = start_signed_in();
  ASSERT_TRUE(shows(d, "[data-card=server-status] .status-line", "Server stopped"));
  ASSERT_TRUE(click(d, "[data-mode-option=Tailscale]"));
  // The test waits until the button shows as pressed before it clicks Start Server; clicked too
  // soon, the start could still find no access mode chosen.
  ASSERT_TRUE(await(d,
                    "return document.querySelector('[data-mode-option=Tailscale] button')"
                    ".getAttribute('aria-pressed') === 'true';"));
  ASSERT_TRUE(click(d, "[data-page=access] .actions-row", "Start Server"));

  // All three conditions must hold in one and the same answer, because the pid and the pairing
  // code are read from it below. A state of running alone could come before the URL is verified or
  // the code is there.
  const ordered running = await_status(d, [](const ordered& p) {
    return in_state(p, "running") && p["url_verified"] == "verified" && p["pairing_code"].is_string();
  });
  const int pid = running.value("pid", 0);
  ASSERT_GT(pid, 0) << running.dump();
  // The kernel ends comm with a newline and cuts names at 15 characters; virelant-server is
  // exactly 15 long and so appears whole.
  EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(pid) / "comm").value_or(""), "virelant-server\n");
  const std::string line =
      "Server running (PID " + std::to_string(pid) + ") \u2014 Tailscale \u2014 Agent listener ready";
  EXPECT_TRUE(shows(d, "[data-card=server-status] .status-line", line))
      << text_of(d, "[data-card=server-status] .status-line");
  const std::string code = running["pairing_code"];
  EXPECT_EQ(code.size(), 6u);
  // The code is handled as text, so leading zeros count: 004217 is a valid code of six digits.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_TRUE(shows(d, "[data-card=pairing-code] .digits", code));
  EXPECT_EQ(eval(d, "return document.querySelectorAll('[data-card=pairing-code] .digit').length;")["ok"], 6);
  EXPECT_EQ(text_of(d, "[data-card=target-url] .target-url"), "http://100.64.1.2:19826");

  // The tray follows the status with some delay, so its snapshot is polled for up to 30 s. Entry 1
  // carries the status text and entry 2 the stop command, which must be enabled just while there
  // is something to stop.
  const auto tray_is = [&](const std::string& status, bool stop_enabled) {
    return wait_until(
        [&] {
          const ordered items = d.ok("test_tray_snapshot");
          return items.size() == 5 && items[1]["label"] == "Remote Access Status: " + status &&
                 items[2]["id"] == "virelant-stop-remote-access" && items[2]["enabled"] == stop_enabled;
        },
        30s);
  };
  EXPECT_TRUE(tray_is("Running", true)) << d.ok("test_tray_snapshot").dump();
  // The null answer says that the entry was activated, not that the agent has stopped. The stop
  // itself is seen in the three waits that follow: the tray, the process and the page.
  EXPECT_EQ(d.ok("test_tray_activate", {{"id", "virelant-stop-remote-access"}}), ordered());
  EXPECT_TRUE(tray_is("Stopped", false)) << d.ok("test_tray_snapshot").dump();
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 30s)) << "the agent outlived the tray's Stop";
  EXPECT_TRUE(shows(d, "[data-card=server-status] .status-line", "Server stopped"));
  EXPECT_EQ(d.finish(), ExitStatus::exited(0)) << stderr_of(d);
}

TEST_F(PanelScreensWindow, AFolderRequestWithMarkupTheUpdateDialogAboutLogsAndChecks) {
  // A Viewer Admin's request for a subfolder named with markup, made through
  // the routes of an agent started by hand (on loopback the caller is the Admin).
  ChildProcess agent_process = start_agent(agent());
  // The home is resolved through its symbolic links first. The same path is later given to the
  // folder picker as the user's choice.
  const std::string builtin = fs::canonical(user_->home()).string() + "/Virelant/downloads";
  // The path goes in as $1 within quotes, so the shell does not take the markup's brackets and
  // spaces as syntax of its own.
  as_user("mkdir -p \"$1\" && printf served > \"$1/file.txt\"", {builtin + "/" + kMarkup});
  // curl runs as the created user in the test's namespace and puts the HTTP status on a line after
  // the body. A listing therefore comes back as its JSON, a newline and 200; an answer without a
  // body as a newline and 204.
  const auto agent_call = [&](const std::string& route, const std::optional<json>& body = std::nullopt) {
    std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_code}", std::string(kAgentUrl) + route};
    if (body)
      argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", body->dump()});
    const auto ran = user_->run(argv, {}, ns_->name());
    EXPECT_TRUE(ran && ran->ok()) << route;
    std::string out = ran ? ran->out : std::string();
    while (out.ends_with('\n')) out.pop_back();
    return out;
  };
  const std::string listed = agent_call("/api/downloads/list");
  // The text is cut at the last newline to take the status line off before parsing. The listing's
  // revision is handed back with the access request below.
  const json listing = json::parse(listed.substr(0, listed.rfind('\n')));
  ASSERT_TRUE(
      agent_call("/api/downloads/access", json{{"path", {kMarkup}}, {"revision", listing.at("revision")}})
          .ends_with("204"));

  // The agent and its request are there before the desktop starts, so the banner must come from an
  // agent that this desktop did not launch.
  Desktop d = start_signed_in();
  const std::string label = std::string("~/Virelant/downloads/") + kMarkup;
  const std::string banner = "[data-banner=download-request]";
  ASSERT_TRUE(shows(d, banner + " p", label + " \u00b7 Your approval is needed.")) << text_of(d, banner);
  ASSERT_TRUE(click(d, banner, "Review in Permissions"));
  const std::string pending = "[data-card=download-folder] [data-row=pending]";
  ASSERT_TRUE(shows(d, pending + " .folder-label", label)) << text_of(d, "[data-card=download-folder]");
  // Characters only: no element came of them, and no script ran.
  EXPECT_EQ(eval(d, "return [" + js(banner) + ", " + js(pending) +
                        "].map((s) => document.querySelector(s).querySelectorAll('img').length);")["ok"],
            ordered::parse("[0,0]"));
  // No child elements means that the label holds the folder's name as plain text; markup of any
  // kind, not just an image, would be counted here.
  EXPECT_EQ(eval(d, "return document.querySelector(" + js(pending + " .folder-label") +
                        ").childElementCount;")["ok"],
            0);

  // The picker's answer has to be laid ready before the click, since the click is what opens the
  // picker.
  ASSERT_EQ(d.ok("test_pick_folder", {{"path", builtin + "/" + kMarkup}}), ordered());
  ASSERT_TRUE(click(d, pending, "Review Change\u2026"));
  EXPECT_TRUE(shows(d, "[data-card=download-folder] [data-row=active] .folder-label", label))
      << text_of(d, "[data-card=download-folder]");
  EXPECT_TRUE(await(d, "return document.querySelector(" + js(pending) +
                           ") === null && document.querySelector(" + js(banner) + ") === null;"));
  EXPECT_EQ(d.ok("test_folder_picker_shown")["title"], "Change the Free Download folder");
  // The agent is asked again from outside the page, to show that the approved folder has reached
  // it and is not just displayed.
  const std::string served = agent_call("/api/downloads/list");
  EXPECT_EQ(json::parse(served.substr(0, served.rfind('\n'))).value("folder", ""), label) << served;
  EXPECT_EQ(eval(d, "return window.alerted === undefined;")["ok"], true) << "the markup ran";

  // The newer release: the sidebar's indicator and its dialog.
  ASSERT_TRUE(shows(d, ".update-indicator", "Update available"));
  ASSERT_TRUE(click(d, "", "Update available"));
  ASSERT_TRUE(await(d, "return document.querySelector('[role=dialog]') !== null;"));
  // The list's terms and values are flattened into one sequence, so this checks the pairs and
  // their order together.
  EXPECT_EQ(
      eval(d,
           "return [...document.querySelectorAll('[role=dialog] dl > *')].map((e) => e.textContent);")["ok"],
      ordered({"Installed", "0.1.0", "Latest", kLatest}));
  ASSERT_TRUE(click(d, "[role=dialog]", "View What\u2019s New"));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 1; }, 30s));
  const std::string page = opened().front();
  EXPECT_TRUE(page.starts_with("1 https://") && page.ends_with("/whats-new")) << page;
  ASSERT_TRUE(click(d, "[role=dialog]", "Later"));

  // About, on the Permissions page.
  EXPECT_TRUE(shows(d, "[data-card=about] .about-title", "Virelant \u00b7 Version 0.1.0"))
      << text_of(d, "[data-card=about]");
  // The row is found by its label and not by its position. A missing row gives null, which fails
  // the comparison with a readable value and no script error.
  EXPECT_EQ(eval(d,
                 "const rows = [...document.querySelectorAll('[data-card=about] dt')];"
                 "const row = rows.find((e) => e.textContent === 'Latest Release');"
                 "return row ? row.nextElementSibling.textContent : null;")["ok"],
            kLatest);
  EXPECT_EQ(text_of(d, "[data-card=about] .release-line"), "Update available");

  // Refresh Checks: a new answer, with its 3 + 9 rows.
  const std::string checked = "[data-card=system-diagnostics] .actions .note";
  ASSERT_TRUE(await(d, "return document.querySelector(" + js(checked) + ") !== null;"));
  const std::string before = text_of(d, checked);
  // More than a second has to pass: a note that tells the time to the second could otherwise read
  // the same after a refresh that did work.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(click(d, "[data-card=system-diagnostics]", "Refresh Checks"));
  EXPECT_TRUE(wait_until([&] { return text_of(d, checked) != before; }, 30s)) << before;
  EXPECT_EQ(eval(d,
                 "return ['permission-checks', 'system-diagnostics'].map((c) =>"
                 "document.querySelectorAll(`[data-card=${c}] .check-row`).length);")["ok"],
            ordered::parse("[3,9]"));
  EXPECT_EQ(eval(d,
                 "return [...document.querySelectorAll('[data-card=system-diagnostics] .check-row')]"
                 ".map((e) => e.dataset.key);")["ok"],
            ordered({"server-process", "server-health", "bind-address", "firewall", "access-mode",
                     "target-url", "pairing-code", "tailscale", "port"}));

  // Logs: the shell's first line with the time of its entry.
  const ordered logs = d.ok("get_server_status")["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["message"], "[desktop] Virelant Desktop Shell started");
  // The log's timestamp is in milliseconds and the division drops the rest. For example, 45296789
  // becomes 45296 s, which gmtime_r and the format below turn into 12:34:56. The page is expected
  // to show UTC, not local time.
  const std::time_t at = logs[0]["timestamp"].get<std::int64_t>() / 1000;
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &utc);
  ASSERT_TRUE(click(d, ".pages", "Logs"));
  EXPECT_TRUE(shows(d, "[data-page=logs] .log-list li",
                    std::string(time) + " [desktop] Virelant Desktop Shell started"))
      << text_of(d, "[data-page=logs]");
  EXPECT_EQ(d.finish(), ExitStatus::exited(0)) << stderr_of(d);
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

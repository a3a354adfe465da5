// The desktop starting, watching, reaching and stopping the agent, as the
// created user in a network namespace: Tailscale without an address,
// Same Network, the Direct Access start, an agent started by hand, the
// viewer and settings commands, and stand-in agents for the output relays
// and the stop's backstop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "tests/desktop/desktop_as_user.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;

// The variables of a running process.
std::map<std::string, std::string> environment_of(int pid) {
  // Linux shows here the environment the process was executed with, as NAME=value entries each
  // ended by a zero byte. A process that is gone or unreadable gives an empty map.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    // Split at the first equals sign, so a value may contain more of them: A=b=c gives A and b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// Adds two shortcuts to the base fixture: a start in Tailscale mode, and a bundle whose agent is a
// shell script, for behaviour the real agent would not show on demand.
class DesktopLaunch : public DesktopAsUser {
 protected:
  // A mode has to be chosen first, since start_server refuses without one. The reply says only
  // "starting": the launch goes on in the background, and callers wait for the state they need.
  void start_in_tailscale_mode(Desktop& d) {
    ASSERT_EQ(d.ok("set_access_mode", {{"mode", "tailscale"}})["state"], "stopped");
    EXPECT_EQ(d.ok("start_server")["state"], "starting");
  }

  // A copy of the bundle whose agent is the shell script `script`, signed
  // as the build signs its bundle (the desktop runs no other agent).
  fs::path stand_in_bundle(const std::string& script) {
    // The order matters: the script replaces the agent first and the copy is signed last, because
    // a program changed after signing is refused.
    const fs::path copy = copy_bundle("StandIn.app");
    // The script becomes a new file, which has no execute permission until chmod gives it.
    as_user("rm -f \"$1\" && printf %s \"$2\" > \"$1\" && chmod 755 \"$1\"",
            {program(copy, "virelant-server").string(), script});
    sign_copy(copy);
    return copy;
  }
};

// The namespace offers no Tailscale address, so the real agent starts, finds nothing to listen on
// and exits; the desktop has to turn its exit status into advice for the user.
TEST_F(DesktopLaunch, ATailscaleAgentWithoutAnAddressExitsWithStatus75) {
  Desktop d = start_desktop();
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "tailscale"}})["access_mode"], "tailscale");
  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  // Waits for the process number instead of the state, because the messages checked below contain
  // it.
  const ordered running = await_status(d, [](const ordered& p) { return p["pid"].is_number(); });
  EXPECT_EQ(running["state"], "running");
  const int pid = running["pid"].get<int>();
  const std::string id = std::to_string(pid);
  EXPECT_EQ(running["message"], "Agent started (PID: " + id + "); checking readiness\u2026");
  // The agent gives up in its own time, so this wait gets a longer limit of 90 seconds.
  const ordered stopped = await_status(
      d, [](const ordered& p) { return in_state(p, "stopped"); }, std::chrono::seconds(90));
  EXPECT_EQ(
      stopped["message"],
      "Agent exited before becoming ready (PID: " + id +
          "): Tailscale has no address available to this macOS user. Open Tailscale, confirm it is "
          "connected, then start the server again. You can also select Same Network for a trusted local "
          "network.");
  EXPECT_TRUE(has_line(stopped, "[desktop] Server exited (PID: " + id + ", code: Some(75))"))
      << stopped.dump();
  EXPECT_TRUE(stopped["pid"].is_null());

  // Its log names addresses: the folder and the files are the user's alone.
  const auto mode = [](const fs::path& path) {
    // Gives the mode as text, a leading zero and then the octal digits, such as "0700", so a
    // failure reads like a chmod argument.
    std::ostringstream octal;
    octal << '0' << std::oct << static_cast<unsigned>(fs::status(path).permissions());
    return octal.str();
  };
  const fs::path logs = user_->home() / "Library/Logs/Virelant";
  EXPECT_EQ(mode(logs), "0700");
  // Counted because a missing or empty folder would let the loop pass without checking anything.
  int files = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    ++files;
    EXPECT_EQ(mode(entry.path()), "0600") << entry.path();
  }
  EXPECT_EQ(files, 1);
}

TEST_F(DesktopLaunch, ASameNetworkAgentIsVerifiedOpenedAndStopped) {
  // Gives Same Network an address to listen on; the target URL below is built from it.
  ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
  // A browser opener that records its arguments, or fails when told to.
  const fs::path bin = user_->home() / "bin";
  as_user("mkdir -p \"$1\" && printf %s \"$2\" > \"$1/xdg-open\" && chmod 755 \"$1/xdg-open\"",
          {bin.string(),
           "#!/bin/sh\n"
           "if [ -e \"$HOME/fail-open\" ]; then echo 'no browser here' >&2; exit 3; fi\n"
           "printf '%s\\n' \"$#\" \"$@\" > \"$HOME/opened\"\n"});
  Desktop d = start_desktop(desktop(), {{"VIRELANT_ALLOW_TAILSCALE", "1"},
                                        {"VIRELANT_BROKER_PIPE", "1"},
                                        {"PATH", bin.string() + ":" + user_->environment().at("PATH")}});
  // Mode names are matched with their case: "Tailscale" is not "tailscale".
  EXPECT_EQ(d.err("set_access_mode", {{"mode", "Tailscale"}}),
            "Unknown access mode \"Tailscale\". Allowed: tailscale, same-network");
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  // Verification is awaited, not just "running", because the state can say running while the
  // agent's readiness is still being checked.
  const ordered p = await_status(d, [](const ordered& s) { return s["url_verified"] == "verified"; });
  EXPECT_EQ(p["state"], "running");
  EXPECT_EQ(p["target_url"], "http://10.1.2.3:19826");
  EXPECT_TRUE(std::regex_match(p.value("pairing_code", ""), std::regex("[0-9]{6}"))) << p.dump();
  for (const char* line : {"[desktop] Agent listener discovered: http://10.1.2.3:19826",
                           "[desktop] Pairing code is now available",
                           "[desktop] Agent listener verification: status=verified"}) {
    EXPECT_TRUE(has_line(p, line)) << line << "\n" << p.dump();
  }
  const int pid = p["pid"].get<int>();
  const auto env = environment_of(pid);
  // What the launched agent must find in its environment. The web folder is compared in its
  // canonical form, without links.
  const std::map<std::string, std::string> expected{
      {"VIRELANT_ACCESS_MODE", "same-network"},
      {"VIRELANT_ALLOW_LAN", "1"},
      {"VIRELANT_FOREGROUND_PARENT_PIPE", "1"},
      {"VIRELANT_DIRECT_ACCESS_ENABLED", "1"},
      {"VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED", "1"},
      {"VIRELANT_PROBE_ENABLED", "1"},
      {"VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED", "1"},
      {"VIRELANT_STATIC_DIR", (fs::canonical(app_) / "Contents/Resources/web").string()},
  };
  for (const auto& [name, value] : expected) {
    // A variable that is missing shows up as "(unset)" in the failure instead of throwing from
    // at().
    EXPECT_EQ(env.count(name) ? env.at(name) : "(unset)", value) << name;
  }
  EXPECT_EQ(env.count("VIRELANT_ALLOW_TAILSCALE"), 0u);
  EXPECT_EQ(env.count("VIRELANT_BROKER_PIPE"), 0u);
  // The agent holds none of the lock files the launch held.
  EXPECT_EQ(d.ok("test_launch_lock", {{"hold", true}}), ordered());
  // Gives the lock back. Taking it just above would have failed if the running agent had inherited
  // the launch's open lock file, since a flock lasts as long as any copy of that descriptor.
  EXPECT_EQ(d.ok("test_launch_lock", {{"hold", false}}), ordered());

  EXPECT_EQ(d.err("set_access_mode", {{"mode", "tailscale"}}),
            "Cannot change access mode while server is running. Stop the server first.");
  EXPECT_EQ(d.ok("open_viewer"), ordered());
  // One argument, and it is the verified URL.
  EXPECT_EQ(read_file(user_->home() / "opened").value_or(""), "1\nhttp://10.1.2.3:19826\n");
  // The opener looks for this file at each call, so the next open fails without a new desktop.
  as_user("touch \"$HOME/fail-open\"");
  // The opener's stderr is passed on as it came, with its final newline.
  EXPECT_EQ(d.err("open_viewer"), "Failed to open browser: no browser here\n");

  // set_config keeps the file on a bad record and saves a good one, not the mode in memory.
  const fs::path config = folder() / "config.json";
  // Kept to compare byte for byte after the refused record.
  const std::string saved = read_file(config).value();
  EXPECT_TRUE(d.err("set_config", {{"cfg", {{"access_mode", 7}}}}).is_string());
  EXPECT_EQ(read_file(config).value(), saved);
  // Saving is allowed while the server runs, unlike set_access_mode above.
  EXPECT_EQ(d.ok("set_config", {{"cfg", {{"access_mode", "tailscale"}, {"audio_backend", "pulse"}}}}),
            ordered());
  // The field the record left out is written with its default, and the text ends without a
  // newline.
  EXPECT_EQ(read_file(config).value(),
            "{\n  \"access_mode\": \"tailscale\",\n  \"audio_backend\": \"pulse\",\n"
            "  \"background_persistence_enabled\": false\n}");
  EXPECT_EQ(d.ok("get_server_status")["access_mode"], "same-network");

  const auto stop_began = Clock::now();
  const ordered stopped = d.ok("stop_server");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["message"], "Server stopped");
  EXPECT_TRUE(has_line(stopped, "[desktop] Owned Agent stopped"));
  // Below the ten seconds after which a stubborn agent is killed, so this one ended by itself.
  EXPECT_LT(Clock::now() - stop_began, std::chrono::seconds(10));
  // The process must already be gone when stop_server returns, not some time later.
  EXPECT_FALSE(process_alive(pid));
}

// No access mode is chosen here: this start brings its own loopback profile and does not need one.
TEST_F(DesktopLaunch, TheDirectAccessStartLaunchesTheLoopbackProfile) {
  // The planted variable would open the agent to the local network; the checks below show that it
  // does not get through.
  Desktop d = start_desktop(desktop(), {{"VIRELANT_ALLOW_LAN", "1"}});
  const ordered p = d.call("ensure_agent_for_direct_access", json::object(), std::chrono::seconds(90))
                        .value("ok", ordered());
  // An error reply has no "ok", which leaves p null and stops the test here.
  ASSERT_TRUE(p.is_object()) << p.dump();
  EXPECT_EQ(p["state"], "running");
  EXPECT_EQ(p["url_verified"], "verified");
  EXPECT_EQ(p["target_url"], kAgentUrl);
  EXPECT_TRUE(has_line(p, "[desktop] Starting Agent with Direct Access loopback profile"));
  EXPECT_TRUE(has_line(p, "[desktop] Starting Agent (mode: direct-access-loopback)"));
  const auto env = environment_of(p["pid"].get<int>());
  EXPECT_EQ(env.count("VIRELANT_ACCESS_MODE") ? env.at("VIRELANT_ACCESS_MODE") : "", "local");
  EXPECT_EQ(env.count("VIRELANT_ALLOW_LAN"), 0u);
  EXPECT_EQ(env.count("VIRELANT_ALLOW_TAILSCALE"), 0u);
  // Verified already: the same agent, at once.
  EXPECT_EQ(d.ok("ensure_agent_for_direct_access")["pid"], p["pid"]);
  // Quitting stops the agent the desktop launched.
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
  // The agent must have ended by the time the desktop itself has exited.
  EXPECT_FALSE(process_alive(p["pid"].get<int>()));
}

// Something else already holds the agent's port, and the desktop must refuse it instead of
// attaching to it or starting a second process beside it.
TEST_F(DesktopLaunch, TheDirectAccessStartRefusesAListenerThatIsNotTheAgent) {
  // The word is printed, and flushed, only after listen() has succeeded, so seeing it means the
  // port is taken.
  auto listener = start_as_user({"/usr/bin/python3", "-c",
                                 "import socket, time\n"
                                 "s = socket.socket(); s.bind(('127.0.0.1', 19826)); s.listen(); "
                                 "print('listening', flush=True)\n"
                                 "time.sleep(120)"},
                                "listening");
  Desktop d = start_desktop();
  EXPECT_EQ(d.err("ensure_agent_for_direct_access"), unverified("ExpectedProcessMissing"));
  EXPECT_EQ(d.ok("test_processes"), ordered::array()) << "nothing was started";
}

// The agent file is checked before it runs: a changed one is refused with
// the verification's text and never executed; signed as the build signs,
// the same bytes run.
TEST_F(DesktopLaunch, AChangedAgentIsNeverExecutedByEitherStart) {
  const fs::path copy = copy_bundle("Changed.app");
  const fs::path changed = program(copy, "virelant-server");
  // An extra byte at the end does not stop the program from running, so only the desktop's check
  // can keep it from being executed.
  as_user("printf x >> \"$1\"", {changed.string()});
  // Set up before the desktop exists, so no execution can slip past it.
  ExecWatch execs(changed);
  if (!execs.available()) GTEST_SKIP() << "fanotify cannot watch executions here";
  const std::string refusal = "The managed Agent listener could not be verified [DiskSignatureUnverified].";
  Desktop d = start_desktop(program(copy, "virelant-desktop"));

  // This start waits for its result and returns the refusal itself, while start_server below
  // answers "starting" and reports the same refusal through the status.
  EXPECT_EQ(d.err("ensure_agent_for_direct_access"), refusal);
  const ordered after_direct = d.ok("get_server_status");
  EXPECT_EQ(after_direct["state"], "error");
  EXPECT_EQ(after_direct["message"], "Error: " + refusal);

  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "tailscale"}})["access_mode"], "tailscale");
  // The reply also shows that the earlier error state has been replaced, so the error awaited next
  // comes from this start.
  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  const ordered p = await_status(d, [](const ordered& s) { return in_state(s, "error"); });
  EXPECT_EQ(p["message"], "Error: " + refusal);
  EXPECT_TRUE(has_line(p, "[desktop] Failed to start server: " + refusal)) << p.dump();
  EXPECT_TRUE(p["pid"].is_null());
  // Nothing was executed in either attempt, not even briefly.
  EXPECT_EQ(execs.take(), std::vector<int>{}) << "the changed agent was executed";
  EXPECT_EQ(d.ok("test_processes"), ordered::array());

  sign_copy(copy);
  const ordered signed_start =
      d.call("ensure_agent_for_direct_access", json::object(), std::chrono::seconds(90))
          .value("ok", ordered());
  EXPECT_EQ(signed_start.value("url_verified", ""), "verified") << signed_start.dump();
  // The signed file ran exactly once, so the verified agent comes from a single launch.
  EXPECT_EQ(execs.take().size(), 1u);
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// A stop that meets the agent in its first milliseconds, as a Turn Off or a
// Quit right after a start does: agents the desktop starts, each sent
// SIGTERM at a random moment 0-30 ms after it was executed, all wait for
// their own handler and end with status 0.
TEST_F(DesktopLaunch, AgentsSignalledInTheirFirstMillisecondsEndWithStatusZero) {
  // A copy of its own: no other test's agent is this file.
  const fs::path copy = copy_bundle("EarlyStop.app");
  // Tells the test the process number and the moment of each execution, which the signals below
  // are timed by.
  ExecWatch execs(program(copy, "virelant-server"));
  if (!execs.available()) GTEST_SKIP() << "fanotify cannot watch executions here";
  ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
  // A new seed for each run varies the moments; the trace prints it with a failure so that the
  // same delays can be drawn again.
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // Microseconds with both ends included. Sixty draws over 30 ms average one for each half
  // millisecond.
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(d.ok("start_server")["state"], "starting");
    // Returns when the agent has been executed, which happens some time after start_server has
    // replied.
    const auto exec = execs.next(std::chrono::seconds(30));
    ASSERT_TRUE(exec) << "start " << i << " executed no agent";
    const std::chrono::microseconds delay(delay_us(random));
    // Counted from the execution and not from when the test heard of it. If the news took 2 ms and
    // the delay is 5 ms, this sleeps about 3 ms; if the moment has passed, the signal goes out at
    // once.
    std::this_thread::sleep_until(exec->at + delay);
    ASSERT_EQ(::kill(exec->pid, SIGTERM), 0);
    // The next round can start only from the stopped state.
    const ordered stopped = await_status(d, [](const ordered& p) { return in_state(p, "stopped"); });
    // The process number ties the line to this round, as the log may still hold lines of earlier
    // ones. Status 0 means that the agent's handler ended it, not the signal.
    ASSERT_TRUE(
        has_line(stopped, "[desktop] Server exited (PID: " + std::to_string(exec->pid) + ", code: Some(0))"))
        << "agent " << i << " signalled " << delay.count() << " us after its exec: " << stopped["message"];
  }
}

// The first place the desktop takes the agent from is Contents/Resources/bin,
// where a package may put it: listed in the signed manifest by that path, it
// runs from that folder, which is its working folder; a program there that
// the manifest does not list is refused and never runs.
TEST_F(DesktopLaunch, AnAgentInTheResourcesBinFolderRunsOnlyWhenTheManifestListsIt) {
  namespace cs = platform::code_signature;
  const fs::path copy = copy_bundle("Packaged.app");
  const fs::path bin = copy / "Contents/Resources/bin";
  const std::string relative = "Contents/Resources/bin/virelant-server";
  // The agent is copied, not moved, so the listed one in Contents/MacOS is still there. The
  // refusal below therefore also shows that the desktop does not fall back to it.
  as_user("mkdir -p \"$1\" && cp -a \"$2\" \"$1/\"",
          {bin.string(), program(copy, "virelant-server").string()});
  // Watches only the copy in the new folder.
  ExecWatch execs(copy / relative);
  if (!execs.available()) GTEST_SKIP() << "fanotify cannot watch executions here";
  ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");

  const std::string refusal = "The managed Agent listener could not be verified [DiskSignatureUnverified].";
  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  const ordered refused = await_status(d, [](const ordered& s) { return in_state(s, "error"); });
  EXPECT_EQ(refused["message"], "Error: " + refusal);
  EXPECT_EQ(execs.take(), std::vector<int>{}) << "the unlisted program was executed";
  EXPECT_EQ(d.ok("test_processes"), ordered::array());

  // The manifest is extended by its own parser and writer, so everything else in it stays as the
  // build listed it.
  const fs::path manifest_path = copy / cs::kManifestPath;
  auto manifest = cs::parse_manifest(read_file(manifest_path).value_or(""));
  ASSERT_TRUE(manifest) << manifest.error();
  const auto agent_entry =
      std::find_if(manifest->programs.begin(), manifest->programs.end(),
                   [](const auto& p) { return p.path == "Contents/MacOS/virelant-server"; });
  ASSERT_NE(agent_entry, manifest->programs.end());
  // Both files hold the same bytes, so the existing entry fits the copy once its path is changed.
  cs::ManifestProgram listed = *agent_entry;
  listed.path = relative;
  manifest->programs.push_back(listed);
  // The manifest must be written before the bundle is signed again, as the desktop goes by the
  // signed manifest.
  ASSERT_TRUE(write_file(manifest_path, cs::manifest_text(*manifest)));
  sign_copy(copy);

  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  // Also stops at an error, so a refused start fails here with its status instead of waiting out
  // the time limit.
  const ordered p = await_status(
      d, [](const ordered& s) { return s["url_verified"] == "verified" || in_state(s, "error"); });
  ASSERT_EQ(p["url_verified"], "verified") << p.dump();
  const int pid = p["pid"].get<int>();
  const std::string proc = "/proc/" + std::to_string(pid);
  // The kernel's own record of the program and its working folder, independent of what the desktop
  // reports.
  EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(copy / relative));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), fs::canonical(bin));
  // One execution, and by the very process that the desktop reports.
  EXPECT_EQ(execs.take(), std::vector<int>{pid});
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// The desktop watches an agent it did not launch, but may not end it: when the agent dies the
// status follows, and a stop ends in an error instead of a signal.
TEST_F(DesktopLaunch, AnAgentStartedByHandIsAttachedFollowedAndNeverSignalled) {
  Desktop d = start_desktop();
  {
    // Started after the desktop, so it is the status call that has to discover it.
    auto by_hand = start_agent(agent());
    const ordered p = d.ok("get_server_status");
    EXPECT_EQ(p["state"], "running");
    EXPECT_EQ(p["message"], "Verified existing Agent");
    EXPECT_EQ(p["pid"], by_hand.pid());
    EXPECT_EQ(p["target_url"], kAgentUrl);
    EXPECT_EQ(p["url_verified"], "verified");
    // The test ends the agent behind the desktop's back; the next status has to notice.
    by_hand.kill();
  }
  const ordered gone = d.ok("get_server_status");
  EXPECT_EQ(gone["state"], "stopped");
  // Differs from "Server stopped", the text for an agent that the desktop itself launched and
  // stopped.
  EXPECT_EQ(gone["message"], "Background Agent stopped");
  EXPECT_TRUE(gone["pid"].is_null());
  EXPECT_TRUE(gone["target_url"].is_null());
  EXPECT_TRUE(gone["pairing_code"].is_null());

  // A second agent with a new process number, so a remembered number would not match.
  auto again = start_agent(agent());
  EXPECT_EQ(d.ok("get_server_status")["pid"], again.pid());
  const auto began = Clock::now();
  EXPECT_EQ(
      d.err("stop_server"),
      "The external Agent is still running. Stop it in the app or Terminal that launched it, then Retry. "
      "Desktop will not signal an external PID.");
  // The desktop first gives the agent time to end by itself and reports the error only when that
  // has passed.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(2500));
  EXPECT_TRUE(again.running());
}

TEST_F(DesktopLaunch, AnAgentLineThatIsNotUtf8LosesOnlyTheRestOfThatStream) {
  // The bytes 377 and 376 (octal) never occur in UTF-8. The mebibyte after them is far more than a
  // pipe holds, so a desktop that stopped reading would block the script, and one that closed the
  // pipe would make it fail under set -e. Exit status 0 shows that the rest is still drained. The
  // error line travels on the other stream and must survive.
  const fs::path copy = stand_in_bundle(
      "#!/bin/sh\n"
      "set -e\n"
      "echo 'stand-in started'\n"
      "printf '\\377\\376 not text\\n'\n"
      "head -c 1048576 /dev/zero | tr '\\000' x\n"
      "echo\n"
      "echo 'after the bad line'\n"
      "echo 'the last error line' >&2\n"
      "sleep 1\n"
      "exit 0\n");
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  start_in_tailscale_mode(d);
  const ordered p = await_status(d, [](const ordered& s) { return in_state(s, "stopped"); });
  const auto lines = log_lines(p);
  // The number is taken from the log because the script ends quickly and the final status no
  // longer tells it.
  const auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[desktop] Server started");
  });
  ASSERT_NE(started, lines.end()) << p.dump();
  const std::string id = started->substr(std::string_view("[desktop] Server started (PID: ").size());
  // Drops the closing bracket: "4711)" becomes "4711".
  const std::string pid = id.substr(0, id.size() - 1);
  EXPECT_TRUE(has_line(p, "[desktop] Server exited (PID: " + pid + ", code: Some(0))")) << p.dump();
  // The message about an exit ends with the last line the agent wrote to stderr.
  EXPECT_TRUE(p["message"].get<std::string>().ends_with("the last error line")) << p.dump();
  EXPECT_TRUE(has_line(p, "stand-in started"));
  EXPECT_TRUE(has_line(p, "[err] the last error line"));
  // Neither the long line nor the good one after it may appear, since that stream's text ends at
  // the bad line.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("after the bad line"), std::string::npos);
    EXPECT_EQ(l.find("xxxx"), std::string::npos);
  }
}

TEST_F(DesktopLaunch, AnAgentThatIgnoresTheEndOfItsInputIsKilledAfterTenSeconds) {
  // The script never reads its input and ignores SIGTERM, so neither the closed pipe nor a polite
  // signal ends it; only SIGKILL is left.
  const fs::path copy = stand_in_bundle(
      "#!/bin/sh\n"
      "trap '' TERM\n"
      "echo 'ignoring everything'\n"
      "while :; do sleep 1; done\n");
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  start_in_tailscale_mode(d);
  // The process number is needed now, since after the stop the status may no longer hold it.
  const ordered running = await_status(d, [](const ordered& s) { return s["pid"].is_number(); });
  const int pid = running["pid"].get<int>();
  const auto began = Clock::now();
  const ordered stopped = d.ok("stop_server");
  const auto took = Clock::now() - began;
  EXPECT_EQ(stopped["state"], "stopped");
  // A second of slack below the ten, so that small timing differences do not matter; the upper
  // bound catches a stop that waits for much longer.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(DesktopLaunch, StartFailsWhileTheLaunchLockIsHeldOrTheWebPageIsMissing) {
  // Written before the desktop starts, so both desktops of this test begin with a mode and no
  // set_access_mode call is needed.
  write_settings(R"({"access_mode":"tailscale"})");
  {
    // One desktop per user: the lock's other holder is a plain flock.
    Desktop d = start_desktop();
    // Taken and released once to show that the lock is free before the other holder comes.
    ASSERT_EQ(d.ok("test_launch_lock", {{"hold", true}}), ordered());
    ASSERT_EQ(d.ok("test_launch_lock", {{"hold", false}}), ordered());
    // Prints its word only once it has the lock, and exec lets the sleep keep the open lock file.
    // With -n it fails at once instead of waiting if the lock is taken.
    auto holder = start_as_user({"flock", "-n", (folder() / "desktop-agent-launch.lock").string(), "sh", "-c",
                                 "echo held; exec sleep 600"},
                                "held");
    EXPECT_EQ(d.ok("start_server")["state"], "starting");
    const ordered p = await_status(d, [](const ordered& s) { return in_state(s, "error"); });
    EXPECT_EQ(p["message"],
              "Error: Another Desktop operation is starting the Agent. Refresh status and retry.");
    // A start that cannot get the lock must not leave a process behind.
    EXPECT_EQ(d.ok("test_processes"), ordered::array());
  }
  // The first desktop and the lock's holder went with the block above, so only the missing page
  // can stop this start.
  const fs::path copy = copy_bundle("NoPage.app");
  // Only the page is deleted, while the error below names the folder it belongs in.
  as_user("rm \"$1\"", {(copy / "Contents/Resources/web/index.html").string()});
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  EXPECT_EQ(d.ok("start_server")["state"], "starting");
  const ordered p = await_status(d, [](const ordered& s) { return in_state(s, "error"); });
  EXPECT_EQ(p["message"],
            "Error: Remote web assets are missing at " + (copy / "Contents/Resources/web").string());
}

// Each case sets the account check's result and then tries the starts. In the "valid" case
// start_server gets past the check and stops at the missing access mode, which proves the check
// passed without launching an agent.
TEST_F(DesktopLaunch, AgentStartsGoOnOnlyWhenTheAccountCheckLetsThem) {
  Desktop d = start_desktop();
  const struct {
    json status;
    std::string error;
  } cases[] = {
      {"signed-out", "account_revoked"},
      {"busy", "account_unavailable"},
      {"registration-required", "target_registration_required"},
      {"valid", "Choose an access mode before starting Virelant."},
      // The real check again: no account service here, nobody signed in.
      {nullptr, "account_revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    ASSERT_EQ(d.ok("test_revalidation", {{"status", c.status}}), ordered());
    EXPECT_EQ(d.err("start_server"), c.error);
    // With a valid account the Direct Access start needs no access mode and would go on to launch
    // an agent, so it is tried only in the refused cases.
    if (!c.error.starts_with("Choose")) {
      EXPECT_EQ(d.err("ensure_agent_for_direct_access"), c.error);
    }
  }
  // Status names are matched with their case too, and an unknown one is refused with a text.
  EXPECT_TRUE(d.err("test_revalidation", {{"status", "Valid"}}).is_string());
  // None of the refusals above leaves an error state behind.
  EXPECT_EQ(d.ok("get_server_status")["state"], "stopped");
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

// virelant-desktop --headless run as a created user in a network namespace
// of the test's own (the agent port 19826 is fixed): the settings file, the
// Stop command with Background Startup and the older login item, the lock
// files, agent discovery and the launch lock through the command table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/mock_account_service.hpp"
#include "tests/support/wait.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

// Initialising this constant calls install_test_ca_environment() while the program starts up,
// before a test body runs and so before a test starts a desktop that would inherit the
// environment. The comma operator drops the call's result and leaves true. Nothing reads the
// constant, hence maybe_unused.
[[maybe_unused]] const bool kHeadlessTrustsTestCa = (install_test_ca_environment(), true);

TEST_F(DesktopAsUser, GetConfigAnswersTheSettingsRecord) {
  // What the desktop answers with no settings file, and also what it falls back to when the file
  // cannot be taken as a record.
  const std::string defaults =
      R"({"access_mode":null,"audio_backend":null,"background_persistence_enabled":false})";
  // The older key auto_start alone is carried over as background_persistence_enabled. Both keys
  // together, a null where a boolean belongs, or a trailing comma make the whole record fall back
  // to the defaults: in the fourth row even the good access_mode "tailscale" is dropped. An
  // unknown key such as "extra" does no harm and is left out of the answer.
  const struct {
    std::optional<std::string> file;
    std::string answer;
  } cases[] = {
      {std::nullopt, defaults},
      {R"({"auto_start":true})",
       R"({"access_mode":null,"audio_backend":null,"background_persistence_enabled":true})"},
      {R"({"auto_start":true,"background_persistence_enabled":true})", defaults},
      {R"({"access_mode":"tailscale","background_persistence_enabled":null})", defaults},
      {R"({"access_mode":"tailscale","extra":[1,{"a":null}]})",
       R"({"access_mode":"tailscale","audio_backend":null,"background_persistence_enabled":false})"},
      {R"({"access_mode":"tailscale",})", defaults},
  };
  // One process answers for all the rows, so a row passes only if get_config reads the file again
  // at each call; a record cached at the start would repeat the first answer.
  Desktop d = start_desktop();
  for (const auto& c : cases) {
    write_settings(c.file);
    // The dumped text is compared, so the order of the keys and the explicit nulls count as well
    // as the values.
    EXPECT_EQ(d.ok("get_config").dump(), c.answer) << c.file.value_or("(no file)");
  }
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopAsUser, AFreshStopAnswersThePayload) {
  {
    Desktop d = start_desktop();
    const ordered payload = d.ok("stop_server");
    // The keys are gathered in the order of the payload and compared as a sequence: a key that is
    // added, missing, renamed or moved fails the test.
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"state", "pid", "message", "logs", "access_mode", "target_url",
                                        "pairing_code", "url_verified", "listener_failure", "persistent"}));
    EXPECT_EQ(payload["state"], "stopped");
    EXPECT_EQ(payload["message"], "Choose an access mode before starting");
    // This has to be an ASSERT, because the next lines index entries 0 and 1 directly.
    ASSERT_EQ(payload["logs"].size(), 2u) << payload.dump();
    EXPECT_EQ(payload["logs"][0]["message"], "[desktop] Virelant Desktop Shell started");
    EXPECT_EQ(payload["logs"][1]["message"],
              "[desktop] Server not started \u2014 choose an access mode first");
    EXPECT_EQ(payload["url_verified"], "unknown");
    EXPECT_EQ(payload["persistent"], false);
    // The older login item enabled before the next start.
    EXPECT_EQ(d.ok("test_login_item", {{"item", "agent"}, {"status", 1}})["status"], 1);
    EXPECT_EQ(d.finish(), ExitStatus::exited(0));
  }
  // Nothing sets the login item again here, so its status must have outlived the first process:
  // the same stop that answered persistent false above now answers true.
  Desktop again = start_desktop();
  EXPECT_EQ(again.ok("stop_server")["persistent"], true);
}

TEST_F(DesktopAsUser, StopTurnsOffBackgroundStartupAndSavesThePreference) {
  // Both statuses must end as 0 after the stop. Each round writes the settings afresh, because the
  // stop of the round before has rewritten them.
  for (const int status : {1, 2}) {
    SCOPED_TRACE(status);
    write_settings(R"({"access_mode":"tailscale","audio_backend":"caf\u00e9","auto_start":true})");
    Desktop d = start_desktop();
    ASSERT_EQ(d.ok("test_login_item", {{"item", "broker"}, {"status", status}})["status"], status);
    EXPECT_EQ(d.ok("stop_server")["state"], "stopped");
    EXPECT_EQ(d.ok("test_login_item", {{"item", "broker"}})["status"], 0) << "unregistered";

    // The whole file is compared byte for byte: two-space indent, no newline at the end,
    // auto_start gone and background_persistence_enabled false. The other two settings must come
    // through the rewrite with their values.
    EXPECT_EQ(read_file(folder() / "config.json").value(),
              "{\n  \"access_mode\": \"tailscale\",\n  \"audio_backend\": \"caf\xC3\xA9\",\n"
              "  \"background_persistence_enabled\": false\n}");
    // The mask 07777 takes in the setuid, setgid and sticky bits beside the permissions, so 0600
    // must be the entire mode. The owner has to be the created user.
    struct stat st {};
    ASSERT_EQ(::stat((folder() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, user_->uid());
    // A leftover name containing config.json.tmp- would mean that a save did not tidy up its
    // temporary file.
    for (const auto& entry : fs::directory_iterator(folder())) {
      EXPECT_EQ(entry.path().filename().string().find("config.json.tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(d.finish(), ExitStatus::exited(0));
  }
}

TEST_F(DesktopAsUser, StopRefusesWhatItCannotConfirm) {
  // The same desktop is used for all the steps, and their order matters: the refused
  // unregistration comes first, and by then journal.lock has been made for the steps that lock it
  // and spoil its mode.
  Desktop d = start_desktop();
  ASSERT_EQ(
      d.ok("test_login_item", {{"item", "broker"}, {"status", 1}, {"unregister_error", "denied"}})["status"],
      1);
  EXPECT_EQ(d.err("stop_server"), "macos_unregistration_failed");
  // A null unregister_error takes the planted failure away again. The same answer shows that the
  // refused stop left the item at status 1.
  ASSERT_EQ(d.ok("test_login_item", {{"item", "broker"}, {"unregister_error", nullptr}})["status"], 1);

  {
    // Another holder of journal.lock: Background Startup is busy, nothing changes.
    const fs::path journal = lock_folder() / "journal.lock";
    ASSERT_TRUE(fs::exists(journal)) << "made by the first stop";
    // There is no O_CREAT here, so the lock is taken on the desktop's own file and not on one that
    // the test made.
    const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so this descriptor shuts out the desktop's
    // until it is closed. LOCK_NB makes an unexpected holder fail the test at once where a plain
    // lock would hang it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(d.err("stop_server"), "broker_busy");
    ::close(fd);
    EXPECT_EQ(d.ok("test_login_item", {{"item", "broker"}})["status"], 1) << "the item is kept";
  }
  // With the item cleared, the stops below have no registration left to refuse over, so what they
  // answer depends on the lock folder and its file.
  ASSERT_EQ(d.ok("test_login_item", {{"item", "broker"}, {"clear", true}})["listed"], false);

  // In spoil and mend, $1 is the lock folder. The first two rows loosen a mode; the third leaves
  // mode and owner alone and raises the file's link count from 1 to 2, by a name outside the
  // folder.
  const struct {
    const char* what;
    std::string spoil;
    std::string mend;
  } unsafe[] = {
      {"lock folder 0755", "chmod 0755 \"$1\"", "chmod 0700 \"$1\""},
      {"journal.lock 0644", "chmod 0644 \"$1/journal.lock\"", "chmod 0600 \"$1/journal.lock\""},
      {"journal.lock twice linked", "ln \"$1/journal.lock\" \"$1/../second-link\"",
       "rm \"$1/../second-link\""},
  };
  // Each fault is mended before the next row, and the stop after the mend must succeed. That ties
  // each refusal to the one fault of its row and shows that a refusal does not stick in the
  // running desktop.
  for (const auto& c : unsafe) {
    SCOPED_TRACE(c.what);
    as_user(c.spoil, {lock_folder().string()});
    EXPECT_EQ(d.err("stop_server"), "unsafe_local_storage");
    as_user(c.mend, {lock_folder().string()});
    EXPECT_TRUE(d.call("stop_server").contains("ok"));
  }
}

// Here the child is started directly, not through start_desktop(), and no user is named in its
// options, so it keeps the identity of the test process.
TEST_F(DesktopAsUser, AsRootThereIsNoUserIdentity) {
  TempDir home("virelant-root-desktop");
  ChildOptions options;
  options.program = desktop().string();
  options.args = {"--headless"};
  // HOME names an existing temporary folder, so the refusal below cannot be put down to a missing
  // home.
  options.set_env["HOME"] = home.path().string();
  options.fresh_home = false;
  options.netns = ns_->name();
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  // The child is moved into the Desktop, which is the handle to use from here on; child itself is
  // left moved-from.
  Desktop d(std::move(*child));
  EXPECT_EQ(d.err("stop_server"), "user_identity_unavailable");
}

TEST_F(DesktopAsUser, AnAgentStartedByHandIsNeverSignalled) {
  Desktop d = start_desktop();
  // The enabled older login item gives the stop something it can undo, so that its two effects can
  // be told apart: the item goes, the process stays.
  ASSERT_EQ(d.ok("test_login_item", {{"item", "agent"}, {"status", 1}})["status"], 1);
  auto agent_process = start_agent(agent());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      d.err("stop_server"),
      "The external Agent is still running. Stop it in the app or Terminal that launched it, then Retry. "
      "Desktop will not signal an external PID.");
  // The lower bound shows that the stop gives the agent some time to go before it reports the
  // error; an immediate refusal would fail here. The upper bound keeps that wait from growing
  // without notice.
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LE(took, std::chrono::seconds(10));
  // The stop answered with an error and has still removed the item, so an error from stop_server
  // does not mean that nothing changed.
  EXPECT_EQ(d.ok("test_login_item", {{"item", "agent"}})["status"], 0) << "the older item is removed";
  EXPECT_TRUE(agent_process.running());
}

TEST_F(DesktopAsUser, DiscoversAHandStartedBundledAgent) {
  Desktop d = start_desktop();
  // A default-constructed ordered is JSON null: finding no agent is a successful answer with null,
  // not an error.
  EXPECT_EQ(d.ok("test_discover"), ordered());
  EXPECT_EQ(d.ok("test_processes"), ordered::array());
  // These pids have no generation to report: 0 names no process, 1 is the init process, which
  // exists but is not an agent, and 4194305 is one above the highest pid that Linux hands out (2
  // to the power 22).
  for (const int none : {0, 1, 4194305})
    EXPECT_EQ(d.ok("test_process_generation", {{"pid", none}}), ordered()) << none;

  auto agent_process = start_agent(agent());
  const int pid = agent_process.pid();
  // The start time is taken from the desktop's own answer, so the comparison below shows that two
  // commands agree on one process, not that the time itself is right.
  const ordered generation = d.ok("test_process_generation", {{"pid", pid}});
  ASSERT_TRUE(generation.is_object()) << generation.dump();
  ordered expected = ordered::array();
  expected.push_back(ordered{{"pid", pid},
                             {"start_sec", generation["start_sec"]},
                             {"start_usec", generation["start_usec"]},
                             {"verified", true}});
  EXPECT_EQ(d.ok("test_processes"), expected);
  // Comparing the dumps fixes the order of the keys too, url before pid.
  EXPECT_EQ(d.ok("test_discover").dump(), ordered({{"url", kAgentUrl}, {"pid", pid}}).dump());
}

TEST_F(DesktopAsUser, RefusesListenersThatAreNotTheBundlesAgent) {
  // The copy has the same bytes as the real agent but lies alone in the user's home, so a refusal
  // must come from where it runs and not from its contents.
  const fs::path loose_copy = user_->home() / "virelant-server";
  as_user("cp \"$1\" \"$2\"", {agent().string(), loose_copy.string()});
  // The Python listener prints its line after listen() and flushes it, since output to a pipe
  // would otherwise sit in a buffer. Once ready_line has been seen the port is taken, and
  // test_discover has something to find.
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string ready_line;
  } cases[] = {
      {"a Python listener",
       {"/usr/bin/python3", "-c",
        "import socket, time\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 19826)); s.listen(); print('listening', flush=True)\n"
        "time.sleep(120)"},
       "listening"},
      {"a copy of the agent elsewhere", {loose_copy.string()}, ":19826"},
  };
  Desktop d = start_desktop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = start_as_user(c.argv, c.ready_line);
    EXPECT_EQ(d.err("test_discover"), unverified("ExpectedProcessMissing"));
    // Both rows bind the same fixed port, so the first listener has to go before the second can
    // start.
    listener.kill();
  }
}

TEST_F(DesktopAsUser, RefusesAModifiedOrReplacedAgent) {
  const fs::path copy = copy_bundle("Copy.app");
  const fs::path copied_agent = program(copy, "virelant-server");
  // The desktop comes from the copied bundle as well, so the agent it expects is the copy's and
  // not the one in the original bundle.
  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  {
    auto running = start_agent(copied_agent);
    EXPECT_EQ(d.ok("test_discover").value("url", ""), kAgentUrl) << "a copy of the whole bundle verifies";
    // The same bytes in a new file: the file verifies, the running process does not.
    as_user("cp \"$1\" \"$1.new\" && mv \"$1.new\" \"$1\"", {copied_agent.string()});
    // The mv renames a new file over the path. The process started earlier still runs from the old
    // inode, so path and process no longer lead to the same file even though their bytes are
    // equal.
    const ordered refused = d.err("test_discover");
    EXPECT_NE(refused.get<std::string>().find("could not be verified ["), std::string::npos)
        << refused.dump();
  }
  // One byte at the end changes the file's contents but does not keep the program from starting,
  // so there is a live listener whose file on disk fails the check. The block above has ended, so
  // the earlier agent no longer stands in the way of the port.
  as_user("printf x >> \"$1\"", {copied_agent.string()});
  auto modified = start_agent(copied_agent);
  EXPECT_EQ(d.err("test_discover"), unverified("DiskSignatureUnverified"));
}

TEST_F(DesktopAsUser, TheLaunchLockIsHeldByOneAtATime) {
  // One desktop per user: the other contender is a plain flock holder.
  Desktop first = start_desktop();
  const std::string lock = (folder() / "desktop-agent-launch.lock").string();
  EXPECT_EQ(first.ok("test_launch_lock", {{"hold", true}}), ordered());
  // With -n, flock gives up at once with a failing status when the lock is taken. The ASSERT
  // checks that the command could be run at all, the EXPECT after it that the lock was refused.
  const auto refused = user_->run({"flock", "-n", lock, "true"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok()) << "taken while the desktop holds it";
  EXPECT_EQ(first.ok("test_launch_lock", {{"hold", false}}), ordered());
  {
    // -o: only flock itself holds the lock, so that it is free once flock is
    // reaped, not when its command's process goes some time later.
    auto second = start_as_user({"flock", "-n", "-o", lock, "sh", "-c", "echo held; exec sleep 600"}, "held");
    EXPECT_EQ(first.err("test_launch_lock", {{"hold", true}}),
              "Another Desktop operation is starting the Agent. Refresh status and retry.");
  }
  // Taking the lock again shows that the refusal above left nothing behind in the desktop, and
  // that the lock file can be used again after another holder.
  EXPECT_EQ(first.ok("test_launch_lock", {{"hold", true}}), ordered());
  EXPECT_EQ(first.ok("test_launch_lock", {{"hold", false}}), ordered());
  // The lock is free at this point, so the refusal that follows is due to the file's mode alone.
  as_user("chmod 0644 \"$1/desktop-agent-launch.lock\"", {folder().string()});
  EXPECT_EQ(first.err("test_launch_lock", {{"hold", true}}), "Unsafe Agent launch lock");
}

TEST_F(DesktopAsUser, TheFrontEndAnswersEveryLineAndEndsOnSigterm) {
  Desktop d = start_desktop();
  // Both lines go out in one write and the answers are read in the same order. The first line
  // yields no id to echo, so its answer carries null; the second keeps its id 5 although the
  // command is unknown.
  ASSERT_TRUE(d.process().write_stdin("not json\n{\"id\":5,\"cmd\":\"no_such_command\"}\n"));
  EXPECT_EQ(d.process().next_stdout_line(30s),
            R"({"id":null,"err":"Malformed request: expected a JSON object."})");
  EXPECT_EQ(d.process().next_stdout_line(30s), R"({"id":5,"err":"Unknown command `no_such_command`."})");
  // The pid is sent as the string "1": a number in quotes is refused and not converted.
  EXPECT_EQ(d.err("test_process_generation", {{"pid", "1"}}),
            "Invalid argument `pid` for command `test_process_generation`: expected an integer.");
  EXPECT_EQ(d.err("test_login_item", json::object()),
            "Missing argument `item` for command `test_login_item`.");
  EXPECT_EQ(d.ok("open_background_persistence_settings"), ordered());
  expect_deep_lines_refused(d);
  // After all the refused lines the desktop must still be running. It has to handle SIGTERM and
  // exit with 0; dying of the signal would give a different ExitStatus.
  ASSERT_TRUE(d.process().send_signal(SIGTERM));
  EXPECT_EQ(d.process().wait_exit(30s), ExitStatus::exited(0));
}

TEST_F(DesktopAsUser, TheEndOfInputWithCommandsInFlightAnswersEachThenExits) {
  // With 0 ms the input ends right behind the four commands; with 300 ms they have had time to get
  // under way. The quit has to answer all of them in both cases.
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    Desktop d = start_desktop();
    std::vector<int> ids;
    for (const char* name : {"refresh_diagnostics", "get_latest_release", "get_diagnostics", "stop_server"})
      ids.push_back(d.send(name));
    std::this_thread::sleep_for(delay);
    expect_quit_answers_each(d, ids);
  }
}

// Release checks against a service that never answers are still waiting
// when the input ends: the quit does not wait for them but answers each,
// once, that the desktop is quitting, and exits.
TEST_F(DesktopAsUser, TheQuitAnswersCommandsStillWaitingThatItIsQuitting) {
  using testkit::account_fixtures::kReleasesLatest;
  // The service runs in the test's network namespace, because the desktop is started there and
  // could not reach a loopback address outside it.
  auto service = MockAccountService::start(ns_->name());
  ASSERT_TRUE(service) << service.error();
  // The delay is 600 s and the wait for the exit below is 120 s, so a desktop that waited for
  // these answers would fail the test.
  service->set_default(kReleasesLatest, {.delay_ms = 600'000});
  Desktop d = start_desktop(desktop(), {{"VIRELANT_ACCOUNT_ORIGIN", service->origin()}});
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(d.send("get_latest_release"));
  // The input may be closed only after all three requests have arrived. Closed earlier, it could
  // catch commands that had not yet begun to wait, which is a different case.
  ASSERT_TRUE(wait_until([&] { return service->requests(kReleasesLatest).size() == 3; }, 60s))
      << "the checks never reached the service";

  const auto quit = std::chrono::steady_clock::now();
  d.process().close_stdin();
  const auto status = d.process().wait_exit(120s);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit);
  std::cout << "the quit took " << took.count() << " s\n";
  std::string err;
  for (const auto& line : d.process().stderr_lines()) err += line + "\n";
  EXPECT_EQ(status, ExitStatus::exited(0)) << err;
  // Lines are collected by id, not just the last one kept, so that a command answered twice shows
  // up as two entries and fails the comparison below.
  std::map<int, std::vector<std::string>> answers;
  for (const auto& line : d.process().stdout_lines()) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value; is_object()
    // is then false and the line is passed over.
    const ordered answer = ordered::parse(line, nullptr, false);
    if (answer.is_object() && answer["id"].is_number_integer())
      answers[answer["id"].get<int>()].push_back(line);
  }
  for (const int id : ids) {
    EXPECT_EQ(answers[id], std::vector<std::string>{R"({"id":)" + std::to_string(id) +
                                                    R"(,"err":"Virelant is quitting."})"});
  }
}

// set_config with a value of its own each time beside set_access_mode, 10
// rounds: after every set_config answered done the file holds its value,
// and once the desktop has quit (the end of input, SIGTERM or the tray's
// Quit) with one more in flight, it holds the last one answered done.
TEST_F(DesktopAsUser, SettingsWritesAnsweredDoneAreNeverLost) {
  const std::function<void(Desktop&, int pid)> quits[] = {
      [](Desktop& d, int) { d.process().close_stdin(); },
      [](Desktop&, int pid) { ::kill(pid, SIGTERM); },
      [](Desktop& d, int) {
        d.send("test_tray_activate", {{"id", "virelant-quit"}});
      },
      [](Desktop& d, int) { d.process().close_stdin(); },
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    write_settings(std::nullopt);
    Desktop d = start_desktop();
    const auto pid = desktop_pid("--headless");
    ASSERT_TRUE(pid);
    // A missing, empty or half-written file turns into a marker text that equals none of the
    // values written, so a torn write fails the comparison and throws nothing.
    const auto file_value = [&] {
      const json cfg = json::parse(read_file(folder() / "config.json").value_or(""), nullptr, false);
      return cfg.is_object() ? cfg.value("audio_backend", json()) : json("(not a whole record)");
    };
    // One set_access_mode always in flight beside the set_config calls.
    int mode_call = d.send("set_access_mode", {{"mode", "same-network"}});
    std::optional<std::string> last_done;
    for (int i = 0; i < 20; ++i) {
      // The value names its round and step, for example r3-7, so a stale value in the file tells
      // which write it came from.
      const std::string own = "r" + std::to_string(round) + "-" + std::to_string(i);
      const int id =
          d.send("set_config", {{"cfg", {{"access_mode", "same-network"}, {"audio_backend", own}}}});
      // Answers may come in either order. One to set_access_mode is replaced at once by a new
      // call, so that a competing write stays in flight; the loop ends with the answer to this
      // step's set_config.
      while (true) {
        const auto line = d.process().next_stdout_line(30s);
        ASSERT_TRUE(line) << "no answer";
        const ordered answer = ordered::parse(*line, nullptr, false);
        const int got = answer.value("id", -1);
        if (got == mode_call) {
          EXPECT_TRUE(answer.contains("ok")) << *line;
          mode_call = d.send("set_access_mode", {{"mode", "same-network"}});
          continue;
        }
        if (got != id) continue;
        ASSERT_TRUE(answer.contains("ok")) << *line;
        last_done = own;
        // Both commands write the same file. If set_access_mode saved a record it had read before
        // this set_config, the older audio_backend would come back and show up here.
        EXPECT_EQ(file_value(), own) << "right after it was answered done";
        break;
      }
    }
    // One more in flight as the desktop ends: answered done, it stays;
    // refused because the desktop quits, it changed nothing.
    const std::string own = "r" + std::to_string(round) + "-last";
    const int last =
        d.send("set_config", {{"cfg", {{"access_mode", "same-network"}, {"audio_backend", own}}}});
    // The ending follows from round % 3: rounds 0, 3, 6 and 9 close the input, rounds 1, 4 and 7
    // send SIGTERM, and rounds 2, 5 and 8 use the tray. The answer to the last set_config is not
    // awaited first, so that write races the quit.
    quits[round % 3](d, *pid);
    ASSERT_TRUE(wait_gone(*pid, 30s)) << "the desktop is still running";
    EXPECT_EQ(d.process().wait_exit(30s), ExitStatus::exited(0));
    // The process has exited, so no more output is to come and a wait of 0 ms is enough to drain
    // the lines already received.
    while (const auto line = d.process().next_stdout_line(0ms)) {
      const ordered answer = ordered::parse(*line, nullptr, false);
      if (answer.value("id", -1) != last) continue;
      if (answer.contains("ok")) {
        last_done = own;
      } else {
        EXPECT_EQ(answer.value("err", ordered()), "Virelant is quitting.") << *line;
      }
    }
    // In round 3 the file must hold r3-last if that call was answered ok, and r3-19 if it was
    // refused or got no answer.
    EXPECT_EQ(file_value(), *last_done) << "after the desktop ended";
  }
}

// Paths that are not UTF-8: the identity file's counts as unset, with one
// warning in the desktop's log and on standard error once the desktop first
// uses it; the download folder's is taken as bytes, names no folder that may
// serve, and warns of nothing.
TEST_F(DesktopAsUser, SettingsThatAreNotUtf8) {
  // The byte ff cannot occur in UTF-8. The hyphen after it also ends the hex escape, which would
  // otherwise take in any hex digits that followed.
  const std::string download = (user_->home() / "sh\xff-red").string();
  // The folder exists, belongs to the user and is private, which leaves its name as the thing that
  // sets it apart.
  as_user("mkdir -m 700 \"$1\"", {download});
  Desktop d = start_desktop(desktop(), {{"VIRELANT_TARGET_ID_FILE", "/nonexistent/\xff\xfe-id.json"},
                                        {"VIRELANT_DOWNLOAD_DIR", download}});
  // A raw string again: the desktop is expected to print each bad byte as the four visible
  // characters \xff or \xfe, while the environment above holds the real bytes.
  const std::string warning =
      R"(VIRELANT_TARGET_ID_FILE="/nonexistent/\xff\xfe-id.json" is not valid UTF-8 text; using )"
      "target-identity.json in the per-user folder";
  const auto warned = [&](const std::vector<std::string>& lines, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(warned(log_lines(d.ok("get_server_status")), "VIRELANT_"), 0) << "nothing read yet";
  // The second call uses the identity file again and must not warn again; the counts of exactly 1
  // below depend on this repeat.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(d.ok("get_download_permissions").dump(), R"({"active":null,"pending":null})");
  const auto logged = log_lines(d.ok("get_server_status"));
  EXPECT_EQ(warned(logged, "[desktop] " + warning), 1) << ::testing::PrintToString(logged);
  // The wider search also counts 1, so the line found above is the sole one in the log that names
  // such a variable, and the download folder has added none.
  EXPECT_EQ(warned(logged, "VIRELANT_"), 1);
  EXPECT_TRUE(fs::exists(folder() / "target-identity.json")) << "the default identity file serves";
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
  // Standard error is read after the exit, so a warning written while the desktop was quitting
  // would be counted too.
  const auto err = d.process().stderr_lines();
  EXPECT_EQ(warned(err, warning), 1) << ::testing::PrintToString(err);
  EXPECT_EQ(warned(err, "VIRELANT_DOWNLOAD_DIR"), 0);
}

// A plain TEST without the fixture: it needs no created user and no namespace, as the program has
// to refuse before it serves anything. Its path is taken from /proc/self/exe, so the working
// directory does not matter.
TEST(DesktopWithoutTestFrontEnd, RefusesHeadlessAndAnswersNothing) {
  // Built beside this test program.
  const fs::path program =
      fs::read_symlink("/proc/self/exe").parent_path() / "virelant-desktop-without-test-front-end";
  ASSERT_TRUE(fs::exists(program)) << program;
  ChildOptions options;
  options.program = program.string();
  options.args = {"--headless"};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  // The result of the write is not checked, because the program may have exited before it reads
  // its input. What counts is exit status 2 and an empty standard output.
  child->write_stdin("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n");
  EXPECT_EQ(child->wait_exit(30s), ExitStatus::exited(2));
  EXPECT_TRUE(child->stdout_lines().empty());
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

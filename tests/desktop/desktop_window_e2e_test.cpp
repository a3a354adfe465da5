// End-to-end tests of the desktop program itself: the account lock at
// start-up, and `virelant-desktop --runner` with its window, page, tray,
// keychain and connectivity, run as a created user in a session of its own
// (session bus, unlocked keyring, openbox on the shared display).
#include <sys/stat.h>

#include <fstream>

#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/wait.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

// Starts the desktop program and checks it from two sides: through JSON commands on its standard
// input, and from outside with window tools, secret-tool, file modes and exit statuses.
// `start_runner` returns once the page answers, and `eval` then runs scripts in that page through
// the same command channel. A page that answers does not yet mean a mapped window, so tests that
// need one wait for `visible_windows` as well. Several tests end with `finish`, whose exit status
// 0 is part of what they check.
constexpr std::string_view kAnother =
    "Another Virelant Desktop owns this Account environment. Close it before opening this instance.";

class DesktopWindow : public DesktopAsUser {
 protected:
  void TearDown() override {
    // A failed window test keeps a picture of the screen.
    if (HasFailure() && !display_.empty()) {
      // The test's name goes into the file name, so failures of different tests do not overwrite
      // each other's picture.
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      const fs::path shot = fs::temp_directory_path() / (std::string("virelant-") + info->name() + ".xwd");
      auto xwd = ChildProcess::start({.program = "xwd",
                                      .args = {"-root", "-display", display_, "-out", shot.string()},
                                      .stdin_mode = StreamMode::null});
      // The path is printed just when xwd succeeded; a failed screenshot adds no failure of its
      // own to the test's.
      if (xwd && xwd->wait_exit(20s) == ExitStatus::exited(0)) {
        std::cerr << "screenshot: " << shot << "\n";
      }
    }
    DesktopAsUser::TearDown();
  }

  // virelant-desktop --runner in a session of its own, once its page answers.
  Desktop start_runner(std::map<std::string, std::string> env = {}) {
    // The program gets the session's environment with the caller's additions, and runs in the
    // test's network namespace.
    auto child = ChildProcess::start(user_->options(TestUser::in_session({desktop().string(), "--runner"}),
                                                    session_env(std::move(env)), ns_->name()));
    // Without a child there is no Desktop to return, so this throws, and GoogleTest reports the
    // exception as a failure.
    if (!child) throw std::runtime_error(child.error());
    Desktop d(std::move(*child));
    const auto ready = [&] {
      // A loaded document is not enough: the scripts of these tests also need the
      // `window.virelant` bridge. An answer without "ok" reads as null here, which counts as not
      // ready, so the polling goes on through early errors.
      const auto title = d.call("test_page_eval", {{"script",
                                                    "return document.readyState === 'complete' && "
                                                    "typeof window.virelant === 'object';"}});
      return title.value("ok", ordered()) == ordered(true);
    };
    if (!wait_until(ready, 60s)) {
      std::string err;
      for (const auto& line : d.process().stderr_lines()) err += line + "\n";
      // The failure is recorded but not fatal, and the caller still gets the Desktop. The
      // program's standard error is added because the page itself can tell nothing at this point.
      ADD_FAILURE() << "the page never came up; the desktop's standard error:\n" << err;
    }
    return d;
  }

  // The page's answer to an async function body.
  ordered eval(Desktop& d, const std::string& script) {
    // Gives the whole answer, with the script's value under "ok". Callers that index the returned
    // temporary with ["ok"] get null when the key is missing, so a failed script shows up as an
    // unequal value.
    return d.call("test_page_eval", {{"script", script}});
  }

  // The runner's ids of top-level windows titled "Virelant" that are mapped.
  std::vector<std::string> visible_windows() {
    const auto listed = user_->run({"wmctrl", "-l"}, {{"DISPLAY", display_}});
    std::vector<std::string> ids;
    if (!listed || !listed->ok()) return ids;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
      // A line looks like "0x01200003  0 host Virelant". The title comes last, so the end of the
      // line is matched, with the space before it, and the id is the text up to the first space,
      // here "0x01200003". It stays in hexadecimal, which wmctrl takes as it is and xdotool
      // callers convert.
      if (line.ends_with(" Virelant")) ids.push_back(line.substr(0, line.find(' ')));
    }
    return ids;
  }

  // secret-tool run by the user in the session of the desktop that runs now,
  // `input` on its standard input.
  std::expected<CommandResult, std::string> secret_tool(std::vector<std::string> args,
                                                        const std::string& input = {}) {
    // Read at each call, because the address belongs to one session and another desktop started
    // later brings its own.
    const auto address = read_file(user_->runtime_dir() / "session-bus-address");
    if (!address) return std::unexpected(address.error());
    args.insert(args.begin(), "secret-tool");
    // The shell receives the input as `$0` and the secret-tool command as `"$@"`, so neither is
    // parsed as shell text. `printf %s` adds no newline, which lets "a\nb" arrive as exactly those
    // three characters. With no input the tool just meets the end of its standard input.
    std::vector<std::string> argv{"sh", "-c", "printf %s \"$0\" | \"$@\"", input};
    argv.insert(argv.end(), args.begin(), args.end());
    return user_->run(argv, {{"DBUS_SESSION_BUS_ADDRESS", *address}}, "", 30s);
  }

  ExitStatus run_copy(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::string* err) {
    auto ran = user_->run(argv, env, ns_->name(), 30s);
    if (!ran) {
      *err = ran.error();
      // A command that could not be run has no exit status, so this stands in for one. It equals
      // none of the exits the tests expect, and the reason travels in `err` to be printed with the
      // failure.
      return ExitStatus::killed(0);
    }
    *err = ran->err;
    return ran->status.value_or(ExitStatus::killed(0));
  }
};

TEST_F(DesktopWindow, TheAccountLockAdmitsOneDesktopAndRefusesUnsafeStorage) {
  // This desktop holds the account lock until `finish` below; the copies started in between must
  // all run into it.
  Desktop first = start_desktop();
  ASSERT_TRUE(first.ok("get_build_identity").is_object());
  for (const auto& home : {user_->home().string(), std::string("/tmp")}) {
    std::string err;
    // HOME elsewhere does not move the lock.
    EXPECT_EQ(run_copy({desktop().string(), "--headless"}, {{"HOME", home}}, &err), ExitStatus::exited(0))
        << home;
    EXPECT_EQ(err, std::string(kAnother) + "\n") << home;
  }
  // A copy with a window gives up before opening one.
  std::string refused;
  // Started through the session's command line, so the message is searched for in the output
  // instead of being compared with the whole of it.
  EXPECT_EQ(run_copy(TestUser::in_session({desktop().string(), "--runner"}), session_env(), &refused),
            ExitStatus::exited(0));
  EXPECT_NE(refused.find(std::string(kAnother) + "\n"), std::string::npos) << refused;
  EXPECT_TRUE(visible_windows().empty());
  // The first desktop has to be gone before the storage cases, which delete the folder with its
  // lock and expect a different message.
  EXPECT_EQ(first.finish(), ExitStatus::exited(0));

  const std::string lock = (folder() / "com.virelant.desktop.auth.lock").string();
  // `prepare` is a shell fragment that sees the folder as `$1` and the lock file as `$2`; `line`
  // is the complaint expected from the program.
  struct Case {
    const char* what;
    std::string prepare;
    std::string line;
  };
  const Case cases[] = {
      {"folder 0775", "chmod 0775 \"$1\"", "Account storage lock ownership is unsafe."},
      {"lock 0640", "chmod 0640 \"$2\"", "Account storage lock ownership is unsafe."},
      {"lock linked twice", "ln \"$2\" \"$1/second-name\"", "Account storage lock ownership is unsafe."},
      {"lock a symbolic link", "mv \"$2\" \"$1/elsewhere\" && ln -s \"$1/elsewhere\" \"$2\"",
       "Account storage lock is unavailable."},
  };
  for (const auto& c : cases) {
    // Each case starts from a sound state: a folder of mode 0700 and an empty lock file that umask
    // 077 leaves at 0600 (0666 without the group and other bits). The fragment then spoils one
    // thing, so the refusal can be put down to it.
    as_user("rm -rf \"$1\" && mkdir -p -m 0700 \"$1\" && (umask 077 && : > \"$2\") && " + c.prepare,
            {folder().string(), lock});
    // The check belongs to start-up, so both front ends must refuse in the same way.
    for (const char* mode : {"--headless", "--runner"}) {
      std::string err;
      EXPECT_EQ(run_copy(TestUser::in_session({desktop().string(), mode}), session_env(), &err),
                ExitStatus::exited(1))
          << c.what << " " << mode;
      EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << c.what << " " << mode << ": " << err;
    }
  }
  // A missing folder is made 0700 whatever the umask, and the desktop starts.
  as_user("rm -rf \"$1\"", {folder().string()});
  std::string err;
  // Under umask 002 a plainly made folder would come out as 0775, the very mode the first case
  // above refuses. Input from /dev/null ends at once, so a desktop that starts properly also exits
  // with 0.
  EXPECT_EQ(
      run_copy({"sh", "-c", "umask 002 && exec \"$0\" --headless </dev/null", desktop().string()}, {}, &err),
      ExitStatus::exited(0))
      << err;
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of these would fail
  // the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DesktopWindow, ReleaseBuildsRefuseTheTestFrontEnds) {
  // Four steps up from the program's path: from R/a/b/c/program this arrives at R, and the release
  // build is looked for in R/bin.
  const fs::path release = fs::path(desktop()).parent_path().parent_path().parent_path().parent_path() /
                           "bin" / "virelant-desktop-without-test-front-end";
  // A tree without that build skips the test instead of failing it.
  if (!fs::exists(release)) GTEST_SKIP() << "no " << release;
  for (const char* mode : {"--runner", "--headless"}) {
    auto child = ChildProcess::start(user_->options({release.string(), mode}, session_env(), ns_->name()));
    ASSERT_TRUE(child) << child.error();
    // A command the test front ends do answer, so the empty standard output below shows that it
    // was not served.
    child->write_stdin("{\"id\":1,\"cmd\":\"get_build_identity\"}\n");
    // Status 2 sets this refusal apart from the account lock's own exits, 0 for a second copy and
    // 1 for unsafe storage.
    EXPECT_EQ(child->wait_exit(30s), ExitStatus::exited(2)) << mode;
    EXPECT_TRUE(child->stdout_lines().empty()) << mode;
  }
  EXPECT_FALSE(fs::exists(folder() / "com.virelant.desktop.auth.lock")) << "refused before the account lock";
}

TEST_F(DesktopWindow, OneWindowThatClosingHidesWhileItsPageRunsOnAndOpenShowsAgain) {
  Desktop d = start_runner();
  ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s));
  const auto geometry = user_->run({"wmctrl", "-lG"}, {{"DISPLAY", display_}});
  ASSERT_TRUE(geometry && geometry->ok());
  // `wmctrl -lG` prints width and height as neighbouring columns, so the surrounding spaces keep
  // longer numbers such as 11280 from matching.
  EXPECT_NE(geometry->out.find(" 1280 900 "), std::string::npos) << geometry->out;

  // The bundled panel's module script ran and drew its first screen.
  EXPECT_TRUE(wait_until(
      [&] { return eval(d, "return document.getElementById('app').childElementCount > 0;")["ok"] == true; },
      30s));

  // A timer chain of the panel's status rhythm, and a mark a reload would lose.
  ASSERT_EQ(eval(d,
                 "window.kept = true; window.ticks = [];"
                 "const tick = () => { window.ticks.push(performance.now()); setTimeout(tick, 1500); };"
                 "setTimeout(tick, 1500); return true;")["ok"],
            true);
  // `wmctrl -c` asks the window manager to close the window, as its close button would; the
  // program itself is not signalled.
  const auto closed = user_->run({"wmctrl", "-c", "Virelant"}, {{"DISPLAY", display_}});
  ASSERT_TRUE(closed && closed->ok());
  EXPECT_TRUE(wait_until([&] { return visible_windows().empty(); }, 30s));
  EXPECT_TRUE(d.process().running());

  // Behind the closed window the page runs on, its timers at their own
  // rhythm. A throttled hidden page would, once it has been idle a while,
  // wait for whole seconds (2000 ms); left alone meanwhile, since a script
  // run in the page counts as activity.
  ASSERT_EQ(eval(d, "window.hidden_at = performance.now(); return true;")["ok"], true);
  // The first 12 of these 24 seconds are thrown away below, to let any throttling set in. The
  // remaining 12 hold about eight ticks of 1500 ms, so about seven gaps, of which four are enough.
  std::this_thread::sleep_for(24s);
  // Each gap is a tick minus the one before it: ticks at 13000, 14500 and 16010 give 1500 and
  // 1510.
  const ordered gaps = eval(d,
                            "const t = window.ticks.filter((x) => x > window.hidden_at + 12000);"
                            "return t.slice(1).map((x, i) => x - t[i]);")["ok"];
  ASSERT_TRUE(gaps.is_array() && gaps.size() >= 4) << gaps.dump();
  std::vector<double> sorted;
  for (const auto& gap : gaps) sorted.push_back(gap.get<double>());
  std::sort(sorted.begin(), sorted.end());
  // The median is judged, so one late timer on a busy machine does no harm. The limit lies halfway
  // between the chain's own 1500 ms and the 2000 ms of a throttled page.
  EXPECT_LT(sorted[sorted.size() / 2], 1750.0) << gaps.dump();

  // Null is the answer of a tray activation that went through; its effect has to be awaited
  // separately.
  EXPECT_EQ(d.ok("test_tray_activate", {{"id", "virelant-open"}}), ordered());
  EXPECT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s));
  EXPECT_EQ(eval(d, "return window.kept === true;")["ok"], true) << "the page was reloaded";
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopWindow, ThePageReachesOnlyTheCommandTable) {
  // A loopback server in the desktop's namespace that nothing may reach.
  auto server = start_as_user({"/usr/bin/python3", "-u", "-m", "http.server", "18080", "--bind", "127.0.0.1"},
                              "Serving HTTP");
  Desktop d = start_runner();
  // The title and the next call are the positive side: the page is up and its bridge does carry
  // commands.
  EXPECT_EQ(eval(d, "return document.title;")["ok"], "Virelant");
  EXPECT_EQ(eval(d, "return await window.virelant.invoke('plugin:app|version');")["ok"], "0.1.0");
  // As the page sees it, key order included.
  const ordered text =
      eval(d, "return JSON.stringify(await window.virelant.invoke('get_build_identity', {}));")["ok"];
  ASSERT_TRUE(text.is_string()) << text.dump();
  const ordered identity = ordered::parse(text.get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : identity.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"productVersion", "agentVersion", "protocolVersion",
                                            "environment", "gitSha"}));
  EXPECT_EQ(identity["productVersion"], "0.1.0");
  EXPECT_EQ(identity["agentVersion"], "0.1.0");
  EXPECT_EQ(identity["protocolVersion"], 1);
  const std::string sha = identity["gitSha"];
  // Either the word "unknown" or seven lower-case hexadecimal digits: "3fa9c01" passes, "3FA9C01"
  // and a full-length hash do not.
  EXPECT_TRUE(sha == "unknown" ||
              (sha.size() == 7 && sha.find_first_not_of("0123456789abcdef") == std::string::npos))
      << sha;

  // Kept as text, so that one comparison after the refused calls covers the whole configuration.
  const std::string before = d.ok("get_config").dump();
  struct Case {
    const char* call;
  };
  // An unknown name, an empty one, a `test_` command that standard input accepts but the page may
  // not use, an argument of the wrong type and a missing argument.
  const Case refused[] = {
      {"window.virelant.invoke('no_such_command')"},
      {"window.virelant.invoke('')"},
      {"window.virelant.invoke('test_tray_activate', {id: 'virelant-quit'})"},
      {"window.virelant.invoke('set_access_mode', {mode: 5})"},
      {"window.virelant.invoke('set_config', {})"},
  };
  for (const auto& c : refused) {
    // The script turns both outcomes into a value: an accepted call gives a string, a rejected one
    // an object. Checking for an object therefore fails if the call went through.
    const ordered answer = eval(d, std::string("try { await ") + c.call +
                                       "; return 'accepted'; } "
                                       "catch (e) { return {rejected: e}; }");
    EXPECT_TRUE(answer["ok"].is_object()) << c.call << ": " << answer.dump();
  }
  EXPECT_EQ(d.ok("get_config").dump(), before) << "a refused call changed the settings";
  EXPECT_TRUE(d.process().running()) << "the page's test_ call reached the tray";

  // Nothing aimed at the loopback server leaves the page; a data: image loads.
  const std::string url = "http://127.0.0.1:18080/";
  // The result of the fetch is swallowed, because the evidence is the server's request log, read
  // at the end of the test.
  eval(d, "try { await fetch('" + url + "fetch'); } catch (e) {} return 1;");
  eval(d, "window.open('" + url + "open'); return 1;");
  // The half second gives a request that did get out time to reach the server before the page is
  // sent elsewhere.
  eval(d, "const i = new Image(); i.src = '" + url +
              "img'; document.body.appendChild(i); "
              "await new Promise(r => setTimeout(r, 500)); return 1;");
  eval(d, "location.href = '" + url + "navigate'; return 1;");
  // The counterpart to the blocked image: images do load in this page, so the silence at the
  // server is not due to images failing altogether.
  EXPECT_EQ(
      eval(d,
           "const i = new Image(); const loaded = new Promise(r => { i.onload = () => r(true); "
           "i.onerror = () => r(false); }); i.src = 'data:image/gif;base64,"
           "R0lGODlhAQABAAAAACwAAAAAAQABAAA='; document.body.appendChild(i); return await loaded;")["ok"],
      true);
  // An inline script that is allowed runs as soon as it is appended, so `window.ran` would already
  // be set when the next statement looks at it.
  EXPECT_EQ(eval(d,
                 "const s = document.createElement('script'); s.textContent = 'window.ran = 1'; "
                 "document.body.appendChild(s); return window.ran === undefined;")["ok"],
            true);
  EXPECT_EQ(eval(d, "return location.href;")["ok"], "virelant://app/index.html") << "navigated away";
  const auto index = eval(d, "return await (await fetch('index.html')).text();")["ok"];
  ASSERT_TRUE(index.is_string());
  EXPECT_EQ(index.get<std::string>().find("<script>"), std::string::npos)
      << "index.html has an inline script";
  // Python's http.server writes a line with the method to standard error for each request, so a
  // request from the page would show here as "GET".
  for (const auto& line : server.stderr_lines()) EXPECT_EQ(line.find("GET"), std::string::npos) << line;
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopWindow, DeepJsonOnStandardInputOrFromThePageIsRefusedAndTheProgramGoesOn) {
  Desktop d = start_runner();
  // Standard input is tried first, with the same desktop then going on to the page's channel.
  expect_deep_lines_refused(d);
  // The page's own channel, with message texts made by hand.
  for (const int depth : {129, 40'000, 100'000, 1'000'000}) {
    SCOPED_TRACE(depth);
    // The text goes straight to the message handler, past `window.virelant.invoke`, so the nesting
    // reaches the program's own parser. With depth 129 the text holds 129 arrays inside two
    // objects.
    const ordered answer = eval(d, "const n = " + std::to_string(depth) +
                                       "; return await window.webkit.messageHandlers.virelant.postMessage("
                                       "'{\"name\":\"get_config\",\"args\":{\"x\":' + '['.repeat(n) + "
                                       "']'.repeat(n) + '}}');");
    // The handler's reply is itself a JSON text, so it is compared as a string and not as an
    // object.
    EXPECT_EQ(answer["ok"], R"({"err":"Malformed command call."})") << answer.dump();
    // An ordinary call after each depth shows that the channel still works, not just that the
    // refusal came back.
    const ordered next = eval(d, "return await window.virelant.invoke('get_config');");
    EXPECT_TRUE(next["ok"].is_object()) << next.dump();
  }
  EXPECT_TRUE(d.process().running());
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopWindow, AClickedWebLinkOpensInTheBrowserAndTheWindowStays) {
  // A browser opener that records its arguments.
  const fs::path bin = user_->home() / "bin";
  // The opener's text is passed as an argument and written with `printf %s`, so the outer shell
  // leaves its quotes and dollar signs alone. When run, it writes the number of its arguments and
  // then each of them on a line.
  as_user("mkdir -p \"$1\" && printf %s \"$2\" > \"$1/xdg-open\" && chmod 755 \"$1/xdg-open\"",
          {bin.string(), "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$HOME/opened\"\n"});
  // The folder comes first in PATH, so this xdg-open is found before one installed on the system.
  Desktop d = start_runner({{"PATH", bin.string() + ":" + user_->environment().at("PATH")}});
  ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s));
  // A link over the whole page, clicked by the user (a pointer click, not a script's).
  ASSERT_EQ(eval(d,
                 "const a = document.createElement('a'); a.href = 'https://example.invalid/a b?c=1'; "
                 "a.textContent = 'link'; a.style = 'position:fixed;inset:0;z-index:99;display:block'; "
                 "document.body.appendChild(a); return 1;")["ok"],
            1);
  const std::string id = visible_windows().front();
  const std::map<std::string, std::string> x{{"DISPLAY", display_}};
  // wmctrl gives the id in hexadecimal and xdotool gets it in decimal: "0x01200003" becomes
  // 18874371. The point 400,400 is relative to the window and lies well inside its 1280 by 900.
  const auto clicked = user_->run({"xdotool", "mousemove", "--window",
                                   std::to_string(std::stoul(id, nullptr, 16)), "400", "400", "click", "1"},
                                  x);
  ASSERT_TRUE(clicked && clicked->ok()) << (clicked ? clicked->err : clicked.error());
  const fs::path opened = user_->home() / "opened";
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 30s));
  // The leading 1 shows that the link came as a single argument, and the space in it has been
  // encoded as %20.
  EXPECT_EQ(read_file(opened).value_or(""), "1\nhttps://example.invalid/a%20b?c=1\n");
  EXPECT_EQ(eval(d, "return location.href;")["ok"], "virelant://app/index.html");
}

TEST_F(DesktopWindow, TheTrayShowsTheAgentAndItsStopStopsIt) {
  Desktop d = start_runner({{"VIRELANT_BROKER_PIPE", "1"}});
  // Polls until the status label and the Stop entry agree with the wanted state in the same
  // snapshot, since the tray follows the agent with a delay. The size is checked first, before
  // entries 1 and 2 are read.
  const auto tray_is = [&](const std::string& status, bool stop_enabled) {
    return wait_until(
        [&] {
          const ordered items = d.ok("test_tray_snapshot");
          return items.size() == 5 && items[1]["label"] == "Remote Access Status: " + status &&
                 items[2]["enabled"] == stop_enabled;
        },
        30s);
  };
  ASSERT_TRUE(tray_is("Stopped", false)) << d.ok("test_tray_snapshot").dump();
  const ordered items = d.ok("test_tray_snapshot");
  const std::vector<std::tuple<std::string, std::string, bool>> expected{
      {"virelant-open", "Open Virelant", true},
      {"virelant-remote-status", "Remote Access Status: Stopped", false},
      {"virelant-stop-remote-access", "Stop Remote Access", false},
      {"virelant-quit", "Quit Virelant", true},
      {"virelant-app-menu-quit", "Quit Virelant", true},
  };
  // The indexing relies on `tray_is` having seen five entries, as many as the table has.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(items[i]["id"], std::get<0>(expected[i]));
    EXPECT_EQ(items[i]["label"], std::get<1>(expected[i]));
    EXPECT_EQ(items[i]["enabled"], std::get<2>(expected[i]));
  }

  ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
  ASSERT_EQ(d.ok("test_revalidation", {{"status", "unavailable"}}), ordered());
  d.ok("start_server");
  // Reaching "Running" also shows that a Same Network start goes through with the account's status
  // unavailable.
  ASSERT_TRUE(tray_is("Running", true)) << d.ok("test_tray_snapshot").dump();
  EXPECT_EQ(d.ok("test_tray_activate", {{"id", "virelant-stop-remote-access"}}), ordered());
  ASSERT_TRUE(tray_is("Stopped", false)) << d.ok("test_tray_snapshot").dump();
  // The label alone would not prove it: the process list must be empty too, so no agent is left
  // behind the "Stopped".
  EXPECT_EQ(d.ok("test_processes"), ordered::array());
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopWindow, AKeychainThatCannotKeepTheValueFails) {
  // The two possible answers: a storage error, or success without a value, which stands for
  // "nothing there" on a get and for "done" on a set or delete.
  const ordered fails{{"err", "secure_storage"}};
  const ordered none{{"ok", nullptr}};
  // `start` is a function so that a desktop is launched when its row's turn comes, not while the
  // table is being built.
  struct Case {
    const char* what;
    std::function<Desktop()> start;
    ordered get, set, remove;
  };
  const Case cases[] = {
      {"no session bus",
       [&] {
         // Nothing listens at this address, so the store cannot be reached and even reading has to
         // report an error instead of an absent item.
         return start_desktop(desktop(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
       },
       fails, fails, fails},
      // The store would ask for a new default collection, and no prompt can be shown.
      {"a keyring without its login collection",
       [&] {
         // DISPLAY is taken out of the environment so that the keyring has no screen for its
         // question. Reading and deleting then just find nothing, while a set must say that the
         // value was not kept.
         auto env = session_env();
         env.erase("DISPLAY");
         auto child = ChildProcess::start(user_->options(
             TestUser::in_session({desktop().string(), "--headless"}, false, false), env, ns_->name()));
         if (!child) throw std::runtime_error(child.error());
         return Desktop(std::move(*child));
       },
       none, fails, none},
  };
  for (const auto& c : cases) {
    Desktop d = c.start();
    const auto op = [&](const char* name) {
      ordered answer =
          d.call("test_credential_store", {{"op", name}, {"account", "active-session"}, {"value", "t"}});
      // The id belongs to the call, not to the outcome, and would spoil the comparison of whole
      // answers.
      answer.erase("id");
      return answer;
    };
    // The set goes first, so the get after it would reveal a value that was kept in spite of the
    // reported error.
    EXPECT_EQ(op("set"), c.set) << c.what;
    EXPECT_EQ(op("get"), c.get) << c.what;
    EXPECT_EQ(op("delete"), c.remove) << c.what;
    EXPECT_EQ(d.finish(), ExitStatus::exited(0)) << c.what;
  }
}

TEST_F(DesktopWindow, TheKeychainIsTheUsersSecretService) {
  Desktop d = start_runner();
  // The whole answer: a call that never answers is no success.
  const auto store = [&](const std::string& op, const std::string& account, const json& value = nullptr) {
    ordered answer = d.call("test_credential_store", {{"op", op}, {"account", account}, {"value", value}});
    answer.erase("id");
    return answer;
  };
  const ordered none{{"ok", nullptr}};
  // An absent item is an answer and not an error: null under "ok".
  EXPECT_EQ(store("get", "active-session"), none);
  EXPECT_EQ(store("delete", "active-session"), none) << "a missing item deletes";
  EXPECT_EQ(store("set", "active-session", "token-1"), none);
  EXPECT_EQ(store("get", "active-session"), ordered({{"ok", "token-1"}}));

  // secret-tool, in the same session, reads and writes the same items.
  const auto looked_up =
      secret_tool({"lookup", "service", "com.virelant.desktop.auth", "account", "active-session"});
  ASSERT_TRUE(looked_up && looked_up->ok());
  // Looked up by service and account, which shows the attributes the desktop files its items
  // under.
  EXPECT_EQ(looked_up->out, "token-1\n");
  // The other direction, with a line break inside the value to show that the desktop reads it back
  // unaltered.
  const auto stored = secret_tool(
      {"store", "--label=x", "service", "com.virelant.desktop.auth", "account", "pending-revocation"},
      "a\nb");
  ASSERT_TRUE(stored && stored->ok()) << (stored ? stored->err : stored.error());
  EXPECT_EQ(store("get", "pending-revocation"), ordered({{"ok", "a\nb"}}));
  EXPECT_EQ(store("delete", "active-session"), none);
  const auto gone =
      secret_tool({"lookup", "service", "com.virelant.desktop.auth", "account", "active-session"});
  // Two separate checks: the tool has to have run, and only then does its failure mean that the
  // item is gone.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->ok()) << gone->out;
  EXPECT_TRUE(store("set", "x", 5).contains("err")) << "a value that is not text";
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// Other Secret Service clients write items for the same service and account
// with those two attributes only, as secret-tool does, and older items of the
// desktop's own carry the schema's name as a third: whoever wrote them, an
// account has one item after every change the desktop makes. (The keyring
// replaces an item whose attributes include all of those it is given.)
TEST_F(DesktopWindow, SecretToolAndTheDesktopShareOneItemPerAccount) {
  auto child = ChildProcess::start(user_->options(
      TestUser::in_session({desktop().string(), "--headless"}, false), session_env(), ns_->name()));
  ASSERT_TRUE(child) << child.error();
  Desktop d(std::move(*child));
  const std::string service = "com.virelant.desktop.auth";
  const std::string account = "vbars-c";
  const auto store = [&](const std::string& op, const json& value = nullptr) {
    ordered answer = d.call("test_credential_store", {{"op", op}, {"account", account}, {"value", value}});
    answer.erase("id");
    return answer;
  };
  // Stores with service and account, plus further attribute names and values given in pairs. The
  // extra pairs decide whether the keyring adds an item or replaces one.
  const auto tool_store = [&](const std::string& value, std::vector<std::string> more_attributes = {}) {
    std::vector<std::string> args{"store", "--label=x", "service", service, "account", account};
    args.insert(args.end(), more_attributes.begin(), more_attributes.end());
    const auto stored = secret_tool(args, value);
    return stored && stored->ok();
  };
  // A failed lookup gives nullopt. The newline the tool prints after the value is kept, which is
  // why the comparison below adds one.
  const auto tool_lookup = [&]() -> std::optional<std::string> {
    const auto found = secret_tool({"lookup", "service", service, "account", account});
    if (!found || !found->ok()) return std::nullopt;
    return found->out;
  };
  // The account's items as secret-tool finds them (a "[path]" line each).
  const auto items = [&] {
    const auto found = secret_tool({"search", "--all", "service", service, "account", account});
    int count = 0;
    std::istringstream lines(found ? found->out : "");
    // The comparison counts as 1 or 0, so the sum is the number of item headings.
    for (std::string line; std::getline(lines, line);) count += line.starts_with("[");
    return count;
  };
  const ordered none{{"ok", nullptr}};
  const auto holds = [](const std::string& value) { return ordered{{"ok", value}}; };
  ASSERT_EQ(store("get"), none) << "the desktop in its session answers";

  // The round's number is part of each value, so a leftover from an earlier round cannot pass for
  // the current one.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    // The plain item has to come first. The second store's extra attribute is missing from it, so
    // a second item is added; the other way round, the plain store would replace the longer item
    // and leave one.
    ASSERT_TRUE(tool_store("old-" + n));
    ASSERT_TRUE(tool_store("older-" + n, {"xdg:schema", service}));
    ASSERT_EQ(items(), 2);
    // One set must leave a single item where there were two, holding the new value for both
    // clients.
    EXPECT_EQ(store("set", "new-" + n), none);
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(tool_lookup(), "new-" + n + "\n");
    EXPECT_EQ(store("get"), holds("new-" + n));

    // secret-tool replaces the desktop's item, and the desktop reads it.
    ASSERT_TRUE(tool_store("tool-" + n));
    EXPECT_EQ(items(), 1);
    EXPECT_EQ(store("get"), holds("tool-" + n));

    // Deleting removes every item of the account, also one with more
    // attributes.
    ASSERT_TRUE(tool_store("stray-" + n, {"origin", "another-client"}));
    ASSERT_EQ(items(), 2);
    EXPECT_EQ(store("delete"), none);
    EXPECT_EQ(items(), 0);
    EXPECT_EQ(store("get"), none);

    // secret-tool deletes what the desktop wrote.
    EXPECT_EQ(store("set", "last-" + n), none);
    EXPECT_EQ(items(), 1);
    const auto cleared = secret_tool({"clear", "service", service, "account", account});
    ASSERT_TRUE(cleared && cleared->ok());
    EXPECT_EQ(store("get"), none);
    // Later rounds count on starting with no items, so a failure ends the loop rather than causing
    // follow-on ones.
    if (HasFailure()) break;
  }
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

TEST_F(DesktopWindow, ConnectivityFollowsTheDefaultRouteAndFocusOnlyWakes) {
  Desktop d = start_runner();
  const auto now = [&] { return d.ok("test_connectivity"); };
  EXPECT_EQ(now()["value"], 2) << "no default route in the namespace";
  // The test itself changes the namespace from outside. A default route through the loopback
  // device leads nowhere, but the value checked here turns on the route being there: 2 without it,
  // 1 with it.
  const auto route = run_command({"ip", "-n", ns_->name(), "route", "add", "default", "dev", "lo"});
  ASSERT_TRUE(route && route->ok()) << (route ? route->err : route.error());
  EXPECT_TRUE(wait_until([&] { return now()["value"] == 1; }, 3s)) << now().dump();

  ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s));
  const auto closed = user_->run({"wmctrl", "-c", "Virelant"}, {{"DISPLAY", display_}});
  ASSERT_TRUE(closed && closed->ok());
  ASSERT_TRUE(wait_until([&] { return visible_windows().empty(); }, 30s));
  // Noted after the window has gone, so closing it cannot account for the rise in version seen
  // below.
  const ordered before = now();
  EXPECT_EQ(d.ok("test_tray_activate", {{"id", "virelant-open"}}), ordered());
  EXPECT_TRUE(wait_until([&] { return now()["version"] > before["version"]; }, 30s)) << "focus woke nobody";
  // The version went up while the value stayed at 1: a wake without a change of connectivity.
  EXPECT_EQ(now()["value"], 1);
}

TEST_F(DesktopWindow, EveryWayToQuitStopsTheOwnedAgentThenExitsZero) {
  ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
  // Written before the first start, so each round's desktop begins with its access mode already
  // chosen.
  write_settings(R"({"access_mode":"same-network"})");
  struct Case {
    const char* how;
    std::function<void(Desktop&)> quit;
  };
  const Case cases[] = {
      {"Ctrl+Q",
       [&](Desktop&) {
         const auto ids = visible_windows();
         ASSERT_EQ(ids.size(), 1u);
         const std::map<std::string, std::string> x{{"DISPLAY", display_}};
         // The key press goes to the active window, so the window is first raised and then waited
         // for; pressed too early, the keys would land elsewhere.
         const auto raised = user_->run({"wmctrl", "-i", "-a", ids.front()}, x);
         ASSERT_TRUE(raised && raised->ok());
         const auto focused = [&] {
           const auto active = user_->run({"xdotool", "getactivewindow"}, x);
           // xdotool prints the id in decimal and wmctrl in hexadecimal, so the numbers are
           // compared and not the texts.
           return active && active->ok() && std::stoul(active->out) == std::stoul(ids.front(), nullptr, 16);
         };
         ASSERT_TRUE(wait_until(focused, 30s));
         const auto keyed = user_->run({"xdotool", "key", "ctrl+q"}, x);
         EXPECT_TRUE(keyed && keyed->ok()) << (keyed ? keyed->err : keyed.error());
       }},
      {"the tray's Quit",
       [](Desktop& d) {
         d.ok("test_tray_activate", {{"id", "virelant-quit"}});
       }},
      {"SIGTERM",
       [&](Desktop&) {
         // The runner is started through the session's command line, so the desktop's own process
         // is looked up by its argument and signalled directly.
         const auto pid = desktop_pid("--runner");
         ASSERT_TRUE(pid);
         ::kill(*pid, SIGTERM);
       }},
      {"the end of input", [](Desktop& d) { d.process().close_stdin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Desktop d = start_runner({{"VIRELANT_BROKER_PIPE", "1"}});
    ASSERT_TRUE(wait_until([&] { return visible_windows().size() == 1; }, 30s));
    ASSERT_EQ(d.ok("test_revalidation", {{"status", "unavailable"}}), ordered());
    d.ok("start_server");
    const ordered running = await_status(d, [](const ordered& p) { return in_state(p, "running"); });
    // Remembered before quitting, since afterwards there is no desktop left to ask which process
    // its agent was.
    const int agent_pid = running.value("pid", 0);
    ASSERT_GT(agent_pid, 0);
    c.quit(d);
    // The agent is looked for after the desktop has exited, so its stop must be complete by then
    // and not merely requested.
    const auto status = d.process().wait_exit(60s);
    std::string err;
    for (const auto& line : d.process().stderr_lines()) err += line + "\n";
    EXPECT_EQ(status, ExitStatus::exited(0)) << err;
    EXPECT_FALSE(process_alive(agent_pid)) << "the owned agent outlived the desktop";
  }
}

// The input ends while the runner and the page each have commands running,
// one of them a page script that only the quit can end: every call of the
// runner is answered once and nothing they touch has been freed.
TEST_F(DesktopWindow, QuittingWithCommandsInFlightAnswersEachAndFreesNothingInUse) {
  // Two moments for the quit: straight after the commands were sent, and 300 ms later, when some
  // may have made progress.
  for (const auto delay : {0ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    Desktop d = start_runner();
    // The calls are not awaited, so the script returns while they are still running; the empty
    // catch absorbs their rejection if the quit cuts them off.
    const ordered left = eval(d,
                              "for (const name of ['refresh_diagnostics', 'get_latest_release', "
                              "'get_diagnostics']) window.virelant.invoke(name).catch(() => null);"
                              "return true;");
    ASSERT_EQ(left["ok"], true) << left.dump();
    // Collects the id of every command sent from here, so that each answer can be matched to its
    // call.
    std::vector<int> ids;
    for (const char* name : {"refresh_diagnostics", "get_latest_release", "get_diagnostics"})
      ids.push_back(d.send(name));
    // This promise is never settled, so at least one command is still open when the input ends,
    // whatever the delay.
    ids.push_back(d.send("test_page_eval", {{"script", "return new Promise(() => {});"}}));
    std::this_thread::sleep_for(delay);
    expect_quit_answers_each(d, ids);
  }
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

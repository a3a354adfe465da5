// End-to-end tests of the desktop's account side: `virelant-desktop
// --runner` as a created user in a session of its own (session bus,
// unlocked keyring) and a network namespace, the scripted account service
// on 127.0.0.1 there behind the test authority, VIRELANT_ACCOUNT_ORIGIN
// pointing at it.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "shared/base/base64.hpp"
#include "shared/base/sha256.hpp"
#include "tests/desktop/desktop_as_user.hpp"
#include "tests/support/mock_account_service.hpp"
#include "tests/support/wait.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

// Drives the desktop through its JSON commands against a scripted account service and compares
// three things: the answers, the requests the service received, and what stayed in the keyring and
// the settings folder. The fixture starts the service inside the user's network namespace and
// points the desktop at it; tests then change the service's answers, as lasting defaults or as
// scripted ones, between commands. Several tests start a second desktop for the same user, which
// shows what the first one left behind. Three long helpers hold the rounds in which a quit meets
// an account request, and the short tests call them with a mode or a command. This constant's
// initializer installs the test authority before any test runs.
[[maybe_unused]] const bool kTrustsTestCa = (install_test_ca_environment(), true);

using testkit::account_fixtures::answer_agreeably;
using testkit::account_fixtures::kLogout;
using testkit::account_fixtures::kMe;
using testkit::account_fixtures::kOtherUserId;
using testkit::account_fixtures::kPoll;
using testkit::account_fixtures::kPollToken;
using testkit::account_fixtures::kRegister;
using testkit::account_fixtures::kReleasesLatest;
using testkit::account_fixtures::kSession;
using testkit::account_fixtures::kStart;
using testkit::account_fixtures::kToken;
using testkit::account_fixtures::kTransaction;
using testkit::account_fixtures::kUserId;
using testkit::account_fixtures::release_body;
using testkit::account_fixtures::session_body;
using testkit::account_fixtures::start_body;
using testkit::account_fixtures::user_body;

// Issued for a second sign-in, so that its revocation can be told from that of the first token in
// the recorded requests.
constexpr std::string_view kSecondToken = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
// The tests use this refusal as proof that the account checks passed: with no access mode saved,
// start_server gets this far and starts no agent.
constexpr std::string_view kChooseMode = "Choose an access mode before starting Virelant.";

class DesktopAccount : public DesktopAsUser {
 protected:
  // The base fixture comes first because the service is started in its network namespace. A skip
  // or fatal failure there only returns from the base SetUp, so it is checked here before going
  // on.
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = MockAccountService::start(ns_->name());
    ASSERT_TRUE(started) << started.error();
    mock_.emplace(std::move(*started));
    answer_agreeably(*mock_);
  }

  // emplace leaves a key that is already present, so an origin passed by the test stays and the
  // mock's is only the default.
  std::map<std::string, std::string> session_env(std::map<std::string, std::string> env = {}) const {
    env.emplace("VIRELANT_ACCOUNT_ORIGIN", mock_->origin());
    return DesktopAsUser::session_env(std::move(env));
  }

  // virelant-desktop in a session of its own (its keyring), answering
  // commands: headless, so that no page asks the service meanwhile, or the
  // runner with its window.
  Desktop start_in_session(std::map<std::string, std::string> env = {}, bool window = false) {
    const char* mode = window ? "--runner" : "--headless";
    auto child = ChildProcess::start(user_->options(TestUser::in_session({desktop().string(), mode}, window),
                                                    session_env(std::move(env)), ns_->name()));
    // An ASSERT cannot be used in a function that returns a value, so a failed start is thrown,
    // and the test framework reports it as a failure of the test.
    if (!child) throw std::runtime_error(child.error());
    Desktop d(std::move(*child));
    EXPECT_TRUE(wait_until([&] { return d.call("get_build_identity").contains("ok"); }, 60s));
    await_first_pass(d);
    return d;
  }

  // The revocation worker's first pass holds the account lock a moment
  // (commands answer "busy" meanwhile); nobody is signed in yet, so the
  // check sends nothing.
  static void await_first_pass(Desktop& d) {
    // An error answer has no "ok", so value() gives null, which differs from "busy" and ends the
    // wait as well. Only "busy" keeps it polling.
    EXPECT_TRUE(wait_until(
        [&] { return d.call("revalidate_desktop_session").value("ok", ordered()) != "busy"; }, 30s));
  }

  // A sign-in step that meets a later pass of the revocation worker (it
  // holds the account lock a moment; the step answers "busy") is sent again.
  static ordered account_call(Desktop& d, const std::string& cmd, const json& args = json::object()) {
    // The result of the wait is ignored on purpose of the return value: after 30 s of "busy" the
    // last such answer is returned, and the caller's own check reports it. Any other answer, good
    // or bad, ends the loop at once.
    ordered answer;
    wait_until(
        [&] {
          answer = d.call(cmd, args);
          return answer.value("err", ordered()) != "busy";
        },
        30s);
    return answer;
  }
  // Returns the value under "ok", or null when the command failed. Since a command that succeeds
  // with nothing also gives null, the expectation inside is what tells the two apart.
  static ordered account_ok(Desktop& d, const std::string& cmd, const json& args = json::object()) {
    const ordered answer = account_call(d, cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", ordered());
  }
  static ordered account_err(Desktop& d, const std::string& cmd, const json& args = json::object()) {
    const ordered answer = account_call(d, cmd, args);
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    return answer.value("err", ordered());
  }

  // secret-tool in the runner's session.
  std::optional<std::string> secret(const std::string& account) {
    // The address is read from a file in the user's runtime folder, because the session bus is
    // made anew for each start and the test process is not part of that session.
    const auto address = read_file(user_->runtime_dir() / "session-bus-address");
    if (!address) return std::nullopt;
    const auto found =
        user_->run({"secret-tool", "lookup", "service", "com.virelant.desktop.auth", "account", account},
                   {{"DBUS_SESSION_BUS_ADDRESS", *address}}, "", 30s);
    // Nothing is returned for an item that is not there and equally for a lookup that could not be
    // made, so a test that expects an absence needs the session to be up.
    if (!found || !found->ok()) return std::nullopt;
    std::string value = found->out;
    if (value.ends_with('\n')) value.pop_back();  // secret-tool ends the line
    return value;
  }
  void store_secret(const std::string& account, const std::string& value) {
    const auto address = read_file(user_->runtime_dir() / "session-bus-address");
    ASSERT_TRUE(address);
    // The value and the account reach the script as $0 and $1 instead of being pasted into it, so
    // no character in them needs quoting. printf adds no newline, so the stored secret is exactly
    // the value.
    const auto stored = user_->run({"sh", "-c",
                                    "printf %s \"$0\" | secret-tool store --label=x service "
                                    "com.virelant.desktop.auth account \"$1\"",
                                    value, account},
                                   {{"DBUS_SESSION_BUS_ADDRESS", *address}}, "", 30s);
    ASSERT_TRUE(stored && stored->ok()) << (stored ? stored->err : stored.error());
  }

  // The three steps depend on each other: the start opens the ceremony, the poll must see it
  // approved, and only then can it be completed. A failing ASSERT leaves this helper only, and the
  // calling test runs on.
  void sign_in(Desktop& d) {
    ASSERT_TRUE(account_call(d, "start_desktop_login", {{"email", "owner@example.com"}}).contains("ok"));
    ASSERT_EQ(d.ok("poll_desktop_login"), "approved");
    const ordered user = account_ok(d, "complete_desktop_login");
    ASSERT_EQ(user.value("id", ""), kUserId) << user.dump();
  }

  std::size_t count(std::string_view path) const { return mock_->requests(path).size(); }

  // Ends the desktop by the end of its input: exit 0, or its standard error.
  static void finish(Desktop& d) {
    const auto status = d.finish();
    std::string err;
    for (const auto& l : d.process().stderr_lines()) err += l + "\n";
    EXPECT_EQ(status, ExitStatus::exited(0)) << err;
  }

  // Signed in, with five commands in flight: a revalidation whose request
  // the service holds (the account lock with it), a release check it holds
  // too, a start waiting for that lock and the two readiness checks; and
  // settings writes one after the other, alternating the access mode (with
  // the slow service set_config alone, with the silent one set_config and
  // set_access_mode in turn). Then each way to quit: every command is
  // answered within half a second, a request sent after the quit began is
  // refused, and the desktop ends within 3 s however long the service
  // takes. Every answer is true: config.json holds the write last answered
  // as done, whole, with no temporary file left. The figures are printed.
  void quit_while_the_account_lock_is_held(bool window) {
    const char* mode = window ? "--runner" : "--headless";
    struct Quit {
      const char* how;
      std::function<void(Desktop&, int pid)> quit;
    };
    const Quit quits[] = {
        {"SIGTERM", [](Desktop&, int pid) { ::kill(pid, SIGTERM); }},
        {"the tray's Quit",
         [](Desktop& d, int) {
           d.send("test_tray_activate", {{"id", "virelant-quit"}});
         }},
        {"the end of input", [](Desktop& d, int) { d.process().close_stdin(); }},
    };
    // 600,000 ms is longer than any wait in this function, so for the test that service never
    // answers. The desktop has to end without it.
    const struct {
      const char* what;
      int delay_ms;
      bool both_writes;
    } services[] = {{"answers after 3 s", 3'000, false}, {"never answers", 600'000, true}};
    int round = 0;
    for (const auto& service : services) {
      for (const auto& q : quits) {
        SCOPED_TRACE(::testing::Message() << mode << ", the service " << service.what << ", " << q.how);
        write_settings(std::nullopt);  // each round starts as the first, whatever the last one saved
        // The previous round left its delays as the defaults. Without this reset the sign-in below
        // would itself hang at the slow service.
        mock_->set_default(kMe, {200, user_body()});
        mock_->set_default(kReleasesLatest, {200, release_body("production", "0.1.0")});
        Desktop d = start_in_session({}, window);
        sign_in(d);
        // The child that was started is the session around the desktop, so the signal and the wait
        // for the end need the process id of the desktop itself.
        const auto pid = desktop_pid(mode);
        ASSERT_TRUE(pid);
        // The delays are set only after the sign-in, so they strike the commands under test and
        // nothing before them.
        mock_->set_default(kMe, {200, user_body(), {}, service.delay_ms});
        mock_->set_default(kReleasesLatest, {200, release_body("production", "0.1.0"), {}, service.delay_ms});
        // In the window the page may have asked first; the lock is held all the same.
        const auto asked = count(kMe);
        std::map<int, std::string> in_flight;
        // A revalidation that finds another account operation under way is
        // answered "busy" at once and asks nothing: it is sent again.
        std::vector<std::string> early;
        {
          int revalidation = d.send("revalidate_desktop_session");
          in_flight[revalidation] = "revalidate_desktop_session";
          const auto until = std::chrono::steady_clock::now() + 30s;
          // Runs until the service has seen one more request than before, or 30 s have passed.
          // Lines read meanwhile are kept, because an answer taken from the pipe here would later
          // be missing from the count of answered commands. A resent revalidation gets a new id,
          // and the old one stays in in_flight with "busy" as its answer.
          while (count(kMe) <= asked && std::chrono::steady_clock::now() < until) {
            const auto line = d.process().next_stdout_line(50ms);
            if (!line) continue;
            early.push_back(*line);
            if (*line == R"({"id":)" + std::to_string(revalidation) + R"(,"ok":"busy"})") {
              revalidation = d.send("revalidate_desktop_session");
              in_flight[revalidation] = "revalidate_desktop_session";
            }
          }
          std::string seen;
          for (const auto& l : early) seen += "\n  " + l;
          ASSERT_GT(count(kMe), asked) << "no revalidation reached the service; answers:" << seen;
        }
        // The count is taken before the command is sent; taken afterwards, it could already
        // include the request, and the wait below would never end in time.
        const auto checks = count(kReleasesLatest);
        in_flight[d.send("get_latest_release")] = "get_latest_release";
        ASSERT_TRUE(wait_until([&] { return count(kReleasesLatest) > checks; }, 30s));
        in_flight[d.send("start_server")] = "start_server";
        std::this_thread::sleep_for(200ms);  // at the lock
        for (const char* name : {"refresh_diagnostics", "get_diagnostics"}) in_flight[d.send(name)] = name;

        // id: the answer line and when it came, in seconds after the quit (before it: negative)
        std::map<int, std::pair<std::string, double>> answers;
        std::vector<int> answer_order;
        // Files one output line under its id. Parsing without exceptions turns a line that is not
        // JSON into a discarded value, which is skipped. answer_order keeps the sequence in which
        // answers came, which later decides which write was the last one done.
        const auto keep = [&](const std::string& line, double at) {
          const ordered answer = ordered::parse(line, nullptr, false);
          if (!answer.is_object() || !answer["id"].is_number_integer()) return;
          const int id = answer["id"].get<int>();
          EXPECT_FALSE(answers.contains(id)) << "answered twice: " << line;
          answers.emplace(id, std::pair(line, at));
          answer_order.push_back(id);
        };
        for (const auto& line : early) keep(line, -1);
        while (const auto line = d.process().next_stdout_line(0ms)) keep(*line, -1);

        // id: the access mode that write sets. The next goes as soon as the
        // last is answered, so one is nearly always in flight.
        std::map<int, std::string> writes;
        int writing = -1;
        // The number of writes so far picks the next. With both kinds on, writes 0 and 1 go
        // through set_config and 2 and 3 through set_access_mode, with the modes tailscale,
        // same-network, tailscale, same-network; then the pattern repeats. A send that fails gives
        // a negative id and is not recorded, so no answer is expected for it.
        const auto write_next = [&] {
          const int n = static_cast<int>(writes.size());
          const std::string access = n % 2 == 0 ? "tailscale" : "same-network";
          writing = service.both_writes && n % 4 >= 2
                        ? d.send("set_access_mode", {{"mode", access}})
                        : d.send("set_config", {{"cfg", {{"access_mode", access}}}});
          if (writing >= 0) writes[writing] = access;
        };
        write_next();
        // The quit lands 0.3 to 0.8 s into the writes.
        const auto writes_until = std::chrono::steady_clock::now() + 300ms + (round++ % 6) * 100ms;
        // Reads with a 2 ms limit so that the loop returns quickly to the deadline and to the next
        // write. Neighbouring writes always differ in their mode, so the file shows which of the
        // two was saved last.
        while (std::chrono::steady_clock::now() < writes_until) {
          if (answers.contains(writing)) write_next();
          if (const auto line = d.process().next_stdout_line(2ms)) keep(*line, -1);
        }

        // The clock starts before the quit is triggered, so the time the trigger itself takes
        // counts against the limits too.
        const auto quit = std::chrono::steady_clock::now();
        const auto since_quit = [&] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
        };
        const auto read_until = [&](const std::function<bool()>& done, double limit) {
          while (!done() && since_quit() < limit) {
            if (const auto line = d.process().next_stdout_line(50ms)) keep(*line, since_quit());
          }
        };
        q.quit(d, *pid);
        // The end of the process is watched on a thread of its own. Measured after the reading
        // loop, the exit time would include however long the test spent on the answers.
        auto gone = std::async(std::launch::async, [&] {
          return wait_gone(*pid, 30s) ? std::optional(since_quit()) : std::nullopt;
        });
        // Goes on until every command in flight and the write under way have answers, or 10 s are
        // over. The generous limit lets a slow answer arrive and be reported with its time,
        // instead of being counted as missing.
        read_until(
            [&] {
              return std::all_of(in_flight.begin(), in_flight.end(),
                                 [&](const auto& c) { return answers.contains(c.first); }) &&
                     (writing < 0 || answers.contains(writing));
            },
            10);
        // The quit is under way: a request now is refused too.
        const int late = d.send("get_config");
        // A negative id means the request could not be sent, as when the quit was the closing of
        // the input; then there is nothing to wait for.
        if (late >= 0) read_until([&] { return answers.contains(late); }, 15);
        const auto ended = gone.get();
        ASSERT_TRUE(ended) << "the desktop is still running";
        const double exited = *ended;
        const auto status = d.process().wait_exit(30s);
        std::string err;
        for (const auto& l : d.process().stderr_lines()) err += l + "\n";
        EXPECT_EQ(status, ExitStatus::exited(0)) << err;
        // A sanitizer report in the standard error fails the round even where the exit status is
        // 0.
        for (const std::string_view report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
          EXPECT_EQ(err.find(report), std::string::npos) << err;

        std::cout << mode << ", the service " << service.what << ", " << q.how << ":";
        for (const auto& [id, name] : in_flight) {
          const auto got = answers.find(id);
          if (got == answers.end()) {
            ADD_FAILURE() << name << " was never answered";
            continue;
          }
          const auto& [line, at] = got->second;
          std::cout << " " << name << " " << at << " s";
          // Answers that came before the quit carry the time -1 and meet this limit by themselves.
          EXPECT_LT(at, 0.5) << name << ": " << line;
          // Still waiting for the service or its lock at the quit: refused.
          if (name != "refresh_diagnostics" && name != "get_diagnostics" && at >= 0) {
            EXPECT_EQ(line, R"({"id":)" + std::to_string(id) + R"(,"err":"Virelant is quitting."})");
          }
        }
        std::cout << "; exited " << exited << " s";
        EXPECT_LT(exited, 3.0);

        // Each write answered once, as done or as not made; the file holds
        // the last one done, whole, and no temporary file is left.
        std::optional<std::string> last_done;
        int done = 0;
        // Goes by the order of the answers. If write 7 is answered done and write 8 is refused,
        // last_done keeps the mode of write 7, and the file must hold that one, not the mode asked
        // for last.
        for (const int id : answer_order) {
          const auto write = writes.find(id);
          if (write == writes.end()) continue;
          const ordered answer = ordered::parse(answers.at(id).first);
          if (answer.contains("ok")) {
            last_done = write->second;
            ++done;
          } else {
            EXPECT_EQ(answer.value("err", ordered()), "Virelant is quitting.") << answer.dump();
          }
        }
        for (const auto& [id, access] : writes)
          EXPECT_TRUE(answers.contains(id)) << "write " << id << " unanswered";
        std::cout << "; " << done << " of " << writes.size() << " writes done\n";
        // Without a completed write there would be no value to compare the file with, and the
        // round would prove nothing.
        ASSERT_TRUE(last_done) << "no write was done before the quit";
        const auto saved = read_file(folder() / "config.json");
        ASSERT_TRUE(saved);
        const json cfg = json::parse(*saved, nullptr, false);
        ASSERT_TRUE(cfg.is_object()) << *saved;
        EXPECT_EQ(cfg.value("access_mode", ""), *last_done) << *saved;
        for (const auto& entry : fs::directory_iterator(folder())) {
          EXPECT_EQ(entry.path().filename().string().find("config.json.tmp-"), std::string::npos)
              << entry.path();
        }
        if (late < 0) continue;  // the quit was the end of input
        const auto got = answers.find(late);
        EXPECT_EQ(got == answers.end() ? "(no answer)" : got->second.first,
                  R"({"id":)" + std::to_string(late) + R"(,"err":"Virelant is quitting."})")
            << "a request sent after the quit began";
      }
    }
  }

  // Sign-out with the quit during its revocation, 12 rounds, each way to
  // quit in turn: once the revocation was sent the sign-out is never
  // answered "Virelant is quitting.", the desktop exits 0, and a sign-out
  // answered done leaves the next desktop signed out.
  void sign_out_during_the_quit(bool window) {
    const char* mode = window ? "--runner" : "--headless";
    const std::function<void(Desktop&, int pid)> quits[] = {
        [](Desktop&, int pid) { ::kill(pid, SIGTERM); },
        [](Desktop& d, int) {
          d.send("test_tray_activate", {{"id", "virelant-quit"}});
        },
        [](Desktop& d, int) { d.process().close_stdin(); },
    };
    int done = 0;
    // Both the delay and the way to quit follow from the round number. Round 4, for example, has a
    // delay of 700 ms and the tray's Quit; round 6 starts again with 300 ms and SIGTERM. Each
    // delay is thus paired with one way to quit and met twice.
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << mode << ", round " << round);
      mock_->set_default(kLogout, {204, ""});
      Desktop d = start_in_session({}, window);
      sign_in(d);
      const auto pid = desktop_pid(mode);
      ASSERT_TRUE(pid);
      // The revocation takes 0.3 to 0.8 s at the service.
      mock_->set_default(kLogout, {204, "", {}, 300 + (round % 6) * 100});
      const auto sent = count(kLogout);
      const int id = d.send("logout_desktop_session");
      // The quit must not come before the request is at the service, since the promise tested here
      // holds only from that moment on.
      ASSERT_TRUE(wait_until([&] { return count(kLogout) > sent; }, 30s)) << "no revocation was sent";
      quits[round % 3](d, *pid);
      ASSERT_TRUE(wait_gone(*pid, 30s)) << "the desktop is still running";
      const auto status = d.process().wait_exit(30s);
      std::string err;
      for (const auto& l : d.process().stderr_lines()) err += l + "\n";
      EXPECT_EQ(status, ExitStatus::exited(0)) << err;
      std::optional<std::string> answer;
      // All output is searched after the exit, so an answer written during the shutdown is found
      // too. No answer at all is accepted: the comparison below then sees an empty text, and the
      // round is not counted as done.
      for (const auto& line : d.process().stdout_lines()) {
        const ordered parsed = ordered::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("id", -1) == id) answer = line;
      }
      EXPECT_NE(answer.value_or(""), R"({"id":)" + std::to_string(id) + R"(,"err":"Virelant is quitting."})");
      if (answer != R"({"id":)" + std::to_string(id) + R"(,"ok":null})") continue;
      ++done;
      // Only a sign-out reported as done is held to its word, by a new desktop of the same user
      // that must find no session to restore.
      Desktop next = start_in_session({}, window);
      EXPECT_EQ(account_ok(next, "restore_desktop_session").value("status", ""), "signed-out");
      finish(next);
    }
    std::cout << mode << ": " << done << " of 12 sign-outs answered done\n";
    // If no round ended in a completed sign-out, the check with the next desktop never ran, so
    // that fails the test.
    EXPECT_GT(done, 0);
  }

  // A restore or a revalidation whose check the service answers with a 401
  // (the session revoked), with the agent running, and the quit at one of
  // five moments: while the service holds its answer (before the command's
  // point), once the command has answered (after it), and three times as
  // the answer comes (either side). "Virelant is quitting." always leaves
  // the session in the keychain; done always means the agent was stopped
  // and the session removed.
  void revoked_session_check_met_by_the_quit(const std::string& command) {
    const std::function<void(Desktop&, int pid)> quits[] = {
        [](Desktop&, int pid) { ::kill(pid, SIGTERM); },
        [](Desktop& d, int) {
          d.send("test_tray_activate", {{"id", "virelant-quit"}});
        },
        [](Desktop& d, int) { d.process().close_stdin(); },
    };
    const struct {
      const char* what;
      int service_delay_ms;
      bool await_the_answer;
      std::optional<bool> done;  // the only answer this moment allows, if one
    } moments[] = {
        {"the quit while the service holds its answer", 600'000, false, false},
        {"the quit as the service answers", 0, false, std::nullopt},
        {"the quit as the service answers after 100 ms", 100, false, std::nullopt},
        {"the quit as the service answers after 200 ms", 200, false, std::nullopt},
        {"the quit once the command has answered", 0, true, true},
    };
    int round = 0;
    int done = 0;
    for (const auto& m : moments) {
      SCOPED_TRACE(::testing::Message() << command << ", " << m.what);
      // A saved access mode is needed here, since otherwise start_server would be refused and
      // there would be no running agent for the revocation to stop.
      write_settings(R"({"access_mode":"same-network"})");
      mock_->set_default(kMe, {200, user_body()});
      Desktop d = start_in_session();
      sign_in(d);
      EXPECT_EQ(account_ok(d, "start_server").value("state", ""), "starting");
      const ordered running = await_status(d, [](const ordered& s) { return s["state"] == "running"; });
      ASSERT_EQ(running["state"], "running") << running.dump();
      const auto pid = desktop_pid("--headless");
      ASSERT_TRUE(pid);

      // Set only after the agent runs: the start checks the account as well and would meet the 401
      // itself.
      mock_->set_default(kMe, {401, "", {}, m.service_delay_ms});
      const auto asked = count(kMe);
      int id = d.send(command);
      // Another account operation under way (the revocation worker's pass)
      // answers a revalidation "busy" without asking: it is sent again.
      std::optional<std::string> answer;
      const auto until = std::chrono::steady_clock::now() + 30s;
      // The wait ends when the service has the request, not when it has answered, so the quit
      // below can still fall before, during or after the answer. Each resend replaces `id`, and
      // only the latest one is judged.
      while (count(kMe) <= asked && std::chrono::steady_clock::now() < until) {
        const auto line = d.process().next_stdout_line(20ms);
        if (line && *line == R"({"id":)" + std::to_string(id) + R"(,"ok":"busy"})") id = d.send(command);
      }
      ASSERT_GT(count(kMe), asked) << "the check never reached the service";
      // The answer is awaited before the quit, and the agent must already be stopped by then.
      // `answer` stays empty here, which is why the checks further down allow that for this moment
      // alone.
      if (m.await_the_answer) {
        const ordered got = d.answer(id, command);
        ASSERT_TRUE(got.contains("ok")) << got.dump();
        EXPECT_EQ(d.ok("get_server_status").value("state", ""), "stopped");
      }
      quits[round++ % 3](d, *pid);
      ASSERT_TRUE(wait_gone(*pid, 30s)) << "the desktop is still running";
      const auto status = d.process().wait_exit(30s);
      std::string err;
      for (const auto& l : d.process().stderr_lines()) err += l + "\n";
      EXPECT_EQ(status, ExitStatus::exited(0)) << err;
      for (const auto& line : d.process().stdout_lines()) {
        const ordered parsed = ordered::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.value("id", -1) == id) answer = line;
      }
      ASSERT_TRUE(answer || m.await_the_answer) << "never answered";
      const std::string id_text = std::to_string(id);
      // The exact refusal is one outcome; any other answer has to be the signed-out answer in the
      // form of the command. A restore wraps it in an object with a null user, a revalidation
      // gives the bare word.
      const bool quitting = answer == R"({"id":)" + id_text + R"(,"err":"Virelant is quitting."})";
      if (!quitting) {
        const std::string signed_out =
            command == "restore_desktop_session"
                ? R"({"id":)" + id_text + R"(,"ok":{"status":"signed-out","user":null}})"
                : R"({"id":)" + id_text + R"(,"ok":"signed-out"})";
        EXPECT_EQ(answer.value_or(signed_out), signed_out);
      }
      // For the first moment `done` is false, so the command must have been refused; for the last
      // it is true, so it must not have been.
      if (m.done) {
        EXPECT_EQ(!quitting, *m.done) << answer.value_or("(answered before the quit)");
      }
      // The keychain is read in the next desktop's session.
      mock_->set_default(kMe, {200, user_body()});
      Desktop next = start_in_session();
      // A refusal has to leave the token in place, and a completed sign-out has to have removed
      // it. Here the answer given during the quit is measured against what the keyring really
      // holds.
      EXPECT_EQ(secret("active-session"), quitting ? std::optional(std::string(kToken)) : std::nullopt);
      finish(next);
      done += quitting ? 0 : 1;
    }
    std::cout << command << ": " << done << " of 5 answered done\n";
  }

  // Empty until SetUp has the namespace to start it in; the tests run only when it was filled.
  std::optional<MockAccountService> mock_;
};

TEST_F(DesktopAccount, ARevokedRestoreMetByTheQuitChangesNothingOrAnswersWhatItChanged) {
  revoked_session_check_met_by_the_quit("restore_desktop_session");
}

TEST_F(DesktopAccount, ARevokedRevalidationMetByTheQuitChangesNothingOrAnswersWhatItChanged) {
  revoked_session_check_met_by_the_quit("revalidate_desktop_session");
}

TEST_F(DesktopAccount, TheHeadlessQuitAnswersAtOnceAndEndsWhileAnAccountRequestHoldsTheLock) {
  quit_while_the_account_lock_is_held(false);
}

TEST_F(DesktopAccount, TheWindowsQuitAnswersAtOnceAndEndsWhileAnAccountRequestHoldsTheLock) {
  quit_while_the_account_lock_is_held(true);
}

TEST_F(DesktopAccount, APlainHttpOriginLeavesTheAccountUnavailable) {
  Desktop d = start_in_session(
      {{"VIRELANT_ACCOUNT_ORIGIN", "http://127.0.0.1:" + std::to_string(mock_->port()) + "/"}});
  // The environment given first wins over the fixture's default.
  EXPECT_EQ(account_err(d, "start_desktop_login", {{"email", "owner@example.com"}}), "unavailable");
  EXPECT_EQ(d.ok("restore_desktop_session"), ordered::parse(R"({"status":"unavailable","user":null})"));
  // The origin is refused before use: not one request reached the service, although its port was
  // right.
  EXPECT_TRUE(mock_->requests().empty());
  finish(d);
}

TEST_F(DesktopAccount, StartAndPollAnswers) {
  Desktop d = start_in_session();
  EXPECT_EQ(d.ok("poll_desktop_login"), "invalid") << "no ceremony";
  EXPECT_EQ(d.ok("revalidate_desktop_session"), "signed-out") << "nobody signed in";
  EXPECT_TRUE(mock_->requests().empty());

  EXPECT_EQ(account_ok(d, "start_desktop_login", {{"email", " \t owner@example.com  "}}),
            ordered::parse(R"({"status":"waiting","expires_in_seconds":600,"poll_interval_seconds":3})"));
  const json sent = json::parse(mock_->requests(kStart).at(0).body);
  EXPECT_EQ(sent.at("email"), "owner@example.com");
  // A SHA-256 hash has 32 bytes, that is 256 bits; at 6 bits a character, unpadded base64url needs
  // 43.
  EXPECT_EQ(sent.at("verifier_challenge").get<std::string>().size(), 43u);
  ASSERT_EQ(d.ok("reset_desktop_login"), ordered());
  std::string padded = start_body();
  // Spaces after a JSON value are valid, so padding changes the length and nothing else. 2,048
  // bytes are accepted here and 2,049 refused below, which places the limit between them.
  padded.resize(2048, ' ');
  mock_->script(kStart, {{202, padded}});
  EXPECT_TRUE(account_call(d, "start_desktop_login", {{"email", "owner@example.com"}}).contains("ok"))
      << "2,048 bytes";
  ASSERT_EQ(d.ok("reset_desktop_login"), ordered());

  std::string over = start_body();
  over.resize(2049, ' ');
  // Each row departs from an acceptable answer in one respect: the size, the set of keys, a key
  // given twice, a lifetime one second above the accepted 600, the letter case of the id, or the
  // status. All of them have to end in the same error.
  const std::vector<std::pair<std::string, MockAnswer>> refused = {
      {"2049 bytes", {202, over}},
      {"extra key", {202, start_body(kTransaction, R"(,"x":1)")}},
      {"repeated key", {202, start_body(kTransaction, R"(,"poll_interval_seconds":3)")}},
      {"601",
       {202, R"({"transaction_id":")" + std::string(kTransaction) + R"(","poll_token":")" +
                 std::string(kPollToken) + R"(","expires_in_seconds":601,"poll_interval_seconds":3})"}},
      {"upper-case id", {202, start_body("0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B")}},
      {"302", {302, "", {{"Location", "/moved"}}}},
  };
  for (const auto& [name, answer] : refused) {
    mock_->script(kStart, {answer});
    EXPECT_EQ(account_err(d, "start_desktop_login", {{"email", "owner@example.com"}}), "unavailable") << name;
  }
  // The redirect was treated as a failure and not followed.
  EXPECT_EQ(count("/moved"), 0u);
  mock_->script(kStart, {{400, ""}});
  EXPECT_EQ(account_err(d, "start_desktop_login", {{"email", "owner@example.com"}}), "invalid_email");
  const auto starts = count(kStart);
  // An address of 255 characters is turned down by the desktop itself, so the service's count of
  // starts stays the same.
  EXPECT_EQ(account_err(d, "start_desktop_login", {{"email", std::string(255, 'a')}}), "invalid_email");
  EXPECT_EQ(count(kStart), starts) << "no request";

  struct Poll {
    MockAnswer answer;
    std::string first;
    std::string second;
  };
  // The scripted answer serves the first poll, and the second meets the agreeable default. After
  // an unusable answer the ceremony is still open, so the second poll gives "approved". After a
  // 410 or 401 it is over, and the second gives "invalid". Status and body must agree: "pending"
  // is valid with 202 but not with 200.
  const Poll polls[] = {
      {{202, R"({"status":"pending"})"}, "pending", "approved"},
      {{200, R"({"status":"pending"})"}, "unavailable", "approved"},
      {{202, R"({"status":"approved"})"}, "unavailable", "approved"},
      {{410, ""}, "expired", "invalid"},
      {{401, ""}, "invalid", "invalid"},
  };
  for (const auto& p : polls) {
    ASSERT_EQ(d.ok("reset_desktop_login"), ordered());
    ASSERT_TRUE(account_call(d, "start_desktop_login", {{"email", "owner@example.com"}}).contains("ok"));
    mock_->script(kPoll, {p.answer});
    EXPECT_EQ(d.ok("poll_desktop_login"), p.first) << p.answer.status;
    EXPECT_EQ(d.ok("poll_desktop_login"), p.second) << p.answer.status;
  }
  finish(d);
}

TEST_F(DesktopAccount, CompletionStoresRegistersAndANewDesktopRestoresIt) {
  {
    Desktop d = start_in_session();
    sign_in(d);
    const auto polled = mock_->requests(kPoll).at(0).body;
    // The completion sends the same body as the poll, byte for byte, so the verifier is proved
    // again when the session is issued.
    EXPECT_EQ(mock_->requests(kSession).at(0).body, polled);
    const json poll = json::parse(polled);
    const auto raw = base::base64url_decode(poll.at("verifier").get<std::string>());
    ASSERT_TRUE(raw);
    // The hash is taken over the decoded bytes of the verifier, not over its text. Its base64url
    // form must be the challenge sent at the start, which ties the three requests to one ceremony.
    EXPECT_EQ(base::base64url_encode(base::sha256(std::span<const std::uint8_t>(*raw))),
              json::parse(mock_->requests(kStart).at(0).body).at("verifier_challenge"));

    const auto registered = mock_->requests(kRegister).at(0);
    EXPECT_EQ(registered.headers.get("Authorization"), "Bearer " + std::string(kToken));
    const auto identity = read_file(folder() / "target-identity.json");
    ASSERT_TRUE(identity);
    const auto target_id = json::parse(*identity).at("target_id").get<std::string>();
    const auto secret_text = secret("target-registration-secret");
    ASSERT_TRUE(secret_text);
    // Compared as text, so the order of the keys and the absence of spaces count too. The id comes
    // from the file and the secret from the keyring, which shows that what was registered is what
    // was stored.
    EXPECT_EQ(registered.body, R"({"target_id":")" + target_id + R"(","registration_secret":")" +
                                   *secret_text + R"(","device_name":"Virelant Mac","platform":"macos"})");
    EXPECT_EQ(secret("active-session"), std::string(kToken));
    const auto binding = folder() / "target-registration-binding.json";
    EXPECT_EQ(read_file(binding).value_or(""), "{\n  \"version\": 1,\n  \"target_id\": \"" + target_id +
                                                   "\",\n  \"owner_user_id\": \"" + std::string(kUserId) +
                                                   "\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(binding.c_str(), &st), 0);
    // The binding is readable and writable by its owner alone, and the next check makes that owner
    // the desktop's user.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, user_->uid());
    finish(d);
  }
  Desktop d = start_in_session();
  // The first desktop ended with the block above, so this one has only the keyring and the files
  // to go by.
  const ordered restored = d.ok("restore_desktop_session");
  EXPECT_EQ(restored.value("status", ""), "signed-in") << restored.dump();
  EXPECT_EQ(restored["user"], ordered::parse(user_body()));
  finish(d);
}

TEST_F(DesktopAccount, StartServerChecksTheAccountFirst) {
  Desktop d = start_in_session();
  sign_in(d);
  struct Step {
    std::string name;
    std::optional<MockAnswer> me;
    MockAnswer registration;
    std::string error;
  };
  // The order matters, because the desktop carries a state from one step to the next. The sixth
  // step fails the user lookup while the refusal of the fifth still stands and expects a different
  // error; the seventh shows that a good answer clears both.
  const std::vector<Step> steps = {
      {"conflict", std::nullopt, {409, ""}, "target_conflict"},
      {"limit", std::nullopt, {403, ""}, "target_limit_reached"},
      {"failed", std::nullopt, {500, ""}, "target_registration_required"},
      {"registered", std::nullopt, {204, ""}, std::string(kChooseMode)},
      {"over limit", std::nullopt, {423, ""}, "target_over_limit"},
      {"me failing while over the limit", MockAnswer{503, ""}, {204, ""}, "Account logout is in progress."},
      {"valid again", std::nullopt, {204, ""}, std::string(kChooseMode)},
  };
  for (const auto& step : steps) {
    if (step.me) mock_->script(kMe, {*step.me});
    mock_->script(kRegister, {step.registration});
    EXPECT_EQ(d.err("start_server"), step.error) << step.name;
  }
  // A 401 on the user lookup ends the session for good: besides the error, the token has to be
  // gone from the keyring. Hence the new sign-in before the second case, where the lookup succeeds
  // but names another user.
  mock_->script(kMe, {{401, ""}});
  EXPECT_EQ(d.err("start_server"), "account_revoked");
  EXPECT_FALSE(secret("active-session"));

  sign_in(d);
  mock_->script(kMe, {{200, user_body(kOtherUserId)}});
  EXPECT_EQ(d.err("start_server"), "account_revoked") << "another user's id";
  EXPECT_FALSE(secret("active-session"));
  finish(d);
}

TEST_F(DesktopAccount, ABindingNamingAnotherOwnerIsAConflictWithoutARequest) {
  Desktop d = start_in_session();
  sign_in(d);
  const auto identity = read_file(folder() / "target-identity.json");
  ASSERT_TRUE(identity);
  const auto target_id = json::parse(*identity).at("target_id").get<std::string>();
  // Written as the user, so the file has the owner the desktop expects, and in the same layout as
  // a binding of its own. Only the owner's id differs, so nothing else can explain the conflict.
  as_user("printf %s \"$2\" > \"$1/target-registration-binding.json\"",
          {folder().string(), "{\n  \"version\": 1,\n  \"target_id\": \"" + target_id +
                                  "\",\n  \"owner_user_id\": \"" + std::string(kOtherUserId) + "\"\n}"});
  const auto registrations = count(kRegister);
  const ordered restored = d.ok("restore_desktop_session");
  EXPECT_EQ(restored.value("status", ""), "target-conflict") << restored.dump();
  EXPECT_EQ(count(kRegister), registrations);
  finish(d);
}

TEST_F(DesktopAccount, TheHeadlessSignOutMetByTheQuitAnswersWhatHappened) { sign_out_during_the_quit(false); }

TEST_F(DesktopAccount, TheWindowsSignOutMetByTheQuitAnswersWhatHappened) { sign_out_during_the_quit(true); }

TEST_F(DesktopAccount, SignOutQueuesWhatTheServiceRefusesAndTheWorkerRevokesItLater) {
  Desktop d = start_in_session();
  sign_in(d);
  mock_->set_default(kLogout, {503, ""});
  // The sign-out succeeds for the user although the service refused the revocation. The token
  // moves from the active entry to the pending one, and a second sign-out finds no session and
  // gives "invalid".
  EXPECT_EQ(account_ok(d, "logout_desktop_session"), ordered());
  EXPECT_FALSE(secret("active-session"));
  EXPECT_EQ(secret("pending-revocation"), std::string(kToken));
  EXPECT_EQ(account_err(d, "logout_desktop_session"), "invalid");

  // Cleared so that the requests looked at below come from the worker's later attempts and not
  // from the sign-out.
  mock_->clear_requests();
  mock_->set_default(kLogout, {204, ""});
  // The queueing wakes the worker, unless a wake came less than 5 s before
  // (they are spaced); then the minute's pass takes it.
  EXPECT_TRUE(wait_until([&] { return !secret("pending-revocation"); }, 75s)) << "still queued";
  const auto revoked = mock_->requests(kLogout);
  ASSERT_FALSE(revoked.empty());
  EXPECT_EQ(revoked.back().headers.get("Authorization"), "Bearer " + std::string(kToken));
  finish(d);
}

TEST_F(DesktopAccount, AQueuedTokenWaitsForTheNetworkToReturn) {
  Desktop d = start_in_session();
  // The start's own pass and wake-ups are over.
  std::this_thread::sleep_for(6s);
  mock_->clear_requests();
  store_secret("pending-revocation", std::string(kToken));
  std::this_thread::sleep_for(3s);
  // Makes the next step meaningful: the token has been waiting for 3 s without a request, so the
  // one that follows must come from the change of route.
  EXPECT_EQ(count(kLogout), 0u) << "the idle worker is not woken by the keychain";
  const auto route = run_command({"ip", "-n", ns_->name(), "route", "add", "default", "dev", "lo"});
  ASSERT_TRUE(route && route->ok()) << (route ? route->err : route.error());
  // Only about 9 s have passed since the start and the wait adds 3, so the pass that comes once a
  // minute cannot be the cause.
  EXPECT_TRUE(wait_until([&] { return count(kLogout) == 1; }, 3s)) << "no revocation after the route came";
  EXPECT_TRUE(wait_until([&] { return !secret("pending-revocation"); }, 5s));
  finish(d);
}

TEST_F(DesktopAccount, AnAbandonedSignInIsQueuedAtQuitAndRevokedByTheNextDesktop) {
  {
    Desktop d = start_in_session();
    sign_in(d);
    // A second sign-in left issued: its user lookup fails.
    ASSERT_TRUE(account_call(d, "start_desktop_login", {{"email", "owner@example.com"}}).contains("ok"));
    ASSERT_EQ(d.ok("poll_desktop_login"), "approved");
    // The service issues a second session, then the user lookup fails, so the desktop holds a
    // token for a sign-in that never completed. The logout default is changed only afterwards, so
    // that neither token can be revoked before the quit.
    mock_->script(kSession, {{200, session_body(kSecondToken)}});
    mock_->script(kMe, {{503, ""}});
    EXPECT_EQ(account_err(d, "complete_desktop_login"), "unavailable");
    mock_->set_default(kLogout, {503, ""});
    EXPECT_EQ(account_ok(d, "logout_desktop_session"), ordered());
    const auto started = std::chrono::steady_clock::now();
    finish(d);
    // The quit has to queue the leftover token without waiting long for a service that refuses it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  mock_->clear_requests();
  Desktop d = start_in_session();
  const auto queued = secret("pending-revocation");
  ASSERT_TRUE(queued);
  // Looked for within the entry instead of compared with it, because the first token's revocation
  // was refused too and may be queued beside it.
  EXPECT_NE(queued->find(kSecondToken), std::string::npos) << *queued;
  // The service goes on refusing until the queue has been read. Accepting earlier would let the
  // new desktop empty the entry before the test sees it.
  mock_->set_default(kLogout, {204, ""});
  EXPECT_TRUE(wait_until([&] { return !secret("pending-revocation"); }, 20s));
  bool second_revoked = false;
  for (const auto& r : mock_->requests(kLogout)) {
    second_revoked =
        second_revoked || r.headers.get("Authorization") == "Bearer " + std::string(kSecondToken);
  }
  EXPECT_TRUE(second_revoked);
  finish(d);
}

TEST_F(DesktopAccount, WithoutASecretServiceTheIssuedSessionIsRevokedAtOnce) {
  // The bus address names a socket that does not exist, so the keyring cannot be reached, while
  // the account service still can. The desktop is started without a session of its own, which
  // would bring a working bus.
  Desktop d = start_desktop(desktop(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                        {"VIRELANT_ACCOUNT_ORIGIN", mock_->origin()}});
  await_first_pass(d);
  const ordered started = account_call(d, "start_desktop_login", {{"email", "owner@example.com"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_EQ(d.ok("poll_desktop_login"), "approved");
  EXPECT_EQ(account_err(d, "complete_desktop_login"), "secure_storage");
  const auto revoked = mock_->requests(kLogout);
  // With nowhere to store the token, neither keeping it nor queueing it for later is possible, so
  // exactly one revocation has to be sent before the command returns its error.
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].headers.get("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(d.err("restore_desktop_session"), "secure_storage");
  finish(d);
}

TEST_F(DesktopAccount, NoSecretLeavesTheKeyring) {
  Desktop d = start_in_session();
  sign_in(d);
  // One refusal sends the token through the pending entry as well, so that path is covered by the
  // search below.
  mock_->script(kLogout, {{503, ""}});
  EXPECT_EQ(account_ok(d, "logout_desktop_session"), ordered());
  const ordered status = d.ok("get_server_status");
  // The desktop makes these two values itself, so the test learns them from the requests the
  // service recorded.
  const std::string verifier = json::parse(mock_->requests(kPoll).at(0).body).at("verifier");
  const std::string registration =
      json::parse(mock_->requests(kRegister).at(0).body).at("registration_secret");
  finish(d);

  // Collected after the desktop has ended, so lines written during the shutdown are searched too.
  std::string output;
  for (const auto& l : d.process().stdout_lines()) output += l + "\n";
  for (const auto& l : d.process().stderr_lines()) output += l + "\n";
  output += status.dump();
  for (const std::string& secret_text :
       {std::string(kToken), std::string(kPollToken), verifier, registration}) {
    EXPECT_EQ(output.find(secret_text), std::string::npos) << "in the output or the log ring";
    // -F takes the secret as plain text, not as a pattern, and -l names the files that hold it.
    // grep exits with 1 when it finds nothing, which is the good case here, so the test asks only
    // that it ran and that it named no file.
    const auto found = run_command({"grep", "-rlF", "--", secret_text, user_->home().string()});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->out, "") << "in the user's files";
  }
}

// The page's visible text, once the page has drawn something.
std::string page_text(Desktop& d) {
  const ordered text =
      d.call("test_page_eval", {{"script", "return document.body ? document.body.innerText : '';"}});
  return text.value("ok", ordered("")).is_string() ? text["ok"].get<std::string>() : "";
}

TEST_F(DesktopAccount, TheWindowFollowsTheAccount) {
  // All words must appear in one and the same reading of the page, so parts of two successive
  // screens cannot add up to a match.
  const auto shows = [&](Desktop& d, std::vector<std::string> words) {
    return wait_until(
        [&] {
          const std::string text = page_text(d);
          return std::all_of(words.begin(), words.end(),
                             [&](const std::string& w) { return text.find(w) != std::string::npos; });
        },
        30s);
  };
  {
    // An address typed into the sign-in screen ends signed in.
    Desktop d = start_in_session({}, true);
    ASSERT_TRUE(shows(d, {"Continue"})) << page_text(d);
    // Setting the value from a script fires no event, so the input event is sent by hand for the
    // page to notice the address. requestSubmit() runs the form's submit handlers, which submit()
    // would skip.
    const ordered typed =
        d.call("test_page_eval", {{"script",
                                   "const input = document.getElementById('sign-in-email');"
                                   "input.value = 'owner@example.com';"
                                   "input.dispatchEvent(new Event('input', {bubbles: true}));"
                                   "input.form.requestSubmit();"
                                   "return true;"}});
    ASSERT_EQ(typed.value("ok", ordered()), ordered(true)) << typed.dump();
    EXPECT_TRUE(shows(d, {"Access", "Permissions", "Logs", "Logout"})) << page_text(d);
    EXPECT_EQ(secret("active-session"), std::string(kToken));
    finish(d);
  }
  {
    // The stored session: the main screens.
    Desktop d = start_in_session({}, true);
    EXPECT_TRUE(shows(d, {"Access", "Permissions", "Logs", "Logout"})) << page_text(d);
    finish(d);
  }
  // The stored session is still good; only the registration is now refused as a conflict, and that
  // alone has to change the screen.
  mock_->set_default(kRegister, {409, ""});
  Desktop d = start_in_session({}, true);
  EXPECT_TRUE(shows(d, {"This Mac belongs to another account"})) << page_text(d);
  finish(d);
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

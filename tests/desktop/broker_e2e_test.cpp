// End-to-end tests of virelant-background-broker as a created user in a
// network namespace holding 10.1.2.3, with the private X display; the
// desktop's headless front end looks at what the broker started.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "shared/base/trusted_program.hpp"
#include "tests/desktop/desktop_as_user.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;

// The running processes of `owner` that run the executable `program` (links
// resolved). Tests running at the same time use the same bundle, each as a
// user of its own.
std::vector<int> processes_of(const fs::path& program, uid_t owner) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != owner) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe == wanted) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether another process holds the flock on `file`.
bool lock_held(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

std::vector<std::string> environment_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class Broker : public DesktopAsUser {
 protected:
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_->add_address("10.1.2.3/24"));
    // The broker refuses to run from a folder another user could change, as
    // a build tree below /tmp is: the tests then run a copy in the user's home.
    if (!base::open_trusted_program(broker(app_))) app_ = copy_bundle("Virelant.app");
  }
  void TearDown() override {
    if (user_) user_->kill_all_processes();
  }
  fs::path broker(const fs::path& app) const { return program(app, "virelant-background-broker"); }

  ChildProcess start_broker(const fs::path& app, std::map<std::string, std::string> env = {}) {
    env.emplace("DISPLAY", display_);
    auto child = ChildProcess::start(user_->options({broker(app).string()}, env, ns_->name()));
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  // Polls `done` every 100 ms until it holds or `limit` passes.
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // The one agent process of `app`, once it listens on 10.1.2.3:19826; with
  // `not_pid`, once that one (killed, its socket still open until it has
  // fully gone) has left the place to another.
  std::optional<int> listening_agent(const fs::path& app, std::chrono::milliseconds limit,
                                     std::optional<int> not_pid = std::nullopt) {
    std::optional<int> found;
    within(limit, [&] {
      const auto pids = processes_of(agent_of(app), user_->uid());
      if (pids.size() != 1 || pids[0] == not_pid) return false;
      const auto probe = user_->run(
          {"python3", "-c", "import socket; socket.create_connection(('10.1.2.3', 19826), 1).close()"}, {},
          ns_->name());
      if (!probe || !probe->ok()) return false;
      found = pids[0];
      return true;
    });
    return found;
  }
  fs::path agent_of(const fs::path& app) const { return program(app, "virelant-server"); }
};

TEST_F(Broker, StartsNothingWithoutAModeThenKeepsAVerifiedAgentUntilItIsStopped) {
  ChildProcess b = start_broker(app_);
  std::this_thread::sleep_for(std::chrono::seconds(35));
  EXPECT_TRUE(b.running());
  EXPECT_TRUE(processes_of(agent(), user_->uid()).empty()) << "no access mode, no agent";

  write_settings(R"({"access_mode":"lan"})");
  const auto agent_pid = listening_agent(app_, std::chrono::seconds(40));
  ASSERT_TRUE(agent_pid) << "an agent listens on 10.1.2.3:19826 after the next cycle";
  std::vector<std::string> expected{
      "HOME=" + user_->home().string(),
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin",
      "VIRELANT_ACCESS_MODE=same-network",
      "VIRELANT_STATIC_DIR=" + (app_ / "Contents/Resources/web").string(),
      "VIRELANT_BACKGROUND_AGENT_LAUNCH=1",
      "VIRELANT_BROKER_PIPE=1",
      "VIRELANT_DIRECT_ACCESS_ENABLED=1",
      "VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED=1",
      "VIRELANT_PROBE_ENABLED=1",
      "VIRELANT_DESKTOP_DIRECT_ACCESS_BRIDGE_ENABLED=1",
      "DISPLAY=" + display_,
      "XDG_RUNTIME_DIR=" + user_->runtime_dir().string(),
  };
  EXPECT_EQ(environment_of(*agent_pid), expected);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*agent_pid) + "/fd/2"), "/dev/null");
  // Started from a descriptor, it still goes by its own name.
  EXPECT_EQ(read_file("/proc/" + std::to_string(*agent_pid) + "/comm").value_or(""), "virelant-server\n");

  {
    Desktop d = start_desktop();
    const ordered p = d.ok("get_server_status");
    EXPECT_EQ(p["state"], "running") << p.dump();
    EXPECT_EQ(p["message"], "Verified existing Agent");
    EXPECT_EQ(p["pid"], *agent_pid);
    d.finish();
  }
  EXPECT_TRUE(process_alive(*agent_pid)) << "the desktop never stops the broker's agent";

  // Killed: replaced and verified again within about 2 s.
  ASSERT_EQ(::kill(*agent_pid, SIGKILL), 0);
  const auto replaced = listening_agent(app_, std::chrono::seconds(5), *agent_pid);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *agent_pid);

  // The broker's end: its agent sees the end of its input and goes.
  ASSERT_TRUE(b.send_signal(SIGTERM));
  EXPECT_TRUE(b.wait_exit(std::chrono::seconds(5)));
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return processes_of(agent(), user_->uid()).empty(); }));
}

TEST_F(Broker, RefusesAnotherHomeRootAndASecondInstanceQuietly) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
  } refusals[] = {
      {"HOME elsewhere", {{"HOME", "/tmp"}}},
      {"HOME below the account's own", {{"HOME", (user_->home() / "sub").string()}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    const auto ran = user_->run({broker(app_).string()}, c.env, ns_->name());
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, ExitStatus::exited(1));
    EXPECT_EQ(ran->out, "");
    EXPECT_EQ(ran->err, "");
  }
  // Root: nothing of root's is touched either.
  const auto as_root = run_command({broker(app_).string()}, 10s);
  ASSERT_TRUE(as_root) << as_root.error();
  EXPECT_EQ(as_root->status, ExitStatus::exited(1));
  EXPECT_EQ(as_root->out + as_root->err, "");

  ChildProcess first = start_broker(app_);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return lock_held(lock_folder() / "instance.lock"); }));
  const auto second = user_->run({broker(app_).string()}, {{"DISPLAY", display_}}, ns_->name());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, ExitStatus::exited(1));
  EXPECT_EQ(second->out + second->err, "");
  EXPECT_TRUE(first.running());
}

TEST_F(Broker, AnotherListenerOnTheAgentPortIsLeftAlone) {
  write_settings(R"({"access_mode":"lan"})");
  ChildProcess listener = start_as_user({"python3", "-c",
                                         "import socket, time\n"
                                         "s = socket.socket(); s.bind(('10.1.2.3', 19826)); s.listen(); "
                                         "print('listening', flush=True)\n"
                                         "time.sleep(120)"},
                                        "listening");
  ChildProcess b = start_broker(app_);
  std::this_thread::sleep_for(std::chrono::seconds(35));
  EXPECT_TRUE(processes_of(agent(), user_->uid()).empty());
  EXPECT_TRUE(listener.running());
  EXPECT_TRUE(b.running());
}

TEST_F(Broker, AModifiedAgentIsNeverStartedUntilItIsSignedAsTheBuildSignsIt) {
  const fs::path copy = copy_bundle("Modified.app");
  as_user("printf x >> \"$1\"", {agent_of(copy).string()});
  write_settings(R"({"access_mode":"lan"})");
  ExecWatch execs(agent_of(copy));
  if (!execs.available()) GTEST_SKIP() << "fanotify cannot watch executions here";
  const auto probe_listener = [&] {
    const auto probe = user_->run(
        {"python3", "-c", "import socket; socket.create_connection(('10.1.2.3', 19826), 1).close()"}, {},
        ns_->name());
    return probe && probe->ok();
  };
  {
    ChildProcess b = start_broker(copy);
    // Its first cycle comes about 1 s after the start, the next 30 s later.
    std::this_thread::sleep_for(std::chrono::seconds(33));
    EXPECT_TRUE(b.running());
    EXPECT_EQ(execs.take(), std::vector<int>{}) << "the modified agent was executed";
    EXPECT_FALSE(probe_listener()) << "no listener ever came up";
    ASSERT_TRUE(b.send_signal(SIGTERM));
    EXPECT_TRUE(b.wait_exit(std::chrono::seconds(5)));
  }
  // The same bytes, signed as the build signs its bundle: they run (and the
  // watch sees them).
  sign_copy(copy);
  ChildProcess b = start_broker(copy);
  EXPECT_TRUE(listening_agent(copy, std::chrono::seconds(40)));
  EXPECT_FALSE(execs.take().empty());
}

// A bundle whose folders anyone may write: the desktop does not make its
// broker a login item, and that broker runs nothing.
TEST_F(Broker, NothingOfABundleAnotherUserCouldChangeIsRegisteredOrRun) {
  const fs::path copy = copy_bundle("Open.app");
  as_user("find \"$1\" -type d -exec chmod 0777 {} +", {copy.string()});
  write_settings(R"({"access_mode":"lan"})");
  ExecWatch execs(agent_of(copy));

  ChildProcess b = start_broker(copy);
  EXPECT_EQ(b.wait_exit(std::chrono::seconds(10)), ExitStatus::exited(1));
  EXPECT_TRUE(b.stdout_lines().empty());
  EXPECT_TRUE(b.stderr_lines().empty());

  Desktop d = start_desktop(program(copy, "virelant-desktop"));
  d.ok("test_revalidation", {{"status", "valid"}});
  EXPECT_EQ(d.err("set_persistence", {{"enabled", true}, {"consent", true}}), "macos_registration_failed");
  EXPECT_FALSE(fs::exists(user_->home() / ".config/autostart/com.virelant.background-broker.desktop"));
  const ordered status = d.ok("get_persistence_status");
  EXPECT_EQ(status["service_status"], "not_registered") << status.dump();
  EXPECT_EQ(status["user_preference"], false);
  EXPECT_TRUE(processes_of(broker(copy), user_->uid()).empty());
  EXPECT_EQ(execs.take(), std::vector<int>{});
  EXPECT_EQ(d.finish(), ExitStatus::exited(0));
}

// A preload that cannot be found makes ld.so complain on the standard
// error of every program that inherits it, and any complaint there fails
// the socket inspection: only helpers run with a clean environment let the
// broker start its agent.
TEST_F(Broker, ItsHelperProgramsRunWithoutItsLoaderVariables) {
  write_settings(R"({"access_mode":"lan"})");
  ChildProcess b = start_broker(app_, {{"LD_PRELOAD", "/nonexistent/virelant-preload.so"}});
  const auto agent_pid = listening_agent(app_, std::chrono::seconds(40));
  ASSERT_TRUE(agent_pid) << "the socket inspection saw the broker's LD_PRELOAD";
  for (const auto& entry : environment_of(*agent_pid)) EXPECT_FALSE(entry.starts_with("LD_")) << entry;
}

TEST_F(Broker, BackgroundStartupForRealStartsTheBrokerAndTurningItOffEndsIt) {
  Desktop d = start_desktop();
  d.ok("test_revalidation", {{"status", "valid"}});
  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
  d.ok("set_persistence", {{"enabled", true}, {"consent", true}});
  EXPECT_TRUE(fs::exists(user_->home() / ".config/autostart/com.virelant.background-broker.desktop"));
  ordered status;
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    status = d.ok("get_persistence_status");
    return status["broker_status"] == "active_verified";
  })) << status.dump();
  EXPECT_EQ(status["message"], "Background Startup is running.");
  const ordered attached = await_status(d, [](const ordered& p) { return in_state(p, "running"); });
  EXPECT_EQ(attached["message"], "Verified existing Agent");

  const ordered off = d.ok("set_persistence", {{"enabled", false}, {"consent", false}});
  EXPECT_EQ(off["broker_status"], "not_enrolled");
  EXPECT_FALSE(fs::exists(user_->home() / ".config/autostart/com.virelant.background-broker.desktop"));
  EXPECT_TRUE(processes_of(broker(app_), user_->uid()).empty());
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return processes_of(agent(), user_->uid()).empty(); }));
}

TEST_F(Broker, RebootHelperCommandsThroughTheRunner) {
  Desktop d = start_desktop();
  EXPECT_EQ(d.err("register_reboot_helper", {{"consent", false}}),
            "Explicit consent is required to register the privileged Reboot Helper.");
  EXPECT_EQ(
      d.err("register_reboot_helper", {{"consent", "yes"}}).get<std::string>().rfind("Invalid argument", 0),
      0u);
  if (!fs::exists("/run/systemd/system")) {
    // The real layer: units staged, no systemd.
    EXPECT_EQ(d.ok("get_reboot_helper_status")["status"], "error");
  }

  d.ok("test_login_item", {{"item", "reboot"}, {"status", 0}, {"unregister_error", "must not be asked"}});
  EXPECT_EQ(d.ok("unregister_reboot_helper").dump(),
            R"({"status":"helper_not_registered","message":"Remote Reboot helper is not registered."})");
  const struct {
    int code;
    const char* status;
  } codes[] = {{0, "helper_not_registered"},
               {1, "registered"},
               {2, "requires_approval"},
               {3, "helper_not_found"},
               {7, "error"}};
  for (const auto& c : codes) {
    d.ok("test_login_item", {{"item", "reboot"}, {"status", c.code}});
    EXPECT_EQ(d.ok("get_reboot_helper_status")["status"], c.status) << c.code;
  }
  d.ok("test_login_item", {{"item", "reboot"}, {"status", 0}, {"register_error", ""}});
  EXPECT_EQ(d.err("register_reboot_helper", {{"consent", true}}), "ServiceManagement operation failed");
  d.ok("test_login_item", {{"item", "reboot"}, {"register_error", "Not authorized."}});
  EXPECT_EQ(d.err("register_reboot_helper", {{"consent", true}}), "Not authorized.");
  d.ok("test_login_item", {{"item", "reboot"}, {"register_error", nullptr}, {"on_register", 2}});
  EXPECT_EQ(d.ok("register_reboot_helper", {{"consent", true}})["status"], "requires_approval");
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

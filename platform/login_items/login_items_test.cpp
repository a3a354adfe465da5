/*
 * Tests the login item layers from the simplest up: the in-memory fake, the registry file laid
 * over another layer, the autostart entries that start and stop a broker, and the reboot helper's
 * systemd units. The autostart tests run real shell scripts in place of the broker and find them
 * through /proc, while systemctl and pkexec calls are answered by stubs. Since a started script
 * outlives the call that started it, the tests poll for what should happen and wait a fixed time
 * for what should not.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/login_items/fake_login_items.hpp"
#include "platform/login_items/registry_login_items.hpp"
#include "platform/login_items/xdg_login_items.hpp"
#include "tests/support/files.hpp"

namespace virelant::platform::login_items {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case gives the state before, the call to make, its outcome and the status left. The state
// lists status, on_register, register_error and unregister_error in that order, so {0, 2, ...}
// registers into status 2.
TEST(FakeItem, RegisterAndUnregisterAsSet) {
  const struct {
    FakeItem before;
    bool unregister;
    Outcome outcome;
    std::uint32_t status_after;
  } cases[] = {
      {{0, 1, std::nullopt, std::nullopt}, false, {}, 1},
      {{0, 2, std::nullopt, std::nullopt}, false, {}, 2},
      {{0, 1, "denied", std::nullopt}, false, std::unexpected(Failure{"denied"}), 0},
      {{0, 1, "", std::nullopt}, false, std::unexpected(Failure{}), 0},
      {{1, 1, std::nullopt, std::nullopt}, true, {}, 0},
      {{2, 1, std::nullopt, "busy"}, true, std::unexpected(Failure{"busy"}), 2},
      {{7, 1, std::nullopt, ""}, true, std::unexpected(Failure{}), 7},
  };
  for (const auto& c : cases) {
    // A copy, because both calls change the item they are given.
    FakeItem item = c.before;
    EXPECT_EQ(c.unregister ? fake_unregister(item) : fake_register(item), c.outcome);
    EXPECT_EQ(item.status, c.status_after);
  }
}

// A new fake starts at status 0, so the first call succeeds without reaching it. Status 3, not
// found, still counts as something to remove, so the second call goes through and its refusal
// comes back.
TEST(UnregisterBroker, AsksTheLayerOnlyWhenRegistered) {
  FakeLoginItems items;
  EXPECT_TRUE(unregister_broker(items));
  EXPECT_EQ(items.unregister_calls(Item::Broker), 0);
  items.set(Item::Broker, {3, 1, std::nullopt, "refused"});
  EXPECT_EQ(unregister_broker(items), std::unexpected(Failure{"refused"}));
  EXPECT_EQ(items.unregister_calls(Item::Broker), 1);
}

TEST(RegistryLoginItems, ServesListedItemsAndHandsTheRestToTheRealLayer) {
  testkit::TempDir tmp("virelant-login-registry");
  auto real = std::make_unique<FakeLoginItems>();
  // The layer is about to be moved into the registry; this reference stays good because only the
  // pointer moves, not the object.
  FakeLoginItems& real_items = *real;
  real_items.set(Item::LegacyAgent, {3, 1, std::nullopt, std::nullopt});
  RegistryLoginItems items(tmp / "registry.json", std::move(real));

  // Reading alone lists nothing.
  EXPECT_EQ(items.configure({{"item", "agent"}}).value().dump(), R"({"status":3,"listed":false})");
  // The answer above came from the real layer, whose status 3 was set here, and asking for it
  // created no file.
  EXPECT_FALSE(fs::exists(tmp / "registry.json"));

  // Setting any field lists the item, and the fields not named take their defaults, here
  // on_register 1 and no unregister error.
  EXPECT_EQ(items.configure({{"item", "broker"}, {"status", 2}, {"register_error", "no"}}).value().dump(),
            R"({"status":2,"listed":true,"on_register":1,"register_error":"no","unregister_error":null})");
  EXPECT_EQ(items.status(Item::Broker), 2u);
  EXPECT_EQ(items.register_item(Item::Broker), std::unexpected(Failure{"no"}));
  // Only register was told to fail, so the unregister succeeds and takes the status from 2 to 0.
  EXPECT_TRUE(items.unregister_item(Item::Broker));
  EXPECT_EQ(items.status(Item::Broker), 0u);
  // The listed broker was served from the file alone; the real layer saw none of these calls.
  EXPECT_EQ(real_items.unregister_calls(Item::Broker), 0);

  // The listing lives in the file: a new layer over it sees the same.
  RegistryLoginItems again(tmp / "registry.json", std::make_unique<FakeLoginItems>());
  EXPECT_EQ(again.status(Item::Broker), 0u);
  // A null takes the stored error away, whereas leaving the field out would keep it. With
  // on_register 5 the next register leaves status 5.
  ASSERT_TRUE(again.configure({{"item", "broker"}, {"register_error", nullptr}, {"on_register", 5}}));
  EXPECT_TRUE(again.register_item(Item::Broker));
  EXPECT_EQ(again.status(Item::Broker), 5u);

  // Clearing through the first layer also drops what the second one wrote, as both use the same
  // file. The status 0 now comes from the real layer's default.
  EXPECT_EQ(items.configure({{"item", "broker"}, {"clear", true}}).value().dump(),
            R"({"status":0,"listed":false})");
  EXPECT_TRUE(items.register_item(Item::Broker));
  EXPECT_EQ(real_items.register_calls(Item::Broker), 1);
}

TEST(RegistryLoginItems, RefusesBadRequests) {
  testkit::TempDir tmp("virelant-login-registry");
  RegistryLoginItems items(tmp / "registry.json", std::make_unique<FakeLoginItems>());
  // Covers an unknown item, a missing one, values outside the unsigned 32-bit range (4294967296 is
  // one above its maximum), fields of the wrong type, and a request that is not an object.
  for (const auto& request : {nlohmann::json{{"item", "daemon"}}, nlohmann::json{{"status", 1}},
                              nlohmann::json{{"item", "broker"}, {"status", -1}},
                              nlohmann::json{{"item", "broker"}, {"status", 4294967296}},
                              nlohmann::json{{"item", "broker"}, {"on_register", "1"}},
                              nlohmann::json{{"item", "broker"}, {"unregister_error", 3}},
                              nlohmann::json{{"item", "broker"}, {"clear", 1}}, nlohmann::json::array()}) {
    EXPECT_FALSE(items.configure(request)) << request.dump();
  }
  // A refused request leaves no trace, not even an empty registry file.
  EXPECT_FALSE(fs::exists(tmp / "registry.json"));
}

TEST(DesktopEntryExec, QuotesAndEscapes) {
  EXPECT_EQ(desktop_entry_exec("/a b/prog"), "\"/a b/prog\"");
  // Without the C++ escapes: $, the backquote and the double quote each get two backslashes in
  // front, a backslash becomes four and % becomes %%. Two layers cause this: quoting puts one
  // backslash before the character, and the entry's string format then doubles every backslash.
  EXPECT_EQ(desktop_entry_exec("/x$y`\"z\\%/p"), "\"/x\\\\$y\\\\`\\\\\"z\\\\\\\\%%/p\"");
}

// A /proc file's text; empty once the process is gone.
std::string proc_text(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process can end between the directory listing and this open, so a failure is normal here and
  // gives empty text.
  if (fd < 0) return out;
  char buf[4096];
  // Files in /proc report no useful size, so the text is read in pieces until read gives 0 or an
  // error.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The processes whose command line runs `program` through the shell, as the
// real identity checks would find the bundled program's processes.
std::expected<std::vector<RunningProcess>, std::string> scripts_running(const fs::path& program) {
  std::vector<RunningProcess> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders have all-digit names; everything else in /proc is skipped, which also keeps
    // stoul below from failing on the name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    // Arguments in cmdline each end in a zero byte. A script run by the shell has its path as a
    // later argument, so asking for a zero byte on both sides matches the whole path and not a
    // longer one such as the path with ".started" added.
    if (cmdline.find(std::string(1, '\0') + program.string() + '\0') == std::string::npos) continue;
    // The 1 and 2 are a made-up start time, equal to what the fixture's start_time probe answers.
    out.push_back({static_cast<std::uint32_t>(std::stoul(name)), 1, 2, true});
  }
  return out;
}

// The bundle lies beside the test program: registering refuses a broker
// below /tmp, which anyone may write.
class XdgItems : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dir_ = testkit::TempDir::trusted("xdg-items", &why);
    // Without a folder that other users cannot change, registering would be refused, so these
    // tests are skipped rather than failed.
    if (!dir_) GTEST_SKIP() << why;
    tmp_ = dir_->path();
    programs_ = tmp_ / "Virelant.app/Contents/MacOS";
    fs::create_directories(programs_);
    for (const char* name : {"virelant-background-broker", "virelant-server"}) {
      // The script leaves a marker file beside itself, then idles until SIGTERM. The sleep is
      // short because the shell runs the trap only after the current sleep ends.
      ASSERT_TRUE(testkit::write_file(programs_ / name,
                                      "#!/bin/sh\n: > \"$0.started\"\ntrap 'exit 0' TERM\n"
                                      "while :; do sleep 0.05; done\n"));
      fs::permissions(programs_ / name, fs::perms(0755));
    }
    options_.autostart_folder = tmp_ / "config/autostart";
    options_.program_folder = programs_;
    // Captures the fixture, so a test can change verified_ even after the options have been copied
    // into a layer.
    options_.probe.list = [this](const fs::path& p) {
      auto found = scripts_running(p);
      if (found && !verified_) {
        for (auto& f : *found) f.verified = false;
      }
      return found;
    };
    // Gives the same pair as scripts_running, so a listed process looks like the same one when it
    // is checked again.
    options_.probe.start_time = [](std::uint32_t) {
      return std::optional(std::pair<std::uint64_t, std::uint64_t>(1, 2));
    };
    options_.stop_grace = 3s;
    options_.reboot_daemon.run = [](const std::string& program, const std::vector<std::string>&,
                                    const system_programs::RunOptions&)
        -> std::expected<system_programs::ProgramOutput, system_programs::RunError> {
      // None of these tests should run a system program for the reboot daemon, so any attempt
      // fails the test.
      ADD_FAILURE() << "ran " << program;
      return std::unexpected(system_programs::RunError::CannotStart);
    };
  }
  void TearDown() override {
    // TearDown runs even after a skip in SetUp, when there is no folder to look in.
    if (!dir_) return;
    const auto left = scripts_running(programs_ / "virelant-background-broker");
    // A broker still running would outlive the test, as it is not a child of it; some tests leave
    // one running on purpose.
    for (const auto& p : left.value()) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  }
  // The marker stays after the script ends, so unlike broker_runs this also notices a broker that
  // started and stopped again.
  bool started() const { return fs::exists(programs_ / "virelant-background-broker.started"); }
  bool broker_runs() const {
    return !scripts_running(programs_ / "virelant-background-broker").value().empty();
  }
  // Checks 100 times, 50 ms apart, so it gives up after about 5 s, with one last check after the
  // final sleep.
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return check();
  }

  std::optional<testkit::TempDir> dir_;
  fs::path tmp_;
  fs::path programs_;
  XdgOptions options_;
  bool verified_ = true;
};

TEST_F(XdgItems, StatusFromEntryAndBundle) {
  XdgLoginItems items(options_);
  const auto entry = items.entry_path(Item::Broker);
  EXPECT_EQ(entry, tmp_ / "config/autostart/com.virelant.background-broker.desktop");
  // No entry means 0. Either of the two disabling keys gives 2, with or without spaces around the
  // equals sign, but only inside [Desktop Entry]. A file without that section, or with a byte that
  // is not valid UTF-8, gives 4.
  const struct {
    std::optional<std::string> text;
    std::uint32_t status;
  } cases[] = {
      {std::nullopt, 0},
      {"[Desktop Entry]\nExec=x\n", 1},
      {"[Desktop Entry]\nHidden = true\n", 2},
      {"# note\n[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", 2},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=false\n", 1},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", 1},
      {"[Other]\nExec=x\n", 4},
      {"[Desktop Entry]\nName=\xFF\n", 4},
  };
  for (const auto& c : cases) {
    // Each case starts without an entry, or the one before it would still be read.
    fs::remove(entry);
    if (c.text) {
      ASSERT_TRUE(testkit::write_file(entry, *c.text));
    }
    EXPECT_EQ(items.status(Item::Broker), c.status) << c.text.value_or("(none)");
  }
  fs::remove(programs_ / "virelant-background-broker");
  // The last case's unreadable entry is still in place, so this also shows that a missing program
  // counts before the entry's content.
  EXPECT_EQ(items.status(Item::Broker), kNotFound);
  EXPECT_FALSE(items.register_item(Item::Broker));
  // No reboot units in this bundle: not found, and nothing is run to register them.
  EXPECT_EQ(items.status(Item::RebootDaemon), kNotFound);
  EXPECT_FALSE(items.register_item(Item::RebootDaemon));
}

// Takes a broker through its whole life: the entry is written, the script starts detached from
// this process, a second register changes nothing, and unregister removes the entry and ends the
// script.
TEST_F(XdgItems, RegisterStartsTheBrokerAndUnregisterStopsIt) {
  XdgLoginItems items(options_);
  ASSERT_TRUE(items.register_item(Item::Broker));
  EXPECT_EQ(items.status(Item::Broker), kEnabled);
  const auto text = testkit::read_file(items.entry_path(Item::Broker)).value();
  EXPECT_NE(text.find("Exec=" + desktop_entry_exec(programs_ / "virelant-background-broker") + "\n"),
            std::string::npos)
      << text;
  // Register returns without waiting for the script to show up in /proc, so its process id is read
  // only after this.
  ASSERT_TRUE(eventually([&] { return broker_runs(); }));
  const auto broker_pid =
      static_cast<pid_t>(scripts_running(programs_ / "virelant-background-broker")->front().pid);
  EXPECT_NE(::getsid(broker_pid), ::getsid(0)) << "the broker runs in a session of its own";
  const std::string stat = proc_text("/proc/" + std::to_string(broker_pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so the search is for the last
  // one. From "12 (sh) S 1 ..." this keeps "S 1 ...", and skipping two more characters leaves the
  // parent's id, 1.
  const auto after_name = stat.substr(stat.rfind(')') + 2);  // "S <ppid> ..."
  EXPECT_NE(std::stoi(after_name.substr(2)), ::getpid()) << "not a child of its starter";

  // Registering again starts no second broker.
  ASSERT_TRUE(items.register_item(Item::Broker));
  // Gives a second broker time to appear before the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scripts_running(programs_ / "virelant-background-broker")->size(), 1u);

  ASSERT_TRUE(items.unregister_item(Item::Broker));
  EXPECT_EQ(items.status(Item::Broker), kNotRegistered);
  EXPECT_TRUE(eventually([&] { return !broker_runs(); }));
}

// Registering must refuse when any of the folders above the program, or the program itself, could
// be changed by someone else; the sticky bit does not excuse an open folder.
TEST_F(XdgItems, ABrokerAnotherUserCouldReplaceIsNeitherRegisteredNorStarted) {
  const fs::path broker = programs_ / "virelant-background-broker";
  const struct {
    const char* what;
    fs::path changed;
    fs::perms mode;
  } cases[] = {
      {"the bundle's folders 0777", tmp_ / "Virelant.app", fs::perms(0777)},
      {"the program folder sticky and open to all", programs_, fs::perms(01777)},
      {"the program writable by its group", broker, fs::perms(0775)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = fs::status(c.changed).permissions();
    fs::permissions(c.changed, c.mode);
    XdgLoginItems items(options_);
    const auto registered = items.register_item(Item::Broker);
    // Put back before the checks, so that a failing one does not leave the bundle open to the next
    // step.
    fs::permissions(c.changed, before);
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().description.value_or("").find("could be replaced by another user"),
              std::string::npos);
    // The refusal comes before anything is written, so the status stays at not registered.
    EXPECT_FALSE(fs::exists(items.entry_path(Item::Broker)));
    EXPECT_EQ(items.status(Item::Broker), kNotRegistered);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started());
}

// Unregistering removes the entry and succeeds even if the process listed for the program cannot
// be verified, but that process is not stopped.
TEST_F(XdgItems, UnverifiedProcessesAreNeverSignalled) {
  XdgLoginItems items(options_);
  ASSERT_TRUE(items.register_item(Item::Broker));
  ASSERT_TRUE(eventually([&] { return broker_runs(); }));
  // Switched only now, so that the start above still sees a verified broker.
  verified_ = false;
  ASSERT_TRUE(items.unregister_item(Item::Broker));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(broker_runs());
}

TEST_F(XdgItems, AProcessOfAnotherStartTimeIsLeftAlone) {
  // The listing says (1, 2) and this says (9, 9), as if the process id had passed to another
  // program between listing and signalling.
  options_.probe.start_time = [](std::uint32_t) {
    return std::optional(std::pair<std::uint64_t, std::uint64_t>(9, 9));
  };
  XdgLoginItems items(options_);
  ASSERT_TRUE(items.register_item(Item::Broker));
  ASSERT_TRUE(eventually([&] { return broker_runs(); }));
  // Removing the entry still succeeds; only the signal is held back.
  ASSERT_TRUE(items.unregister_item(Item::Broker));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(broker_runs());
}

TEST_F(XdgItems, AnEntryTheUserDisabledStaysSoAndStartsNothing) {
  XdgLoginItems items(options_);
  const std::string disabled = "[Desktop Entry]\nExec=old\nHidden=true\n";
  ASSERT_TRUE(testkit::write_file(items.entry_path(Item::Broker), disabled));
  // Succeeds although the item ends up waiting for the user: the entry keeps its old Exec line and
  // its Hidden key byte for byte, and no broker starts.
  EXPECT_TRUE(items.register_item(Item::Broker));
  EXPECT_EQ(items.status(Item::Broker), kRequiresApproval);
  EXPECT_EQ(testkit::read_file(items.entry_path(Item::Broker)).value(), disabled);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started());
}

TEST_F(XdgItems, TheOlderItemIsRemovedWithoutStoppingAnything) {
  XdgLoginItems items(options_);
  // The older item can be removed but not registered, so its entry is written by hand below.
  EXPECT_FALSE(items.register_item(Item::LegacyAgent));
  ASSERT_TRUE(testkit::write_file(items.entry_path(Item::LegacyAgent), "[Desktop Entry]\nExec=x\n"));
  EXPECT_EQ(items.status(Item::LegacyAgent), kEnabled);
  ASSERT_TRUE(items.register_item(Item::Broker));
  ASSERT_TRUE(eventually([&] { return broker_runs(); }));
  // The broker is running at this point, which shows that removing the other item's entry does not
  // stop it.
  EXPECT_TRUE(items.unregister_item(Item::LegacyAgent));
  EXPECT_EQ(items.status(Item::LegacyAgent), kNotRegistered);
  EXPECT_TRUE(items.unregister_item(Item::LegacyAgent)) << "removing a missing entry succeeds";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(broker_runs());
}

// The reboot daemon's units: what systemctl answers, and the privileged
// calls in their order.
class RebootUnits : public testing::Test {
 protected:
  // Also called by the status test before each case, to put back the files that the case before
  // removed.
  void SetUp() override {
    fs::create_directories(tmp_ / "units");
    fs::create_directories(tmp_ / "systemd");
    for (const auto name : {kRebootSocketUnit, kRebootServiceUnit}) {
      ASSERT_TRUE(testkit::write_file(tmp_ / "units" / std::string(name), "[Unit]\n"));
    }
    ASSERT_TRUE(testkit::write_file(tmp_ / "helper", ""));
    options_.unit_folder = tmp_ / "units";
    options_.helper = tmp_ / "helper";
    options_.systemd_marker = tmp_ / "systemd";
    // Stands in for running a program: it notes the command line joined by spaces, then hands out
    // the prepared answers in order. With none left it answers that the program could not start.
    options_.run = [this](const std::string& program, const std::vector<std::string>& args,
                          const system_programs::RunOptions& run_options)
        -> std::expected<system_programs::ProgramOutput, system_programs::RunError> {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls_.push_back(line);
      // Failure texts are taken from standard error alone, so each call must ask for it apart from
      // standard output.
      EXPECT_TRUE(run_options.stderr_apart);
      if (answers_.empty()) return std::unexpected(system_programs::RunError::CannotStart);
      auto answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    };
  }
  static system_programs::ProgramOutput output(int status, std::string out, std::string err = "") {
    system_programs::ProgramOutput o;
    o.exit_status = status;
    o.stdout_bytes = std::move(out);
    o.stderr_bytes = std::move(err);
    return o;
  }

  testkit::TempDir tmp_{"virelant-reboot-units"};
  SystemdRebootOptions options_;
  std::vector<std::string> calls_;
  std::vector<std::expected<system_programs::ProgramOutput, system_programs::RunError>> answers_;
};

// A missing helper or unit file gives not found, and a missing systemd marker gives unreadable,
// both without asking systemctl. Otherwise its answer decides: linked and disabled both wait for
// the user, and a unit it does not know is not registered.
TEST_F(RebootUnits, StatusFromTheBundleSystemdAndIsEnabled) {
  const struct {
    const char* remove;  // a file taken away first, or null
    // No value leaves the answer list empty, so a call that is made fails to start.
    std::optional<system_programs::ProgramOutput> answer;
    std::uint32_t status;
    bool asks;
  } cases[] = {
      {nullptr, output(0, "enabled\n"), kEnabled, true},
      {nullptr, output(1, "linked\n"), kRequiresApproval, true},
      {nullptr, output(1, "disabled\n"), kRequiresApproval, true},
      {nullptr,
       output(1, "",
              "Failed to get unit file state for virelant-reboot-helper.socket: No such file or directory\n"),
       kNotRegistered, true},
      {nullptr, output(1, "masked\n"), kUnreadable, true},
      {nullptr, std::nullopt, kUnreadable, true},
      {"systemd", std::nullopt, kUnreadable, false},
      {"helper", std::nullopt, kNotFound, false},
      {"units/virelant-reboot-helper.service", std::nullopt, kNotFound, false},
      {"units/virelant-reboot-helper.socket", std::nullopt, kNotFound, false},
  };
  for (const auto& c : cases) {
    SetUp();
    calls_.clear();
    // The systemd marker is an empty folder, which fs::remove takes away just like a file.
    if (c.remove) fs::remove(tmp_ / c.remove);
    answers_.clear();
    if (c.answer) answers_.push_back(*c.answer);
    SystemdRebootDaemon daemon(options_);
    // The output built with status 9 only fills the failure message when the case has no answer.
    EXPECT_EQ(daemon.status(), c.status)
        << (c.remove ? c.remove : "") << " " << c.answer.value_or(output(9, "")).stdout_bytes;
    EXPECT_EQ(calls_.size(), c.asks ? 1u : 0u);
    if (c.asks && !calls_.empty()) {
      EXPECT_EQ(calls_[0], "systemctl is-enabled virelant-reboot-helper.socket");
    }
  }
}

// Link comes first because the units lie outside systemd's own folders and must be made known
// before they can be enabled. Only the socket is enabled; the service is merely linked, and the
// second disable drops that link.
TEST_F(RebootUnits, RegisterLinksThenEnablesAndUnregisterDisablesThenUnlinks) {
  const std::string units = (tmp_ / "units").string();
  // One answer for each expected step; a third call would fail to start.
  answers_ = {output(0, ""), output(0, "")};
  EXPECT_TRUE(SystemdRebootDaemon(options_).register_daemon());
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"pkexec systemctl link " + units + "/virelant-reboot-helper.socket " +
                                          units + "/virelant-reboot-helper.service",
                                      "pkexec systemctl enable --now virelant-reboot-helper.socket"}));

  calls_.clear();
  answers_ = {output(0, ""), output(0, "")};
  EXPECT_TRUE(SystemdRebootDaemon(options_).unregister_daemon());
  EXPECT_EQ(calls_, (std::vector<std::string>{"pkexec systemctl disable --now virelant-reboot-helper.socket",
                                              "pkexec systemctl disable virelant-reboot-helper.service"}));

  // A failure stops at its step and carries the standard error, when there is one.
  const struct {
    std::expected<system_programs::ProgramOutput, system_programs::RunError> first;
    Outcome outcome;
  } failures[] = {
      {output(126, "", "Not authorized.\n"), std::unexpected(Failure{"Not authorized."})},
      {output(1, "", ""), std::unexpected(Failure{})},
      {std::unexpected(system_programs::RunError::CannotStart), std::unexpected(Failure{})},
  };
  for (const auto& f : failures) {
    calls_.clear();
    answers_ = {f.first};
    EXPECT_EQ(SystemdRebootDaemon(options_).register_daemon(), f.outcome);
    // One call means that enable was not tried after link had failed.
    EXPECT_EQ(calls_.size(), 1u);
  }

  // Without the units nothing is run.
  calls_.clear();
  // One missing unit file is enough to refuse before the user is asked for rights through pkexec.
  fs::remove(tmp_ / "units/virelant-reboot-helper.socket");
  EXPECT_FALSE(SystemdRebootDaemon(options_).register_daemon());
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace virelant::platform::login_items

// The pairing code relay, Background Startup's commands and the sign-out
// quieting, as the created user in a network namespace with the real agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>

#include "tests/desktop/desktop_as_user.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

// Runs commands against a live desktop and compares its JSON answers with exact states and texts.
// The fixture brings up a Same Network agent in the test's network namespace, and two of the four
// tests also take journal.lock from the test process, so that the desktop meets a busy broker.
// Order matters inside a test: the access mode is set before the agent starts, and the lock file
// has to exist before it can be held. Slow changes are polled through `await_status`, while
// refusals are read straight from the command's answer.
constexpr std::string_view kRecovery =
    "Background Startup needs recovery. Refresh status and retry; no readiness is assumed.";
constexpr std::string_view kLogoutInProgress = "Account logout is in progress.";

// The type is checked first because `get<std::string>()` throws on null. The whole string must
// match: "048291" passes, "48291" and "0482917" do not.
bool six_digits(const ordered& code) {
  return code.is_string() && std::regex_match(code.get<std::string>(), std::regex("[0-9]{6}"));
}

// journal.lock held by another process (this one) while it lives.
class HeldJournalLock {
 public:
  // There is no O_CREAT, so a missing file leaves `held_` false, and LOCK_NB makes a lock taken
  // elsewhere fail at once instead of blocking the test. O_CLOEXEC keeps children from inheriting
  // the descriptor, which would prolong the lock past this object.
  explicit HeldJournalLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldJournalLock() {
    // Closing the descriptor also drops the flock, so no explicit unlock is needed.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

class DesktopRelay : public DesktopAsUser {
 protected:
  // A verified Same Network agent with its pairing code, launched by `d`.
  ordered start_same_network(Desktop& d) {
    // EXPECT is used here rather than ASSERT, since ASSERT macros cannot return from a function
    // that has a value to give back.
    EXPECT_TRUE(ns_->add_address("10.1.2.3/24"));
    EXPECT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
    EXPECT_EQ(d.ok("start_server")["state"], "starting");
    // `start_server` answers before the agent is up, so one later status must show both the
    // verified URL and the code.
    return await_status(
        d, [](const ordered& p) { return p["url_verified"] == "verified" && six_digits(p["pairing_code"]); });
  }
  fs::path socket_file() const { return folder() / "direct-access-credential.sock"; }
};

TEST_F(DesktopRelay, RefreshesThePairingCodeOverTheSocketThenBySignal) {
  Desktop d = start_desktop();
  EXPECT_EQ(d.err("refresh_pairing_code"), "Server is not running.");
  const ordered started = start_same_network(d);
  ASSERT_TRUE(six_digits(started["pairing_code"])) << started.dump();
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket_file()))) << "the agent serves its credential socket";

  // First route: the answer itself carries the new code, so no polling is needed.
  const ordered refreshed = d.ok("refresh_pairing_code");
  ASSERT_TRUE(six_digits(refreshed["pairing_code"])) << refreshed.dump();
  EXPECT_NE(refreshed["pairing_code"], started["pairing_code"]);
  EXPECT_EQ(log_lines(refreshed).back(), "[desktop] Pairing code refreshed");
  for (const auto& line : log_lines(refreshed)) {
    EXPECT_EQ(line.find("(SIGUSR1)"), std::string::npos) << "no signal: " << line;
    EXPECT_EQ(line.find(refreshed["pairing_code"].get<std::string>()), std::string::npos)
        << "the code from the socket is never logged: " << line;
  }

  // Without the socket the desktop's own child is signalled and prints its new code.
  as_user("rm \"$1\"", {socket_file().string()});
  const ordered signalled = d.ok("refresh_pairing_code");
  EXPECT_TRUE(has_line(signalled, "[desktop] Requested new pairing code from child Agent"))
      << signalled.dump();
  // The new code comes with the agent's output, on this or a later poll.
  const ordered regenerated = await_status(d, [&](const ordered& p) {
    // Six digits alone would be met at once by a status still showing the socket's code, hence the
    // comparison with it.
    return six_digits(p["pairing_code"]) && p["pairing_code"] != refreshed["pairing_code"];
  });
  const std::string code = regenerated["pairing_code"].get<std::string>();
  bool announced = false;
  for (const auto& line : log_lines(regenerated)) {
    // Both texts must stand in one line, which ties the announcement to the code the status
    // reports.
    announced = announced || (line.find("Pairing code regenerated (SIGUSR1):") != std::string::npos &&
                              line.find(code) != std::string::npos);
  }
  EXPECT_TRUE(announced) << regenerated.dump();
  // An unhandled SIGUSR1 ends a process, so this also shows that the agent took the signal and
  // went on.
  EXPECT_EQ(regenerated["state"], "running");
}

TEST_F(DesktopRelay, QuiescingStopsTheOwnedAgentAndClosesTheGate) {
  Desktop d = start_desktop();
  const ordered running = start_same_network(d);
  // Taken now, because the status has a null pid once the agent is gone.
  const int pid = running["pid"].get<int>();
  EXPECT_EQ(d.ok("test_quiesce"), ordered());
  EXPECT_FALSE(process_alive(pid));
  const ordered after = d.ok("get_server_status");
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_TRUE(after["pid"].is_null());
  EXPECT_EQ(d.err("start_server"), kLogoutInProgress);
  EXPECT_EQ(d.err("ensure_agent_for_direct_access"), kLogoutInProgress);
  // With the account valid, the refusal below can come from the logout alone and not from
  // unverified authority.
  d.ok("test_revalidation", {{"status", "valid"}});
  EXPECT_EQ(d.err("set_persistence", {{"enabled", true}, {"consent", true}}), kLogoutInProgress);

  HeldJournalLock journal(lock_folder() / "journal.lock");
  ASSERT_TRUE(journal.held());
  // A quiesce that succeeds answers null, as above; with the lock held, the same command names the
  // obstacle instead.
  EXPECT_EQ(d.ok("test_quiesce"), "broker_busy");
}

TEST_F(DesktopRelay, TurningBackgroundStartupOnRefusesUntilItMayThenWaitsForApproval) {
  Desktop d = start_desktop();
  // The rows run in order on one desktop, each removing the previous obstacle: consent is given
  // from the second on, and the third's "valid" stays in force for the rest of the test.
  const struct {
    const char* what;
    json set_revalidation;  // null: leave as it is
    std::string error;
  } refusals[] = {
      {"no consent", nullptr, "Explicit consent is required to enroll Background Startup."},
      {"authority unavailable", nullptr,
       "Current account and Target authority must be verified before enrollment."},
      {"no access mode", "valid", "Choose an access mode before enrollment."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    if (!c.set_revalidation.is_null()) d.ok("test_revalidation", {{"status", c.set_revalidation}});
    const bool consent = std::string_view(c.what) != "no consent";
    EXPECT_EQ(d.err("set_persistence", {{"enabled", true}, {"consent", consent}}), c.error);
  }

  // A foreground agent of this desktop first has to go.
  const ordered own = d.call("ensure_agent_for_direct_access", json::object(), std::chrono::seconds(90));
  ASSERT_EQ(own.value("ok", ordered()).value("state", ""), "running") << own.dump();
  EXPECT_EQ(d.err("set_persistence", {{"enabled", true}, {"consent", true}}),
            "Stop foreground Remote Access, then enroll Background Startup.");
  EXPECT_EQ(d.ok("stop_server")["state"], "stopped");

  ASSERT_EQ(d.ok("set_access_mode", {{"mode", "same-network"}})["access_mode"], "same-network");
  ASSERT_EQ(d.ok("test_login_item", {{"item", "broker"}, {"on_register", 2}})["on_register"], 2);
  const ordered on = d.ok("set_persistence", {{"enabled", true}, {"consent", true}});
  EXPECT_EQ(on["broker_status"], "macos_approval_required");
  EXPECT_EQ(on["message"],
            "Approve Background Startup in System Settings \u2192 Login Items, then Refresh Status.");
  // Comparing the dumped text checks key order too, since `ordered` keeps it.
  EXPECT_EQ(on["foreground_ownership"].dump(),
            R"({"foreground_allowed":false,"reason":"broker_approval_pending","stage":"registration"})");
  EXPECT_EQ(on["service_status"], "requires_approval");
  EXPECT_EQ(on["user_preference"], true);
  // The wish is stored although approval is still pending.
  EXPECT_EQ(d.ok("get_config")["background_persistence_enabled"], true);

  // The command itself is accepted; the refusal arrives later, as an error state in the status.
  d.ok("start_server");
  const ordered refused = await_status(d, [](const ordered& p) { return in_state(p, "error"); });
  EXPECT_NE(refused["message"].get<std::string>().find("Background Startup is managing remote access"),
            std::string::npos)
      << refused.dump();

  // Turning it off needs no consent and gives the foreground its right to run back.
  const ordered off = d.ok("set_persistence", {{"enabled", false}, {"consent", false}});
  EXPECT_EQ(off["broker_status"], "not_enrolled");
  EXPECT_EQ(off["foreground_ownership"].dump(),
            R"({"foreground_allowed":true,"reason":"broker_absent","stage":"broker_process"})");
  EXPECT_EQ(off["user_preference"], false);
  EXPECT_EQ(d.ok("get_config")["background_persistence_enabled"], false);
}

TEST_F(DesktopRelay, TheStatusWithTheJournalLockHeldNeedsRecovery) {
  Desktop d = start_desktop();
  EXPECT_EQ(d.ok("get_persistence_status")["registration_available"], true) << "and journal.lock now exists";
  HeldJournalLock journal(lock_folder() / "journal.lock");
  ASSERT_TRUE(journal.held());
  // The held lock is the one thing changed since the first call, so the differences below come
  // from it.
  const ordered status = d.ok("get_persistence_status");
  EXPECT_EQ(status["registration_available"], false);
  EXPECT_EQ(status["broker_status"], "broker_busy");
  EXPECT_EQ(status["foreground_ownership"].dump(),
            R"({"foreground_allowed":false,"reason":"broker_busy","stage":"journal_lock"})");
  EXPECT_EQ(status["message"], kRecovery);
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

// The owner's download-folder commands against the agent serving them, both
// as the created user: the implicit folder, a Viewer Admin's requests made
// through the agent's own routes, the chooser's stand-in, the store's lock
// held by another process and one approval at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include "tests/desktop/desktop_as_user.hpp"

namespace virelant::desktop_e2e::VIRELANT_UNITY_ID {
namespace {

// Used as a real folder name. It holds no slash, so it is a single path component, and the tests
// expect it unchanged in labels and in the chooser's message.
constexpr const char* kMarkup = "<img src=x onerror=alert(1)>";
// The whole message of a chooser opened without a request; for a Viewer's request it follows a
// sentence naming the folder.
constexpr const char* kGeneral =
    "This folder will replace the current source for all authenticated Virelant viewers. Place files you "
    "want to "
    "share directly in the new folder.";
constexpr const char* kNotPending = "This request is no longer pending. Refresh and try again.";

// The tests act on both sides of one store: `desktop_` gives the owner's commands, while viewer()
// and listing() ask the running agent over HTTP. A change made on one side is then checked on the
// other.
class DownloadFolderAsUser : public DesktopAsUser {
 protected:
  void SetUp() override {
    DesktopAsUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_.emplace(start_agent(agent()));
    desktop_.emplace(start_desktop());
    // Symbolic links are resolved here because the tests compare paths built from home_ as plain
    // strings with those the desktop reports.
    home_ = fs::canonical(user_->home()).string();
    // Read only after both processes are up. The id in it is part of the store's file names, so
    // store_file() depends on it.
    const auto identity = read_file(folder() / "target-identity.json");
    ASSERT_TRUE(identity) << identity.error();
    target_id_ = json::parse(*identity).at("target_id").get<std::string>();
  }

  // A request to the agent's download routes from loopback, where a Local
  // agent takes the caller as the Viewer Admin: its status and body.
  std::pair<int, json> viewer(const std::string& route, const std::optional<json>& body = std::nullopt) {
    // curl prints the body, a line feed and the status code. A body of {"a":1} with status 200
    // arrives as {"a":1}, a line feed and 200, which is split again below.
    std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_code}", std::string(kAgentUrl) + route};
    if (body)
      argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", body->dump()});
    // Run inside the namespace, since the agent's loopback address is reachable only from there.
    const auto ran = user_->run(argv, {}, ns_->name());
    if (!ran || !ran->ok()) {
      ADD_FAILURE() << route << ": " << (ran ? ran->err : ran.error());
      return {0, json()};
    }
    std::string out = ran->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The last line feed is the one put before the status, so line feeds within the body do no
    // harm.
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) {
      ADD_FAILURE() << route << " answered: " << out;
      return {0, json()};
    }
    // Parsing without exceptions gives a discarded value for text that is not JSON. An empty body,
    // as with a 204, puts the cut at 0; that is no failure and comes back as null with its status.
    // Any other unparsable body fails the test.
    const json body_out = json::parse(out.substr(0, cut), nullptr, false);
    if (body_out.is_discarded() && cut != 0) ADD_FAILURE() << route << " answered: " << out;
    return {std::atoi(out.c_str() + cut + 1), body_out.is_discarded() ? json() : body_out};
  }
  // The status is dropped, so a failed request is seen only through the failure viewer() records
  // or through a missing member.
  json listing() { return viewer("/api/downloads/list").second; }

  fs::path store_file(const std::string& suffix) const {
    return folder() / ("download-source-" + target_id_ + suffix);
  }
  // A Viewer's request recorded `age` seconds ago, written as the agent would.
  void put_request(long age) {
    const json record{
        {"active", nullptr},
        {"replacement",
         {{"id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
          {"target", {{"location", "documents"}}},
          {"state", "pending"},
          {"created", {{"secs_since_epoch", std::time(nullptr) - age}, {"nanos_since_epoch", 0}}}}},
        {"grants", json::array()},
        {"builtin_revoked", false},
        {"legacy_revoked", false}};
    // The umask leaves a newly created file readable and writable by its owner alone, and running
    // as the user makes that user the owner.
    as_user("umask 077 && printf %s \"$2\" > \"$1\"",
            {store_file("-permissions.json").string(), record.dump()});
  }

  // The chooser the stand-in shows, once an approval opened it.
  ordered shown_chooser() {
    for (int i = 0; i < 200; ++i) {
      ordered shown = desktop_->ok("test_folder_picker_shown");
      if (!shown.is_null()) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no chooser was shown";
    return ordered();
  }

  // Declared before desktop_ and so destroyed after it: the desktop goes first, then the agent it
  // talks to.
  std::optional<ChildProcess> agent_;
  std::optional<Desktop> desktop_;
  std::string home_;
  std::string target_id_;
};

TEST_F(DownloadFolderAsUser, TheImplicitFolderIsWhatTheAgentServes) {
  // Comparing the dumped text also fixes the order of the members and rules out additional ones.
  EXPECT_EQ(desktop_->ok("get_download_permissions").dump(),
            R"({"active":{"id":"implicit","label":"~/Virelant/downloads"},"pending":null})");
  EXPECT_EQ(listing().value("folder", ""), "~/Virelant/downloads");
  EXPECT_EQ(desktop_->ok("test_folder_picker_shown"), ordered()) << "no chooser yet";
}

TEST_F(DownloadFolderAsUser, AViewersSubfolderIsApprovedOnlyAsTheExactFolderAndThenServed) {
  const std::string builtin = home_ + "/Virelant/downloads";
  const std::string wanted = builtin + "/" + kMarkup;
  as_user("mkdir \"$1\" && printf served > \"$1/file.txt\"", {wanted});
  // The request sends back the revision of the listing it was made from, and its path is relative
  // to the folder served at that time.
  const auto revision = listing().at("revision").get<std::string>();
  const auto asked = viewer("/api/downloads/access", json{{"path", {kMarkup}}, {"revision", revision}});
  ASSERT_EQ(asked.first, 204) << asked.second.dump();

  const std::string label = std::string("~/Virelant/downloads/") + kMarkup;
  const ordered listed = desktop_->ok("get_download_permissions");
  ASSERT_EQ(listed["pending"]["label"], label) << listed.dump();
  // The same id is used for both picks, so choosing the wrong folder must leave the request
  // pending.
  const std::string request_id = listed["pending"]["id"];

  // The wrong folder first, then the one named in the request; each answer
  // is queued before the chooser opens.
  const struct {
    std::string chosen;
    ordered answer;
  } picks[] = {
      {builtin, ordered{{"err", "Select the exact folder named in the Viewer\u2019s request."}}},
      {wanted, ordered{{"ok", nullptr}}},
  };
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.chosen);
    EXPECT_EQ(desktop_->ok("test_pick_folder", {{"path", pick.chosen}}), ordered());
    // call() keeps the whole answer, error or success, so one comparison serves both rows. The id
    // differs from call to call and is taken out first.
    ordered answer = desktop_->call("approve_download_folder", {{"requestId", request_id}});
    answer.erase("id");
    EXPECT_EQ(answer, pick.answer);
    const ordered shown = desktop_->ok("test_folder_picker_shown");
    EXPECT_EQ(shown["title"], "Change the Free Download folder");
    // The chooser opens in the folder served now, which is the parent of the requested one, and
    // not in the requested folder itself.
    EXPECT_EQ(shown["folder"], builtin);
    EXPECT_EQ(shown["message"],
              "Select " + label + " to approve the Viewer\u2019s folder change. " + kGeneral);
  }

  const ordered now = desktop_->ok("get_download_permissions");
  EXPECT_EQ(now["active"]["label"], label) << now.dump();
  EXPECT_NE(now["active"]["id"], "implicit");
  EXPECT_TRUE(now["pending"].is_null());
  const json served = listing();
  EXPECT_EQ(served.value("folder", ""), label) << served.dump();
  ASSERT_EQ(served.at("files").size(), 1U) << served.dump();
  EXPECT_EQ(served.at("files").at(0).at("name"), "file.txt");
}

TEST_F(DownloadFolderAsUser, DenyingTwiceFindsNothingPending) {
  const auto asked = viewer("/api/downloads/access", json{{"location", "other"}});
  ASSERT_EQ(asked.first, 204) << asked.second.dump();
  const ordered listed = desktop_->ok("get_download_permissions");
  EXPECT_EQ(listed["pending"]["label"], "Another folder");
  // Kept for both calls: the second sends an id that was valid until the first one denied it.
  const json args{{"requestId", listed["pending"]["id"]}};
  EXPECT_EQ(desktop_->ok("deny_download_folder_request", args), ordered());
  EXPECT_EQ(desktop_->err("deny_download_folder_request", args), kNotPending);
  EXPECT_TRUE(desktop_->ok("get_download_permissions")["pending"].is_null());
}

TEST_F(DownloadFolderAsUser, RevokingTheActiveFolderStopsTheAgentServing) {
  EXPECT_EQ(desktop_->err("revoke_download_folder", {{"id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}),
            "The active folder changed. Refresh and try again.");
  // The refused revocation named an id that is not active, and must have left the agent serving as
  // before.
  EXPECT_EQ(listing().value("folder", ""), "~/Virelant/downloads");
  EXPECT_EQ(desktop_->ok("revoke_download_folder", {{"id", "implicit"}}), ordered());
  EXPECT_EQ(desktop_->ok("get_download_permissions").dump(), R"({"active":null,"pending":null})");
  const json served = listing();
  EXPECT_EQ(served.value("source_status", ""), "revoked") << served.dump();
  // Read with at(), since value() with a string default would throw on a member that is null.
  EXPECT_TRUE(served.at("folder").is_null());
}

TEST_F(DownloadFolderAsUser, ARequestIsPendingFor899Seconds) {
  desktop_->ok("get_download_permissions");  // makes the store's folder
  const struct {
    long age;
    bool pending;
  } cases[] = {{898, true}, {900, false}};
  // The ages lie on either side of 899 and not on it, because the clock runs on between writing
  // the record and reading it. Desktop and agent judge the same file and must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    put_request(c.age);
    EXPECT_EQ(desktop_->ok("get_download_permissions")["pending"].is_null(), !c.pending);
    EXPECT_EQ(listing().value("change_pending", false), c.pending) << "the agent agrees";
  }
}

TEST_F(DownloadFolderAsUser, AnotherProcessHoldingTheLockMakesEveryCommandWait) {
  // The open() below has no O_CREAT, so the lock file must exist before the loop starts.
  ASSERT_TRUE(desktop_->call("get_download_permissions").contains("ok"));
  const std::string busy = "A download or folder change is in progress. Try again shortly.";
  // Revoking and denying are refused even under a shared lock, since they change the store.
  // Reading is expected to be refused only under the exclusive one.
  for (const int op : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(op);
    // Close-on-exec keeps the descriptor out of child processes. An inherited copy would hold the
    // flock even after the close at the end of the round.
    const int fd = ::open(store_file(".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, op), 0);
    if (op == LOCK_EX) {
      EXPECT_EQ(desktop_->err("get_download_permissions"), busy);
    }
    EXPECT_EQ(desktop_->err("revoke_download_folder", {{"id", "implicit"}}), busy);
    // No request was ever made, yet the answer is the busy text and not kNotPending: the lock is
    // decided before the request.
    EXPECT_EQ(desktop_->err("deny_download_folder_request",
                            {{"requestId", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}}),
              busy);
    ::close(fd);
  }
  // With the lock released the command works again, and the implicit folder is still active, so
  // none of the refused revocations took effect.
  EXPECT_EQ(desktop_->ok("get_download_permissions")["active"]["id"], "implicit");
}

TEST_F(DownloadFolderAsUser, ASecondApprovalWhileTheChooserWaitsIsRefused) {
  // Sent without waiting, because the answer comes only once the chooser is closed; answer()
  // collects it by this id further down.
  const int first = desktop_->send("approve_download_folder", {{"requestId", nullptr}});
  // The second approval must not be sent before the chooser is up, or the two could race for it.
  const ordered shown = shown_chooser();
  // Without a request to name a folder, the chooser opens in the home folder and shows the general
  // text alone.
  EXPECT_EQ(shown["folder"], home_);
  EXPECT_EQ(shown["message"], kGeneral);
  EXPECT_EQ(desktop_->err("approve_download_folder", {{"requestId", nullptr}}),
            "A folder picker is already open.");
  // Reading and changing go on meanwhile.
  EXPECT_EQ(desktop_->ok("get_download_permissions")["active"]["id"], "implicit");
  // A null path stands for closing the chooser without a choice.
  EXPECT_EQ(desktop_->ok("test_pick_folder", {{"path", nullptr}}), ordered());
  const ordered cancelled = desktop_->answer(first, "approve_download_folder");
  EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
  // The permit is free again: the next approval takes the queued answer.
  as_user("mkdir \"$1/Shared\"", {home_});
  desktop_->ok("test_pick_folder", {{"path", home_ + "/Shared"}});
  EXPECT_EQ(desktop_->ok("approve_download_folder", {{"requestId", nullptr}}), ordered());
  // A cancelled and a completed approval both answer ok with null, so only the agent's listing
  // shows that the folder really changed.
  EXPECT_EQ(listing().value("folder", ""), "~/Shared");
}

}  // namespace
}  // namespace virelant::desktop_e2e::VIRELANT_UNITY_ID

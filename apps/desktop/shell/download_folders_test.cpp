/*
 * Exercises the owner-side folder logic from pure decisions up to whole commands. The first tests
 * pass records, environments and a fixed time straight to the functions that name the active
 * folder, judge a request's age, validate a chosen folder and apply a change in memory.
 * StoreUpdate then runs the same changes through a real permission file and its lock, and
 * DownloadFolderCommands sends them through a dispatcher with a fake chooser, an io_context polled
 * by hand and the process environment. The tests that touch the file system work in a temporary
 * home, and refusals are compared with the exact user-facing sentence.
 */
#include "apps/desktop/shell/download_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/scoped_env.hpp"

namespace virelant::desktop_shell::download_folders {
namespace {

// An approval that names no request.
nlohmann::json free_choice() { return {{"requestId", nullptr}}; }

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// Doubles as the whole chooser message when there is no usable label and as the tail of the
// message that names a requested folder.
constexpr const char* kGeneral =
    "This folder will replace the current source for all authenticated Virelant viewers. Place files you "
    "want to "
    "share directly in the new folder.";
// One sentence covers expired, denied, unknown, malformed and absent requests, so the owner is
// told to refresh whichever it was.
constexpr const char* kNotPending = "This request is no longer pending. Refresh and try again.";
// validate_folder gives this same sentence for every unsuitable folder in the table below; only an
// unusable home is reported differently.
constexpr const char* kRefused =
    "Choose an accessible folder in your home folder, outside protected locations.";
// A revoke gets this when its id is not that of the folder active now, which includes the case
// where nothing is active.
constexpr const char* kActiveChanged = "The active folder changed. Refresh and try again.";

// Dereferences the parse result unchecked, so pass it only well-formed literals.
base::Uuid uuid(const char* text) { return *base::parse_uuid(text); }
const base::Uuid kGrantId = uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const base::Uuid kRequestId = uuid("0190a1b2-c3d4-7e5f-8a9b-000000000001");
const base::Uuid kRevision = uuid("0190a1b2-c3d4-7e5f-8a9b-000000000002");
// The 500 nanoseconds leave room for the age tests to move by one nanosecond either way without
// carrying into the seconds.
constexpr dp::SystemTime kNow{1'800'000'000, 500};

// The id is fixed to kRequestId, so a test can look up whatever this builds by that id. By default
// the request is pending with an age of zero at kNow.
dp::AccessRequest request(dp::RequestTarget target, dp::SystemTime created = kNow,
                          dp::RequestState state = dp::RequestState::Pending) {
  return dp::AccessRequest{kRequestId, std::move(target), state, created};
}

// Gives each test its own empty directory to act as the home folder. It does not touch HOME: tests
// pass home() as an argument or set the variable themselves.
class TempHome : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/virelant-dlf-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string home() const { return home_.string(); }
  // Only joins the names; the path need not exist, and several tests ask for one that does not.
  std::string at(const std::string& rel) const { return (home_ / rel).string(); }

  fs::path home_;
};

using ActiveFolderTest = TempHome;

// The expected id tells the sources apart: a grant answers with its grant id, an older selection
// with its revision, and the variable or the built-in folder with "implicit". The label is the
// path below home with "~/" in front.
TEST_F(ActiveFolderTest, FollowsWhatTheAgentServes) {
  dp::Permissions grant;
  grant.active = dp::Grant{kGrantId, {"Work", "out"}, {1, 2, std::nullopt}};
  dp::Permissions revoked_only;
  // A revoked marker alone does not switch the built-in folder off. Only together with
  // builtin_revoked, as in the next record, is there no active folder.
  revoked_only.active = dp::ActiveRevoked{};
  dp::Permissions revoked_builtin = revoked_only;
  revoked_builtin.builtin_revoked = true;
  dp::Permissions builtin_off;
  builtin_off.builtin_revoked = true;
  dp::Permissions legacy_off;
  legacy_off.legacy_revoked = true;
  dp::Permissions older;
  // The label joins both component lists: {"Virelant", "downloads"} and {"inner"} become
  // "~/Virelant/downloads/inner". No grant id is needed for a selection below the built-in folder.
  older.selection = dp::Selection{kRevision, {"Virelant", "downloads"}, {"inner"}, {}, {}, std::nullopt};
  dp::Permissions older_granted;
  // The selection refers to this grant by id and repeats its path and identity {3, 4}. The stale
  // copy below changes only the grant's inode from 4 to 5, and that mismatch is enough to leave no
  // active folder.
  older_granted.grants = {dp::Grant{kGrantId, {"Shared"}, {3, 4, std::nullopt}}};
  older_granted.selection = dp::Selection{kRevision, {"Shared"}, {}, {3, 4, std::nullopt}, {}, kGrantId};
  dp::Permissions older_stale = older_granted;
  older_stale.grants.front().identity.inode = 5;

  const std::optional<std::string> none;
  // The explicit this-> is needed because the new variable already hides the member function
  // inside its own initializer.
  const std::string home = this->home();
  const struct {
    const char* name;
    // A reference member: the named records above must outlive the table, while the temporaries
    // made by {} live as long as the array because aggregate initialization extends them.
    const dp::Permissions& record;
    std::optional<std::string> home, dir;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"nothing recorded", {}, home, none, {{"implicit", "~/Virelant/downloads"}}},
      {"empty variable is unset", {}, home, "", {{"implicit", "~/Virelant/downloads"}}},
      {"no HOME, built-in", {}, none, none, {{"implicit", "~/Virelant/downloads"}}},
      {"grant", grant, home, none, {{kGrantId.to_string(), "~/Work/out"}}},
      {"revoked, agent falls back", revoked_only, home, none, {{"implicit", "~/Virelant/downloads"}}},
      {"revoked with its flag", revoked_builtin, home, none, std::nullopt},
      {"built-in switched off", builtin_off, home, none, std::nullopt},
      {"variable below home", {}, home, home + "/Docs", {{"implicit", "~/Docs"}}},
      {"variable, built-in flag", builtin_off, home, home + "/Docs", {{"implicit", "~/Docs"}}},
      {"variable switched off", legacy_off, home, home + "/Docs", std::nullopt},
      {"variable without HOME", {}, none, home + "/Docs", std::nullopt},
      {"variable outside home", {}, home, "/srv/files", std::nullopt},
      {"variable refused by the path rule", {}, home, home + "/Library/x", std::nullopt},
      {"older selection of the built-in",
       older,
       home,
       none,
       {{kRevision.to_string(), "~/Virelant/downloads/inner"}}},
      {"older selection, grant matches", older_granted, home, none, {{kRevision.to_string(), "~/Shared"}}},
      {"older selection, grant changed", older_stale, home, none, std::nullopt},
  };
  for (const auto& c : cases) {
    // active_folder expects an environment in which an empty variable has already become unset, so
    // the table does that step here. The next test checks that Environment::current() does it for
    // real.
    const auto got = active_folder(c.record, Environment{c.home, c.dir && c.dir->empty() ? none : c.dir});
    if (!c.want) {
      // The streamed label is evaluated only when the expectation fails, which is when got holds a
      // value.
      EXPECT_FALSE(got) << c.name << ": " << got->label;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->id, c.want->first) << c.name;
    EXPECT_EQ(got->label, c.want->second) << c.name;
  }
  // The product folder's own "Downloads" names the built-in folder.
  fs::create_directories(home_ / "Virelant" / "Downloads");
  // This has to follow the table, whose rows expect the lower-case "downloads" while no product
  // folder exists. The label now takes its spelling from the directory on disk.
  EXPECT_EQ(active_folder({}, Environment{home, none})->label, "~/Virelant/Downloads");
}

// Goes through the real process environment, where a variable that is set but empty differs from
// one that is missing.
TEST_F(ActiveFolderTest, EmptyVariableFromTheEnvironmentCountsAsUnset) {
  ScopedEnv dir("VIRELANT_DOWNLOAD_DIR", "");
  ScopedEnv home_var("HOME", home());
  EXPECT_FALSE(Environment::current().download_dir);
  EXPECT_EQ(active_folder({}, Environment::current())->label, "~/Virelant/downloads");
}

// Age is cut to whole seconds and the limit is 899. A request made at secs - 900 with nanos 501 is
// 899.999999999 s old at nanos 500, counts as 899 and is still pending; with nanos 500 it is
// exactly 900 s old and is not. One nanosecond in the future is also refused.
TEST(PendingRequest, AgeDecidesAndOnlyThePendingIdCounts) {
  const dp::RequestTarget downloads{dp::Location::Downloads};
  const struct {
    const char* name;
    dp::AccessRequest request;
    bool pending;
  } cases[] = {
      {"just made", request(downloads), true},
      {"898 s", request(downloads, {kNow.secs - 898, kNow.nanos}), true},
      {"899.999999999 s", request(downloads, {kNow.secs - 900, kNow.nanos + 1}), true},
      {"900 s", request(downloads, {kNow.secs - 900, kNow.nanos}), false},
      {"in the future", request(downloads, {kNow.secs, kNow.nanos + 1}), false},
      {"denied", request(downloads, kNow, dp::RequestState::Denied), false},
  };
  // The three functions must agree on every row; otherwise the owner could be shown a request that
  // can't be answered, or the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(is_pending(c.request, kNow), c.pending) << c.name;
    dp::Permissions record;
    record.replacement = c.request;
    const auto got = pending_request(record, kRequestId.to_string(), kNow);
    EXPECT_EQ(got.has_value(), c.pending) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), kNotPending) << c.name;
    }
    EXPECT_EQ(pending_folder(record, kNow).has_value(), c.pending) << c.name;
  }
  dp::Permissions record;
  // Labels carry the Viewer's folder name as it is, markup included. Nothing is escaped at this
  // level, so whoever displays a label must treat it as plain text.
  record.replacement = request(dp::RequestTarget{dp::SubfolderTarget{{"<img src=x onerror=alert(1)>"}, {}}});
  EXPECT_EQ(pending_folder(record, kNow)->label, "~/<img src=x onerror=alert(1)>");
  // A valid id of some other request, text that does not parse and an empty string all end in the
  // same sentence; a malformed id gets no error of its own.
  for (const char* other : {"0190a1b2-c3d4-7e5f-8a9b-000000000009", "not a uuid", ""}) {
    EXPECT_EQ(pending_request(record, other, kNow).error(), kNotPending) << other;
  }
  EXPECT_EQ(pending_request({}, kRequestId.to_string(), kNow).error(), kNotPending);
}

using ValidateFolderTest = TempHome;

TEST_F(ValidateFolderTest, RefusesWhatTheAgentWouldNotServe) {
  fs::create_directories(home_ / "Work" / "out");
  fs::create_directories(home_ / "Library" / "Stuff");
  fs::create_directories(home_ / ".hidden");
  fs::create_directories(home_ / "Virelant");
  // The link's target is an ordinary folder inside home, so the two link rows fail because of the
  // link and not because of where it leads.
  fs::create_directory_symlink(home_ / "Work", home_ / "Linked");
  { std::ofstream(home_ / "file.txt") << "x"; }
  // Home is a column of its own for the last row: with "/" as home, /proc is a different mount
  // where it exists. Where it does not, the row is refused as a missing folder, with the same
  // sentence.
  const struct {
    const char* name;
    std::string home, folder;
  } refused[] = {
      {"home itself", home(), home()},
      {"outside home", home(), "/tmp"},
      {"inside Library", home(), at("Library/Stuff")},
      {"hidden", home(), at(".hidden")},
      {"bare product folder", home(), at("Virelant")},
      {"through a link", home(), at("Linked/out")},
      {"the link itself", home(), at("Linked")},
      {"a file", home(), at("file.txt")},
      {"missing", home(), at("Nowhere")},
      {"dot-dot", home(), at("Work/../Work")},
      {"another volume", "/", "/proc"},
  };
  for (const auto& c : refused) {
    const auto got = validate_folder(c.home, c.folder);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kRefused) << c.name;
  }
  // When home itself cannot be opened, the answer is the storage sentence, since choosing another
  // folder would not help.
  EXPECT_EQ(validate_folder(at("gone"), at("gone/x")).error(),
            "Could not read or save the local download permissions.");
}

// The identity lets a later check tell the approved folder from another one that has taken its
// name. The path alone could not do that.
TEST_F(ValidateFolderTest, IdentityIsTheHomeDeviceAndTheFoldersInodeAndBirth) {
  fs::create_directories(home_ / "Work" / "out");
  const auto got = validate_folder(home(), at("Work/out"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, (dp::Components{"Work", "out"}));
  struct stat home_st {
  }, folder_st{};
  ASSERT_EQ(::stat(home().c_str(), &home_st), 0);
  ASSERT_EQ(::stat(at("Work/out").c_str(), &folder_st), 0);
  // The device is compared with home's, in line with the rule that a folder on another volume is
  // refused.
  EXPECT_EQ(got->identity.device, home_st.st_dev);
  EXPECT_EQ(got->identity.inode, folder_st.st_ino);
  // Recreated under the same name, the folder is another one.
  fs::remove(home_ / "Work" / "out");
  // Made before "out" so that it can take up the inode number just freed. A file system may hand
  // that number straight out again, which would leave the two identities to differ by birth time
  // alone.
  fs::create_directory(home_ / "Work" / "keep");
  fs::create_directory(home_ / "Work" / "out");
  const auto again = validate_folder(home(), at("Work/out"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->identity, got->identity);
}

// Location requests map to fixed components below home, and a subfolder request brings its own.
// Other names no folder, so it yields none and the chooser has nothing to suggest.
TEST_F(ActiveFolderTest, EachRequestNamesItsFolder) {
  dp::Permissions record;
  const struct {
    dp::RequestTarget target;
    std::optional<dp::Components> want;
  } cases[] = {
      {{dp::Location::VireLant}, dp::Components{"Virelant", "downloads"}},
      {{dp::Location::Downloads}, dp::Components{"Downloads"}},
      {{dp::Location::Documents}, dp::Components{"Documents"}},
      {{dp::Location::Desktop}, dp::Components{"Desktop"}},
      {{dp::Location::Other}, std::nullopt},
      {{dp::SubfolderTarget{{"a", "b", "c"}, {}}}, dp::Components{"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_folder(request(c.target), home(), record), c.want) << c.target.label();
  }
  // The home argument matters here: once "Downloads" exists in the product folder, the expected
  // components follow its spelling, as the active folder's label does.
  fs::create_directories(home_ / "Virelant" / "Downloads");
  EXPECT_EQ(expected_folder(request({dp::Location::VireLant}), home(), record),
            (dp::Components{"Virelant", "Downloads"}));
}

// The last component is dropped for the start folder and kept in the label: {"a", "b", "c"} opens
// in /home/u/a/b and is labelled "~/a/b/c". A single component leaves home itself as the start, as
// does having no expected folder, which also leaves out the label.
TEST(ChooserPlace, OpensInTheParentOfTheExpectedFolder) {
  const struct {
    std::optional<dp::Components> expected;
    const char* start;
    std::optional<std::string> label;
  } cases[] = {
      {std::nullopt, "/home/u", std::nullopt},
      {dp::Components{"Downloads"}, "/home/u", "~/Downloads"},
      {dp::Components{"Virelant", "downloads"}, "/home/u/Virelant", "~/Virelant/downloads"},
      {dp::Components{"a", "b", "c"}, "/home/u/a/b", "~/a/b/c"},
  };
  for (const auto& c : cases) {
    const auto got = chooser_place("/home/u", c.expected);
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.label, c.label);
  }
  EXPECT_EQ(chooser_message(std::nullopt), kGeneral);
  // The byte 0xff cannot occur in UTF-8, so this label cannot be shown and the message falls back
  // to the general text instead of failing.
  EXPECT_EQ(chooser_message(std::string("\xff")), kGeneral);
  EXPECT_EQ(chooser_message(std::string("~/<b>x</b>")),
            std::string("Select ~/<b>x</b> to approve the Viewer\u2019s folder change. ") + kGeneral);
}

// Runs apply on records in memory only. Each row pairs a starting record and a change with either
// the expected sentence or success, and the loop then checks the effect by the kind of change.
TEST(Changes, ApproveDenyRevokeAndTheirSentences) {
  // Device 7, inode 8 and birth {5, 6}. The subfolder targets below repeat these values and vary
  // only the birth, so the birth alone decides those rows.
  const ValidatedFolder chosen{{"Work"}, {7, 8, dp::SystemTime{5, 6}}};
  const dp::RequestTarget sub_same{dp::SubfolderTarget{{"Work"}, {7, 8, dp::SystemTime{5, 6}}}};
  const dp::RequestTarget sub_other_birth{dp::SubfolderTarget{{"Work"}, {7, 8, dp::SystemTime{5, 7}}}};
  // A missing birth time does not match just any folder: the requested identity must equal the
  // chosen one in full, so this target is refused like the one born a nanosecond later.
  const dp::RequestTarget sub_no_birth{dp::SubfolderTarget{{"Work"}, {7, 8, std::nullopt}}};
  const dp::RequestTarget documents{dp::Location::Documents};
  const std::string id = kRequestId.to_string();
  const Environment plain{"/nonexistent-home", std::nullopt};
  const Environment with_dir{"/nonexistent-home", "/nonexistent-home/Docs"};
  auto with_request = [](const dp::RequestTarget& target, dp::SystemTime created = kNow) {
    dp::Permissions record;
    record.replacement = request(target, created);
    // The old grant is there so that the approval rows can show it being cleared.
    record.grants = {dp::Grant{kGrantId, {"Old"}, {}}};
    return record;
  };
  dp::Permissions granted;
  granted.active = dp::Grant{kGrantId, {"Work"}, {}};
  // With no variable set, this flag leaves nothing active, so even the id "implicit" matches
  // nothing.
  dp::Permissions all_off;
  all_off.builtin_revoked = true;

  const struct {
    const char* name;
    dp::Permissions record;
    Change change;
    Environment env;
    std::optional<std::string> error;
  } cases[] = {
      {"approve without a request", with_request(documents), Approve{std::nullopt, chosen}, plain,
       std::nullopt},
      {"approve a location", with_request(documents), Approve{id, chosen}, plain, std::nullopt},
      {"approve the same subfolder", with_request(sub_same), Approve{id, chosen}, plain, std::nullopt},
      {"subfolder born again", with_request(sub_other_birth), Approve{id, chosen}, plain,
       "The requested folder changed. Deny this request so the Viewer can try again."},
      {"subfolder without birth", with_request(sub_no_birth), Approve{id, chosen}, plain,
       "The requested folder changed. Deny this request so the Viewer can try again."},
      {"approve expired", with_request(documents, {kNow.secs - 900, kNow.nanos}), Approve{id, chosen}, plain,
       kNotPending},
      {"approve another id", with_request(documents), Approve{kGrantId.to_string(), chosen}, plain,
       kNotPending},
      {"deny", with_request(documents), Deny{id}, plain, std::nullopt},
      {"deny expired", with_request(documents, {kNow.secs - 900, kNow.nanos}), Deny{id}, plain, kNotPending},
      {"revoke the built-in", {}, Revoke{"implicit"}, plain, std::nullopt},
      {"revoke the variable's folder", {}, Revoke{"implicit"}, with_dir, std::nullopt},
      {"revoke a grant", granted, Revoke{kGrantId.to_string()}, plain, std::nullopt},
      {"revoke another id", granted, Revoke{"implicit"}, plain, kActiveChanged},
      {"revoke with nothing active", all_off, Revoke{"implicit"}, plain, kActiveChanged},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that the table's record remains for the comparison after a refusal.
    dp::Permissions record = c.record;
    const auto got = apply(record, c.change, c.env, kNow);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
      // Comparing the serialized text covers everything that would reach the file, so a change
      // applied halfway before the error would show.
      EXPECT_EQ(dp::serialize(record), dp::serialize(c.record))
          << c.name << ": a refused change leaves the record";
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    if (std::holds_alternative<Approve>(c.change)) {
      const auto* grant = std::get_if<dp::Grant>(&*record.active);
      ASSERT_TRUE(grant) << c.name;
      EXPECT_EQ(grant->path, chosen.path);
      EXPECT_EQ(grant->identity, chosen.identity);
      // Each approval makes a new version 7 id, so an id the owner saw for an earlier grant does
      // not name this one.
      EXPECT_EQ(grant->id.version(), 7);
      // Holds for the row without a request id too: choosing a folder freely also removes the
      // Viewer's waiting request.
      EXPECT_FALSE(record.replacement) << c.name;
      EXPECT_TRUE(record.grants.empty()) << c.name;
    } else if (std::holds_alternative<Deny>(c.change)) {
      // A denied request stays in the record with its state changed, instead of being removed.
      EXPECT_EQ(record.replacement->state, dp::RequestState::Denied);
      // Denying twice: the second finds nothing pending.
      EXPECT_EQ(apply(record, c.change, c.env, kNow).error(), kNotPending);
    } else {
      EXPECT_TRUE(record.active && std::holds_alternative<dp::ActiveRevoked>(*record.active)) << c.name;
      // The flag set depends on the environment, not on what was active: the variable's flag if it
      // is set, the built-in's if not. Revoking a grant sets it too; with the revoked marker alone
      // the agent would fall back to the implicit folder, as the first table shows.
      EXPECT_EQ(record.builtin_revoked, !c.env.download_dir) << c.name;
      EXPECT_EQ(record.legacy_revoked, c.env.download_dir.has_value()) << c.name;
      EXPECT_FALSE(active_folder(record, c.env)) << c.name << ": nothing serves after a revoke";
    }
  }
}

class StoreUpdate : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The test makes no "cfg" folder itself, so the first update must succeed without one
    // prepared.
    store_ = dp::PermissionStore::for_source(home_ / "cfg" / "download-source-t.json");
  }
  dp::PermissionStore store_;
};

TEST_F(StoreUpdate, LockHeldElsewhereOrABadFileRefusesAndWritesNothing) {
  const Environment env{home(), std::nullopt};
  // update demands a Committed argument. No command runs here, so the value comes from
  // outside_command_proof().
  ASSERT_TRUE(
      update(store_, Revoke{"implicit"}, env, kNow, supervision::CommitPoint::outside_command_proof()));
  const auto written = store_.read();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->builtin_revoked);
  // The same revoke now fails because update reads the record again and finds the flag written by
  // the first call.
  EXPECT_EQ(update(store_, Revoke{"implicit"}, env, kNow, supervision::CommitPoint::outside_command_proof())
                .error(),
            kActiveChanged);
  {
    // Another process's lock, shared or exclusive.
    for (int op : {LOCK_SH, LOCK_EX}) {
      // Opened without O_CREAT, so it relies on the first update having left the lock file. flock
      // locks belong to the open file and not to the process, which is why a second descriptor
      // here conflicts just as another process would. Closing it ends the lock before the next
      // round.
      const int fd = ::open(store_.lock_path().c_str(), O_RDWR);
      ASSERT_EQ(::flock(fd, op), 0);
      // No such request is recorded, so getting past the lock would give the not-pending sentence.
      // The busy sentence therefore shows that the lock comes first, and that even a shared holder
      // blocks the change.
      EXPECT_EQ(update(store_, Deny{kRequestId.to_string()}, env, kNow,
                       supervision::CommitPoint::outside_command_proof())
                    .error(),
                "A download or folder change is in progress. Try again shortly.");
      ::close(fd);
    }
  }
  ::chmod(store_.permissions().c_str(), 0644);
  // The content is still valid; only the mode has changed. Read access for group and others is
  // enough for the file to be refused, before the unknown request id is looked at.
  EXPECT_EQ(update(store_, Deny{kRequestId.to_string()}, env, kNow,
                   supervision::CommitPoint::outside_command_proof())
                .error(),
            "Could not read or save the local download permissions.");
}

// A chooser that keeps its answer until the test gives it.
class FakeChooser final : public FolderChooser {
 public:
  // A refusal returns before anything is kept, so shown_ lists only choosers that really opened
  // and done_ stays as it was.
  bool show(const ChooserShown& shown, Done done) override {
    if (refuse) return false;
    shown_.push_back(shown);
    done_ = std::move(done);
    return true;
  }
  // Empties done_ before calling it, so a set done_ means that a chooser is still waiting. Call it
  // only after a successful show.
  void answer(std::optional<std::string> path) { std::exchange(done_, nullptr)(std::move(path)); }
  // Destroys the callback without calling it, like a chooser that goes away with no answer.
  void drop() { done_ = nullptr; }

  bool refuse = false;
  std::vector<ChooserShown> shown_;
  Done done_;
};

// Connects the real commands to a fake chooser and an io_context that moves only when settle()
// polls it, so a test can stop between a call, the open chooser and the answer.
class DownloadFolderCommands : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    slot_->set(chooser_);
    add_download_folder_commands(dispatcher_, slot_);
  }

  // Dispatches; the answer once the run time has nothing more to do.
  std::optional<CommandResult> start(const std::string& name,
                                     nlohmann::json args = nlohmann::json::object()) {
    // Shared with the callback, because an approval waiting on the chooser is answered long after
    // start() has returned. An empty result means not answered yet; the test then keeps pending_
    // and looks again after settle().
    auto got = std::make_shared<std::optional<CommandResult>>();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [got](CommandResult r) { *got = std::move(r); }));
    pending_ = got;
    settle();
    return *got;
  }
  void settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more, so each round has to restart it first.
    io_.restart();
    io_.poll();
  }

  // The three variables begin without a value and the tests set what they need.
  // HomeAndIdentityFailures depends on HOME being unset at first.
  ScopedEnv home_env_{"HOME", std::nullopt};
  ScopedEnv id_env_{"VIRELANT_TARGET_ID_FILE", std::nullopt};
  ScopedEnv dir_env_{"VIRELANT_DOWNLOAD_DIR", std::nullopt};
  // Declared before the dispatcher, which takes its executor and is destroyed before it.
  boost::asio::io_context io_;
  CommandDispatcher dispatcher_{io_.get_executor()};
  std::shared_ptr<FakeChooser> chooser_ = std::make_shared<FakeChooser>();
  std::shared_ptr<FolderChooserSlot> slot_ = std::make_shared<FolderChooserSlot>();
  std::shared_ptr<std::optional<CommandResult>> pending_;
};

TEST_F(DownloadFolderCommands, OneApprovalAtATimeAndTheChoosersOutcomes) {
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("VIRELANT_TARGET_ID_FILE", at("identity.json").c_str(), 1);
  fs::create_directories(home_ / "Shared");

  auto listed = start("get_download_permissions");
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((**listed).dump(),
            R"({"active":{"id":"implicit","label":"~/Virelant/downloads"},"pending":null})");

  EXPECT_FALSE(start("approve_download_folder", free_choice()));
  // Keeps the first call's result, since the next start() points pending_ at another one.
  const auto first = pending_;
  ASSERT_EQ(chooser_->shown_.size(), 1U);
  EXPECT_EQ(chooser_->shown_[0].title, "Change the Free Download folder");
  // The chooser opens at the resolved path, which differs from home_ where /tmp is itself a link.
  EXPECT_EQ(chooser_->shown_[0].folder, fs::canonical(home_).string());
  EXPECT_EQ(chooser_->shown_[0].message, kGeneral);
  const auto second = start("approve_download_folder", free_choice());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error(), "A folder picker is already open.");
  // Cancel: null, nothing written, and the permit is free again.
  chooser_->answer(std::nullopt);
  settle();
  ASSERT_TRUE(*first);
  // Cancelling is a success with a JSON null, so a caller can tell it from both a failure and an
  // approval.
  EXPECT_EQ(**first, Value(nullptr));
  const auto config = home_ / "Library" / "Application Support" / "Virelant";
  // The iterator throws if the folder is missing, so this also relies on the commands having
  // created it. What must not be there is a permission file.
  for (const auto& entry : fs::directory_iterator(config)) {
    EXPECT_FALSE(entry.path().string().ends_with("-permissions.json")) << entry.path();
  }

  const struct {
    const char* name;
    std::function<void()> act;
    std::optional<std::string> error;
  } outcomes[] = {
      {"chooser gone", [&] { chooser_->drop(); }, "The folder picker closed unexpectedly."},
      {"refused folder", [&] { chooser_->answer(at("Library")); }, kRefused},
      {"approved", [&] { chooser_->answer(at("Shared")); }, std::nullopt},
  };
  // The rows share one home and one slot. Each start() that stays unanswered shows that the
  // outcome before it, failures included, gave the chooser permit back.
  for (const auto& o : outcomes) {
    EXPECT_FALSE(start("approve_download_folder", free_choice())) << o.name;
    const auto answer = pending_;
    o.act();
    settle();
    ASSERT_TRUE(*answer) << o.name;
    if (o.error) {
      EXPECT_EQ((*answer)->error(), *o.error) << o.name;
    } else {
      EXPECT_TRUE(**answer) << o.name;
    }
  }
  chooser_->refuse = true;
  EXPECT_EQ(start("approve_download_folder", free_choice())->error(),
            "Could not open the native folder picker.");
  // Reads the store anew, which shows that the approval was saved and not just answered.
  listed = start("get_download_permissions");
  EXPECT_EQ((**listed)["active"]["label"], "~/Shared");
  const auto id = (**listed)["active"]["id"].get<std::string>();
  // Once a grant is active, the earlier "implicit" id is stale; only the id from the latest
  // listing revokes it.
  EXPECT_EQ(start("revoke_download_folder", {{"id", "implicit"}})->error(), kActiveChanged);
  EXPECT_TRUE(*start("revoke_download_folder", {{"id", id}}));
  // Active is null and not the implicit folder: the revoke has switched off the fallback as well.
  EXPECT_EQ((**start("get_download_permissions")).dump(), R"({"active":null,"pending":null})");
  EXPECT_EQ(start("deny_download_folder_request", {{"requestId", id}})->error(), kNotPending);
}

// Each command that writes the permission store meets the quit on either
// side of its point: short of it, the answer is the quit's and the store
// stays as it was; past it, the change is made and answered done.
TEST_F(DownloadFolderCommands, EachChangeMeetsTheQuitAtItsPoint) {
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("VIRELANT_TARGET_ID_FILE", at("identity.json").c_str(), 1);
  fs::create_directories(home_ / "Shared");
  const auto approved = [](const dp::Permissions& r) {
    const auto* grant = r.active ? std::get_if<dp::Grant>(&*r.active) : nullptr;
    return grant && grant->path == dp::Components{"Shared"};
  };
  const auto denied = [](const dp::Permissions& r) {
    return r.replacement && r.replacement->state == dp::RequestState::Denied;
  };
  const auto revoked = [](const dp::Permissions& r) {
    return r.active && std::holds_alternative<dp::ActiveRevoked>(*r.active);
  };
  // The moments at which a quit can begin, in the order a command passes them. An approval reaches
  // its commit point only after the chooser has answered, so a quit while choosing still stops it.
  enum class Quit { BeforeTheCall, WhileChoosing, BeforeTheBodyRuns, Never };
  const nlohmann::json deny = {{"requestId", kRequestId.to_string()}};
  const nlohmann::json revoke = {{"id", "implicit"}};
  const struct {
    const char* what;
    const char* command;
    nlohmann::json args;
    Quit quit;
    bool changes;
    std::function<bool(const dp::Permissions&)> changed;
  } cases[] = {
      {"approve, quit first", "approve_download_folder", free_choice(), Quit::BeforeTheCall, false, approved},
      {"approve, quit while the chooser is open", "approve_download_folder", free_choice(),
       Quit::WhileChoosing, false, approved},
      {"approve, no quit", "approve_download_folder", free_choice(), Quit::Never, true, approved},
      {"deny, quit first", "deny_download_folder_request", deny, Quit::BeforeTheCall, false, denied},
      // Its point is passed at the call: a quit before the body runs is late.
      {"deny, quit after the call", "deny_download_folder_request", deny, Quit::BeforeTheBodyRuns, true,
       denied},
      {"revoke, quit first", "revoke_download_folder", revoke, Quit::BeforeTheCall, false, revoked},
      {"revoke, quit after the call", "revoke_download_folder", revoke, Quit::BeforeTheBodyRuns, true,
       revoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto source = store();
    ASSERT_TRUE(source) << source.error();
    dp::Permissions before;
    // Uses the real clock, because the dispatched commands are given no time by the test. A
    // request made at kNow would not count as pending for the deny rows.
    before.replacement = request(dp::RequestTarget{dp::Location::Downloads}, system_now());
    {
      // The inner scope releases the lock before the dispatch; if it were still held, the command
      // would answer that a change is in progress. Writing a whole new record also makes each row
      // independent of the one before.
      const auto lock = source->lock(dp::LockKind::Exclusive);
      ASSERT_TRUE(lock);
      ASSERT_TRUE(source->write(before));
    }
    if (c.quit == Quit::BeforeTheCall) (void)dispatcher_.begin_quit();
    std::optional<CommandResult> answer;
    ASSERT_TRUE(
        dispatcher_.dispatch(c.command, c.args, [&answer](CommandResult r) { answer = std::move(r); }));
    // settle() has not polled the context yet, so the quit falls between the call and the
    // command's body.
    if (c.quit == Quit::BeforeTheBodyRuns) (void)dispatcher_.begin_quit();
    settle();
    // Set only if this row opened the chooser; the deny and revoke rows skip the block.
    if (chooser_->done_) {
      if (c.quit == Quit::WhileChoosing) (void)dispatcher_.begin_quit();
      chooser_->answer(at("Shared"));
      settle();
    }
    // Ends the quit so that the next row starts with a dispatcher that accepts work.
    dispatcher_.end_quit();
    ASSERT_TRUE(answer);
    const auto after = source->read();
    ASSERT_TRUE(after);
    if (c.changes) {
      EXPECT_TRUE(*answer) << answer->error().dump();
      EXPECT_TRUE(c.changed(*after)) << dp::serialize(*after);
    } else {
      EXPECT_EQ(*answer, CommandResult(std::unexpect, Value("Virelant is quitting.")));
      EXPECT_EQ(dp::serialize(*after), dp::serialize(before));
    }
  }
}

TEST_F(DownloadFolderCommands, HomeAndIdentityFailures) {
  // The identity file cannot be made below a plain file.
  { std::ofstream(home_ / "plain") << "x"; }
  ::setenv("VIRELANT_TARGET_ID_FILE", at("plain/identity.json").c_str(), 1);
  // HOME is unset during these calls, yet the identity sentence comes back, so the identity is
  // read before home is looked at.
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"get_download_permissions", nlohmann::json::object()},
      {"approve_download_folder", free_choice()},
      {"revoke_download_folder", {{"id", "implicit"}}}};
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(start(command, args)->error(), "Could not read this Mac\u2019s Virelant Target identity.")
        << command;
  }
  ::setenv("VIRELANT_TARGET_ID_FILE", at("identity.json").c_str(), 1);
  // With the identity readable, the unset HOME now shows. A HOME that names a missing folder gets
  // the same sentence below.
  EXPECT_EQ(start("approve_download_folder", free_choice())->error(),
            "Could not open the home folder on this Mac.");
  ::setenv("HOME", at("missing").c_str(), 1);
  EXPECT_EQ(start("approve_download_folder", free_choice())->error(),
            "Could not open the home folder on this Mac.");
}

TEST(PickFolder, NulInPathOrLabelIsRefusedBeforeTheChooser) {
  FolderChooserSlot slot;
  auto chooser = std::make_shared<FakeChooser>();
  slot.set(chooser);
  boost::asio::io_context io;
  std::vector<std::string> errors;
  // The explicit lengths 4 and 5 keep the text after the embedded NUL; built from the literal
  // alone, the strings would end there and be accepted.
  for (auto [start, label] : {std::pair<std::string, std::optional<std::string>>{std::string("/a\0b", 4), {}},
                              {"/a", std::string("~/x\0y", 5)}}) {
    boost::asio::co_spawn(
        io,
        [&, start, label]() -> boost::asio::awaitable<void> {
          errors.push_back((co_await pick_folder(slot, start, label)).error());
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(errors, (std::vector<std::string>{"Invalid folder path.", "Invalid folder label."}));
  // Both calls are refused before show() and before the slot records anything as shown, so no
  // shortened path or label reaches a chooser.
  EXPECT_TRUE(chooser->shown_.empty());
  EXPECT_FALSE(slot.last_shown());
}

}  // namespace
}  // namespace virelant::desktop_shell::download_folders

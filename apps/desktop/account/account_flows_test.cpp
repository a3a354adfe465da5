// Sign-in, restore, sign-out, revalidation and the revocation queue against
// the scripted account service, with the keychain in memory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/account/desktop_login_state.hpp"
#include "apps/desktop/account/memory_credential_store.hpp"
#include "apps/desktop/account/registration.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/sha256.hpp"
#include "shared/store/atomic_write.hpp"
#include "tests/support/mock_account_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::desktop_login::flows_test {
namespace {

using supervision::ServerProcessState;
using supervision::testing::FakeWorld;
using supervision::testing::outside;
using supervision::testing::run;
using testkit::MockAccountService;
using testkit::MockAnswer;
using Json = nlohmann::json;

// Set at namespace scope because the fixture already makes a client in SetUp.
[[maybe_unused]] const bool kTrustsTestCa = (testkit::install_test_ca_environment(), true);

using testkit::account_fixtures::answer_agreeably;
using testkit::account_fixtures::kLogout;
using testkit::account_fixtures::kMe;
using testkit::account_fixtures::kOtherUserId;
using testkit::account_fixtures::kPoll;
using testkit::account_fixtures::kPollToken;
using testkit::account_fixtures::kRegister;
using testkit::account_fixtures::kSession;
using testkit::account_fixtures::kStart;
using testkit::account_fixtures::kToken;
using testkit::account_fixtures::kTransaction;
using testkit::account_fixtures::kUserId;
using testkit::account_fixtures::session_body;
using testkit::account_fixtures::start_body;
using testkit::account_fixtures::user_body;

// Joins the login state, the server process state, a temporary home, an in-memory keychain and the
// scripted service. Scripted answers are used up one by one, after which a path falls back to its
// agreeable default; many tests script a single failure and rely on the next request succeeding.
class AccountFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockAccountService::start();
    ASSERT_TRUE(started) << started.error();
    mock_.emplace(std::move(*started));
    login_ = new_login();
    answer_agreeably(*mock_);
  }

  // Shares store_ with earlier instances but starts with no ceremony in memory, so replacing
  // login_ acts as a restart of the desktop.
  std::unique_ptr<DesktopLoginState> new_login() {
    return std::make_unique<DesktopLoginState>(AccountClient::create(mock_->origin()), store_);
  }

  // Runs the three steps in their required order. A failed start or poll gets a prefix, while a
  // completion error comes back bare, so a test that compares with "invalid" cannot be satisfied
  // by an earlier step.
  std::expected<AccountUser, std::string> sign_in() {
    auto started = run(start_desktop_login(*login_, "owner@example.com"));
    if (!started) return std::unexpected("start: " + started.error());
    if (const auto polled = run(poll_desktop_login(*login_)); polled != PollAnswer::Approved) {
      return std::unexpected("poll: " + std::string(poll_word(polled)));
    }
    return run(complete_desktop_login(*login_, state_, outside()));
  }

  // The "error " prefix keeps a restore that failed apart from one that succeeded with a status
  // word.
  std::string restore_status() {
    auto restored = run(restore_desktop_session(*login_, state_, outside()));
    return restored ? std::string(restored->status) : "error " + restored.error();
  }

  std::size_t count(std::string_view path) const { return mock_->requests(path).size(); }

  // Declared first because state_ takes its services from it and HOME points into its folder;
  // members are destroyed in reverse, so it outlives both.
  FakeWorld world_;
  ServerProcessState state_{world_.services()};
  // Sends the identity and binding files, which live under the home's Library folder, into the
  // temporary home.
  testkit::ScopedEnv home_{"HOME", world_.home.path().string()};
  testkit::ScopedEnv identity_{"VIRELANT_TARGET_ID_FILE", std::nullopt};
  // Shared so that its items outlive a replaced login_ and the tests can read and change them
  // directly.
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
  std::optional<MockAccountService> mock_;
  std::unique_ptr<DesktopLoginState> login_;
};

TEST_F(AccountFlows, SignInProvesTheVerifierRegistersThisTargetAndSurvivesARestart) {
  // The surrounding blanks must be gone from the address in the request, which is checked below.
  auto started = run(start_desktop_login(*login_, " \t owner@example.com \n"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->expires_in_seconds, 600u);
  EXPECT_EQ(started->poll_interval_seconds, 3u);
  // One scripted answer: the first poll uses it up and the second gets the default, approved.
  mock_->script(kPoll, {{202, R"({"status":"pending"})"}});
  EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Pending);
  EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Approved);
  auto user = run(complete_desktop_login(*login_, state_, outside()));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id.to_string(), kUserId);

  const Json start = Json::parse(mock_->requests(kStart).at(0).body);
  EXPECT_EQ(start.at("email"), "owner@example.com");
  const auto challenge = start.at("verifier_challenge").get<std::string>();
  // A 32-byte SHA-256 digest in unpadded base64url is 43 characters long.
  EXPECT_EQ(challenge.size(), 43u);
  const auto polled = mock_->requests(kPoll);
  const auto exchanged = mock_->requests(kSession).at(0).body;
  EXPECT_EQ(exchanged, polled.at(0).body) << "the exchange repeats the poll's three values";
  const Json poll = Json::parse(exchanged);
  EXPECT_EQ(poll.at("transaction_id"), kTransaction);
  EXPECT_EQ(poll.at("poll_token"), kPollToken);
  // The digest is taken over the decoded verifier bytes, not over the verifier's text as PKCE's
  // S256 method does. Hashing the text would give another challenge.
  const auto raw = base::base64url_decode(poll.at("verifier").get<std::string>());
  ASSERT_TRUE(raw);
  EXPECT_EQ(base::base64url_encode(base::sha256(std::span<const std::uint8_t>(*raw))), challenge);

  const auto registered = mock_->requests(kRegister).at(0);
  EXPECT_EQ(registered.headers.get("Authorization"), "Bearer " + std::string(kToken));
  // The secret kept in the keychain has to be the very one sent with the registration, as the body
  // comparison below shows.
  const auto secret = store_->item(kRegistrationSecretItem);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(canonical_secret(*secret));
  // The target id is not known beforehand, so it is read back from the identity file and then
  // expected in both the request and the binding.
  const auto target_file =
      store::read_file(world_.home / "Library/Application Support/Virelant/target-identity.json");
  ASSERT_TRUE(target_file);
  const auto target_id = Json::parse(*target_file).at("target_id").get<std::string>();
  EXPECT_EQ(registered.body, R"({"target_id":")" + target_id + R"(","registration_secret":")" + *secret +
                                 R"(","device_name":"Virelant Mac","platform":"macos"})");
  EXPECT_EQ(store_->item(kActiveSessionItem), kToken);
  const auto binding = world_.home / "Library/Application Support/Virelant/target-registration-binding.json";
  // Compared byte for byte, including the two-space indent and the absence of a final newline. An
  // unreadable file becomes empty text and fails the comparison instead of ending the test
  // program.
  EXPECT_EQ(store::read_file(binding).value_or(""), "{\n  \"version\": 1,\n  \"target_id\": \"" + target_id +
                                                        "\",\n  \"owner_user_id\": \"" +
                                                        std::string(kUserId) + "\"\n}");
  struct stat st {};
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  ASSERT_EQ(::stat(binding.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next desktop finds the stored session.
  login_ = new_login();
  EXPECT_EQ(restore_status(), "signed-in");
  // While this flag is set, starts are blocked, so a restored session must leave it clear.
  EXPECT_FALSE(state_.logout_in_progress.load());
}

TEST_F(AccountFlows, StartRefusals) {
  struct Case {
    std::string name;
    MockAnswer answer;
    std::string_view code;
  };
  // The same refusals as in the client's own test, here to show that the code reaches the caller
  // of the flow. The 601 body is spelled out because this start_body takes no expiry.
  const std::vector<Case> cases = {
      {"2049 bytes", {202, start_body() + std::string(2049 - start_body().size(), ' ')}, "unavailable"},
      {"extra key", {202, start_body(kTransaction, R"(,"x":1)")}, "unavailable"},
      {"repeated key", {202, start_body(kTransaction, R"(,"expires_in_seconds":600)")}, "unavailable"},
      {"601",
       {202, R"({"transaction_id":")" + std::string(kTransaction) + R"(","poll_token":")" +
                 std::string(kPollToken) + R"(","expires_in_seconds":601,"poll_interval_seconds":3})"},
       "unavailable"},
      {"upper-case id", {202, start_body("0190A4B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B")}, "unavailable"},
      {"302", {302, "", {{"Location", "/moved"}}}, "unavailable"},
      {"400", {400, ""}, "invalid_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->script(kStart, {c.answer});
    EXPECT_EQ(run(start_desktop_login(*login_, "owner@example.com")).error(), c.code);
    // A ceremony kept after a refused start would be polled and get the default approval; Invalid
    // shows there is none.
    EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Invalid) << "no ceremony is left behind";
  }
  EXPECT_EQ(count("/moved"), 0u) << "a redirect is never followed";

  // Forgets the starts above, so the zero count below speaks only for addresses refused before
  // sending.
  mock_->clear_requests();
  // One byte over the limit, a control character inside, and nothing left after trimming.
  for (const std::string& address :
       {std::string(255, 'a'), std::string("a\nb@example.com"), std::string(" \t")}) {
    EXPECT_EQ(run(start_desktop_login(*login_, address)).error(), "invalid_email");
  }
  EXPECT_EQ(count(kStart), 0u);
  // 254 is the longest length accepted. The text has no @ sign, so the shape of an address is not
  // judged here but left to the service.
  ASSERT_TRUE(run(start_desktop_login(*login_, std::string(254, 'a'))));
  EXPECT_EQ(Json::parse(mock_->requests(kStart).at(0).body).at("email"), std::string(254, 'a'));

  // The start above left its ceremony waiting. A second one is refused until a reset drops the
  // first.
  EXPECT_EQ(run(start_desktop_login(*login_, "owner@example.com")).error(), "busy")
      << "one ceremony at a time";
  ASSERT_TRUE(run(reset_desktop_login(*login_)));
  EXPECT_TRUE(run(start_desktop_login(*login_, "owner@example.com")));

  auto held = login_->operation_lock().try_lock();
  EXPECT_EQ(run(start_desktop_login(*login_, "owner@example.com")).error(), "busy");
}

TEST_F(AccountFlows, PollAnswersAndTheCeremonyTheyLeave) {
  EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Invalid);
  EXPECT_EQ(count(kPoll), 0u) << "no ceremony, no request";
  struct Case {
    MockAnswer answer;
    PollAnswer first;
    PollAnswer next;  // the following poll (the default answers approved)
  };
  // `next` tells whether the ceremony survived: Approved means it was still there to poll, Invalid
  // means it was dropped. A 200 with pending or a 202 with approved is treated as a passing fault
  // and keeps the ceremony. A 410 or 401 ends it, even when the body says approved.
  const Case cases[] = {
      {{202, R"({"status":"pending"})"}, PollAnswer::Pending, PollAnswer::Approved},
      {{200, R"({"status":"pending"})"}, PollAnswer::Unavailable, PollAnswer::Approved},
      {{202, R"({"status":"approved"})"}, PollAnswer::Unavailable, PollAnswer::Approved},
      {{410, R"({"status":"approved"})"}, PollAnswer::Expired, PollAnswer::Invalid},
      {{401, ""}, PollAnswer::Invalid, PollAnswer::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    // The rows that keep the ceremony would otherwise make the next start answer "busy".
    ASSERT_TRUE(run(reset_desktop_login(*login_)));
    ASSERT_TRUE(run(start_desktop_login(*login_, "owner@example.com")));
    mock_->script(kPoll, {c.answer});
    EXPECT_EQ(run(poll_desktop_login(*login_)), c.first);
    EXPECT_EQ(run(poll_desktop_login(*login_)), c.next);
  }
}

TEST_F(AccountFlows, CompletionBeforeApprovalOrAfterAFailedExchange) {
  ASSERT_TRUE(run(start_desktop_login(*login_, "owner@example.com")));
  // Completing too early is refused but does no harm: the same ceremony is then polled and
  // completed.
  EXPECT_EQ(run(complete_desktop_login(*login_, state_, outside())).error(), "invalid") << "still waiting";
  mock_->script(kPoll, {{200, R"({"status":"approved"})"}});
  ASSERT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Approved);
  // Only the first exchange fails; the repeat below gets the default answer.
  mock_->script(kSession, {{503, ""}});
  EXPECT_EQ(run(complete_desktop_login(*login_, state_, outside())).error(), "unavailable");
  EXPECT_TRUE(run(complete_desktop_login(*login_, state_, outside())))
      << "a 503 leaves the ceremony approved";
  // The failed exchange and its repeat. The early completion sent none.
  EXPECT_EQ(count(kSession), 2u);

  // Signs out first so that the second ceremony does not begin with a session in place.
  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  ASSERT_TRUE(run(start_desktop_login(*login_, "owner@example.com")));
  ASSERT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Approved);
  // Used up by the first completion. An exchange sent by the second would succeed, so its
  // "invalid" shows that the ceremony is gone.
  mock_->script(kSession, {{410, ""}});
  EXPECT_EQ(run(complete_desktop_login(*login_, state_, outside())).error(), "invalid");
  EXPECT_EQ(run(complete_desktop_login(*login_, state_, outside())).error(), "invalid")
      << "a 410 ends the ceremony";
}

TEST_F(AccountFlows, RefusedRegistrationGivesTheSessionUp) {
  struct Case {
    int status;
    std::string_view code;
    int revoke_status;
    bool queued;  // the token waits in "pending-revocation"
  };
  // 409 and 403 have codes of their own, 500 and 503 share one, and a 401 means the session itself
  // is refused. The last row repeats the conflict with a failing revocation, which puts the token
  // in the queue.
  const Case cases[] = {
      {409, "target_conflict", 204, false},
      {403, "target_limit_reached", 204, false},
      {500, "target_registration_required", 204, false},
      {503, "target_registration_required", 204, false},
      {401, "invalid", 204, false},
      {409, "target_conflict", 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Removes a queued token and the other items of the row before, so the checks below see only
    // this row.
    store_->items.clear();
    mock_->clear_requests();
    mock_->script(kRegister, {{c.status, ""}});
    mock_->script(kLogout, {{c.revoke_status, ""}});
    EXPECT_EQ(sign_in().error(), c.code);
    EXPECT_FALSE(store_->item(kActiveSessionItem));
    const auto revoked = mock_->requests(kLogout);
    ASSERT_EQ(revoked.size(), 1u) << "revoked at once";
    EXPECT_EQ(revoked[0].headers.get("Authorization"), "Bearer " + std::string(kToken));
    // A confirmed revocation leaves no queue item at all, rather than an empty one.
    EXPECT_EQ(store_->item(kPendingRevocationItem),
              c.queued ? std::optional<std::string>(kToken) : std::nullopt);
  }
}

TEST_F(AccountFlows, OverLimitSignsInButKeepsStartsBlockedUntilAValidCheck) {
  ASSERT_TRUE(sign_in());
  EXPECT_FALSE(state_.logout_in_progress.load());
  // Revalidation registers the target again, so the limit can be met long after a sign-in that
  // succeeded.
  mock_->script(kRegister, {{423, ""}});
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::TargetOverLimit);
  EXPECT_TRUE(state_.logout_in_progress.load());
  // The user lookup fails this time. That says nothing about the limit, so the block has to stay
  // as it was.
  mock_->script(kMe, {{503, ""}});
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::Unavailable)
      << "bound to this account, the service unreachable";
  EXPECT_TRUE(state_.logout_in_progress.load()) << "only a valid check opens starts again";
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::Valid);
  EXPECT_FALSE(state_.logout_in_progress.load());

  // Over the limit at sign-in: signed in all the same, starts blocked.
  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  mock_->script(kRegister, {{423, ""}});
  // The code is an error, yet the session is kept, unlike after the other refused registrations.
  EXPECT_EQ(sign_in().error(), "target_over_limit");
  EXPECT_EQ(store_->item(kActiveSessionItem), kToken);
  EXPECT_TRUE(state_.logout_in_progress.load());
  // A sign-out with nobody signed in answers "invalid", so its success proves the session was
  // live.
  EXPECT_TRUE(run(logout_desktop_session(*login_, state_, outside()))) << "signed in";
}

TEST_F(AccountFlows, AnIssuedSessionIsFinishedByARepeatedCompletionOrARestore) {
  // Fails the user lookup that follows the exchange. By then the service has issued the token, so
  // losing it would leave a live session nobody could end; storing it first prevents that.
  mock_->script(kMe, {{503, ""}});
  EXPECT_EQ(sign_in().error(), "unavailable");
  EXPECT_EQ(store_->item(kActiveSessionItem), kToken) << "stored before the lookup";
  EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Approved) << "issued";
  // The restore finds the stored token, and the lookup now gets the default answer.
  EXPECT_EQ(restore_status(), "signed-in");
  EXPECT_EQ(run(poll_desktop_login(*login_)), PollAnswer::Invalid) << "the restore ended the ceremony";

  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  mock_->script(kMe, {{503, ""}});
  EXPECT_EQ(sign_in().error(), "unavailable");
  // Counted before the repeat: a completion that finds an issued session goes on from it instead
  // of exchanging again.
  const auto exchanges = count(kSession);
  EXPECT_TRUE(run(complete_desktop_login(*login_, state_, outside())));
  EXPECT_EQ(count(kSession), exchanges) << "no second exchange";

  // A user that changed, or a 401, gives the session up.
  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  // The lookup names another user than the exchange did, so the session is dropped instead of
  // being tied to either account.
  mock_->script(kMe, {{200, user_body(kOtherUserId)}});
  EXPECT_EQ(sign_in().error(), "invalid");
  EXPECT_FALSE(store_->item(kActiveSessionItem));
}

TEST_F(AccountFlows, ResetDuringIssuedQueuesTheSessionAndQuitKeepsItQueued) {
  mock_->script(kMe, {{503, ""}});
  // Leaves an issued session that is stored but not finished.
  EXPECT_EQ(sign_in().error(), "unavailable");
  // A reset's own flush queues it; here the aborted list is left for the quit.
  run(login_->reset());
  EXPECT_EQ(login_->account().aborted.size(), 1u);
  mock_->clear_requests();
  // Moves the aborted token into the stored queue and deletes the active item without using the
  // network, so the revocation can still be sent after a later start.
  ASSERT_TRUE(run(finish_desktop_quit(*login_, state_)));
  EXPECT_EQ(store_->item(kPendingRevocationItem), kToken);
  EXPECT_FALSE(store_->item(kActiveSessionItem)) << "no longer the stored session";
  EXPECT_TRUE(mock_->requests().empty()) << "the quit sends nothing";
}

TEST_F(AccountFlows, RestoreAnswers) {
  // Leaves the registration secret, identity and binding in place for the rows, which reset only
  // the active and pending items.
  ASSERT_TRUE(sign_in());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string status;
    bool active_kept;
    std::size_t me_requests;
  };
  // Unlike at sign-in, a refused registration keeps the stored session here and only changes the
  // status. Only a 401 or a local finding clears it. A token queued for revocation, a malformed
  // one or none at all is settled without asking the service, hence zero lookups.
  const std::vector<Case> cases = {
      {"signed in", [] {}, "signed-in", true, 1},
      {"service down",
       [&] {
         mock_->script(kMe, {{503, ""}});
       },
       "unavailable", true, 1},
      {"conflict",
       [&] {
         mock_->script(kRegister, {{409, ""}});
       },
       "target-conflict", true, 1},
      {"limit",
       [&] {
         mock_->script(kRegister, {{403, ""}});
       },
       "target-limit-reached", true, 1},
      {"registration failed",
       [&] {
         mock_->script(kRegister, {{500, ""}});
       },
       "registration-required", true, 1},
      {"over limit",
       [&] {
         mock_->script(kRegister, {{423, ""}});
       },
       "target-over-limit", true, 1},
      {"revoked",
       [&] {
         mock_->script(kMe, {{401, ""}});
       },
       "signed-out", false, 1},
      {"queued for revocation",
       [&] { store_->items[std::string(kPendingRevocationItem)] = std::string(kToken); }, "signed-out", false,
       0},
      {"42 characters",
       [&] { store_->items[std::string(kActiveSessionItem)] = std::string(kToken.substr(0, 42)); },
       "signed-out", false, 0},
      {"nothing stored", [&] { store_->items.erase(std::string(kActiveSessionItem)); }, "signed-out", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a good session back and empties the queue. This has to come before arrange(), which
    // then spoils one thing.
    store_->items[std::string(kActiveSessionItem)] = std::string(kToken);
    store_->items.erase(std::string(kPendingRevocationItem));
    c.arrange();
    mock_->clear_requests();
    // A fresh state, as after a restart, so that nothing remembered from the row before can
    // answer.
    login_ = new_login();
    EXPECT_EQ(restore_status(), c.status);
    EXPECT_EQ(store_->item(kActiveSessionItem).has_value(), c.active_kept);
    EXPECT_EQ(count(kMe), c.me_requests);
  }

  // A keychain that cannot be read must not pass for an empty one: the answer is an error, not
  // "signed-out".
  store_->failing.insert(std::string(kActiveSessionItem));
  EXPECT_EQ(restore_status(), "error secure_storage");
  store_->failing.clear();
  state_.quitting = true;
  EXPECT_EQ(restore_status(), "error Virelant is quitting.");
}

TEST_F(AccountFlows, ABindingToAnotherAccountIsAConflictWithoutARequest) {
  const auto folder = world_.home / "Library/Application Support/Virelant";
  std::filesystem::create_directories(folder);
  // Plants a known target id so that the binding below names this very target and differs only in
  // its owner.
  ASSERT_TRUE(store::atomic_replace(folder / "target-identity.json",
                                    R"({"version":1,"target_id":"0190a4b2-7c3d-7e4f-8a1b-00000000000a"})"));
  ASSERT_TRUE(save_binding(folder / std::string(kBindingFileName),
                           *base::parse_uuid("0190a4b2-7c3d-7e4f-8a1b-00000000000a"),
                           *base::parse_uuid(kOtherUserId)));
  // Stored directly, since a sign-in would meet the conflict already.
  store_->items[std::string(kActiveSessionItem)] = std::string(kToken);
  EXPECT_EQ(restore_status(), "target-conflict");
  // The binding file settles the conflict, so the service is not asked to register a target that
  // belongs to another account.
  EXPECT_EQ(count(kRegister), 0u);
  EXPECT_EQ(sign_in().error(), "target_conflict");
  EXPECT_EQ(count(kRegister), 0u);
}

// The sign-in's completion, the sign-out, and the restore and revalidation
// that the service answers with a 401 or that find the account over its
// Target limit meet the quit at their commit points: short of it nothing
// local changes, the agent is not brought to rest and nothing is sent to
// end the session (an issued session the completion will not keep is
// revoked, as every abandoned one); past it the change is made and
// answered done.
TEST_F(AccountFlows, TheAccountsChangesMeetTheQuitAtTheirPoints) {
  using Body = std::function<std::expected<void, std::string>(supervision::CommitPoint)>;
  // Done only with `status`, once `path` answers `answer`.
  const auto restore = [this](std::string_view path, MockAnswer answer, std::string_view status) -> Body {
    return [this, path, answer, status](supervision::CommitPoint c) -> std::expected<void, std::string> {
      // Scripted inside the body, which runs after the loop's sign-in; set any earlier, that
      // sign-in would use the answer up.
      mock_->script(path, {answer});
      auto restored = run(restore_desktop_session(*login_, state_, std::move(c)));
      if (!restored) return std::unexpected(restored.error());
      if (restored->status != status) return std::unexpected(std::string(restored->status));
      return {};
    };
  };
  const auto revalidate = [this](std::string_view path, MockAnswer answer,
                                 RevalidationStatus status) -> Body {
    return [this, path, answer, status](supervision::CommitPoint c) -> std::expected<void, std::string> {
      mock_->script(path, {answer});
      const auto got = run(revalidate_desktop_session(*login_, state_, c));
      // Revalidation answers a quit with an empty optional. It becomes the same text the other
      // flows return as their error, so the loop can compare one string.
      if (!got) return std::unexpected(std::string(supervision::kQuittingText));
      if (*got != status) return std::unexpected(std::string(supervision::revalidation_word(*got)));
      return {};
    };
  };
  // Only the sign-out sends a logout: after a 401 the service has already ended the session, and
  // over the limit the session is kept. The completion is the one change that leaves the agent
  // running.
  const struct {
    const char* what;
    bool signed_in_before;
    Body body;
    bool signed_in_after_change;
    bool sends_logout;
    bool rests_the_agent;
  } cases[] = {
      {"complete_desktop_login", false,
       [this](supervision::CommitPoint c) -> std::expected<void, std::string> {
         // Start and poll take no commit point; only the completion after them does.
         if (!run(start_desktop_login(*login_, "owner@example.com"))) return std::unexpected("start");
         if (run(poll_desktop_login(*login_)) != PollAnswer::Approved) return std::unexpected("poll");
         auto user = run(complete_desktop_login(*login_, state_, std::move(c)));
         if (!user) return std::unexpected(user.error());
         return {};
       },
       true, false, false},
      {"logout_desktop_session", true,
       [this](supervision::CommitPoint c) {
         return run(logout_desktop_session(*login_, state_, std::move(c)));
       },
       false, true, true},
      {"restore_desktop_session, revoked", true, restore(kMe, {401, ""}, "signed-out"), false, false, true},
      {"restore_desktop_session, over the limit", true, restore(kRegister, {423, ""}, "target-over-limit"),
       true, false, true},
      {"revalidate_desktop_session, revoked", true, revalidate(kMe, {401, ""}, RevalidationStatus::SignedOut),
       false, false, true},
      {"revalidate_desktop_session, over the limit", true,
       revalidate(kRegister, {423, ""}, RevalidationStatus::TargetOverLimit), true, false, true},
  };
  // First with the quit ahead of the commit point, then with the point passed.
  for (const bool past : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (past ? ", past the point" : ", short of it"));
      // Each row starts from an empty keychain, a state without a ceremony and a cleared flag,
      // since a row past its point may have left the flag set.
      store_->items.clear();
      login_ = new_login();
      state_.logout_in_progress = false;
      if (c.signed_in_before) {
        ASSERT_TRUE(sign_in());
      }
      // Keeps the requests of the preparing sign-in out of the logout count.
      mock_->clear_requests();
      int asked = 0;
      // The callback's answer decides whether the change may go on. Counting the calls shows that
      // a flow asks once, so it cannot get two different answers midway.
      const auto point = supervision::CommitPoint::decided_by([&asked, past] {
        ++asked;
        return past;
      });
      const auto answer = c.body(point);
      EXPECT_EQ(asked, 1);
      // Short of the point, the state before the change must still hold.
      const bool signed_in = past ? c.signed_in_after_change : c.signed_in_before;
      if (past) {
        EXPECT_TRUE(answer) << answer.error();
      } else {
        EXPECT_EQ(answer.error(), "Virelant is quitting.");
      }
      EXPECT_EQ(state_.logout_in_progress.load(), past && c.rests_the_agent) << "the agent brought to rest";
      EXPECT_EQ(store_->item(kActiveSessionItem).has_value(), signed_in);
      // Checks the outcome through a real restore as well. The row's scripted answer is used up by
      // now, so the service agrees with whatever is stored.
      EXPECT_EQ(restore_status(), signed_in ? "signed-in" : "signed-out");
      // The completion's row is left out because its abandoned session is revoked even short of
      // the point.
      if (c.signed_in_before) {
        EXPECT_EQ(count(kLogout), past && c.sends_logout ? 1u : 0u) << "the revocation sent";
      }
    }
  }
}

TEST_F(AccountFlows, SignOutRevokesOrQueuesAndEndsTheSession) {
  EXPECT_EQ(run(logout_desktop_session(*login_, state_, outside())).error(), "invalid") << "nobody signed in";
  ASSERT_TRUE(sign_in());
  // The sign-out must succeed locally even when the service fails; the token then moves from the
  // active item to the queue.
  mock_->script(kLogout, {{503, ""}});
  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  EXPECT_FALSE(store_->item(kActiveSessionItem));
  EXPECT_EQ(store_->item(kPendingRevocationItem), kToken);
  EXPECT_TRUE(state_.logout_in_progress.load()) << "starts stay blocked until a sign-in";
  EXPECT_EQ(run(logout_desktop_session(*login_, state_, outside())).error(), "invalid");

  // Removes the token queued above, which would otherwise still be there at the last check.
  store_->items.clear();
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(run(logout_desktop_session(*login_, state_, outside())));
  EXPECT_FALSE(store_->item(kPendingRevocationItem)) << "confirmed at once";
}

TEST_F(AccountFlows, RevalidationClearsOnlyOnADefinitiveAnswer) {
  // The agreeable defaults would answer a lookup, so SignedOut comes from having no session.
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::SignedOut);
  EXPECT_TRUE(mock_->requests().empty()) << "nobody signed in: no request";

  struct Case {
    std::string name;
    MockAnswer me;
    RevalidationStatus status;
    bool cleared;
  };
  // A 503 proves nothing about the session and keeps it. A 401, or a lookup that names another
  // user, is definitive and clears it.
  const std::vector<Case> cases = {
      {"valid", {200, user_body()}, RevalidationStatus::Valid, false},
      {"unreachable", {503, ""}, RevalidationStatus::Unavailable, false},
      {"another account", {200, user_body(kOtherUserId)}, RevalidationStatus::SignedOut, true},
      {"401", {401, ""}, RevalidationStatus::SignedOut, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->items.clear();
    login_ = new_login();
    ASSERT_TRUE(sign_in());
    // Scripted after the sign-in, whose own user lookup would take the answer.
    mock_->script(kMe, {c.me});
    EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), c.status);
    EXPECT_EQ(!store_->item(kActiveSessionItem).has_value(), c.cleared);
  }

  // Revalidation does not wait for the operation lock; while another operation holds it, the
  // answer is Busy.
  auto held = login_->operation_lock().try_lock();
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::Busy);
  held.release();
  // A quit already under way is also Busy, unlike a quit met at the commit point, which gives the
  // empty answer.
  state_.quitting = true;
  EXPECT_EQ(run(revalidate_desktop_session(*login_, state_, outside())), RevalidationStatus::Busy);
}

TEST_F(AccountFlows, WithoutASecretServiceTheIssuedSessionIsRevokedAtOnce) {
  // With the whole store failing, the token can be neither kept nor queued, so revoking it at once
  // is the only way not to leave it live.
  store_->all_fail = true;
  EXPECT_EQ(sign_in().error(), "secure_storage");
  EXPECT_EQ(count(kLogout), 1u);
  EXPECT_EQ(restore_status(), "error secure_storage");
}

TEST(RevocationQueue, AddsRemovesAndRefusesOverTheLimit) {
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  DesktopAccountState account(store);
  const std::string a(kToken);
  const std::string b(kPollToken);
  // Adding `a` a second time changes nothing: the queue keeps one line per token in the order of
  // arrival, joined by newlines with none at the end.
  ASSERT_TRUE(account.enqueue_revocation(a));
  ASSERT_TRUE(account.enqueue_revocation(b));
  ASSERT_TRUE(account.enqueue_revocation(a));
  EXPECT_EQ(store->item(kPendingRevocationItem), a + "\n" + b);
  ASSERT_TRUE(account.remove_queued_revocation(a));
  EXPECT_EQ(store->item(kPendingRevocationItem), b);
  ASSERT_TRUE(account.remove_queued_revocation(b));
  EXPECT_FALSE(store->item(kPendingRevocationItem)) << "deleted rather than stored empty";

  // The limit applies to the length of the stored text, one separator included, and not to the
  // number of tokens.
  store->items[std::string(kPendingRevocationItem)] = std::string(65'500, 'x');
  EXPECT_FALSE(account.enqueue_revocation(a)) << "65,500 + 43 + 1 > 65,536";
  // Carriage returns and blank lines are tolerated, so this text yields just the two tokens.
  store->items[std::string(kPendingRevocationItem)] = "\r\n" + a + "\r\n\n" + b;
  EXPECT_TRUE(active_is_pending(*store->item(kPendingRevocationItem), b));
  EXPECT_EQ(queue_lines(*store->item(kPendingRevocationItem)).size(), 2u);
}

TEST(RevocationWorker, FailureDelaysGrowToTheirCeiling) {
  struct Case {
    std::uint64_t step;
    std::uint16_t jitter;
    std::chrono::milliseconds delay;
  };
  // The rows fit a delay of four fifths of the step plus the jitter modulo one fifth of it plus 1
  // ms. For step 5 that is 4000 ms plus jitter % 1001: 1000 gives 5000, while 1001 wraps to 0 and
  // gives 4000. Step 60 with 12000 gives 48000 + 12000 = 60000, so the step is the ceiling.
  const Case cases[] = {
      {5, 0, std::chrono::milliseconds(4000)},       {5, 1000, std::chrono::milliseconds(5000)},
      {5, 1001, std::chrono::milliseconds(4000)},    {10, 2001, std::chrono::milliseconds(8000)},
      {60, 12000, std::chrono::milliseconds(60000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_revocation::failure_delay(c.step, c.jitter), c.delay) << c.step << " " << c.jitter;
  }
}

TEST_F(AccountFlows, WorkerPassesRevokeInTurnAndSkipWhileTheLockIsHeld) {
  auto& account = login_->account();
  // Carried from pass to pass, so that a token that keeps failing does not hold up those behind
  // it.
  std::uint64_t cursor = 0;
  const AccountClient& client = *login_->client();
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)), pending_revocation::PassResult::Idle);
  EXPECT_EQ(count(kLogout), 0u);

  const std::string a(kToken);
  const std::string b(kPollToken);
  // A malformed line sits between two good tokens to show that it is passed over without being
  // sent or removed.
  store_->items[std::string(kPendingRevocationItem)] = a + "\nnot-a-token\n" + b;
  // Pass one tries `a` and gets the 500, so `a` stays. Pass two tries `b`, and the 401 counts as
  // revoked. Pass three comes back to `a` and gets the 204.
  mock_->script(kLogout, {{500, ""}, {401, ""}, {204, ""}});
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)),
            pending_revocation::PassResult::Failure);
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)),
            pending_revocation::PassResult::MoreQueued)
      << "the next pass tries the next token";
  EXPECT_EQ(store_->item(kPendingRevocationItem), a + "\nnot-a-token");
  // Still MoreQueued although no good token is left, because the malformed line remains in the
  // text.
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)),
            pending_revocation::PassResult::MoreQueued);
  EXPECT_EQ(store_->item(kPendingRevocationItem), "not-a-token");
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)),
            pending_revocation::PassResult::Failure)
      << "no well-formed token: the text stays";
  const auto revoked = mock_->requests(kLogout);
  // Four passes but three requests: the last one found nothing it could send.
  ASSERT_EQ(revoked.size(), 3u);
  EXPECT_EQ(revoked[0].headers.get("Authorization"), "Bearer " + a);
  EXPECT_EQ(revoked[1].headers.get("Authorization"), "Bearer " + b);

  // The worker steps aside while a sign-in or another operation holds the lock, instead of waiting
  // for it.
  auto held = login_->operation_lock().try_lock();
  EXPECT_EQ(run(pending_revocation::attempt(client, account, cursor)), pending_revocation::PassResult::Busy);
}

TEST_F(AccountFlows, TheWorkerWorksTheQueueOffAtStartAndWhenWoken) {
  store_->items[std::string(kPendingRevocationItem)] = std::string(kToken);
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is due, so the thread lives until the guard is
  // reset.
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  auto [connectivity, receiver] = async::watch_channel<std::uint8_t>(0);
  login_->start_pending_revocation_worker(io.get_executor(), receiver);
  // The second call must not add a worker; a second one could send the same token twice and spoil
  // the count below.
  login_->start_pending_revocation_worker(io.get_executor(), connectivity.subscribe());  // still one worker
  // Looks up to 100 times, 50 ms apart, so it allows about five seconds before the final check
  // decides.
  auto gone = [&] {
    for (int i = 0; i < 100 && store_->item(kPendingRevocationItem); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !store_->item(kPendingRevocationItem);
  };
  EXPECT_TRUE(gone()) << "the first pass runs at start";

  // Idle now (next pass in a minute); a queued token wakes it early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(login_->account().enqueue_revocation(kPollToken));
  // Five seconds is far below the minute's wait, so success here means that the enqueue itself
  // woke the worker.
  EXPECT_TRUE(gone());
  EXPECT_EQ(count(kLogout), 2u);

  // The stop needs a running io_context, so it is awaited before the guard goes. Only then can
  // io.run() run out of work and the join return.
  auto stopped = boost::asio::co_spawn(io, login_->stop_pending_revocation_worker(), boost::asio::use_future);
  stopped.get();
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace virelant::desktop_login::flows_test

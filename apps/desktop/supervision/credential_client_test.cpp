/*
 * Tests the credential exchange end to end against a fake agent socket, and the request writer and
 * answer parser on their own. The exchange tests reduce each result to a short string through
 * outcome(), so tables can compare answers and both failure kinds alike. What the fake recorded is
 * the second half of the proof: NotDelivered must go with no request bytes received, while
 * Indeterminate goes with a request that did arrive.
 */
#include "apps/desktop/supervision/credential_client.hpp"

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "apps/desktop/supervision/fake_credential_socket.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"
#include "tests/support/wait.hpp"

namespace virelant::supervision {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Then = FakeCredentialSocket::Then;
using Status = CredentialResponse::Status;

constexpr std::string_view kRegenerated = R"({"status":"pairing_regenerated","pairing_code":"123456"})";

// An answer of exactly `size` bytes: the regenerated code and white space.
std::string padded(std::size_t size) {
  // `size` must not be below the length of the base text, since resize would then cut the JSON
  // short. The parser allows the white space added at the end.
  std::string text(kRegenerated);
  text.resize(size, ' ');
  return text;
}

TEST(CredentialRequest, IsCompactWithTheIdOnlyWhenGiven) {
  EXPECT_EQ(credential_request_text("rotate_connection_package", std::nullopt).view(),
            R"({"operation":"rotate_connection_package"})");
  // Key order is part of the expectation: operation comes first, the id second.
  EXPECT_EQ(credential_request_text("start_replacement_validator_enrollment", "r-1").view(),
            R"({"operation":"start_replacement_validator_enrollment","lifecycle_request_id":"r-1"})");
}

// The accepted cases include an unread extra key and white space after the object. The refused
// ones cover a missing field, a wrong type, an unknown or absent status, and anything else after
// the object.
TEST(CredentialResponse, ReadsEachVariantAndRefusesIncompleteOnes) {
  const struct {
    const char* text;
    std::optional<Status> status;
  } cases[] = {
      {R"({"status":"direct_access_activated","secure_link":"https://h/c/x"})",
       Status::DirectAccessActivated},
      {R"({"status":"direct_access_already_active"})", Status::DirectAccessAlreadyActive},
      {R"({"status":"enrollment_started","enrollment_url":"u","enrollment_id":"i","expires_in":300})",
       Status::EnrollmentStarted},
      {R"({"status":"enrollment_start_recovered"})", Status::EnrollmentStartRecovered},
      {R"({"status":"pairing_regenerated","pairing_code":"123456","extra":[1]})", Status::PairingRegenerated},
      {R"({"status":"connection_package_rotated","secure_link":"l","pairing_code":"c"})",
       Status::ConnectionPackageRotated},
      {"{\"status\":\"error\",\"code\":\"c\",\"message\":\"m\"}\n \t", Status::Error},
      {R"({"status":"pairing_regenerated"})", std::nullopt},
      {R"({"status":"pairing_regenerated","pairing_code":123456})", std::nullopt},
      {R"({"status":"enrollment_started","enrollment_url":"u","enrollment_id":"i","expires_in":-1})",
       std::nullopt},
      {R"({"status":"enrollment_started","enrollment_url":"u","enrollment_id":"i","expires_in":1.5})",
       std::nullopt},
      {R"({"status":"error","code":"c"})", std::nullopt},
      {R"({"status":"regenerated","pairing_code":"123456"})", std::nullopt},
      {R"({"pairing_code":"123456"})", std::nullopt},
      {R"({"status":"direct_access_already_active"} x)", std::nullopt},
      {R"({"status":"direct_access_already_active"}{})", std::nullopt},
      {R"(["status"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_credential_response(c.text);
    // Must be an ASSERT: the lines below read both optionals, and a mismatch would leave one of
    // them empty.
    ASSERT_EQ(parsed.has_value(), c.status.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->status, *c.status);
    }
  }
  // Nesting past the reader's limit, in a member nobody reads.
  const std::string deep = std::string(1'000, '[') + std::string(1'000, ']');
  // The member is unknown and would be ignored, yet the answer fails, because the whole text is
  // parsed before any key is looked at.
  EXPECT_FALSE(
      parse_credential_response(R"({"status":"pairing_regenerated","pairing_code":"1","x":)" + deep + "}"));
  // The largest unsigned 64-bit number must survive exactly, which a detour through a double or a
  // signed type would not allow.
  const auto enrollment = parse_credential_response(
      R"({"status":"enrollment_started","enrollment_url":"u","enrollment_id":"i","expires_in":18446744073709551615})");
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->expires_in, 18446744073709551615u);
  EXPECT_EQ(enrollment->enrollment_url.view(), "u");
  const auto error = parse_credential_response(R"({"status":"error","code":"c","message":"m"})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code.view(), "c");
  EXPECT_EQ(error->message.view(), "m");
}

class CredentialExchange : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / "folder"; }
  fs::path socket_path() const { return dir() / kCredentialSocketName; }

  std::expected<CredentialResponse, CredentialExchangeFailure> exchange(
      std::optional<std::string_view> id = std::nullopt) {
    // The limits are 100 ms for the write and 300 ms for the read, so a silent agent costs a test
    // 300 ms instead of the default five seconds. dir() returns a temporary that lives to the end
    // of this expression, long enough because run() finishes the exchange before returning.
    return run(exchange_with_lifecycle(dir(), "regenerate_pairing_code", id, {100ms, 300ms}));
  }

  testkit::TempDir home_{"virelant-credential-client"};
};

// Shows only the pairing code of an answer, so it suits tests whose fake replies with
// kRegenerated.
std::string outcome(const std::expected<CredentialResponse, CredentialExchangeFailure>& r) {
  if (r) return "answer " + std::string(r->pairing_code.view());
  return r.error() == CredentialExchangeFailure::NotDelivered ? "NotDelivered" : "Indeterminate";
}

// In all of these cases the request is delivered. Only the reply varies, so no failure here may be
// NotDelivered.
TEST_F(CredentialExchange, AnswersAndFailuresByWhereTheyHappen) {
  const struct {
    const char* what;
    FakeCredentialSocket::Script script;
    std::string outcome;
    bool request_read;
  } cases[] = {
      {"an answer", {Then::Answer, std::string(kRegenerated)}, "answer 123456", true},
      {"an answer of 4096 bytes", {Then::Answer, padded(4096)}, "answer 123456", true},
      {"an answer of 4097 bytes", {Then::Answer, padded(4097)}, "Indeterminate", true},
      {"a much longer answer", {Then::Answer, padded(70000)}, "Indeterminate", true},
      {"no answer at all", {Then::Answer, ""}, "Indeterminate", true},
      {"an unreadable answer", {Then::Answer, R"({"status":"pairing_regenerated"})"}, "Indeterminate", true},
      {"an agent that never answers", {Then::Hold, ""}, "Indeterminate", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of the previous case would make the next bind fail. Removing a file that does not
    // exist is not an error, so the first round passes too.
    fs::remove(socket_path());
    FakeCredentialSocket server(socket_path(), c.script);
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(outcome(exchange()), c.outcome);
    // Checked for failures as well: the agent did receive the request, which is why the desktop
    // cannot claim otherwise.
    ASSERT_EQ(server.requests(), std::vector<std::string>{R"({"operation":"regenerate_pairing_code"})"});
  }
}

TEST_F(CredentialExchange, TheLifecycleRequestIdTravelsWhenGiven) {
  FakeCredentialSocket server(socket_path(), {Then::Answer, std::string(kRegenerated)});
  ASSERT_TRUE(exchange("lr-7"));
  EXPECT_EQ(
      server.requests(),
      std::vector<std::string>{R"({"operation":"regenerate_pairing_code","lifecycle_request_id":"lr-7"})"});
}

// The cases share one socket path and run in order, each starting from what the last one left. The
// mode cases must come first, because the link case moves the fake's socket away for good.
TEST_F(CredentialExchange, RefusesSocketFilesThatAreNotPrivateToThisUser) {
  FakeCredentialSocket server(socket_path(), {Then::Answer, std::string(kRegenerated)});
  const fs::path elsewhere = home_.path() / "real.sock";
  FakeCredentialSocket linked_to(elsewhere, {Then::Answer, std::string(kRegenerated)});
  // The second fake sits behind the link and is itself a good socket, so only the link can be the
  // reason for refusal.
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string outcome;
  } cases[] = {
      {"mode 0660", [&] { ::chmod(socket_path().c_str(), 0660); }, "NotDelivered"},
      {"mode 0700", [&] { ::chmod(socket_path().c_str(), 0700); }, "NotDelivered"},
      {"mode 0400", [&] { ::chmod(socket_path().c_str(), 0400); }, "NotDelivered"},
      {"mode 0600 with the sticky bit", [&] { ::chmod(socket_path().c_str(), 01600); }, "answer 123456"},
      {"mode 0600", [&] { ::chmod(socket_path().c_str(), 0600); }, "answer 123456"},
      {"a link to a good socket",
       [&] {
         fs::rename(socket_path(), dir() / "moved.sock");
         fs::create_symlink(elsewhere, socket_path());
       },
       "NotDelivered"},
      {"a regular file",
       [&] {
         fs::remove(socket_path());
         (void)testkit::write_file(socket_path(), "");
         ::chmod(socket_path().c_str(), 0600);
       },
       "NotDelivered"},
      {"a folder",
       [&] {
         // remove also deletes an empty directory, so the last case can clear the folder made
         // here.
         fs::remove(socket_path());
         fs::create_directory(socket_path());
         ::chmod(socket_path().c_str(), 0600);
       },
       "NotDelivered"},
      {"nothing", [&] { fs::remove(socket_path()); }, "NotDelivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(outcome(exchange()), c.outcome);
  }
  // The two are the sticky-bit case and the plain 0600 case.
  EXPECT_EQ(server.requests().size(), 2u) << "only the two private sockets were asked";
  EXPECT_TRUE(linked_to.requests().empty());
}

// Binding creates the file, but listen is never called. The file passes the ownership and mode
// check, so the failure comes from connecting.
TEST_F(CredentialExchange, ASocketNobodyListensOnIsNotDelivered) {
  // No fake runs in this test and the fixture creates no folder, so bind needs it made here.
  fs::create_directories(dir());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0600), 0);
  ::close(fd);
  EXPECT_EQ(outcome(exchange()), "NotDelivered");
}

TEST_F(CredentialExchange, AFolderTooLongForASocketAddressIsNotDelivered) {
  const fs::path deep = home_.path() / std::string(120, 'd');
  EXPECT_EQ(outcome(run(exchange_with_lifecycle(deep, "regenerate_pairing_code", std::nullopt))),
            "NotDelivered");
}

TEST_F(CredentialExchange, APeerOfAnotherUserIsNotDelivered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Only the serving thread changes its user (the raw call is per thread).
  FakeCredentialSocket server(socket_path(), {Then::Answer, std::string(kRegenerated)},
                              [] { ::syscall(SYS_setresuid, -1, 65534, -1); });
  ASSERT_TRUE(server.bound());
  // The file still belongs to this user with the right mode, so it is the check of the connected
  // peer that refuses.
  EXPECT_EQ(outcome(exchange()), "NotDelivered");
  // The serving thread records the closed connection in its own time.
  EXPECT_TRUE(testkit::wait_until([&] { return !server.requests().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(server.requests(), std::vector<std::string>{""}) << "not one byte of the request was sent";
}

}  // namespace
}  // namespace virelant::supervision

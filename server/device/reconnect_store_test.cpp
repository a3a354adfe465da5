/*
 * Checks the reconnect store through its public calls and the file it writes in a temporary
 * folder. Most tests call create_scoped_at with a fixed time, so expiry can be tested to the
 * second without waiting, then look at the returned ticket, a snapshot or the file text. Failures
 * are told apart by their exact message or kind. The last test covers the path lookup, which
 * depends on a process-wide environment variable.
 */
#include "server/device/reconnect_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "shared/base/base64.hpp"
#include "tests/support/files.hpp"

namespace virelant::device::reboot_reconnect {
namespace {

using device::reboot_continuation::DirectAccessBinding;
using device::reboot_continuation::RebootIntent;

// The two identifiers differ in the last digit only; both parse as UUIDs.
constexpr std::string_view kTarget = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kInstance = "01890a5d-ac96-774b-bcce-b302099a8058";
// With the 900-second lifetime, tickets issued at this time expire at 1700000900.
constexpr std::uint64_t kNow = 1'700'000'000;

// Must pass DirectAccessBinding::valid, because the switched-off test expects this binding to get
// past that check and fail on the switch.
DirectAccessBinding stored_binding() {
  return {*base::parse_uuid(kTarget),
          *base::parse_uuid(kInstance),
          *base::parse_uuid(kInstance),
          {*base::parse_uuid("4a1e6c1a-5d53-4b52-9a1d-0f6fd3c6c3c1")},
          *base::parse_uuid(kTarget),
          "https://target.example.net:8443",
          "validator-1",
          "fp-1",
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
}

// The folder "sub" doesn't exist at the start, so a first write has to create it, and its absence
// proves that nothing was written. dir_ is declared before path_ because path_ is built from it.
class ReconnectStoreTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"virelant-reconnect"};
  std::filesystem::path path_ = dir_ / "sub" / "reboot-reconnect.json";
};

TEST_F(ReconnectStoreTest, SwitchedOffRefusesEverythingAndNeverTouchesTheFile) {
  ReconnectStore store(path_, false);
  // The empty and the spaced identifier get the same answer as the good one, which shows that the
  // switch is tested before the identity.
  for (const std::string_view id : {"op", "", "bad id"}) {
    const auto created = store.create(id, kTarget, kInstance);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "invalid reconnect storage: F08 is deferred in this release");
  }
  // A trailing slash in the origin makes the binding invalid, and that error wins over the switch.
  auto invalid = stored_binding();
  invalid.origin = "https://x/";
  EXPECT_EQ(store.create_direct_access("op", invalid).error().to_string(),
            "invalid reconnect storage: invalid Direct Access binding");
  EXPECT_EQ(store.create_direct_access("op", stored_binding()).error().to_string(),
            "invalid reconnect storage: F08 is deferred in this release");
  // Comparing with false also requires that a value is present, so an error result would fail
  // here.
  EXPECT_EQ(store.remove("op"), false);
  EXPECT_FALSE(
      store.contains_direct_access_intent({"op", stored_binding(), kNow, kNow + 900, false, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
}

TEST_F(ReconnectStoreTest, WritesTheRecordFormat) {
  ReconnectStore store(path_, true);
  // The target is given without hyphens to show that it's accepted and stored exactly as passed.
  const auto issued =
      store.create_scoped_at("op-1", "01890a5dac96774bbcceb302099a8057", kInstance, kNow, std::nullopt);
  ASSERT_TRUE(issued) << issued.error().to_string();
  // 32 bytes are 256 bits; at six bits a character, unpadded, that takes 43 characters.
  EXPECT_EQ(issued->ticket.size(), 43u);
  EXPECT_EQ(issued->expires_at, kNow + 900);
  const auto text = testkit::read_file(path_);
  ASSERT_TRUE(text);
  // The digest covers the raw bytes, not their text form, so the ticket is decoded before the
  // expected hash is computed.
  const auto raw = base::base64url_decode(issued->ticket);
  ASSERT_TRUE(raw && raw->size() == 32);
  const std::string expected =
      "{\n  \"version\": 2,\n  \"operations\": [\n    {\n"
      "      \"operation_id\": \"op-1\",\n"
      "      \"target_id\": \"01890a5dac96774bbcceb302099a8057\",\n"
      "      \"pre_reboot_agent_instance_id\": \"" +
      std::string(kInstance) +
      "\",\n"
      "      \"ticket_hash\": \"" +
      ticket_digest(*raw) +
      "\",\n"
      "      \"issued_at\": 1700000000,\n"
      "      \"expires_at\": 1700000900,\n"
      "      \"used\": false\n    }\n  ]\n}";
  // Comparing the whole text pins the key order, the indentation, the missing final line feed and
  // the absence of a direct_access key.
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(ticket_digest(*raw).size(), 43u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Near the end of time the expiry saturates.
  const auto last = store.create_scoped_at("op-2", kTarget, kInstance, UINT64_MAX - 100, std::nullopt);
  ASSERT_TRUE(last);
  // The sum would pass the maximum by 800, so the largest value is expected.
  EXPECT_EQ(last->expires_at, UINT64_MAX);
}

TEST_F(ReconnectStoreTest, MalformedIdentitiesAreRefused) {
  ReconnectStore store(path_, true);
  // Each row breaks one thing: an empty identifier, one of 129 characters, one with a slash, and a
  // target that isn't a UUID.
  const struct {
    std::string op;
    std::string target;
  } cases[] = {{"", std::string(kTarget)},
               {std::string(129, 'a'), std::string(kTarget)},
               {"a/b", std::string(kTarget)},
               {"op", "not-a-uuid"}};
  for (const auto& c : cases) {
    EXPECT_EQ(store.create_scoped_at(c.op, c.target, kInstance, kNow, std::nullopt).error().to_string(),
              "invalid reconnect storage: operation identity is malformed");
  }
  // Refusal comes before any write, so not even an empty store file appears.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ReconnectStoreTest, LimitReplacementExpiryAndRemoval) {
  ReconnectStore store(path_, true);
  // 127 records here and one more below reach kMaxOperations exactly. All share one issue time, so
  // none is pruned as expired in between.
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(store.create_scoped_at("op" + std::to_string(i), kTarget, kInstance, kNow, std::nullopt));
  }
  ASSERT_TRUE(store.create_scoped_at("op127", kTarget, kInstance, kNow, std::nullopt));  // the 128th
  EXPECT_EQ(store.create_scoped_at("new", kTarget, kInstance, kNow, std::nullopt).error().to_string(),
            "invalid reconnect storage: too many operations");
  // The same identifier replaces its old ticket.
  const auto first = store.snapshot().operations.front().ticket_hash;
  // The list is full, yet this works: the old op0 is pruned before the limit is tested, taking the
  // count from 128 to 127 and back.
  ASSERT_TRUE(store.create_scoped_at("op0", kTarget, kInstance, kNow, std::nullopt));
  const auto ops = store.snapshot().operations;
  EXPECT_EQ(ops.size(), 128u);
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const auto& o) { return o.operation_id == "op0"; }), 1);
  // New records are appended, so op0 has moved from the front to the back, with a fresh ticket and
  // therefore a different digest.
  EXPECT_NE(ops.back().ticket_hash, first);
  // At the second of expiry every old operation counts as expired.
  ASSERT_TRUE(store.create_scoped_at("later", kTarget, kInstance, kNow + 900, std::nullopt));
  // All 128 records expire at kNow + 900, and an expiry equal to the current time isn't live, so
  // only "later" remains.
  EXPECT_EQ(store.snapshot().operations.size(), 1u);

  const auto before = testkit::read_file(path_);
  EXPECT_EQ(store.remove("absent"), false);
  // A removal that finds nothing must leave the file's content as it was.
  EXPECT_EQ(testkit::read_file(path_), before);
  EXPECT_EQ(store.remove("later"), true);
  EXPECT_TRUE(store.snapshot().operations.empty());
}

TEST_F(ReconnectStoreTest, FailedWriteLeavesNoUsableTicket) {
  // A regular file stands where the store needs a folder, so creating the parent folder fails and
  // the write is never reached.
  ASSERT_TRUE(testkit::write_file(dir_ / "file", "x"));
  ReconnectStore store(dir_ / "file" / "reboot-reconnect.json", true);
  const auto created = store.create_scoped_at("op", kTarget, kInstance, kNow, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, identity::StoreError::Kind::Io);
  // The record was already in the list when the write failed, so an empty snapshot shows that it
  // was taken out again.
  EXPECT_TRUE(store.snapshot().operations.empty());
}

TEST_F(ReconnectStoreTest, DirectAccessOperationsMatchTheirIntent) {
  ReconnectStore store(path_, true);
  const auto issued = store.create_scoped_at("op", kTarget, kInstance, kNow, stored_binding());
  ASSERT_TRUE(issued);
  // The times must equal those create_scoped_at stored, kNow and kNow + 900, or the lookup would
  // fail whatever the binding.
  const RebootIntent intent{"op", stored_binding(), kNow, kNow + 900, false, std::nullopt};
  EXPECT_TRUE(store.contains_direct_access_intent_at(intent, kNow));
  // This and the next check sit just outside the window: the expiry second is excluded, and so is
  // the second before issue.
  EXPECT_FALSE(store.contains_direct_access_intent_at(intent, kNow + 900));
  EXPECT_FALSE(store.contains_direct_access_intent_at(intent, kNow - 1));
  // A single changed field in the binding is enough to lose the match, even with the identifier
  // and times equal.
  auto other = intent;
  other.binding.validator_id = "validator-2";
  EXPECT_FALSE(store.contains_direct_access_intent_at(other, kNow));
  const auto text = testkit::read_file(path_);
  ASSERT_TRUE(text);
  // Eight spaces are the fourth indentation level, so this also shows that the binding is nested
  // inside its operation and starts with target_id.
  EXPECT_NE(text->find("\"direct_access\": {\n        \"target_id\""), std::string::npos) << *text;
}

// Uses no fixture because it touches no files. The variable is cleared first, so a value inherited
// from the caller can't affect the default case, and again at the end, so later tests in this
// process don't see it.
TEST(ReconnectStorePath, EnvironmentWinsEvenWhenEmpty) {
  ::unsetenv("VIRELANT_REBOOT_RECONNECT_STORE");
  EXPECT_EQ(reconnect_store_path("/cfg"), std::filesystem::path("/cfg/reboot-reconnect.json"));
  ::setenv("VIRELANT_REBOOT_RECONNECT_STORE", "", 1);
  // A variable that is set but empty gives an empty path; it doesn't fall back to the folder
  // passed in.
  EXPECT_EQ(reconnect_store_path("/cfg"), std::filesystem::path(""));
  ::unsetenv("VIRELANT_REBOOT_RECONNECT_STORE");
}

}  // namespace
}  // namespace virelant::device::reboot_reconnect

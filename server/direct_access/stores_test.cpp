// The four stores: restore, the warnings for unusable files (which are left
// as they are), and atomic writes.
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/direct_access/config_store.hpp"
#include "server/direct_access/entrance.hpp"
#include "server/direct_access/probe.hpp"
#include "server/direct_access/validator_store.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"

namespace virelant::direct_access {
namespace {

namespace fs = std::filesystem;

// A failed assertion returns from this helper only, so the calling test is marked as failed but
// carries on.
void write(const fs::path& path, std::string_view text) { ASSERT_TRUE(testkit::write_file(path, text)); }
// The placeholder makes a missing file show up as a failed comparison instead of an empty string.
std::string read(const fs::path& path) { return testkit::read_file(path).value_or("<missing>"); }

// The whole message and the Warn level must match, so a changed word or a lower level fails the
// test.
bool warned(const logging::ScopedLogCapture& capture, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.level == logging::Level::Warn && line.message == text) return true;
  }
  return false;
}

// Counts direct entries, folders included. A result of 1 after a write shows that the temporary
// sibling is gone.
std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Makes a real key pair because the store rejects bytes that are not a curve point. The secret
// half is dropped, as no test signs anything.
Ed25519PublicKey valid_key() {
  base::ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// Base record that later tests edit by searching for exact pieces of text, so changing its spacing
// or values can break their find and replace calls.
constexpr std::string_view kActiveConfig = R"({
  "schema_version": 2,
  "endpoint": {"scheme": "https", "host": {"Dns": "remote.example"}, "effective_port": 443, "port_was_explicit": false},
  "verified_at": 1700000000,
  "selected_address": "203.0.114.5",
  "probe_id": "abc",
  "entrance_provisioned_at": 1700000100,
  "active": true,
  "extra": "ignored"
})";

// The constructor does the restoring and logging, so the capture has to exist before the state is
// built.
TEST(ConfigStore, RestoresActiveConfigurationWithLogLine) {
  auto dir = testkit::temp_dir();
  write(dir / "direct-access-config.json", kActiveConfig);
  logging::ScopedLogCapture capture;
  DirectAccessConfigState state(true, dir / "direct-access-config.json", nullptr);
  // Port 443 is the https default and is left out of the printed endpoint.
  EXPECT_TRUE(capture.contains(
      "Direct Access verified configuration restored (active=true, endpoint=https://remote.example)"));
  const auto verified = state.verified_config();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->endpoint.host, EndpointHost::dns("remote.example"));
  EXPECT_EQ(verified->entrance_provisioned_at, 1700000100u);
  EXPECT_TRUE(state.live());
  // Switched off: restored all the same, but not live.
  DirectAccessConfigState off(false, dir / "direct-access-config.json", nullptr);
  EXPECT_TRUE(off.verified_config());
  // Being live takes both the switch and the record's active flag, while the verified
  // configuration needs only a usable record.
  EXPECT_FALSE(off.live());
}

TEST(ConfigStore, ArrayFormAndSchemaOne) {
  auto dir = testkit::temp_dir();
  // Values stand in key order: schema 1, the endpoint, verified_at 5, the address, the probe id,
  // no provisioning time, and inactive. The reboot intent is left off the end without making the
  // record unusable.
  write(dir / "c.json",
        R"([1, {"scheme": "http", "host": {"Ipv4": "192.168.1.20"}, "effective_port": 19826,
             "port_was_explicit": false}, 5, "192.168.1.20", "id", null, false])");
  logging::ScopedLogCapture capture;
  DirectAccessConfigState state(true, dir / "c.json", nullptr);
  // Port 19826 is not the http default, so this time it is printed.
  EXPECT_TRUE(capture.contains(
      "Direct Access verified configuration restored (active=false, endpoint=http://192.168.1.20:19826)"));
  EXPECT_FALSE(state.live());
}

// Two kinds of failure have different warnings. A record with the wrong version or shape is
// malformed, and one whose fields are there but hold a scheme or address that does not parse is
// unreadable.
TEST(ConfigStore, UnusableRecordsWarnAndStayOnDisk) {
  struct Bad {
    std::string text;
    std::string warning;  // after the path
  };
  const std::string malformed = " is missing or malformed; treating as unconfigured";
  const std::string unreadable = " held an unreadable record; treating as unconfigured";
  std::string schema3(kActiveConfig);
  // The length must cover exactly the text searched for, here 19 characters. The same holds for
  // each replacement below.
  schema3.replace(schema3.find("\"schema_version\": 2"), 19, "\"schema_version\": 3");
  std::string upper(kActiveConfig);
  upper.replace(upper.find("\"https\""), 7, "\"HTTPS\"");
  std::string bad_v4(kActiveConfig);
  bad_v4.replace(bad_v4.find("{\"Dns\": \"remote.example\"}"), 25, "{\"Ipv4\": \"1.2.3\"}");
  std::string bad_address(kActiveConfig);
  bad_address.replace(bad_address.find("203.0.114.5"), 11, "not-an-ip");
  std::string bad_intent(kActiveConfig);
  // The intent lacks its other fields. That rejects the whole record, not just the intent.
  bad_intent.replace(bad_intent.find("\"active\": true"), 14,
                     "\"active\": true, \"reboot_intent\": {\"operation_id\": \"x\"}");
  std::string no_probe(kActiveConfig);
  no_probe.replace(no_probe.find("\"probe_id\": \"abc\","), 18, "");
  // "[]" is valid JSON but too short an array, so its first required field is already missing.
  const std::vector<Bad> cases = {
      {"{", malformed},      {"[]", malformed},   {schema3, malformed}, {bad_intent, malformed},
      {no_probe, malformed}, {upper, unreadable}, {bad_v4, unreadable}, {bad_address, unreadable},
  };
  for (const auto& c : cases) {
    auto dir = testkit::temp_dir();
    const auto path = dir / "direct-access-config.json";
    write(path, c.text);
    logging::ScopedLogCapture capture;
    DirectAccessConfigState state(true, path, nullptr);
    EXPECT_FALSE(state.verified_config()) << c.text;
    EXPECT_TRUE(warned(capture, "Direct Access verified-config store at " + path.string() + c.warning))
        << c.text;
    // Restoring must not write: the unusable text is still there, byte for byte.
    EXPECT_EQ(read(path), c.text);
  }
}

// The file says active, yet a pending reboot intent makes the restored state not live. The intent
// itself is kept and can be cancelled by its operation id.
TEST(ConfigStore, ValidRebootIntentRestoresInactive) {
  auto dir = testkit::temp_dir();
  const std::string intent = R"({"operation_id": "op-1", "issued_at": 1000, "expires_at": 1900,
    "dispatch_confirmed": false, "exchange": null, "binding": {
      "target_id": "01890a5d-ac96-774b-bcce-b302099a8057", "account_id": "01890a5d-ac96-774b-bcce-b302099a8058",
      "pre_reboot_agent_instance_id": "01890a5d-ac96-774b-bcce-b302099a8059",
      "pre_reboot_boot": {"uuid": "6f1d2c3b-4a59-4e7d-8c1b-2a3b4c5d6e7f"},
      "generation": "01890a5d-ac96-774b-bcce-b302099a805a", "origin": "https://remote.example",
      "validator_id": "v", "validator_fingerprint": "f",
      "entrance_fingerprint": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})";
  std::string text(kActiveConfig);
  text.replace(text.find("\"active\": true"), 14, "\"active\": true, \"reboot_intent\": " + intent);
  write(dir / "c.json", text);
  DirectAccessConfigState state(true, dir / "c.json", nullptr);
  ASSERT_TRUE(state.verified_config());
  EXPECT_FALSE(state.live());
  EXPECT_TRUE(
      state.with_lock([](const DirectAccessConfigState::Inner& i) { return i.reboot_intent.has_value(); }));
  // Cancelling the restored intent rewrites the record without it.
  ASSERT_TRUE(state.cancel_reboot_continuation("op-1"));
  // The key must be gone, since a null entry would still contain this text.
  EXPECT_EQ(read(dir / "c.json").find("reboot_intent"), std::string::npos);
}

// A stored intent's identifiers: the binding's are version 7 with the
// RFC 4122 variant, the exchange's need only the version, a boot only the
// variant.
TEST(ConfigStore, RebootIntentIdentifierRules) {
  // The fourth group starts with c, binary 1100, so its top bits are 11 instead of the 10 of RFC
  // 4122. The version digit is still 7, which leaves the variant as the only difference.
  constexpr const char* kVariant11 = "01890a5d-ac96-774b-ccce-b302099a8057";
  // Version 4 from the third group's first digit, with the right variant: 9 is binary 1001, whose
  // top bits are 10.
  constexpr const char* kV4 = "4a1e6c1a-5d53-4b52-9a1d-0f6fd3c6c3c1";
  constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
  // Each row names one field by JSON pointer, the value to put there, and whether the
  // configuration should still be restored.
  const struct {
    const char* what;
    const char* pointer;
    const char* value;
    bool restored;
  } cases[] = {
      {"as made", "/operation_id", "op-1", true},
      {"binding target of variant 11", "/binding/target_id", kVariant11, false},
      {"binding generation of version 4", "/binding/generation", kV4, false},
      {"exchange challenge of variant 11", "/exchange/challenge_id", kVariant11, true},
      {"exchange agent of version 4", "/exchange/agent_id", kV4, false},
      {"binding boot of version 4", "/binding/pre_reboot_boot/uuid", kV4, true},
      {"nil exchange boot", "/exchange/boot/uuid", kNil, false},
  };
  for (const auto& c : cases) {
    // Unlike the test above, this intent has an exchange, so that the rules for the exchange's
    // identifiers can be tested too.
    auto intent = nlohmann::json::parse(R"({"operation_id": "op-1", "issued_at": 1000, "expires_at": 1900,
      "dispatch_confirmed": false, "binding": {
        "target_id": "01890a5d-ac96-774b-bcce-b302099a8057", "account_id": "01890a5d-ac96-774b-bcce-b302099a8058",
        "pre_reboot_agent_instance_id": "01890a5d-ac96-774b-bcce-b302099a8059",
        "pre_reboot_boot": {"uuid": "6f1d2c3b-4a59-4e7d-8c1b-2a3b4c5d6e7f"},
        "generation": "01890a5d-ac96-774b-bcce-b302099a805a", "origin": "https://remote.example",
        "validator_id": "v", "validator_fingerprint": "f",
        "entrance_fingerprint": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      "exchange": {"challenge_id": "01890a5d-ac96-774b-bcce-b302099a805b",
        "agent_id": "01890a5d-ac96-774b-bcce-b302099a805c",
        "boot": {"uuid": "6f1d2c3b-4a59-4e7d-8c1b-2a3b4c5d6e7f"},
        "created_at": 1000, "expires_at": 1060, "eligible": true, "blocked": false}})");
    // The assignment replaces the one value at that path and leaves the rest of the intent as
    // parsed.
    intent[nlohmann::json::json_pointer(c.pointer)] = c.value;
    std::string text(kActiveConfig);
    text.replace(text.find("\"active\": true"), 14, "\"active\": true, \"reboot_intent\": " + intent.dump());
    auto dir = testkit::temp_dir();
    write(dir / "c.json", text);
    DirectAccessConfigState state(true, dir / "c.json", nullptr);
    // One bad identifier costs the whole verified configuration, so its presence is enough to tell
    // acceptance from refusal.
    EXPECT_EQ(state.verified_config().has_value(), c.restored) << c.what;
  }
}

// Fixes the exact text on disk, including key order, indentation and the lack of a final newline,
// then reads it back to show that nothing was lost.
TEST(ConfigStore, WrittenRecordShape) {
  auto dir = testkit::temp_dir();
  VerifiedDirectAccessConfig verified;
  verified.probe_id = "pid";
  verified.endpoint.https = true;
  verified.endpoint.host = EndpointHost::ipv6(boost::asio::ip::make_address_v6("2606:4700::1"));
  verified.endpoint.effective_port = 8443;
  verified.endpoint.port_was_explicit = true;
  verified.verified_at = 7;
  verified.selected_address = boost::asio::ip::make_address("2606:4700::1");
  // The "sub" folder does not exist yet, so the write has to create it.
  const auto path = dir / "sub" / "direct-access-config.json";
  // Called without a state and without its lock, which is fine here because nothing else uses this
  // file.
  ASSERT_TRUE(DirectAccessConfigState::persist_locked(
      path, PersistedDirectAccessConfig::from_verified(verified, false)));
  // A missing provisioning time is written as null, whereas a missing reboot intent has no key at
  // all.
  EXPECT_EQ(read(path), R"({
  "schema_version": 2,
  "endpoint": {
    "scheme": "https",
    "host": {
      "Ipv6": "2606:4700::1"
    },
    "effective_port": 8443,
    "port_was_explicit": true
  },
  "verified_at": 7,
  "selected_address": "2606:4700::1",
  "probe_id": "pid",
  "entrance_provisioned_at": null,
  "active": false
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in(path.parent_path()), 1u);
  // What was written restores to the same configuration.
  DirectAccessConfigState restored(true, path, nullptr);
  EXPECT_EQ(restored.verified_config(), verified);
}

// Follows one secret from provisioning to its replacement. At each point only the latest secret
// verifies, in memory and after a reload.
TEST(EntranceStore, ProvisionVerifyAndRotate) {
  auto dir = testkit::temp_dir();
  const auto path = dir / "direct-access.json";
  EntranceStore store(path);
  // With nothing provisioned, verification fails for whatever text is given.
  EXPECT_FALSE(store.verify_secret("anything"));
  auto first = store.provision();
  ASSERT_TRUE(first);
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters of base64url without
  // padding.
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(store.verify_secret(first->view()));
  const auto record = nlohmann::json::parse(read(path));
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["secret_hash"].get<std::string>().size(), 43u);
  EXPECT_EQ(read(path).find(first->view()), std::string::npos);  // only the digest is stored

  const std::string s(first->view());
  // Near misses of the real secret: padded, one character short, one too long, and two of the
  // right length made of characters outside the URL-safe alphabet.
  for (const std::string& bad :
       {s + "=", s.substr(0, 42), s + "A", std::string(43, '+'), std::string(43, '/')}) {
    EXPECT_FALSE(store.verify_secret(bad)) << bad;
  }
  auto second = store.provision();
  ASSERT_TRUE(second);
  EXPECT_FALSE(store.verify_secret(first->view()));
  EXPECT_TRUE(store.verify_secret(second->view()));
  // A new store over the same file knows the current secret.
  EntranceStore reloaded(path);
  EXPECT_TRUE(reloaded.verify_secret(second->view()));
  // Two provisions still leave a single file, as the second replaced the first.
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// The three texts have an unsupported version, broken JSON and a missing created_at. All give the
// same warning, and none is overwritten by loading.
TEST(EntranceStore, UnusableFileWarnsAndStaysUnconfigured) {
  for (const std::string& text : {std::string(R"({"version": 2, "secret_hash": "x", "created_at": 1})"),
                                  std::string("{"), std::string(R"({"version": 1, "secret_hash": "x"})")}) {
    auto dir = testkit::temp_dir();
    const auto path = dir / "direct-access.json";
    write(path, text);
    logging::ScopedLogCapture capture;
    EntranceStore store(path);
    EXPECT_FALSE(store.configured());
    EXPECT_TRUE(warned(capture, "Direct Access entrance store at " + path.string() +
                                    " is missing or malformed; treating as unconfigured"));
    EXPECT_EQ(read(path), text);
  }
  auto dir = testkit::temp_dir();
  // The array form loads as well: version 1, hash "h", created at 5.
  write(dir / "a.json", R"([1, "h", 5])");
  EXPECT_TRUE(EntranceStore(dir / "a.json").configured());
  // A folder where the file should be cannot be read.
  fs::create_directories(dir / "d.json");
  // A folder at the path is a read failure, not a missing file, so it takes the "Failed to read"
  // message instead of the malformed one.
  logging::ScopedLogCapture capture;
  EntranceStore store(dir / "d.json");
  EXPECT_FALSE(store.configured());
  EXPECT_TRUE(
      capture.contains("Failed to read Direct Access entrance store at " + (dir / "d.json").string()));
  // A file cannot be renamed over a folder, so provisioning fails too. Only the prefix is checked
  // because the rest is the system's own text.
  const auto failed = store.provision();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("storage I/O failed: ")) << failed.error().text;
}

// Times are passed in, so expiry is tested without waiting. The end is exclusive: a token issued
// at 1000 is good at 1599 and gone at 1600.
TEST(EntranceAuthorizations, LifetimeCapacityAndBinding) {
  EntranceAuthorizationStore store;
  const std::uint64_t t = 1000;
  const auto token = store.issue(t);
  ASSERT_TRUE(token);
  // validate_binding takes the token's digest and lookup takes the token itself, but both must
  // keep the same deadline.
  const auto digest = base::sha256(*token);
  EXPECT_TRUE(store.validate_binding(digest, t + 599));
  EXPECT_FALSE(store.validate_binding(digest, t + 600));
  EXPECT_TRUE(store.lookup(*token, t + 599));
  EXPECT_FALSE(store.lookup(*token, t + 600));

  std::vector<std::string> tokens{*token};
  // The loop adds 255 tokens to the first one, which fills the store to 256. All have the same
  // issue time, so the order of issue decides which is oldest.
  for (int i = 1; i < 256; ++i) tokens.push_back(*store.issue(t));
  const auto extra = store.issue(t);  // the 257th evicts the oldest
  ASSERT_TRUE(extra);
  EXPECT_FALSE(store.lookup(tokens[0], t));
  EXPECT_TRUE(store.lookup(tokens[1], t));
  EXPECT_TRUE(store.lookup(*extra, t));
  // Expired tokens do not count against the capacity.
  const auto later = store.issue(t + 600);
  ASSERT_TRUE(later);
  // The last token has just been issued and has not expired, so only the clearing can explain why
  // the lookup fails.
  store.clear();
  EXPECT_FALSE(store.lookup(*later, t + 600));
}

// The prefix "/c/" with its closing slash decides. It is redacted even with nothing after it,
// while "/c" and "/cx/abc" pass unchanged.
TEST(EntranceAuthorizations, RedactedPaths) {
  EXPECT_EQ(redact_entrance_path("/c/"), "/c/[REDACTED]");
  EXPECT_EQ(redact_entrance_path("/c/secret"), "/c/[REDACTED]");
  EXPECT_EQ(redact_entrance_path("/c"), "/c");
  EXPECT_EQ(redact_entrance_path("/cx/abc"), "/cx/abc");
  EXPECT_EQ(redact_entrance_path(""), "");
}

// Walks one store through its life. Enrolling needs an empty store, while replacing and removing
// need an enrolled one, and each refusal has its own text.
TEST(ValidatorStore, LoadReplaceAndDelete) {
  auto dir = testkit::temp_dir();
  const auto path = dir / "cfg" / "validator.json";
  ValidatorStore empty(path);
  EXPECT_FALSE(empty.identity());
  const auto key = valid_key();
  ASSERT_EQ(empty.replace(key, std::nullopt).error().text, "no validator enrolled");
  const auto enrolled = empty.enroll(key, "Phone");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->validator_id.size(), 64u);
  // The fingerprint is the hex SHA-256 of the 32 raw key bytes, not of their base64 text.
  EXPECT_EQ(enrolled->fingerprint,
            base::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), 32)));
  EXPECT_EQ(empty.enroll(key, std::nullopt).error().text, "validator already enrolled");
  const std::string text = read(path);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"validator_id\": \""));
  // The record ends at its brace, with no newline after it.
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_EQ(files_in(path.parent_path()), 1u);

  ValidatorStore loaded(path);
  EXPECT_EQ(loaded.identity(), enrolled);
  EXPECT_EQ(loaded.public_key(), key);
  const auto replaced = loaded.replace(valid_key(), std::nullopt);
  ASSERT_TRUE(replaced);
  // A replacement gets a new validator id and does not inherit the old one.
  EXPECT_NE(replaced->validator_id, enrolled->validator_id);
  EXPECT_NE(read(path).find("\"display_label\": null"), std::string::npos);
  // 32 bytes of 0xFF have the right length but are not a valid curve point, so a length check
  // alone would let them through.
  Ed25519PublicKey not_a_point{};
  not_a_point.fill(0xFF);
  EXPECT_EQ(loaded.replace(not_a_point, std::nullopt).error().text, "invalid Ed25519 public key");

  fs::remove(path);  // removed by hand: delete still succeeds
  ASSERT_TRUE(loaded.remove());
  EXPECT_FALSE(loaded.identity());
  // The second removal is refused because memory holds no identity. The missing file is not the
  // reason, since the first removal succeeded without it.
  EXPECT_EQ(loaded.remove().error().text, "no validator enrolled");
}

// Checks which warning goes with which fault: the record's version and fields give "malformed",
// and a key that fails to decode or validate gives "invalid public key".
TEST(ValidatorStore, UnusableFilesWarnAndStay) {
  const auto key = valid_key();
  const std::string key_text = base::base64url_encode(std::span<const std::uint8_t>(key));
  // Builds a record with an extra unknown key. Its fingerprint, when present, is 64 times b, which
  // is not the key's real hash.
  const auto record = [&](std::string_view version, std::string_view key_b64, bool fingerprint) {
    std::string out = "{\"schema_version\": " + std::string(version) + ", \"validator_id\": \"" +
                      std::string(64, 'a') + "\", \"public_key_b64\": \"" + std::string(key_b64) +
                      "\", \"enrolled_at\": 5, \"extra\": 1";
    if (fingerprint) out += ", \"fingerprint\": \"" + std::string(64, 'b') + "\"";
    return out + "}";
  };
  // 33 bytes encode and decode without trouble, so this case fails on length. The next array has
  // the right length and fails as a curve point.
  std::array<std::uint8_t, 33> long_key{};
  std::array<std::uint8_t, 32> off_curve{};
  off_curve.fill(0xFF);
  const std::string malformed = " is malformed; treating as unconfigured";
  const std::string invalid_key = " has invalid public key; treating as unconfigured";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {record("2", key_text, true), malformed},
      {record("1", key_text, false), malformed},
      {"not json", malformed},
      {record("1", key_text + "=", true), invalid_key},
      {record("1", base::base64url_encode(std::span<const std::uint8_t>(long_key)), true), invalid_key},
      {record("1", base::base64url_encode(std::span<const std::uint8_t>(off_curve)), true), invalid_key},
  };
  for (const auto& [text, warning] : cases) {
    auto dir = testkit::temp_dir();
    const auto path = dir / "validator.json";
    write(path, text);
    logging::ScopedLogCapture capture;
    ValidatorStore store(path);
    EXPECT_FALSE(store.identity()) << text;
    EXPECT_TRUE(warned(capture, "Validator store at " + path.string() + warning)) << text;
    EXPECT_EQ(read(path), text);
  }
  // Unknown keys are ignored; an absent label loads as none.
  auto dir = testkit::temp_dir();
  write(dir / "validator.json", record("1", key_text, true));
  ValidatorStore store(dir / "validator.json");
  ASSERT_TRUE(store.identity());
  EXPECT_FALSE(store.identity()->display_label);
  // The fingerprint comes back as stored and is not worked out again from the key.
  EXPECT_EQ(store.identity_snapshot()->second, std::string(64, 'b'));
}

// Taking write permission from the folder stops the temporary file from being created, so the
// replacement fails before the existing file is touched.
TEST(ValidatorStore, FailedWriteKeepsTheOldIdentityAndLeavesNoTemporary) {
  auto dir = testkit::temp_dir();
  const auto path = dir / "validator.json";
  ValidatorStore store(path);
  const auto first = store.enroll(valid_key(), std::nullopt);
  ASSERT_TRUE(first);
  ::chmod(dir.path().c_str(), 0500);
  const bool writable = ::access(dir.path().c_str(), W_OK) == 0;  // root ignores the mode
  if (!writable) {
    const auto failed = store.replace(valid_key(), std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("validator storage I/O failed: "));
    // Memory must change only once the write has succeeded, otherwise this would show the new key
    // while the disk has the old one.
    EXPECT_EQ(store.identity(), first);
  }
  ::chmod(dir.path().c_str(), 0700);
  // Checked even when the failing write was skipped: the folder then holds just the enrolled file
  // as well.
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// Both writers below report the same error and differ only in whether the file was replaced. The
// store's answer must therefore follow what is on disk and not the error alone.
TEST(ValidatorStore, FolderFlushFailureAfterTheRenameFollowsTheDisk) {
  auto dir = testkit::temp_dir();
  const auto path = dir / "validator.json";
  // A short-lived store enrolls the first identity, and the later stores load it from the file.
  ASSERT_TRUE(ValidatorStore(path).enroll(valid_key(), std::nullopt));
  const EnrollmentError flush_failed{EnrollmentError::Kind::Io,
                                     "validator storage I/O failed: Input/output error"};
  // The file is replaced, then the folder flush fails.
  ValidatorStore renamed(
      path,
      [&](const fs::path& p,
          const PersistedValidatorIdentity& identity) -> std::expected<void, EnrollmentError> {
        // Writes the store's own record text, so that reading the file back gives exactly the
        // identity passed in.
        EXPECT_TRUE(testkit::write_file(p, validator_record_text(identity)));
        return std::unexpected(flush_failed);
      });
  logging::ScopedLogCapture capture;
  const auto replaced = renamed.replace(valid_key(), "New");
  // The replacement counts as done because the new record is in place. The failed flush is only
  // logged.
  ASSERT_TRUE(replaced);
  EXPECT_EQ(renamed.identity(), replaced);
  EXPECT_EQ(ValidatorStore(path).identity(), replaced);
  EXPECT_TRUE(capture.contains("Validator store at " + path.string() +
                               " was replaced but its folder could not be flushed: " + flush_failed.text));
  // A failure before the rename leaves memory and disk as they were.
  ValidatorStore unwritten(
      path, [&](const fs::path&, const PersistedValidatorIdentity&) -> std::expected<void, EnrollmentError> {
        return std::unexpected(flush_failed);
      });
  const auto before = unwritten.identity();
  const auto failed = unwritten.replace(valid_key(), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, flush_failed.text);
  EXPECT_EQ(unwritten.identity(), before);
  // A newly loaded store agrees with memory, so neither side moved to the refused key.
  EXPECT_EQ(ValidatorStore(path).identity(), before);
}

// Takes one path through a usable file, a malformed one that gets replaced, and one with a short
// key.
TEST(ProbeStore, LoadsHandWrittenIdentityAndWarnsOnBadFiles) {
  auto dir = testkit::temp_dir();
  const auto path = dir / "probe.json";
  // The key is 32 bytes before encoding, a length the store accepts.
  const std::string key = base::base64url_encode(std::string(32, 'k'));
  write(path, R"({"version": 1, "probe_id": "my-probe", "probe_key_b64": ")" + key + R"(", "x": 0})");
  ProbeState state(true, path);
  const auto identity = ProbeIdentityStore::identity(state);
  ASSERT_TRUE(identity);
  // A hand-chosen id is kept as it is, although generated ids have 43 characters.
  EXPECT_EQ(identity->probe_id, "my-probe");

  write(path, R"({"version": 2, "probe_id": "p", "probe_key_b64": ")" + key + R"("})");
  {
    logging::ScopedLogCapture capture;
    ProbeState v2(true, path);
    EXPECT_FALSE(ProbeIdentityStore::identity(v2));
    EXPECT_TRUE(warned(capture, "Direct Access probe identity store at " + path.string() +
                                    " is missing or malformed; treating as unprovisioned"));
    // Replaced by a fresh identity when one is next needed.
    const auto fresh = ProbeIdentityStore::ensure_provisioned(v2);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->probe_id.size(), 43u);
    // A second call returns the identity already made. Without that, each call would change the
    // probe id.
    EXPECT_EQ(ProbeIdentityStore::ensure_provisioned(v2)->probe_id, fresh->probe_id);
    ProbeState again(true, path);
    // A new state reads the same id, so the fresh identity was written over the malformed file and
    // not just kept in memory.
    EXPECT_EQ(ProbeIdentityStore::identity(again)->probe_id, fresh->probe_id);
  }
  // A key of the wrong length: unprovisioned without a warning.
  write(path, R"({"version": 1, "probe_id": "p", "probe_key_b64": "AAAA"})");
  // "AAAA" decodes to three bytes. The empty capture shows that this case logs nothing at any
  // level, unlike the wrong version above.
  logging::ScopedLogCapture capture;
  ProbeState short_key(true, path);
  EXPECT_FALSE(ProbeIdentityStore::identity(short_key));
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace virelant::direct_access

/*
 * Tests the validity rules, the JSON form and the boot identity reader of the restart records. The
 * helpers build one valid binding, intent and exchange; table rows then change a fresh copy and
 * state whether it should still be valid, so a wrong result points to the rule that row touches.
 * The JSON tests edit serialized intents and read them back. The last test reads the running
 * kernel's boot identifier and therefore needs a Linux /proc.
 */
#include "server/device/reboot_continuation.hpp"

#include <gtest/gtest.h>

namespace virelant::device::reboot_continuation {
namespace {

// Dereferences without a check, so it must be given well-formed UUID text only.
base::Uuid uuid(std::string_view text) { return *base::parse_uuid(text); }

// The two version 7 values differ in the last digit alone. kV4 has a valid variant but version 4,
// so it serves as a good boot identity and as a bad value for the other identifiers.
constexpr std::string_view kV7a = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kV7b = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr std::string_view kV4 = "4a1e6c1a-5d53-4b52-9a1d-0f6fd3c6c3c1";
constexpr std::string_view kFingerprint = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The values are positional and must follow the member order of DirectAccessBinding. The explicit
// port 8443 is not the https default, so it belongs in the canonical origin.
DirectAccessBinding binding() {
  return {uuid(kV7a),    uuid(kV7b), uuid(kV7a),
          {uuid(kV4)},   uuid(kV7b), "https://target.example.net:8443",
          "validator-1", "fp-1",     std::string(kFingerprint)};
}

// 1000 to 1900 is exactly kIntentLifetimeSecs.
RebootIntent intent() { return {"op_1", binding(), 1000, 1900, false, std::nullopt}; }

// Starts at the very second the intent is issued and lasts the full 60 seconds, so it sits on two
// limits at once and a small change crosses either.
RecoveryExchange exchange() { return {uuid(kV7a), uuid(kV7b), {uuid(kV4)}, 1000, 1060, true, false}; }

TEST(DirectAccessBindingTest, Validity) {
  EXPECT_TRUE(DirectAccessBinding::valid(binding()));
  const struct {
    const char* what;
    void (*change)(DirectAccessBinding&);
    bool valid;
  } cases[] = {
      {"version 4 target", [](DirectAccessBinding& b) { b.target_id = uuid(kV4); }, false},
      {"version 4 boot", [](DirectAccessBinding& b) { b.pre_reboot_boot.uuid = uuid(kV4); }, true},
      {"nil boot", [](DirectAccessBinding& b) { b.pre_reboot_boot.uuid = base::Uuid{}; }, false},
      {"http origin", [](DirectAccessBinding& b) { b.origin = "http://10.0.0.2:8080"; }, true},
      {"ipv6 origin", [](DirectAccessBinding& b) { b.origin = "https://[fd00::1]:8443"; }, true},
      {"trailing slash", [](DirectAccessBinding& b) { b.origin = "https://target.example.net:8443/"; },
       false},
      {"default port", [](DirectAccessBinding& b) { b.origin = "https://target.example.net:443"; }, false},
      {"user name", [](DirectAccessBinding& b) { b.origin = "https://me@target.example.net:8443"; }, false},
      {"ftp", [](DirectAccessBinding& b) { b.origin = "ftp://target.example.net:8443"; }, false},
      {"upper-case host", [](DirectAccessBinding& b) { b.origin = "https://Target.example.net"; }, false},
      {"short ipv4", [](DirectAccessBinding& b) { b.origin = "https://127.1"; }, false},
      {"ipv4", [](DirectAccessBinding& b) { b.origin = "https://127.0.0.1:8443"; }, true},
      {"padded port", [](DirectAccessBinding& b) { b.origin = "https://a.example:08443"; }, false},
      {"empty validator", [](DirectAccessBinding& b) { b.validator_id.clear(); }, false},
      {"129-byte fingerprint", [](DirectAccessBinding& b) { b.validator_fingerprint.assign(129, 'f'); },
       false},
      {"padded entrance",
       [](DirectAccessBinding& b) { b.entrance_fingerprint = std::string(kFingerprint) + "="; }, false},
      {"42 characters", [](DirectAccessBinding& b) { b.entrance_fingerprint.pop_back(); }, false},
      {"trailing bits", [](DirectAccessBinding& b) { b.entrance_fingerprint.back() = 'B'; }, false},
  };
  // Each row starts from a new valid binding, so changes do not add up. EXPECT_EQ lets the
  // remaining rows run after a failure, and the row's label is printed.
  for (const auto& c : cases) {
    auto b = binding();
    c.change(b);
    EXPECT_EQ(DirectAccessBinding::valid(b), c.valid) << c.what;
  }
}

// Rows on either side of a limit pin it exactly: 899 and 901 seconds around the lifetime, 128 and
// 129 characters for the identifier.
TEST(RebootIntentTest, Validity) {
  EXPECT_TRUE(RebootIntent::valid(intent()));
  const struct {
    const char* what;
    void (*change)(RebootIntent&);
    bool valid;
  } cases[] = {
      {"899 seconds", [](RebootIntent& i) { i.expires_at = 1899; }, false},
      {"901 seconds", [](RebootIntent& i) { i.expires_at = 1901; }, false},
      {"expires before issued", [](RebootIntent& i) { i.expires_at = 100; }, false},
      {"128-character id", [](RebootIntent& i) { i.operation_id.assign(128, 'a'); }, true},
      {"129-character id", [](RebootIntent& i) { i.operation_id.assign(129, 'a'); }, false},
      {"empty id", [](RebootIntent& i) { i.operation_id.clear(); }, false},
      {"dot", [](RebootIntent& i) { i.operation_id = "a.b"; }, false},
      {"space", [](RebootIntent& i) { i.operation_id = "a b"; }, false},
      {"invalid binding", [](RebootIntent& i) { i.binding.origin = "https://x/"; }, false},
      {"exchange of 60 seconds", [](RebootIntent& i) { i.exchange = exchange(); }, true},
      {"exchange of 61 seconds",
       [](RebootIntent& i) {
         i.exchange = exchange();
         i.exchange->expires_at = 1061;
       },
       false},
      {"exchange of 0 seconds",
       [](RebootIntent& i) {
         i.exchange = exchange();
         // Equal times give a duration of 0, which is under 60 and is refused only by the order
         // check.
         i.exchange->expires_at = 1000;
       },
       false},
      {"exchange before issue",
       [](RebootIntent& i) {
         i.exchange = exchange();
         // The span of 11 seconds is allowed, so the start one second before issued_at is the sole
         // reason for refusal.
         i.exchange->created_at = 999;
         i.exchange->expires_at = 1010;
       },
       false},
      {"exchange past intent",
       [](RebootIntent& i) {
         i.exchange = exchange();
         // Again 11 seconds long, but it ends at 1901, one second after the intent.
         i.exchange->created_at = 1890;
         i.exchange->expires_at = 1901;
       },
       false},
      {"both flags",
       [](RebootIntent& i) {
         i.exchange = exchange();
         i.exchange->blocked = true;
       },
       false},
      {"neither flag",
       [](RebootIntent& i) {
         i.exchange = exchange();
         // exchange() leaves blocked false, so this clears both flags, which is allowed.
         i.exchange->eligible = false;
       },
       true},
  };
  for (const auto& c : cases) {
    auto i = intent();
    c.change(i);
    EXPECT_EQ(RebootIntent::valid(i), c.valid) << c.what;
  }
}

// Strictness is tested at the top level with an extra key and inside the binding with a missing
// one, since each object has its own reader.
TEST(RebootIntentTest, JsonRoundTripAndStrictReading) {
  auto full = intent();
  full.exchange = exchange();
  full.dispatch_confirmed = true;
  const std::string text = to_json(full).dump();
  // Finding the text at position 0 pins the key order, which a comparison of parsed values would
  // not notice.
  EXPECT_EQ(text.find(R"({"operation_id":"op_1","binding":{"target_id":")"), 0u) << text;
  // Comparing an expected with a plain value also fails when parsing returned an error, so no
  // separate check is needed.
  EXPECT_EQ(parse_intent(text), full);

  // Optional keys: absent reads as not confirmed and no exchange; null exchange as none.
  auto j = to_json(intent());
  EXPECT_EQ(j.dump().find(R"("dispatch_confirmed":false,"exchange":null)") != std::string::npos, true);
  j.erase("dispatch_confirmed");
  j.erase("exchange");
  EXPECT_EQ(parse_intent(j.dump()), intent());

  auto extra = to_json(intent());
  extra["more"] = 1;
  EXPECT_FALSE(parse_intent(extra.dump()));
  auto missing = to_json(intent());
  missing["binding"].erase("origin");
  EXPECT_FALSE(parse_intent(missing.dump()));
  auto bad_uuid = to_json(intent());
  bad_uuid["binding"]["target_id"] = "nope";
  EXPECT_FALSE(parse_intent(bad_uuid.dump()));
  // A key given twice.
  std::string twice = to_json(intent()).dump();
  // Position 1 is just after the opening brace, so issued_at now appears twice. The text is edited
  // directly because a JSON object value cannot hold the same key twice.
  twice.insert(1, R"("issued_at":1,)");
  EXPECT_FALSE(parse_intent(twice));
  // Any standard UUID text form is read.
  auto plain = to_json(intent());
  // These are the digits of kV7a without hyphens, so the result must equal the unchanged intent.
  plain["binding"]["target_id"] = "01890a5dac96774bbcceb302099a8057";
  EXPECT_EQ(parse_intent(plain.dump()), intent());
}

TEST(StopReasonTest, ReadsTextOrSingleKeyObject) {
  EXPECT_EQ(stop_reason_from_json("target_mismatch"), StopReason::TargetMismatch);
  // Pins the numeric value of the enumerator, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(*stop_reason_from_json("target_mismatch")), 4);
  // The object form is accepted with null as its value; the same shape with 1 is refused below.
  EXPECT_EQ(stop_reason_from_json(nlohmann::json::parse(R"({"continuation_expired":null})")),
            StopReason::ContinuationExpired);
  EXPECT_FALSE(stop_reason_from_json("Target_Mismatch"));
  EXPECT_FALSE(stop_reason_from_json(nlohmann::json::parse(R"({"target_mismatch":1})")));
  EXPECT_FALSE(stop_reason_from_json(3));
  EXPECT_EQ(to_json(StopReason::AuthorityLost).dump(), R"("authority_lost")");
}

TEST(BootIdentityTest, KernelTextAndTheRunningBoot) {
  EXPECT_EQ(BootIdentity::from_kernel_text(std::string(kV4) + "\n"), BootIdentity{uuid(kV4)});
  EXPECT_FALSE(BootIdentity::from_kernel_text(kV4));
  // Has the right length and syntax, so the variant check is what refuses it.
  EXPECT_FALSE(BootIdentity::from_kernel_text("00000000-0000-0000-0000-000000000000\n"));
  // Keeps the length at 37 but ends in a character that is not hexadecimal.
  EXPECT_FALSE(BootIdentity::from_kernel_text("4a1e6c1a-5d53-4b52-9a1d-0f6fd3c6c3cx\n"));
  const auto current = BootIdentity::current();
  // ASSERT_TRUE stops here if the boot cannot be read; otherwise two empty results would compare
  // equal below.
  ASSERT_TRUE(current);
  EXPECT_EQ(BootIdentity::current(), current);
}

}  // namespace
}  // namespace virelant::device::reboot_continuation

// The real agent with hand-written Direct Access stores: the verified
// configuration restored at start-up, unusable stores left alone with their
// warnings, and the probe route answering on the main listener.
#include <gtest/gtest.h>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;

// Goes into probe.json and, unescaped, into the request path, so it keeps to characters that need
// no escaping in a URL: letters, digits, "-" and "_".
constexpr std::string_view kProbeId = "e2e-probe-id_0123456789abcdefghijklmnopqrst";
// URL-safe base64 of 32 bytes of 0x01.
constexpr std::string_view kProbeKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

// One agent start covers three outcomes: a usable configuration is restored, two unusable stores
// are reported and kept, and the probe answers in spite of them.
TEST(DirectAccessAgent, RestoresStoresAndAnswersTheProbe) {
  testkit::TempDir dir("virelant-da-e2e");
  // Port 443 is the default for https and was not given explicitly, so the log line expected below
  // names the endpoint without a port. The probe_id "x" differs from the one in probe.json, and it
  // is the latter that the request further down uses.
  const std::string config = R"({"schema_version": 2,
    "endpoint": {"scheme": "https", "host": {"Dns": "remote.example"}, "effective_port": 443,
                 "port_was_explicit": false},
    "verified_at": 1700000000, "selected_address": "203.0.114.5", "probe_id": "x",
    "entrance_provisioned_at": 1700000001, "active": true})";
  // Two ways to be unusable: this text parses as JSON but holds nothing except its version, while
  // the next one does not parse at all.
  const std::string bad_validator = R"({"schema_version": 2})";
  const std::string bad_entrance = "not json";
  ASSERT_TRUE(testkit::write_file(dir / "direct-access-config.json", config));
  ASSERT_TRUE(testkit::write_file(dir / "validator.json", bad_validator));
  ASSERT_TRUE(testkit::write_file(dir / "direct-access.json", bad_entrance));
  ASSERT_TRUE(testkit::write_file(dir / "probe.json", R"({"version": 1, "probe_id": ")" +
                                                          std::string(kProbeId) + R"(", "probe_key_b64": ")" +
                                                          std::string(kProbeKey) + "\"}"));
  std::string why;
  // The stores are written before this call because they are read at start-up. `dir` is declared
  // before `agent`, so it is destroyed after it and the files outlast the agent object.
  auto agent = testkit::LocalAgent::start(
      &why, {{"VIRELANT_DIRECT_ACCESS_ENABLED", "1"},
             {"VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED", "1"},
             {"VIRELANT_PROBE_ENABLED", "1"},
             {"VIRELANT_DIRECT_ACCESS_CONFIG_STORE", (dir / "direct-access-config.json").string()},
             {"VIRELANT_DIRECT_ACCESS_STORE", (dir / "direct-access.json").string()},
             {"VIRELANT_VALIDATOR_STORE", (dir / "validator.json").string()},
             {"VIRELANT_PROBE_STORE", (dir / "probe.json").string()}});
  if (!agent) GTEST_SKIP() << why;
  EXPECT_TRUE(agent->wait_for_log(
      "Direct Access verified configuration restored (active=true, endpoint=https://remote.example)"))
      << agent->logs();
  EXPECT_TRUE(agent->wait_for_log("Validator store at " + (dir / "validator.json").string() +
                                  " is malformed; treating as unconfigured"));
  EXPECT_TRUE(agent->wait_for_log("Direct Access entrance store at " + (dir / "direct-access.json").string() +
                                  " is missing or malformed; treating as unconfigured"));

  const std::string target = "/p/" + std::string(kProbeId);
  const auto proof =
      testkit::http_request("127.0.0.1", agent->port(), "POST", target, {}, std::string(32, 'c'));
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->status, 200) << proof->body;
  EXPECT_EQ(proof->json()["edge_provenance"], "direct_normal_ingress");
  EXPECT_EQ(proof->json()["protocol"], 2);
  // Same path, one byte more than the 32 accepted above: the answer turns into a 404 with an empty
  // body, giving no reason to the caller.
  const auto refused =
      testkit::http_request("127.0.0.1", agent->port(), "POST", target, {}, std::string(33, 'c'));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "");
  // The reason shows up in the log instead, with the probe ID replaced in the path.
  EXPECT_TRUE(agent->wait_for_log("Direct Access probe attempt rejected (path=/p/[REDACTED])"));

  // Unusable stores are left as they were.
  EXPECT_EQ(testkit::read_file(dir / "validator.json").value_or(""), bad_validator);
  EXPECT_EQ(testkit::read_file(dir / "direct-access.json").value_or(""), bad_entrance);
  // The usable store is compared as well: restoring it must not rewrite it, not even its spacing.
  EXPECT_EQ(testkit::read_file(dir / "direct-access-config.json").value_or(""), config);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

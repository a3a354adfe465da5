// The desktop file bridge driven the way the desktop drives it: request files
// renamed into the folder, answers read back byte for byte, an HTTPS test
// endpoint on loopback answering the probe.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "server/core/app_state.hpp"
#include "server/direct_access/config_operations.hpp"
#include "server/direct_access/desktop_bridge.hpp"
#include "server/direct_access/services.hpp"
#include "server/direct_access/test_services.hpp"
#include "server/direct_access/tls_test_endpoint.hpp"
#include "server/direct_access/validator_operations.hpp"
#include "shared/base/base64.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/validator_simulator.hpp"
#include "tests/support/wait.hpp"

namespace virelant::direct_access::desktop_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace direct_access;
using tls_testing::certificates;
using tls_testing::http_answer;
using tls_testing::TestServer;

constexpr std::string_view kBridgeTarget = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// The address the test network gives probe.test; it leads to loopback.
constexpr std::string_view kEndpointAddress = "192.168.200.7";

class NameResolver final : public HostResolver {
 public:
  std::expected<std::vector<boost::asio::ip::address>, std::string> lookup(
      std::string_view host) const override {
    if (host == "probe.test") return std::vector{boost::asio::ip::make_address(kEndpointAddress)};
    return std::unexpected(std::string("no such host"));
  }
};

// libcurl, with the test network's routing: every pinned address is loopback.
class LoopbackProbeHttp final : public ProbeHttp {
 public:
  std::expected<ProbeExchange, ProbeClientError> exchange(std::string_view url,
                                                          const std::optional<ProbePin>& pin,
                                                          std::span<const std::uint8_t> body,
                                                          const ProbeClientSettings& settings,
                                                          std::chrono::milliseconds timeout) override {
    auto routed = pin;
    if (routed) routed->address = boost::asio::ip::make_address("127.0.0.1");
    return curl_->exchange(url, routed, body, settings, timeout);
  }

 private:
  std::unique_ptr<ProbeHttp> curl_ = make_curl_probe_http();
};

// Tests reach the bridge in two ways. ask goes through the request and response files and needs a
// running bridge, while run calls the handler directly on the test's own thread. Both work on the
// same state, services and tools, so what one request stores is visible to the next.
class DesktopBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an endpoint
    // without certificates.
    ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
    // The stores live in the same temporary folder that several tests also use as the bridge
    // folder, so request files and store files sit side by side.
    services = test_services::services_in(dir.path());
    // Frozen clocks: every lifetime in an answer is whole.
    services->enrollment = std::make_shared<ValidatorEnrollmentState>([] { return kNow; });
    services->lifecycle = std::make_shared<LifecycleApprovalStore>(
        ValidatorClock{[] { return kNow; }, [] { return std::uint64_t{1'700'000'000}; }});
    // The services hang on the state under two pointers.
    // VerificationNeedsTheSwitchesAndTheProbeIdentity replaces only the second one,
    // direct_access_services, to change what verification sees.
    state->direct_access = services;
    state->direct_access_services = services;
    state->target_id = std::string(kBridgeTarget);
    tools.resolver = std::make_shared<NameResolver>();
    tools.http = std::make_shared<LoopbackProbeHttp>();
    // Trust is limited to the test root, which is why an endpoint using the "server" certificate
    // can verify and the one using "other" is turned down.
    tools.settings.root_certificates = certificates().dir / "root.pem";
    // Two seconds for each limit let a failing probe finish well inside the ten seconds that ask
    // waits by default.
    tools.settings.connect_timeout = 2s;
    tools.settings.request_timeout = 2s;
  }

  // The desktop's side: a complete file renamed into place, then the answer.
  std::optional<std::string> ask(const std::string& request, std::chrono::milliseconds limit = 10s) {
    const auto response = dir / std::string(kResponseFile);
    // The previous answer has to go first. Otherwise the wait below would see the old file at once
    // and return the answer to an earlier request. Removing a file that does not exist is not an
    // error.
    fs::remove(response);
    EXPECT_TRUE(testkit::write_file(dir / "request.partial", request));
    // Writing under another name and renaming within the same folder means the bridge can find
    // either no request or a complete one, not a half-written one.
    fs::rename(dir / "request.partial", dir / std::string(kRequestFile));
    // Running out of time is reported as nullopt, which is how a test shows that a request was
    // dropped. Such a test passes a short limit, since it waits the whole of it.
    if (!testkit::wait_until([&] { return fs::exists(response); }, limit)) return std::nullopt;
    auto text = testkit::read_file(response);
    if (!text) return std::nullopt;
    return *text;
  }

  // The parse result is dereferenced without a check, so the text must be a request that parses.
  // Texts that must not parse are given to parse_request directly.
  DesktopResponse run(const std::string& request) {
    return handle_request(*parse_request(request), *state, tools);
  }

  // An HTTPS endpoint that answers the probe with this agent's proof.
  TestServer::Respond agent_proof(DirectAccessEdgeProvenance provenance) {
    // The lambda runs later, when the probe reaches the endpoint, and it captures this, so the
    // fixture must outlive the server. The servers are locals of the test bodies, which end before
    // the fixture does.
    return [this, provenance](const std::string&, const std::string& body) {
      // This is sampled in the middle of the probe, the one moment a test cannot observe from
      // outside, because the staged candidate is gone again by the time the answer arrives.
      saw_staged = services->staged_probe_endpoint_scheme().has_value();
      ProbeChallenge challenge{};
      // The length check keeps the copy within the challenge array whatever the client sends.
      if (body.size() == 32) std::copy(body.begin(), body.end(), challenge.begin());
      // The identity is read for each request and not when the handler is made, because the
      // endpoints are set up before the first verification has run. Without an identity the
      // endpoint answers 500.
      const auto identity = ProbeIdentityStore::identity(*services->probe);
      if (!identity) return http_answer(500, "");
      // The same provenance goes into the proof and into the JSON beside it, so the two agree. An
      // answer with DirectNormalIngress is therefore refused for its path and not for a broken
      // proof.
      const auto proof = compute_proof_bytes(*identity, challenge, provenance);
      return http_answer(200, R"({"protocol":2,"edge_provenance":")" +
                                  std::string(provenance_name(provenance)) + R"(","proof":")" +
                                  base::base64url_encode(std::span<const std::uint8_t>(proof)) + "\"}");
    };
  }

  // This plays both sides of the ceremony: the services start it, the device claims the link and
  // submits its key, and the bridge confirms. A failed ASSERT leaves only this helper, not the
  // calling test. The caller stores a verified endpoint first, because activation works on one.
  void enroll_and_activate(const testkit::ValidatorSimulator& device) {
    auto started = start_validator_enrollment(*services);
    ASSERT_TRUE(started);
    const auto url = started->enrollment_url.view();
    // The token is whatever follows the last slash of the link. The url variable is a view into
    // started, which must stay alive while it is used.
    auto claim = services->enrollment->consume_bootstrap(url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(claim);
    ASSERT_TRUE(services->enrollment->submit_candidate(claim->token.view(), device.public_key(), "Phone"));
    const auto confirmed =
        run(R"({"request_id":"c","operation":"confirm_validator_enrollment","enrollment_id":")" +
            started->enrollment_id + "\"}");
    ASSERT_EQ(confirmed.kind, "validator_enrollment") << confirmed.to_text();
    EXPECT_EQ(confirmed.fields["state"], "completed");
    EXPECT_EQ(confirmed.fields["validator_id"], *services->validator->validator_id());
    ASSERT_EQ(activate_verified_with_validator(*services->config, *services->validator).kind,
              ActivationOutcome::Kind::Activated);
  }

  // The endpoint is stored directly, with no probe. The fixed time lets the status texts in
  // LifecycleAndDeactivation be compared whole, with "verified_at":1700000100 written into them.
  void store_verified() {
    auto v = test_services::verified_endpoint();
    v.verified_at = 1'700'000'100;
    ASSERT_TRUE(store_verified_inactive_initial(*services->config, v));
  }

  // The time is read once for the whole program and returned by both frozen clocks, so no time
  // passes between starting a ceremony and reading it: a lifetime of 300 seconds reads 300 and not
  // 299.
  static inline const EnrollmentClock::time_point kNow = EnrollmentClock::now();
  // Declared first and so destroyed last, after the state and the services whose files are in it.
  testkit::TempDir dir = testkit::temp_dir("virelant-bridge");
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<DirectAccessServices> services;
  VerificationTools tools;
  // Atomic because the endpoint's handler writes it while the thread that sent the probe is
  // blocked waiting for the reply, so the writer is another thread than the test's.
  std::atomic<bool> saw_staged{false};
};

// The tail of a status answer when nothing is set up, closing brace included. Tests put the
// request_id and kind in front of it.
constexpr std::string_view kUnconfiguredStatus =
    R"("configured":false,"activation_requested":false,"active":false,"canonical_endpoint":null,)"
    R"("verified_at":null,"connection_security":null,"entrance_configured":false,"validator_enrolled":false,)"
    R"("validator_online":false})";

TEST_F(DesktopBridgeTest, RequestFilesAreClaimedAndAnsweredByteForByte) {
  TestServer endpoint(TestServer::Mode::Answer, "server",
                      agent_proof(DirectAccessEdgeProvenance::DedicatedProxyIngress));
  const std::string origin = "https://probe.test:" + std::to_string(endpoint.port());
  // Declared after the endpoint, so the bridge is destroyed before the server its probe talks to.
  auto bridge = spawn(dir.path(), state, tools);

  EXPECT_EQ(ask(R"({"request_id":"r1","operation":"get_status"})"),
            R"({"request_id":"r1","kind":"status",)" + std::string(kUnconfiguredStatus));
  // Neither check waits. Both names must already be gone when the response becomes visible, so the
  // bridge has to clean up before it publishes an answer.
  EXPECT_FALSE(fs::exists(dir / std::string(kRequestFile)));
  EXPECT_FALSE(fs::exists(dir / std::string(kProcessingFile)));

  // Verification stages the candidate while the probe runs, then stores it
  // verified and inactive.
  EXPECT_EQ(ask(R"({"request_id":"r2","operation":"verify_endpoint","endpoint":")" + origin + "\"}"),
            R"({"request_id":"r2","kind":"verification","status":"verified","message":"Endpoint verified. )"
            R"(This address routes to this Virelant device.","canonical_endpoint":")" +
                origin + "\"}");
  EXPECT_TRUE(saw_staged);
  // Once the answer is out the staged candidate must be cleared. Only the stored, verified
  // configuration remains.
  EXPECT_FALSE(services->staged_probe_endpoint_scheme());
  const auto verified = services->config->verified_config();
  ASSERT_TRUE(verified);
  // The stored address is the one the resolver gave, not loopback, because LoopbackProbeHttp
  // rewrites only its own copy of the pin.
  EXPECT_EQ(verified->selected_address.to_string(), kEndpointAddress);
  // The verification time comes from a clock the fixture does not freeze, so the expected text
  // takes it from the stored configuration.
  EXPECT_EQ(
      ask(R"({"request_id":"r3","operation":"get_status"})"),
      R"({"request_id":"r3","kind":"status","configured":true,"activation_requested":false,"active":false,)"
      R"("canonical_endpoint":")" +
          origin + R"(","verified_at":)" + std::to_string(verified->verified_at) +
          R"(,"connection_security":"secure_https","entrance_configured":false,"validator_enrolled":false,)"
          R"("validator_online":false})");

  // An enrollment started over the credential socket, then read and
  // cancelled over the bridge.
  auto started = start_validator_enrollment(*services);
  ASSERT_TRUE(started);
  const std::string id = started->enrollment_id;
  // A known optional field may be present as null, as "endpoint" is here. Only unknown names or
  // wrong types make a request unreadable.
  EXPECT_EQ(ask(R"({"request_id":"r4","operation":"get_validator_enrollment_status","enrollment_id":")" + id +
                R"(","endpoint":null})"),
            R"({"request_id":"r4","kind":"validator_enrollment","enrollment_id":")" + id +
                R"(","state":"waiting_for_browser","expires_in":300})");
  EXPECT_EQ(
      ask(R"({"request_id":"r5","operation":"cancel_validator_enrollment","enrollment_id":")" + id + "\"}"),
      R"({"request_id":"r5","kind":"validator_enrollment_cancelled"})");
  // Cancelling is not repeatable: the second call for the same id gets the same error as an id
  // that never existed.
  EXPECT_EQ(
      ask(R"({"request_id":"r6","operation":"cancel_validator_enrollment","enrollment_id":")" + id + "\"}"),
      R"({"request_id":"r6","kind":"error","message":"Enrollment is unavailable."})");
  // "activate" is a known operation, so it is parsed and answered with a refusal, unlike an
  // unknown one such as "reboot", which gets no answer at all.
  EXPECT_EQ(ask(R"({"request_id":"r7","operation":"activate"})"),
            R"({"request_id":"r7","kind":"error","message":"Direct Access activation requires the local )"
            R"(credential channel."})");

  // A request the bridge cannot read is dropped unanswered, and the next
  // one is answered.
  EXPECT_FALSE(ask(R"({"request_id":"r8","operation":"get_status","extra":1})", 1s));
  // An unreadable request must still be cleared from the processing name, even though nobody is
  // told about it.
  EXPECT_FALSE(fs::exists(dir / std::string(kProcessingFile)));
  EXPECT_TRUE(ask(R"({"request_id":"r9","operation":"get_status"})"));

  // The answer file is private, and only it is left behind.
  struct stat st {};
  ASSERT_EQ(::stat((dir / std::string(kResponseFile)).c_str(), &st), 0);
  // The mask drops the file type bits that stat reports in st_mode and leaves the nine permission
  // bits. 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(DesktopBridgeTest, RequestShapesAndLimits) {
  const std::string id128(128, 'i');
  const std::string id129(129, 'i');
  // The id limit is 128 bytes inclusive. An id of 129 still parses, and the refusal comes from the
  // handler, which repeats the long id in full so that the desktop can match the answer to its
  // request.
  EXPECT_EQ(
      run(R"({"request_id":")" + id129 + R"(","operation":"get_status"})").to_text(),
      R"({"request_id":")" + id129 + R"(","kind":"error","message":"The Desktop request is too large."})");
  EXPECT_EQ(run(R"({"request_id":")" + id128 + R"(","operation":"get_status"})").kind, "status");
  // Each text breaks one rule: a required field missing, an unknown operation, a wrong type, an
  // unknown field, a value that is not an object, or JSON that is cut short. "Endpoint" with a
  // capital counts as unknown even when null, so field names are case-sensitive.
  for (const auto* text :
       {R"({"operation":"get_status"})", R"({"request_id":"x"})",
        R"({"request_id":"x","operation":"reboot"})", R"({"request_id":1,"operation":"get_status"})",
        R"({"request_id":"x","operation":"get_status","enrollment_id":5})",
        R"({"request_id":"x","operation":"get_status","Endpoint":null})", R"([1])", "{"})
    EXPECT_FALSE(parse_request(text)) << text;

  // An empty id and one that is a byte too long get the same message as an unknown enrollment, so
  // the answer does not tell which it was.
  for (const auto& bad_id : {std::string(""), id129}) {
    EXPECT_EQ(run(R"({"request_id":"e","operation":"get_validator_enrollment_status","enrollment_id":")" +
                  bad_id + "\"}")
                  .fields["message"],
              "Enrollment is unavailable.");
  }
  // The next two requests fix the order of checks: a missing replacement id is reported first, and
  // only with one present does the missing lifecycle id come up.
  EXPECT_EQ(run(R"({"request_id":"e","operation":"commit_replacement_enrollment"})").fields["message"],
            "Enrollment is unavailable.");
  EXPECT_EQ(
      run(R"({"request_id":"e","operation":"commit_replacement_enrollment","replacement_enrollment_id":"x"})")
          .fields["message"],
      "Lifecycle request ID is required for replacement commit.");
  EXPECT_EQ(run(R"({"request_id":"e","operation":"cancel_replacement_enrollment"})").fields["message"],
            "Lifecycle request ID is required.");
  EXPECT_EQ(run(R"({"request_id":"e","operation":"start_validator_removal"})").fields["message"],
            "Direct Access must be active with an enrolled Trusted Validator.");
}

TEST_F(DesktopBridgeTest, VerificationAnswers) {
  // The proof has the right shape but not the right value: 32 bytes are 256 bits, which take 43
  // base64url characters without padding. The answer is therefore judged as another installation's
  // and not as malformed.
  TestServer foreign(TestServer::Mode::Answer, "server", [](const std::string&, const std::string&) {
    return http_answer(200, R"({"protocol":2,"edge_provenance":"dedicated_proxy_ingress","proof":")" +
                                std::string(43, 'A') + "\"}");
  });
  TestServer direct(TestServer::Mode::Answer, "server",
                    agent_proof(DirectAccessEdgeProvenance::DirectNormalIngress));
  TestServer untrusted(TestServer::Mode::Answer, "other",
                       agent_proof(DirectAccessEdgeProvenance::DedicatedProxyIngress));
  std::uint16_t closed = 0;
  {
    // The server exists only to obtain a port number. It is destroyed at the closing brace, after
    // which a connection to that port finds no listener.
    TestServer gone(TestServer::Mode::NotTls);
    closed = gone.port();
  }
  const auto at = [](std::uint16_t port) { return "https://probe.test:" + std::to_string(port); };
  const std::string unreachable_probe =
      "Could not verify this endpoint from this device. The address may still be reachable from outside your "
      "network, but Virelant could not confirm that it routes back to this device. Your network may not "
      "support "
      "NAT loopback or hairpin routing.";
  struct Case {
    std::string endpoint;
    std::string status;
    std::string message;
  };
  // "unreachable" is kept for the two cases where nothing answered, the closed port and the name
  // that does not resolve. Everything refused by its form, its address, its certificate or its
  // proof is "rejected".
  const std::vector<Case> cases = {
      {at(foreign.port()), "rejected",
       "Address reachable. Virelant detected. This endpoint belongs to a different Virelant installation."},
      {at(direct.port()), "rejected",
       "This endpoint reaches this Virelant device, but it does not use a supported Direct Access proxy "
       "path. "
       "Point your HTTPS reverse proxy to 127.0.0.1:26819 and try again."},
      {at(untrusted.port()), "rejected",
       "Could not verify this endpoint's secure HTTPS connection from this device."},
      {at(closed), "unreachable", unreachable_probe},
      {"ftp://probe.test", "rejected", "Use an HTTP or HTTPS endpoint."},
      {"https://probe.test/path", "rejected",
       "Enter only an address and optional port, without a path, query, or fragment."},
      {"", "rejected", "Enter a valid IP address, hostname, or host and port."},
      {"http://8.8.8.8", "rejected", "Public internet endpoints require HTTPS."},
      {"https://169.254.1.1", "rejected", "This endpoint is not a routable destination."},
      {"https://elsewhere.test", "unreachable",
       "Could not reach this address from this device. Check the address and try again."},
  };
  logging::ScopedLogCapture logs;
  for (const auto& c : cases) {
    const auto answer =
        run(R"({"request_id":"v","operation":"verify_endpoint","endpoint":")" + c.endpoint + "\"}");
    EXPECT_EQ(answer.to_text(), R"({"request_id":"v","kind":"verification","status":")" + c.status +
                                    R"(","message":")" + c.message + R"(","canonical_endpoint":null})")
        << c.endpoint;
    // A failed verification leaves nothing staged or stored.
    EXPECT_FALSE(services->staged_probe_endpoint_scheme()) << c.endpoint;
    EXPECT_FALSE(services->config->verified_config()) << c.endpoint;
  }
  // The log names the outcome as TargetMismatch, while the desktop gets only the sentence for the
  // user, so both must be kept in step.
  EXPECT_TRUE(logs.contains(
      "Direct Access candidate verification failed: TargetMismatch (endpoint=" + at(foreign.port()) + ")"));
  EXPECT_TRUE(logs.contains("Direct Access candidate verification started (endpoint=" + at(closed) + ")"));

  // A missing endpoint is a malformed request and gives kind "error". An empty one, as in the
  // cases above, is evaluated and gives a "rejected" verification.
  EXPECT_EQ(run(R"({"request_id":"v","operation":"verify_endpoint"})").to_text(),
            R"({"request_id":"v","kind":"error","message":"An endpoint is required for verification."})");
  EXPECT_EQ(
      run(R"({"request_id":"v","operation":"verify_endpoint","endpoint":")" + std::string(2049, 'a') + "\"}")
          .fields["message"],
      "The endpoint request is too large to verify.");
  // 2048 bytes are still evaluated.
  EXPECT_EQ(
      run(R"({"request_id":"v","operation":"verify_endpoint","endpoint":")" + std::string(2048, 'a') + "\"}")
          .kind,
      "verification");
}

TEST_F(DesktopBridgeTest, VerificationNeedsTheSwitchesAndTheProbeIdentity) {
  struct Case {
    bool config_enabled;
    bool probe_enabled;
    std::string message;
  };
  for (const auto& c :
       {Case{false, true, "Direct Access verification is not available in this Agent session."},
        Case{true, false, "The Virelant Agent is not ready to verify Direct Access endpoints."}}) {
    // New services are built over the same folder with one switch off, and only this pointer
    // changes. The answer is still of kind "verification", with status "error".
    state->direct_access_services = std::make_shared<DirectAccessServices>(
        test_services::settings_in(dir.path(), c.config_enabled, c.probe_enabled));
    EXPECT_EQ(
        run(R"({"request_id":"v","operation":"verify_endpoint","endpoint":"https://probe.test"})").to_text(),
        R"({"request_id":"v","kind":"verification","status":"error","message":")" + c.message +
            R"(","canonical_endpoint":null})");
  }
  // The probe identity cannot be written.
  auto settings = test_services::settings_in(dir.path());
  // The path runs through "missing", which the next line creates as a plain file. Creating folders
  // below a file fails for root too, which a permission bit would not ensure.
  settings.probe_store = dir / "missing" / "folder" / "probe.json";
  ASSERT_TRUE(testkit::write_file(dir / "missing", "a file, not a folder"));
  state->direct_access_services = std::make_shared<DirectAccessServices>(settings);
  EXPECT_EQ(run(R"({"request_id":"v","operation":"verify_endpoint","endpoint":"https://probe.test"})")
                .fields["message"],
            "The Virelant Agent could not complete endpoint verification.");
}

TEST_F(DesktopBridgeTest, LifecycleAndDeactivation) {
  store_verified();
  testkit::ValidatorSimulator device;
  enroll_and_activate(device);
  EXPECT_EQ(
      run(R"({"request_id":"s","operation":"get_status"})").to_text(),
      R"({"request_id":"s","kind":"status","configured":true,"activation_requested":true,"active":true,)"
      R"("canonical_endpoint":"https://remote.example","verified_at":1700000100,"connection_security":"secure_https",)"
      R"("entrance_configured":true,"validator_enrolled":true,"validator_online":false})");

  const auto started = run(R"({"request_id":"l1","operation":"start_validator_removal"})");
  ASSERT_EQ(started.kind, "validator_lifecycle_started") << started.to_text();
  // Two ids are in play. The outer one belongs to this single desktop request, while the inner one
  // names the lifecycle request and is what later calls pass as lifecycle_request_id.
  const std::string inner = started.fields["request_id_inner"];
  EXPECT_EQ(started.to_text(),
            R"({"request_id":"l1","kind":"validator_lifecycle_started","request_id_inner":")" + inner +
                R"(","action":"delete"})");
  // Only one lifecycle request can be pending, whatever its action: the open removal blocks a
  // replacement as well.
  EXPECT_EQ(run(R"({"request_id":"l2","operation":"start_validator_replacement"})").fields["message"],
            "A lifecycle request is already pending.");
  EXPECT_EQ(
      run(R"({"request_id":"l3","operation":"get_validator_lifecycle_status","lifecycle_request_id":")" +
          inner + "\"}")
          .to_text(),
      R"({"request_id":"l3","kind":"validator_lifecycle_status","request_id_inner":")" + inner +
          R"(","action":"delete","status":"pending","expires_in":300})");
  EXPECT_EQ(run(R"({"request_id":"l4","operation":"cancel_validator_lifecycle","lifecycle_request_id":")" +
                inner + "\"}")
                .to_text(),
            R"({"request_id":"l4","kind":"validator_lifecycle_cancelled"})");
  EXPECT_EQ(
      run(R"({"request_id":"l5","operation":"cancel_validator_lifecycle","lifecycle_request_id":"nope"})")
          .fields["message"],
      "Lifecycle request is unavailable.");
  // The lifecycle request was cancelled above without ever being approved, so the commit stops
  // there and the made-up replacement id "x" does not matter.
  EXPECT_EQ(run(R"({"request_id":"l6","operation":"commit_replacement_enrollment","lifecycle_request_id":")" +
                inner + R"(","replacement_enrollment_id":"x"})")
                .fields["message"],
            "No approved lifecycle request found for this replacement.");

  // Deactivation answers the status after the change; the pairing code
  // goes when nothing needs it any more.
  install_pairing_code(state->pairing, "123456");
  // Only activation_requested and active change. The endpoint, its verification time, the entrance
  // and the enrolled validator all survive deactivation.
  EXPECT_EQ(
      run(R"({"request_id":"d","operation":"deactivate"})").to_text(),
      R"({"request_id":"d","kind":"status","configured":true,"activation_requested":false,"active":false,)"
      R"("canonical_endpoint":"https://remote.example","verified_at":1700000100,"connection_security":"secure_https",)"
      R"("entrance_configured":true,"validator_enrolled":true,"validator_online":false})");
  EXPECT_EQ(state->pairing.state.code, "");
}

TEST_F(DesktopBridgeTest, ARequestThatIsALinkOrAnotherUsersIsLeftUnanswered) {
  // The folder is polled by hand and not by a spawned bridge, so each poll has finished when it
  // returns and the checks that no response exists need no waiting.
  BridgeFolder bridge(dir.path(), state, tools);
  const auto request = dir / std::string(kRequestFile);
  const auto response = dir / std::string(kResponseFile);
  logging::ScopedLogCapture logs;

  // A link to a well-formed request.
  ASSERT_TRUE(testkit::write_file(dir / "elsewhere.json", R"({"request_id":"l","operation":"deactivate"})"));
  // The linked file holds a request that would be accepted on its own, so the refusal can only
  // come from the link.
  fs::create_symlink(dir / "elsewhere.json", request);
  bridge.poll_once();
  // The second poll meets the same link again. It must neither answer nor log once more, which the
  // count of refusals below checks.
  bridge.poll_once();
  EXPECT_FALSE(fs::exists(response));
  EXPECT_TRUE(fs::is_symlink(request));
  EXPECT_TRUE(fs::exists(dir / "elsewhere.json"));
  std::size_t refusals = 0;
  for (const auto& line : logs.lines())
    refusals += line.message.find("request refused: it is a symbolic link") != std::string::npos;
  EXPECT_EQ(refusals, 1u) << "a refused request is logged once";
  // A refused request stays where it is, so the test has to free the name before it can place the
  // next one.
  fs::remove(request);

  // A request owned by someone else.
  if (::geteuid() == 0) {
    ASSERT_TRUE(testkit::write_file(request, R"({"request_id":"o","operation":"deactivate"})"));
    // Giving a file to another user takes root, so this part runs only then.
    ASSERT_EQ(::chown(request.c_str(), 65534, 65534), 0);
    bridge.poll_once();
    EXPECT_FALSE(fs::exists(response));
    EXPECT_TRUE(fs::exists(request));
    EXPECT_TRUE(logs.contains("request refused: it is owned by user 65534"));
    fs::remove(request);
  }

  // Over 4096 bytes: deleted unread.
  ASSERT_TRUE(testkit::write_file(request, R"({"request_id":"big","operation":"get_status","endpoint":")" +
                                               std::string(4096, 'a') + "\"}"));
  // The 4096 letters and the JSON around them put the file over the limit. Unlike a refused link,
  // an oversized file is removed, so it cannot block the requests after it.
  bridge.poll_once();
  EXPECT_FALSE(fs::exists(request));
  EXPECT_FALSE(fs::exists(response));

  // Then an ordinary request goes through.
  ASSERT_TRUE(testkit::write_file(request, R"({"request_id":"ok","operation":"get_status"})"));
  // The same BridgeFolder handles this request, which shows that the refusals before it leave
  // nothing behind that stops later work.
  bridge.poll_once();
  EXPECT_EQ(testkit::read_file(response).value_or(""),
            R"({"request_id":"ok","kind":"status",)" + std::string(kUnconfiguredStatus));
}

TEST_F(DesktopBridgeTest, TheBridgeFolderIsCreatedPrivate) {
  const auto folder = dir / "Library" / "Application Support" / "Virelant";
  auto bridge = spawn(folder, state, tools);
  // The deepest folder exists only once its parents do, so one wait covers all three. Their modes
  // are checked straight afterwards with no further wait, so each must be private from the moment
  // it is made.
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(folder); }, 5s));
  for (const auto& made : {dir / "Library", dir / "Library" / "Application Support", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace
}  // namespace virelant::direct_access::desktop_bridge

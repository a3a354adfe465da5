/*
 * Lets a client check that an endpoint really leads to the holder of a shared probe identity.
 * probe_handler answers a 32-byte challenge with a keyed proof; run_probe_with_challenge sends the
 * challenge to the resolved addresses in turn until one verifies, and classify_attempt recomputes
 * the proof to judge the answer. Both sides build it in compute_proof_bytes, so they agree on its
 * bytes. The identity lives in ProbeState behind its mutex: read from disk at construction, or
 * made once by ensure_provisioned. When no address verifies, aggregate_failures picks the failure
 * to report.
 */
#include "server/direct_access/probe.hpp"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "server/core/request_security.hpp"
#include "server/direct_access/store_file.hpp"
#include "shared/base/base64.hpp"
#include "shared/base/secret.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::direct_access {
namespace {

// The label opens the message behind each proof, so changing it makes old and new proofs
// incompatible.
static_assert(kProbeProofLabel.size() == 34);
constexpr std::uint8_t kProtocol = 2;

// malformed covers bad JSON and bad fields only. A key that does not decode to 32 bytes also gives
// no identity, but with malformed false.
std::optional<ProbeIdentity> parse_identity(std::string_view text, bool& malformed) {
  malformed = true;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  RecordFields f(json, {"version", "probe_id", "probe_key_b64"});
  const auto version = json_u64(f.get("version"));
  auto id = json_text(f.get("probe_id"));
  const auto key_text = json_text(f.get("probe_key_b64"));
  if (!f.ok() || !version || !id || !key_text || *version != 1) return std::nullopt;
  malformed = false;
  const auto key = base::base64url_decode(*key_text);
  if (!key || key->size() != 32) return std::nullopt;
  ProbeIdentity out;
  out.probe_id = std::move(*id);
  std::copy(key->begin(), key->end(), out.key.begin());
  return out;
}

http::Response no_store(http::Response r) {
  r.headers.set("cache-control", "no-store");
  r.headers.set("pragma", "no-cache");
  // The probe id is part of the URL path, and this keeps the URL out of Referer headers.
  r.headers.set("referrer-policy", "no-referrer");
  return r;
}

struct ProofResponse {
  std::int64_t protocol = 0;
  DirectAccessEdgeProvenance provenance{};
  std::string proof;
};

// Exactly the three keys; anything else is not an answer of ours.
std::optional<ProofResponse> parse_proof_response(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || json.size() != 3) return std::nullopt;
  const auto protocol = json.find("protocol");
  const auto provenance = json.find("edge_provenance");
  const auto proof = json.find("proof");
  if (protocol == json.end() || provenance == json.end() || proof == json.end()) return std::nullopt;
  if (!protocol->is_number_integer() || !provenance->is_string() || !proof->is_string()) return std::nullopt;
  const auto parsed = parse_provenance(provenance->get<std::string>());
  if (!parsed) return std::nullopt;
  return ProofResponse{protocol->get<std::int64_t>(), *parsed, proof->get<std::string>()};
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string_view provenance_name(DirectAccessEdgeProvenance provenance) {
  switch (provenance) {
    case DirectAccessEdgeProvenance::DedicatedProxyIngress:
      return "dedicated_proxy_ingress";
    case DirectAccessEdgeProvenance::ExplicitTrustedProxy:
      return "explicit_trusted_proxy";
    case DirectAccessEdgeProvenance::DirectNormalIngress:
      break;
  }
  return "direct_normal_ingress";
}

std::optional<DirectAccessEdgeProvenance> parse_provenance(std::string_view name) {
  if (name == "dedicated_proxy_ingress") return DirectAccessEdgeProvenance::DedicatedProxyIngress;
  if (name == "explicit_trusted_proxy") return DirectAccessEdgeProvenance::ExplicitTrustedProxy;
  if (name == "direct_normal_ingress") return DirectAccessEdgeProvenance::DirectNormalIngress;
  return std::nullopt;
}

ProbeState::ProbeState(bool enabled, std::filesystem::path path) : enabled_(enabled), path_(std::move(path)) {
  const auto text = load_store_text(path_, "Direct Access probe identity store", "unprovisioned");
  if (!text) return;
  bool malformed = false;
  identity_ = parse_identity(*text, malformed);
  if (malformed) {
    logging::log_warn("Direct Access probe identity store at " + path_.string() +
                      " is missing or malformed; treating as unprovisioned");
  }
}

// The lock spans the check and the write, so two callers at once get the same identity instead of
// making two.
std::expected<ProbeIdentity, ProbeStoreError> ProbeIdentityStore::ensure_provisioned(ProbeState& state) {
  std::lock_guard lock(state.mutex_);
  if (state.identity_) return *state.identity_;
  ProbeIdentity next;
  next.probe_id = base::secret_text(base::random_secret());
  const auto key = base::random_secret();
  std::copy(key.span().begin(), key.span().end(), next.key.begin());
  const nlohmann::ordered_json record = {
      {"version", 1},
      {"probe_id", next.probe_id},
      {"probe_key_b64", base::base64url_encode(std::span<const std::uint8_t>(next.key))}};
  // Stored on disk before it is kept in memory: if the write fails, the state stays unprovisioned
  // and a later call can try again with a new identity.
  if (auto written = write_store_file(state.path_, pretty_json(record)); !written) {
    return std::unexpected(
        ProbeStoreError{ProbeStoreError::Kind::Io, "storage I/O failed: " + written.error()});
  }
  state.identity_ = next;
  return next;
}

// Returns a copy, so callers use the identity without holding the lock.
std::optional<ProbeIdentity> ProbeIdentityStore::identity(const ProbeState& state) {
  std::lock_guard lock(state.mutex_);
  return state.identity_;
}

// HMAC-SHA256 over label, protocol, id, challenge and provenance, with a zero byte between fields.
// With a 43-character id the message is 34 + 1 + 1 + 1 + 43 + 1 + 32 + 1 + 1 = 115 bytes. Both
// ends must build the same bytes or the proof fails.
ProbeProof compute_proof_bytes(const ProbeIdentity& identity, std::span<const std::uint8_t, 32> challenge,
                               DirectAccessEdgeProvenance provenance) {
  base::ensure_sodium();
  std::string message(kProbeProofLabel);
  message.push_back('\0');
  message.push_back(static_cast<char>(kProtocol));
  message.push_back('\0');
  message.append(identity.probe_id);
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  message.push_back('\0');
  // Uses the enumerator's number, so reordering the enum changes the proofs.
  message.push_back(static_cast<char>(static_cast<std::uint8_t>(provenance) + 1));
  ProbeProof out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, identity.key.data(), identity.key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key; sodium_memzero is not optimized away as a plain memset
  // could be.
  sodium_memzero(&st, sizeof st);
  return out;
}

http::Response probe_generic_failure() { return entrance_generic_failure(); }

DirectAccessEdgeProvenance provenance_of(const request_security::RequestSecurityContext& context) {
  if (context.ingress == request_security::RequestIngress::ProxyIngress) {
    return DirectAccessEdgeProvenance::DedicatedProxyIngress;
  }
  if (context.forwarded) return DirectAccessEdgeProvenance::ExplicitTrustedProxy;
  return DirectAccessEdgeProvenance::DirectNormalIngress;
}

http::Response probe_handler(const ProbeState& state, const request_security::RequestSecurityContext& context,
                             std::string_view probe_id, std::string_view body) {
  // Disabled, unprovisioned, wrong id and wrong body size all get the same answer, so a caller
  // cannot tell them apart by it.
  if (!state.enabled()) return probe_generic_failure();
  const auto identity = ProbeIdentityStore::identity(state);
  if (!identity) return probe_generic_failure();
  const bool id_matches = base::constant_time_equal(probe_id, identity->probe_id);
  // The size check also makes the copy below fill the challenge exactly.
  if (!id_matches || body.size() != 32) {
    logging::client_line(logging::Cause::unpaired(), logging::Level::Warn,
                         "Direct Access probe attempt rejected (path=/p/[REDACTED])");
    return probe_generic_failure();
  }
  // Judged from how this request arrived and bound into the proof, so changing the field on the
  // way back spoils the proof.
  const auto provenance = provenance_of(context);
  ProbeChallenge challenge{};
  std::copy(body.begin(), body.end(), reinterpret_cast<char*>(challenge.data()));
  const auto proof = compute_proof_bytes(*identity, challenge, provenance);
  logging::client_line(logging::Cause::unpaired(), logging::Level::Info,
                       "Direct Access probe proof issued (path=/p/[REDACTED])");
  const nlohmann::ordered_json answer = {
      {"protocol", kProtocol},
      {"edge_provenance", provenance_name(provenance)},
      {"proof", base::base64url_encode(std::span<const std::uint8_t>(proof))}};
  return no_store(http::Response::json_text(200, answer.dump()));
}

std::string build_probe_url(const DirectAccessEndpoint& endpoint, std::string_view probe_id) {
  return endpoint.canonical_origin() + "/p/" + std::string(probe_id);
}

// Indexed by the enumerator's value without a range check, so the names must stay in the order of
// ProbeOutcomeKind and a new kind needs its name at the same place.
std::string_view outcome_name(ProbeOutcomeKind kind) {
  static constexpr std::string_view kNames[] = {
      "VerifiedTarget",    "ConnectionRefused",    "ConnectionTimedOut",       "TlsCertificateError",
      "TlsHandshakeError", "HttpProtocolError",    "UnexpectedRedirect",       "NotVirelantTarget",
      "TargetMismatch",    "IncompatibleProtocol", "UnsupportedEdgePath",      "PolicyBlocked",
      "ResolutionFailed",  "InvalidEndpoint",      "ProbeIdentityUnavailable", "ProbeTimedOut"};
  return kNames[static_cast<std::size_t>(kind)];
}

// The order decides when several words fit: "tls handshake failed: bad certificate" contains tls
// and handshake too, but the certificate test comes first and gives TlsCertificateError. The
// search words must be lower case, because the text has been lowered.
ClientErrorMapping map_client_error(const ProbeClientError& error) {
  if (error.timeout) return ProbeOutcomeKind::ConnectionTimedOut;
  const std::string text = ascii_lowercase(error.debug);
  if (contains_any(text, {"certificate", "invalidcert"})) return ProbeOutcomeKind::TlsCertificateError;
  if (contains_any(text, {"refused", "econnrefused"})) return ProbeOutcomeKind::ConnectionRefused;
  if (contains_any(text, {"timed out", "timeout"})) return ProbeOutcomeKind::ConnectionTimedOut;
  if (contains_any(text, {"handshake", "tls", "alert"})) return ProbeOutcomeKind::TlsHandshakeError;
  if (error.connect) return ProbeOutcomeKind::ConnectionRefused;
  return error.display;
}

AttemptClass classify_attempt(const ProbeIdentity& identity, const ProbeChallenge& challenge,
                              const std::expected<ProbeExchange, ProbeClientError>& result) {
  if (!result) {
    const auto mapped = map_client_error(result.error());
    if (const auto* kind = std::get_if<ProbeOutcomeKind>(&mapped)) return *kind;
    return ProbeOutcomeKind::HttpProtocolError;
  }
  const long status = result->status;
  if (status >= 300 && status <= 399) return ProbeOutcomeKind::UnexpectedRedirect;
  if (status >= 500 && status <= 599) return ProbeOutcomeKind::HttpProtocolError;
  // A 302 has ended above as a redirect and a 502 as a protocol error; what is left, such as a
  // 404, is not our target. The handler's own generic refusal is a 404 and lands here too.
  if (status < 200 || status > 299) return ProbeOutcomeKind::NotVirelantTarget;
  const auto answer = parse_proof_response(result->body);
  if (!answer) return ProbeOutcomeKind::NotVirelantTarget;
  // Compared before the proof: the protocol is part of the message, so another version would
  // otherwise look like TargetMismatch.
  if (answer->protocol != kProtocol) return ProbeOutcomeKind::IncompatibleProtocol;
  const auto proof = base::base64url_decode(answer->proof);
  // sodium_memcmp reads 32 bytes from the proof, so the length must be settled first.
  if (!proof || proof->size() != 32) return ProbeOutcomeKind::TargetMismatch;
  // Uses the provenance the answer claims, so a false claim fails the comparison.
  const auto expected = compute_proof_bytes(identity, challenge, answer->provenance);
  if (sodium_memcmp(proof->data(), expected.data(), expected.size()) != 0)
    return ProbeOutcomeKind::TargetMismatch;
  // A valid proof is not enough: a target reached without a proxy still counts as a failure.
  if (answer->provenance == DirectAccessEdgeProvenance::DirectNormalIngress) {
    return ProbeOutcomeKind::UnsupportedEdgePath;
  }
  return answer->provenance;
}

// The first kind of kRank found in the list wins, whatever the order of the addresses: a timeout
// followed by a certificate error reports TlsCertificateError.
ProbeOutcomeKind aggregate_failures(const std::vector<ProbeOutcomeKind>& failures) {
  if (failures.empty()) return ProbeOutcomeKind::ResolutionFailed;
  static constexpr ProbeOutcomeKind kRank[] = {
      ProbeOutcomeKind::UnsupportedEdgePath, ProbeOutcomeKind::NotVirelantTarget,
      ProbeOutcomeKind::TargetMismatch,      ProbeOutcomeKind::IncompatibleProtocol,
      ProbeOutcomeKind::UnexpectedRedirect,  ProbeOutcomeKind::HttpProtocolError,
      ProbeOutcomeKind::ConnectionRefused,   ProbeOutcomeKind::TlsCertificateError,
      ProbeOutcomeKind::TlsHandshakeError,   ProbeOutcomeKind::ConnectionTimedOut};
  for (auto kind : kRank) {
    if (std::find(failures.begin(), failures.end(), kind) != failures.end()) return kind;
  }
  return failures.front();
}

ProbeOutcome run_probe_with_challenge(std::string_view url, const DirectAccessEndpoint& endpoint,
                                      const std::vector<boost::asio::ip::address>& addresses,
                                      const ProbeChallenge& challenge, const ProbeIdentity& identity,
                                      const ProbeClientSettings& settings, ProbeHttp& http) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all addresses, so an attempt gets the smaller of request_timeout and what
  // is left: 3 s left against a 5 s timeout gives 3 s.
  const auto deadline = Clock::now() + settings.total_limit;
  std::vector<ProbeOutcomeKind> failures;
  for (const auto& address : addresses) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
      return ProbeOutcome{ProbeOutcomeKind::ProbeTimedOut, {}, {}, {}};
    std::optional<ProbePin> pin;
    // A DNS name may have several addresses; the pin names the one this round tests. An address
    // written in the URL needs none.
    if (endpoint.host.kind == EndpointHost::Kind::Dns) {
      pin = ProbePin{endpoint.host.name, address, endpoint.effective_port};
    }
    // The last stretch of the run bounds this attempt when it is shorter.
    const bool run_bound = left < settings.request_timeout;
    const auto result =
        http.exchange(url, pin, challenge, settings, run_bound ? left : settings.request_timeout);
    const auto attempt = classify_attempt(identity, challenge, result);
    if (const auto* provenance = std::get_if<DirectAccessEdgeProvenance>(&attempt)) {
      return ProbeOutcome{ProbeOutcomeKind::VerifiedTarget, endpoint.canonical_origin(), address,
                          *provenance};
    }
    // An attempt cut short by the run's own limit ends the run.
    if (!result && result.error().timeout && (run_bound || Clock::now() >= deadline)) {
      return ProbeOutcome{ProbeOutcomeKind::ProbeTimedOut, {}, {}, {}};
    }
    failures.push_back(std::get<ProbeOutcomeKind>(attempt));
  }
  return ProbeOutcome{aggregate_failures(failures), {}, {}, {}};
}

}  // namespace virelant::direct_access

#pragma once
// The endpoint probe: the probe identity (probe.json), the keyed proof, the
// route POST /p/:probe_id that answers a 32-byte challenge with that proof
// and the way the request reached the agent, and the outbound probe that
// checks that a candidate endpoint leads back to this agent.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/direct_access/endpoint.hpp"
#include "server/http/response.hpp"

namespace virelant::request_security {
struct RequestSecurityContext;
}

namespace virelant::direct_access {

// The proof's purpose label (34 bytes), the same for the route and the prober.
inline constexpr std::string_view kProbeProofLabel = "virelant.direct-access.probe-proof";

using ProbeKey = std::array<std::uint8_t, 32>;
using ProbeChallenge = std::array<std::uint8_t, 32>;
using ProbeProof = std::array<std::uint8_t, 32>;

struct ProbeIdentity {
  std::string probe_id;  // 43 characters
  ProbeKey key{};
};

enum class DirectAccessEdgeProvenance : std::uint8_t {
  DedicatedProxyIngress = 0,
  ExplicitTrustedProxy = 1,
  DirectNormalIngress = 2,
};
std::string_view provenance_name(DirectAccessEdgeProvenance provenance);
// Exactly the three names.
std::optional<DirectAccessEdgeProvenance> parse_provenance(std::string_view name);

struct ProbeStoreError {
  enum class Kind { Io, Invalid, Encoding };
  Kind kind;
  std::string text;
};

class ProbeState {
 public:
  // Loads probe.json (missing, unreadable or malformed: unprovisioned).
  ProbeState(bool enabled, std::filesystem::path path);

  bool enabled() const { return enabled_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct ProbeIdentityStore;
  bool enabled_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::optional<ProbeIdentity> identity_;
};

struct ProbeIdentityStore {
  // The held identity, or a new one written to disk first.
  static std::expected<ProbeIdentity, ProbeStoreError> ensure_provisioned(ProbeState& state);
  static std::optional<ProbeIdentity> identity(const ProbeState& state);
};

ProbeProof compute_proof_bytes(const ProbeIdentity& identity, std::span<const std::uint8_t, 32> challenge,
                               DirectAccessEdgeProvenance provenance);

// The uniform Direct Access 404: empty body, "no-store", "no-cache", "no-referrer".
http::Response probe_generic_failure();

DirectAccessEdgeProvenance provenance_of(const request_security::RequestSecurityContext& context);

// POST /p/:probe_id.
http::Response probe_handler(const ProbeState& state, const request_security::RequestSecurityContext& context,
                             std::string_view probe_id, std::string_view body);

std::string build_probe_url(const DirectAccessEndpoint& endpoint, std::string_view probe_id);

// --- the outbound probe ---

enum class ProbeOutcomeKind : std::uint8_t {
  VerifiedTarget = 0,
  ConnectionRefused,
  ConnectionTimedOut,
  TlsCertificateError,
  TlsHandshakeError,
  HttpProtocolError,
  UnexpectedRedirect,
  NotVirelantTarget,
  TargetMismatch,
  IncompatibleProtocol,
  UnsupportedEdgePath,
  PolicyBlocked,
  ResolutionFailed,
  InvalidEndpoint,
  ProbeIdentityUnavailable,
  ProbeTimedOut,
};
std::string_view outcome_name(ProbeOutcomeKind kind);

struct ProbeOutcome {
  ProbeOutcomeKind kind = ProbeOutcomeKind::ResolutionFailed;
  // VerifiedTarget only.
  std::string origin;
  boost::asio::ip::address address;
  DirectAccessEdgeProvenance provenance = DirectAccessEdgeProvenance::DirectNormalIngress;

  std::string_view summary() const { return outcome_name(kind); }
};

struct ProbeClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{8000};
  // The whole run, all attempts together.
  std::chrono::milliseconds total_limit{8000};
  // PEM bundle of the public web roots the server certificate must chain to.
  std::filesystem::path root_certificates = "/etc/ssl/certs/ca-certificates.crt";
};

struct ProbePin {
  std::string host;
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct ProbeExchange {
  long status = 0;
  std::string body;
};

// A failure of the HTTP client, as the probe reads it.
struct ProbeClientError {
  bool timeout = false;
  bool connect = false;
  // The error's description followed by ": " and each cause's.
  std::string debug;
  std::string display;
};

// The seam between the probe and the HTTP client.
class ProbeHttp {
 public:
  virtual ~ProbeHttp() = default;
  // `timeout` bounds this exchange (the smaller of the request time-out and
  // what is left of the run).
  virtual std::expected<ProbeExchange, ProbeClientError> exchange(std::string_view url,
                                                                  const std::optional<ProbePin>& pin,
                                                                  std::span<const std::uint8_t> body,
                                                                  const ProbeClientSettings& settings,
                                                                  std::chrono::milliseconds timeout) = 0;
};

// libcurl: the address pinned, no redirects, no proxy, the given roots.
std::unique_ptr<ProbeHttp> make_curl_probe_http();

using ClientErrorMapping = std::variant<ProbeOutcomeKind, std::string>;
ClientErrorMapping map_client_error(const ProbeClientError& error);

// Verified (with its provenance) or the failure.
using AttemptClass = std::variant<DirectAccessEdgeProvenance, ProbeOutcomeKind>;
AttemptClass classify_attempt(const ProbeIdentity& identity, const ProbeChallenge& challenge,
                              const std::expected<ProbeExchange, ProbeClientError>& result);

ProbeOutcomeKind aggregate_failures(const std::vector<ProbeOutcomeKind>& failures);

// One attempt per address in order, the first verified one wins; the whole
// run ends with ProbeTimedOut once settings.total_limit has passed.
ProbeOutcome run_probe_with_challenge(std::string_view url, const DirectAccessEndpoint& endpoint,
                                      const std::vector<boost::asio::ip::address>& addresses,
                                      const ProbeChallenge& challenge, const ProbeIdentity& identity,
                                      const ProbeClientSettings& settings, ProbeHttp& http);

}  // namespace virelant::direct_access

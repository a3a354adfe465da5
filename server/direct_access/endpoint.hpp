#pragma once
// The owner's public Direct Access endpoint: the typed text turned into a
// DirectAccessEndpoint, resolved, every address classified, and a decision on
// whether the endpoint may be used at all. Nothing here touches the network
// except through the resolver it is given.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace virelant::direct_access {

struct EndpointHost {
  enum class Kind { Ipv4, Ipv6, Dns };
  Kind kind = Kind::Dns;
  boost::asio::ip::address address;  // Ipv4 and Ipv6
  std::string name;                  // Dns: ASCII, lower case, no trailing dot

  static EndpointHost ipv4(boost::asio::ip::address_v4 a) { return {Kind::Ipv4, a, {}}; }
  static EndpointHost ipv6(boost::asio::ip::address_v6 a) { return {Kind::Ipv6, a, {}}; }
  static EndpointHost dns(std::string n) { return {Kind::Dns, {}, std::move(n)}; }

  // Dotted quad, compressed IPv6 (no brackets), or the name.
  std::string text() const;

  bool operator==(const EndpointHost&) const = default;
};

inline constexpr std::uint16_t kBarePort = 19826;

struct DirectAccessEndpoint {
  EndpointHost host;
  std::uint16_t effective_port = kBarePort;
  bool https = false;
  bool port_was_explicit = false;

  std::uint16_t default_port() const { return https ? 443 : 80; }
  // Host ("[v6]" for IPv6) and ":port" when the port is not the scheme's default.
  std::string authority() const;
  // "http://" or "https://" and the authority.
  std::string canonical_origin() const;

  bool operator==(const DirectAccessEndpoint&) const = default;
};

enum class AddressClass : std::uint8_t {
  Loopback = 0,
  Private = 1,
  Public = 2,
  LinkLocal = 3,
  SharedAddressSpace = 4,
  Multicast = 5,
  Unspecified = 6,
  Reserved = 7,
};

AddressClass classify_address(const boost::asio::ip::address& address);

enum class EndpointInputError : std::uint8_t {
  Empty = 0,
  InvalidCharacter = 1,
  UnsupportedScheme = 2,
  InvalidHost = 3,
  InvalidPort = 4,
  NotAddressOnly = 5,
  PercentEncoded = 6,
  UnspecifiedAddress = 7,
};

enum class RefusalReason : std::uint8_t { PublicRequiresHttps = 0, UnsupportedNetwork = 1, NotRoutable = 2 };

enum class AllowedKind : std::uint8_t { PrivateHttp = 0, SecureHttps = 1 };
std::string_view allowed_kind_name(AllowedKind kind);  // "private_http", "secure_https"

struct Allowed {
  AllowedKind kind;
  bool operator==(const Allowed&) const = default;
};
struct Refused {
  RefusalReason reason;
  bool operator==(const Refused&) const = default;
};
struct InvalidInput {
  EndpointInputError error;
  bool operator==(const InvalidInput&) const = default;
};
struct LookupFailed {
  std::string text;
  bool operator==(const LookupFailed&) const = default;
};
using EndpointDecision = std::variant<Allowed, Refused, InvalidInput, LookupFailed>;

// The text the desktop shows for a decision that is not Allowed ("" for Allowed).
std::string_view decision_user_text(const EndpointDecision& decision);

struct EndpointEvaluation {
  std::vector<boost::asio::ip::address> addresses;  // distinct, resolver order
  std::vector<AddressClass> classes;                // distinct, first appearance
  std::optional<DirectAccessEndpoint> endpoint;     // absent for InvalidInput
  EndpointDecision decision;
};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual std::expected<std::vector<boost::asio::ip::address>, std::string> lookup(
      std::string_view host) const = 0;
};

// The operating system's resolver. A look-up that has not answered within
// `limit` fails; the verification that asks has no more time than that.
class SystemResolver final : public HostResolver {
 public:
  explicit SystemResolver(std::chrono::milliseconds limit = std::chrono::seconds(8)) : limit_(limit) {}
  std::expected<std::vector<boost::asio::ip::address>, std::string> lookup(
      std::string_view host) const override;

 private:
  std::chrono::milliseconds limit_;
};

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// An optional single "+", then decimal digits; 1..65535.
std::expected<std::uint16_t, EndpointInputError> parse_port(std::string_view text);

// A dotted quad (no leading zeros) or a DNS name of letters, digits and "-".
std::expected<EndpointHost, EndpointInputError> parse_plain_host(std::string_view text);

// The endpoint text alone, without resolution.
std::expected<DirectAccessEndpoint, EndpointInputError> parse_endpoint(std::string_view text);

EndpointEvaluation evaluate_with_resolver(std::string_view text, const HostResolver& resolver);

}  // namespace virelant::direct_access

/*
 * Turns the text a user enters for an endpoint into a verdict: allowed, refused, invalid or not
 * resolvable. parse_endpoint trims the text and picks one of two grammars, a URL with "://" or a
 * bare host with optional port, and both yield a DirectAccessEndpoint. evaluate_with_resolver then
 * gathers the addresses behind the host, through the resolver for a DNS name or straight from an
 * IP literal, reduces them to distinct address classes and lets decide weigh those against the
 * scheme. SystemResolver supplies real look-ups with a time limit. The parsers report failure
 * through std::expected or std::optional.
 */
#include "server/direct_access/endpoint.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <idn2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/base/unicode.hpp"

namespace virelant::direct_access {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Depends on the template parameter, so a static_assert on it fires only when the branch holding
// it is instantiated. A plain false could fail the build even if the branch were never chosen.
template <class>
inline constexpr bool kAlwaysFalse = false;

// --- text helpers ---

bool contains_white_space(std::string_view s) {
  // The loop has no increment of its own: it relies on decode_utf8 moving i past a character it
  // decodes, and steps by one byte itself when decoding fails.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = base::decode_utf8(s, i);
    if (!c) {
      ++i;  // a malformed byte is no white space
    } else if (base::is_unicode_white_space(*c)) {
      return true;
    }
  }
  return false;
}

// Changes only A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Unlike std::isdigit, this takes a negative char without undefined behaviour and ignores the
// locale, which matters because the input may hold non-ASCII bytes.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<address_v6> parse_v6(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address, the one with an embedded dotted
  // IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view into the middle of a larger text does
  // not have.
  const std::string copy(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return address_v6(bytes);
}

std::optional<address_v4> parse_strict_v4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Reading stops after four digits, which keeps value at 9999 or less however long the run is;
    // the length test below then rejects the fourth digit.
    while (i < text.size() && is_digit(text[i]) && i - start < 4)
      value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    // Leaving here keeps part within the array and means that no dot is consumed after the fourth
    // number.
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return address_v4(bytes);
}

// --- the URL form ---

struct ParsedUrl {
  bool https = false;
  bool credentials = false;
  bool extra = false;  // a path beyond "/", a query or a fragment
  EndpointHost host;
  std::optional<std::uint16_t> port;  // absent when missing or the default
};

// The number parser of the URL Standard's IPv4 host: hex with "0x", octal
// with a leading 0, else decimal.
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero. The empty part itself was already refused above.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part, so "08" is refused and not read as decimal.
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Tested after each digit so that a long run of digits cannot wrap the 64-bit value: it stays
    // below 2^40 before the next multiplication by at most 16. The exact range depends on the
    // part's position and is checked in url_ipv4.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Always returns at least one element, the empty text giving one empty view, so callers may use
// back() without a check. The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Decides whether a URL host must be read as IPv4. Only the last label counts, after dropping one
// trailing empty label: "1.2.3.4." and "example.0x1f" both qualify. A host that qualifies but then
// fails url_ipv4 makes the whole URL invalid; it does not fall back to a DNS name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  return false;
}

std::optional<address_v4> url_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = url_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave over. With one number the
  // limit is 2^32, with two 2^24, with four 256.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  // Earlier numbers go to the top bytes in order. For "127.1" the last number gives 1 and 127 is
  // shifted left by 24, which makes 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return address_v4(static_cast<address_v4::uint_type>(value));
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is. In a host it then fails the
    // forbidden character test in domain_to_ascii.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The URL Standard's domain to ASCII: lower case, IDNA for non-ASCII names.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = ascii_lowercase(domain);
  } else {
    const std::string input(domain);
    char* converted = nullptr;
    // Non-transitional processing keeps letters such as the German sharp s distinct instead of
    // mapping them to "ss", and the NFC flag normalizes the input first. The library allocates the
    // result, so it is copied into out before being freed.
    const int rc = ::idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || converted == nullptr) {
      ::idn2_free(converted);
      return std::nullopt;
    }
    out = ascii_lowercase(converted);
    ::idn2_free(converted);
  }
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// Whether the path, after dot segments are resolved, is "" or "/".
bool root_path(std::string_view path) {
  if (path.empty()) return true;
  for (std::size_t i = 0; i < path.size();) {
    // A segment between separators ('/' or '\').
    if (path[i] != '/' && path[i] != '\\') return false;
    std::size_t j = i + 1;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    const std::string seg = ascii_lowercase(path.substr(i + 1, j - i - 1));
    // An empty segment is accepted only at the very end. "/" and "/./" pass, while "//" fails at
    // its first segment, which is empty but not last. The "%2e" spellings are compared as text
    // because the path is never percent-decoded.
    if (!(seg.empty() && j == path.size()) && seg != "." && seg != ".." && seg != "%2e" && seg != ".%2e" &&
        seg != "%2e." && seg != "%2e%2e") {
      return false;
    }
    i = j;
  }
  return true;
}

// The parts of the URL Standard's parser that an http or https endpoint
// reaches. nullopt: the parser rejects the text.
std::optional<ParsedUrl> parse_special_url(bool https, std::string_view rest) {
  ParsedUrl url;
  url.https = https;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    const auto user = userinfo.substr(0, colon);
    const auto password = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
    url.credentials = !user.empty() || !password.empty();
    authority = authority.substr(at + 1);
  }

  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host is cut at its ']' first, because its own colons would otherwise be taken for
  // the port separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets leaves further colons in
    // port_text and is refused by the digit test below.
    const auto colon = authority.find(':');
    host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host_text.empty()) return std::nullopt;

  if (host_text.front() == '[') {
    auto v6 = parse_v6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::nullopt;
    url.host = EndpointHost::ipv6(*v6);
  } else {
    auto ascii = domain_to_ascii(percent_decode(host_text));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
      auto v4 = url_ipv4(*ascii);
      if (!v4) return std::nullopt;
      url.host = EndpointHost::ipv4(*v4);
    } else {
      std::string name = std::move(*ascii);
      // The dot that marks a fully qualified name is dropped, so "example.com." and "example.com"
      // give the same host text.
      if (!name.empty() && name.back() == '.') name.pop_back();
      url.host = EndpointHost::dns(std::move(name));
    }
  }

  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : port_text) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking inside the loop keeps value from overflowing on a long run of digits.
      if (value > 65535) return std::nullopt;
    }
    if (value != (https ? 443u : 80u)) url.port = static_cast<std::uint16_t>(value);
  }

  const auto path_end = tail.find_first_of("?#");
  const auto path = tail.substr(0, path_end);
  url.extra = !root_path(path) || path_end != std::string_view::npos;
  return url;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Requires text to contain "://", which parse_endpoint has checked; without it the offset sep + 3
// would be meaningless.
std::expected<DirectAccessEndpoint, EndpointInputError> parse_url_form(std::string_view text) {
  const auto sep = text.find("://");
  const std::string scheme = ascii_lowercase(text.substr(0, sep));
  const std::string_view rest = text.substr(sep + 3);
  const bool http_like = scheme == "http" || scheme == "https";
  if (http_like && !rest.empty() && rest.front() == '/')
    return std::unexpected(EndpointInputError::InvalidCharacter);
  if (!valid_scheme(scheme)) return std::unexpected(EndpointInputError::InvalidCharacter);
  if (!http_like) return std::unexpected(EndpointInputError::UnsupportedScheme);

  const auto url = parse_special_url(scheme == "https", rest);
  if (!url) return std::unexpected(EndpointInputError::InvalidCharacter);
  if (url->credentials || url->extra) return std::unexpected(EndpointInputError::NotAddressOnly);

  DirectAccessEndpoint endpoint;
  endpoint.https = url->https;
  endpoint.host = url->host;
  // An absent port compares unequal to 0, so this matches only a written zero. A port that is too
  // large or not numeric has already failed in parse_special_url and is reported as
  // InvalidCharacter.
  if (url->port == std::uint16_t{0}) return std::unexpected(EndpointInputError::InvalidPort);
  if (url->port) {
    endpoint.effective_port = *url->port;
    endpoint.port_was_explicit = true;
  } else {
    endpoint.effective_port = endpoint.default_port();
  }
  return endpoint;
}

// Handles text without "://". The result is always plain HTTP, on kBarePort unless a port is
// given. The text must not be empty, as front() is read without a check; parse_endpoint ensures
// that.
std::expected<DirectAccessEndpoint, EndpointInputError> parse_host_port_form(std::string_view text) {
  if (text.find_first_of("/?#@") != std::string_view::npos)
    return std::unexpected(EndpointInputError::InvalidCharacter);
  if (text.find('%') != std::string_view::npos) return std::unexpected(EndpointInputError::PercentEncoded);

  DirectAccessEndpoint endpoint;
  endpoint.https = false;
  endpoint.effective_port = kBarePort;
  // Sets the port only when it parses, and reports every failure as InvalidPort. Unlike in the URL
  // form, a written port is marked explicit whatever its value.
  auto take_port = [&](std::string_view port_text) -> std::expected<void, EndpointInputError> {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(EndpointInputError::InvalidPort);
    endpoint.effective_port = *port;
    endpoint.port_was_explicit = true;
    return {};
  };

  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(EndpointInputError::InvalidHost);
    auto v6 = parse_v6(text.substr(1, close - 1));
    if (!v6) return std::unexpected(EndpointInputError::InvalidHost);
    if (v6->is_unspecified()) return std::unexpected(EndpointInputError::UnspecifiedAddress);
    endpoint.host = EndpointHost::ipv6(*v6);
    const auto after = text.substr(close + 1);
    if (after.empty()) return endpoint;
    if (after.front() != ':') return std::unexpected(EndpointInputError::InvalidHost);
    if (auto r = take_port(after.substr(1)); !r) return std::unexpected(r.error());
    return endpoint;
  }
  // The whole text is tried as IPv6 before any colon is taken as a separator, otherwise "fe80::1"
  // would be split into a host and port 1. It follows that "::1:8080" is one address, and that a
  // port after an IPv6 address needs brackets.
  if (auto v6 = parse_v6(text)) {
    if (v6->is_unspecified()) return std::unexpected(EndpointInputError::UnspecifiedAddress);
    endpoint.host = EndpointHost::ipv6(*v6);
    return endpoint;
  }
  std::string_view host_text = text;
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // The port is checked before the host, so text with both parts wrong reports InvalidPort.
    if (auto r = take_port(text.substr(colon + 1)); !r) return std::unexpected(r.error());
    host_text = text.substr(0, colon);
    if (host_text.find(':') != std::string_view::npos)
      return std::unexpected(EndpointInputError::InvalidHost);
  }
  auto host = parse_plain_host(host_text);
  if (!host) return std::unexpected(host.error());
  endpoint.host = std::move(*host);
  return endpoint;
}

bool in_v4(const address_v4::bytes_type& b, std::uint32_t net, int prefix) {
  const std::uint32_t a =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == net;
}

AddressClass classify_v4(const address_v4& v4) {
  const auto b = v4.to_bytes();
  if (v4.to_uint() == 0) return AddressClass::Unspecified;
  if (b[0] == 127) return AddressClass::Loopback;
  if ((b[0] & 0xF0) == 224) return AddressClass::Multicast;
  if (v4.to_uint() == 0xFFFFFFFFu) return AddressClass::Reserved;
  if (b[0] == 169 && b[1] == 254) return AddressClass::LinkLocal;
  switch (b[0]) {
    case 10:
      return AddressClass::Private;
    case 100:
      return in_v4(b, 0x64400000u, 10) ? AddressClass::SharedAddressSpace : AddressClass::Public;
    case 172:
      return in_v4(b, 0xAC100000u, 12) ? AddressClass::Private : AddressClass::Public;
    case 192:
      if (b[1] == 168) return AddressClass::Private;
      if (b[1] == 0 && b[2] == 2) return AddressClass::Reserved;
      return AddressClass::Public;
    case 198:
      if (b[1] == 51 && b[2] == 100) return AddressClass::Reserved;
      if (in_v4(b, 0xC6120000u, 15)) return AddressClass::Reserved;
      return AddressClass::Public;
    case 203:
      return (b[1] == 0 && b[2] == 113) ? AddressClass::Reserved : AddressClass::Public;
    default:
      return (b[0] == 0 || b[0] >= 240) ? AddressClass::Reserved : AddressClass::Public;
  }
}

AddressClass classify_v6(const address_v6& v6) {
  const auto b = v6.to_bytes();
  // Joins two bytes in network order into one 16-bit group, so the prefixes below can be compared
  // as they are written in text.
  const auto group = [&](int i) { return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  if (v6.is_unspecified()) return AddressClass::Unspecified;
  if (v6.is_loopback()) return AddressClass::Loopback;
  if (b[0] == 0xFF) return AddressClass::Multicast;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match. The later test
  // with 0xC0 takes fec0 through feff.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::Private;
  const std::uint16_t g0 = group(0);
  const std::uint16_t g1 = group(1);
  if (g0 == 0x2001 && g1 == 0x0db8) return AddressClass::Reserved;
  if (g0 == 0x0100 && g1 == 0) return AddressClass::Reserved;
  if (g0 == 0x2002) return AddressClass::Reserved;
  if (g0 == 0x2001 && g1 == 0) return AddressClass::Reserved;
  if (g0 == 0x2001 && ((g1 & 0xFFF0) == 0x0010 || (g1 & 0xFFF0) == 0x0020)) return AddressClass::Reserved;
  if (g0 >= 0x3FF0 && g0 <= 0x3FFF) return AddressClass::Reserved;
  if (g0 == 0x5F00) return AddressClass::Reserved;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::Reserved;
  return AddressClass::Public;
}

EndpointDecision decide(const DirectAccessEndpoint& endpoint, const std::vector<AddressClass>& classes) {
  if (classes.empty()) return Refused{RefusalReason::NotRoutable};
  const auto any = [&](auto pred) { return std::any_of(classes.begin(), classes.end(), pred); };
  const auto has = [&](AddressClass c) { return any([c](AddressClass x) { return x == c; }); };
  if (endpoint.https) {
    if (has(AddressClass::SharedAddressSpace)) return Refused{RefusalReason::UnsupportedNetwork};
    // The greater-than tests here and in the HTTP branch rely on the order in which AddressClass
    // declares its values. Adding or moving a value there changes what is allowed.
    if (any([](AddressClass c) { return c > AddressClass::Public; }))
      return Refused{RefusalReason::NotRoutable};
    return Allowed{AllowedKind::SecureHttps};
  }
  // Public is tested first so that the user is told to switch to HTTPS, even when the name also
  // resolves to addresses of other classes.
  if (has(AddressClass::Public)) return Refused{RefusalReason::PublicRequiresHttps};
  if (has(AddressClass::SharedAddressSpace)) return Refused{RefusalReason::UnsupportedNetwork};
  if (any([](AddressClass c) { return c > AddressClass::Private; }))
    return Refused{RefusalReason::NotRoutable};
  return Allowed{AllowedKind::PrivateHttp};
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string EndpointHost::text() const { return kind == Kind::Dns ? name : address.to_string(); }

std::string DirectAccessEndpoint::authority() const {
  // Appended piece by piece: g++ 12 at -O2 warns (-Wrestrict) inside the
  // standard library when a literal is prepended to a temporary string.
  std::string out;
  // IPv6 text contains colons, so it needs brackets to keep a following port distinguishable.
  if (host.kind == EndpointHost::Kind::Ipv6) {
    out += '[';
    out += host.text();
    out += ']';
  } else {
    out = host.text();
  }
  // The default port is left out, whether or not the user wrote it.
  if (effective_port != default_port()) {
    out += ':';
    out += std::to_string(effective_port);
  }
  return out;
}

std::string DirectAccessEndpoint::canonical_origin() const {
  return std::string(https ? "https" : "http") + "://" + authority();
}

AddressClass classify_address(const address& a) {
  return a.is_v4() ? classify_v4(a.to_v4()) : classify_v6(a.to_v6());
}

std::string_view allowed_kind_name(AllowedKind kind) {
  return kind == AllowedKind::PrivateHttp ? "private_http" : "secure_https";
}

// The returned views refer to string literals, so they stay valid after the decision is gone. The
// error text held by LookupFailed is not shown to the user.
std::string_view decision_user_text(const EndpointDecision& decision) {
  return std::visit(
      [](const auto& d) -> std::string_view {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Allowed>) {
          return "";
        } else if constexpr (std::is_same_v<T, Refused>) {
          switch (d.reason) {
            case RefusalReason::PublicRequiresHttps:
              return "Public internet endpoints require HTTPS.";
            case RefusalReason::UnsupportedNetwork:
              return "This endpoint resolves to an unsupported network address.";
            case RefusalReason::NotRoutable:
              break;
          }
          return "This endpoint is not a routable destination.";
        } else if constexpr (std::is_same_v<T, InvalidInput>) {
          switch (d.error) {
            case EndpointInputError::UnsupportedScheme:
              return "Use an HTTP or HTTPS endpoint.";
            case EndpointInputError::NotAddressOnly:
              return "Enter only an address and optional port, without a path, query, or fragment.";
            case EndpointInputError::UnspecifiedAddress:
              return "This address cannot be used as a Direct Access endpoint.";
            default:
              return "Enter a valid IP address, hostname, or host and port.";
          }
        } else if constexpr (std::is_same_v<T, LookupFailed>) {
          return "Could not reach this address from this device. Check the address and try again.";
        } else {
          // Makes the build fail if EndpointDecision gains an alternative that has no text here.
          static_assert(kAlwaysFalse<T>);
        }
      },
      decision);
}

std::expected<std::uint16_t, EndpointInputError> parse_port(std::string_view text) {
  // One leading '+' is tolerated, so "+8080" gives 8080. A lone "+" is caught by the empty test
  // that follows.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(EndpointInputError::InvalidPort);
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(EndpointInputError::InvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(EndpointInputError::InvalidPort);
  }
  if (value == 0) return std::unexpected(EndpointInputError::InvalidPort);
  return static_cast<std::uint16_t>(value);
}

// Strict IPv4 is tried first, and anything else must be a plain ASCII DNS name. Non-ASCII names
// are refused here, whereas the URL form converts them through IDNA.
std::expected<EndpointHost, EndpointInputError> parse_plain_host(std::string_view text) {
  if (auto v4 = parse_strict_v4(text)) {
    if (v4->to_uint() == 0) return std::unexpected(EndpointInputError::UnspecifiedAddress);
    return EndpointHost::ipv4(*v4);
  }
  if (text.empty()) return std::unexpected(EndpointInputError::InvalidHost);
  std::string name = ascii_lowercase(text);
  if (name.back() == '.') name.pop_back();
  // The 253 character limit applies after the trailing dot is removed. Text consisting of a single
  // dot ends up empty and is refused here.
  if (name.empty() || name.size() > 253) return std::unexpected(EndpointInputError::InvalidHost);
  if (name.find('.') != std::string::npos &&
      std::all_of(name.begin(), name.end(), [](char c) { return is_digit(c) || c == '.'; })) {
    return std::unexpected(EndpointInputError::InvalidHost);
  }
  for (auto label : split(name, '.')) {
    // The empty test must come first, as front() and back() are undefined on an empty label. It
    // also refuses names with two dots in a row.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return std::unexpected(EndpointInputError::InvalidHost);
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; })) {
      return std::unexpected(EndpointInputError::InvalidHost);
    }
  }
  return EndpointHost::dns(std::move(name));
}

std::expected<DirectAccessEndpoint, EndpointInputError> parse_endpoint(std::string_view raw) {
  const std::string_view text = base::trim_unicode_white_space(raw);
  if (text.empty()) return std::unexpected(EndpointInputError::Empty);
  // Runs after trimming, so white space around the address is forgiven but white space inside it
  // is not.
  if (contains_white_space(text)) return std::unexpected(EndpointInputError::InvalidCharacter);
  if (text.find("://") != std::string_view::npos) return parse_url_form(text);
  return parse_host_port_form(text);
}

EndpointEvaluation evaluate_with_resolver(std::string_view text, const HostResolver& resolver) {
  EndpointEvaluation out;
  auto endpoint = parse_endpoint(text);
  if (!endpoint) {
    out.decision = InvalidInput{endpoint.error()};
    return out;
  }
  // Stored before the look-up, so a LookupFailed result still carries the parsed endpoint. An
  // InvalidInput result leaves it untouched.
  out.endpoint = *endpoint;
  std::vector<address> resolved;
  if (endpoint->host.kind == EndpointHost::Kind::Dns) {
    auto found = resolver.lookup(endpoint->host.name);
    if (!found) {
      out.decision = LookupFailed{std::move(found.error())};
      return out;
    }
    resolved = std::move(*found);
  } else {
    // An IP literal skips the resolver but takes the same path through classification and decide
    // as a resolved address.
    resolved.push_back(endpoint->host.address);
  }
  // Removes duplicates while keeping the resolver's order, which a sort would lose.
  for (const auto& a : resolved) {
    if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end())
      out.addresses.push_back(a);
  }
  for (const auto& a : out.addresses) {
    const auto c = classify_address(a);
    if (std::find(out.classes.begin(), out.classes.end(), c) == out.classes.end()) out.classes.push_back(c);
  }
  out.decision = decide(*endpoint, out.classes);
  return out;
}

std::expected<std::vector<address>, std::string> SystemResolver::lookup(std::string_view host) const {
  // getaddrinfo has no time limit of its own: it runs on a thread of its
  // own, and a look-up still running when the limit passes is abandoned
  // (its thread finishes on its own and drops the answer).
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::expected<std::vector<address>, std::string> result = std::unexpected(std::string());
  };
  // Held by both this call and the thread, so the mutex and the result still exist when a late
  // answer arrives after this call has returned.
  auto shared = std::make_shared<Shared>();
  // The name is copied into the thread because host may point to text that is gone by the time an
  // abandoned look-up finishes.
  std::thread([shared, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
    std::expected<std::vector<address>, std::string> result;
    if (rc != 0) {
      // EAI_SYSTEM means that the real cause is in errno, which must be read before another call
      // can change it.
      const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
      result = std::unexpected("system resolution failed: " + why);
    } else {
      std::vector<address> found;
      for (auto* p = list; p != nullptr; p = p->ai_next) {
        address a;
        if (p->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
          // s_addr is in network byte order, while address_v4 takes its integer in host order.
          a = address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (p->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
          address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
          a = address_v6(bytes);
        } else {
          continue;
        }
        if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
      }
      ::freeaddrinfo(list);
      // The list may be empty if no entry was IPv4 or IPv6. That still counts as success here, and
      // decide turns it into NotRoutable.
      result = std::move(found);
    }
    // Taken only once the answer is ready, so the waiting caller is never blocked on the mutex
    // during the slow look-up.
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done = true;
    shared->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(shared->mutex);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wake-ups. It is false only when the limit passed with no answer stored.
  if (!shared->done_cv.wait_for(lock, limit_, [&] { return shared->done; })) {
    return std::unexpected(std::string("system resolution failed: the look-up did not answer in time"));
  }
  return shared->result;
}

}  // namespace virelant::direct_access

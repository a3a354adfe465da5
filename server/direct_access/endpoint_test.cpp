/*
 * Checks how endpoint text becomes a decision: address classes and port syntax on their own first,
 * then whole evaluations from typed text through parsing and look-up to one of the four decision
 * types. FakeResolver answers names from a fixed table, so the evaluation tests need no network
 * and can see which hosts were asked for. The large table pairs each text with its decision and,
 * where one is given, its canonical origin. Only the last test uses the operating system's
 * resolver.
 */
#include "server/direct_access/endpoint.hpp"

#include <gtest/gtest.h>

#include <map>

namespace virelant::direct_access {
namespace {

using boost::asio::ip::make_address;
using E = EndpointInputError;

// Answers from `names` and records each host in `asked`. A name that is absent fails, while a name
// with an empty list succeeds with no addresses, so the two outcomes can be tested apart.
class FakeResolver final : public HostResolver {
 public:
  // The transparent comparator lets find() take the string_view directly, without building a
  // std::string for the key.
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  // Mutable because lookup() is const in the interface and the tests hold the resolver as const.
  mutable std::vector<std::string> asked;

  std::expected<std::vector<boost::asio::ip::address>, std::string> lookup(
      std::string_view host) const override {
    asked.emplace_back(host);
    const auto it = names.find(host);
    // The failure text reaches LookupFailed unchanged, so the rows that expect a failed look-up
    // must repeat it exactly.
    if (it == names.end()) return std::unexpected(std::string("system resolution failed: no such host"));
    std::vector<boost::asio::ip::address> out;
    for (const auto& a : it->second) out.push_back(make_address(a));
    return out;
  }
};

// The names differ by the mix of addresses behind them: all private, all public, or one private
// address next to one that should spoil the result. That shows whether a decision weighs the whole
// answer or just its first address.
FakeResolver resolver() {
  FakeResolver r;
  r.names["public.example"] = {"93.184.216.34"};
  r.names["home.example"] = {"192.168.1.20"};
  r.names["mixed.example"] = {"192.168.1.20", "93.184.216.34"};
  r.names["dup.example"] = {"10.0.0.1", "10.0.0.2", "10.0.0.1", "127.0.0.1"};
  r.names["bad-one.example"] = {"10.0.0.1", "169.254.1.1"};
  r.names["cgnat.example"] = {"10.0.0.1", "100.64.0.9"};
  r.names["empty.example"] = {};
  // The ASCII form of the non-ASCII host in the URL rows. The look-up succeeds only if the
  // evaluation converts the name before asking the resolver.
  r.names["xn--bcher-kva.example"] = {"93.184.216.34"};
  return r;
}

TEST(AddressClass, EveryClassAndBoundary) {
  const std::vector<std::pair<std::string, AddressClass>> cases = {
      {"0.0.0.0", AddressClass::Unspecified},
      {"127.0.0.1", AddressClass::Loopback},
      {"127.255.255.254", AddressClass::Loopback},
      {"10.1.2.3", AddressClass::Private},
      {"172.16.0.1", AddressClass::Private},
      {"172.31.255.255", AddressClass::Private},
      {"172.32.0.1", AddressClass::Public},
      {"192.168.0.1", AddressClass::Private},
      {"8.8.8.8", AddressClass::Public},
      {"169.254.10.10", AddressClass::LinkLocal},
      {"100.64.0.1", AddressClass::SharedAddressSpace},
      {"100.127.255.255", AddressClass::SharedAddressSpace},
      {"100.128.0.1", AddressClass::Public},
      {"224.0.0.1", AddressClass::Multicast},
      {"239.255.255.255", AddressClass::Multicast},
      {"255.255.255.255", AddressClass::Reserved},
      {"0.1.2.3", AddressClass::Reserved},
      {"240.0.0.1", AddressClass::Reserved},
      {"192.0.2.5", AddressClass::Reserved},
      {"192.0.0.5", AddressClass::Public},
      {"198.51.100.7", AddressClass::Reserved},
      {"203.0.113.9", AddressClass::Reserved},
      {"198.18.0.1", AddressClass::Reserved},
      {"198.19.255.255", AddressClass::Reserved},
      {"198.20.0.1", AddressClass::Public},
      {"::", AddressClass::Unspecified},
      {"::1", AddressClass::Loopback},
      {"ff02::1", AddressClass::Multicast},
      {"fe80::1", AddressClass::LinkLocal},
      {"febf::1", AddressClass::LinkLocal},
      {"fc00::1", AddressClass::Private},
      {"fdff::1", AddressClass::Private},
      {"2001:db8::1", AddressClass::Reserved},
      {"100::1", AddressClass::Reserved},
      {"100:1::1", AddressClass::Public},
      {"2002::1", AddressClass::Reserved},
      {"2001::1", AddressClass::Reserved},
      {"2001:10::1", AddressClass::Reserved},
      {"2001:2f::1", AddressClass::Reserved},
      {"2001:30::1", AddressClass::Public},
      {"3ff0::1", AddressClass::Reserved},
      {"3fff::1", AddressClass::Reserved},
      {"5f00::1", AddressClass::Reserved},
      {"fec0::1", AddressClass::Reserved},
      {"::ffff:127.0.0.1", AddressClass::Public},
      {"64:ff9b::10.0.0.1", AddressClass::Public},
      {"2606:4700::1", AddressClass::Public},
  };
  for (const auto& [text, expected] : cases) {
    // The address is streamed into the message because a failure inside the loop would otherwise
    // not say which row broke.
    EXPECT_EQ(classify_address(make_address(text)), expected) << text;
  }
}

// An expected value equals a plain number only when it holds one, so these lines check success and
// value together.
TEST(ParsePort, Rules) {
  EXPECT_EQ(parse_port("8080"), 8080);
  EXPECT_EQ(parse_port("+8080"), 8080);
  EXPECT_EQ(parse_port("65535"), 65535);
  // Covers both ends of the range (0 and 65536), a number too long for 64 bits, which must fail
  // and not wrap round, and signs or spaces the syntax does not admit.
  for (const char* bad : {"", "+", "-", "-1", "0", "65536", "99999999999999999999", "8a", "++1", " 1"}) {
    EXPECT_EQ(parse_port(bad), std::unexpected(E::InvalidPort)) << bad;
  }
}

// One row of the table below. The defaults let rows about refusals and input errors give just the
// text and the decision.
struct Case {
  std::string text;
  EndpointDecision decision;
  std::string origin = {};  // checked when not empty
  // Compared only when `origin` is set; in a row without an origin this value has no effect.
  bool port_was_explicit = false;
};

TEST(EvaluateEndpoint, InputsAndDecisions) {
  const auto allowed_http = Allowed{AllowedKind::PrivateHttp};
  const auto allowed_https = Allowed{AllowedKind::SecureHttps};
  // One unsuitable address decides for the whole name: mixed.example has a private and a public
  // address and is refused over http. HTTPS lifts the refusal for public addresses but not for
  // shared or link-local ones. A label of 63 characters passes parsing and fails at look-up, while
  // 64 is an invalid host. The non-ASCII literals are split because a hex escape would otherwise
  // swallow the following "c" as another digit.
  const std::vector<Case> cases = {
      // Host and optional port, always http.
      {"  192.168.1.20  ", allowed_http, "http://192.168.1.20:19826"},
      {"192.168.1.20:8080", allowed_http, "http://192.168.1.20:8080", true},
      {"192.168.1.20:+8080", allowed_http, "http://192.168.1.20:8080", true},
      {"192.168.1.20:80", allowed_http, "http://192.168.1.20", true},
      {"home.example", allowed_http, "http://home.example:19826"},
      {"HOME.Example.", allowed_http, "http://home.example:19826"},
      {"public.example", Refused{RefusalReason::PublicRequiresHttps}},
      {"mixed.example", Refused{RefusalReason::PublicRequiresHttps}},
      {"bad-one.example", Refused{RefusalReason::NotRoutable}},
      {"cgnat.example", Refused{RefusalReason::UnsupportedNetwork}},
      {"empty.example", Refused{RefusalReason::NotRoutable}},
      {"100.64.1.1", Refused{RefusalReason::UnsupportedNetwork}},
      {"[fe80::1]", Refused{RefusalReason::NotRoutable}, "http://[fe80::1]:19826"},
      {"[::1]:9000", allowed_http, "http://[::1]:9000", true},
      {"fd00::5", allowed_http, "http://[fd00::5]:19826"},
      {"192.0.0.8", Refused{RefusalReason::PublicRequiresHttps}},
      {"192.0.2.8", Refused{RefusalReason::NotRoutable}},
      {"unknown.example", LookupFailed{"system resolution failed: no such host"}},
      // Input errors, first failing rule decides.
      {"", InvalidInput{E::Empty}},
      {" \t\u00a0 ", InvalidInput{E::Empty}},
      {"192.168.1.20 :80", InvalidInput{E::InvalidCharacter}},
      {"host\u2003name", InvalidInput{E::InvalidCharacter}},
      {"host/path", InvalidInput{E::InvalidCharacter}},
      {"host?x", InvalidInput{E::InvalidCharacter}},
      {"host#x", InvalidInput{E::InvalidCharacter}},
      {"user@host", InvalidInput{E::InvalidCharacter}},
      {"ho%41st", InvalidInput{E::PercentEncoded}},
      {"0.0.0.0", InvalidInput{E::UnspecifiedAddress}},
      {"[::]", InvalidInput{E::UnspecifiedAddress}},
      {"::", InvalidInput{E::UnspecifiedAddress}},
      {"[::1", InvalidInput{E::InvalidHost}},
      {"[zz::1]", InvalidInput{E::InvalidHost}},
      {"[::1]x", InvalidInput{E::InvalidHost}},
      {"[::1]:", InvalidInput{E::InvalidPort}},
      {"host:0", InvalidInput{E::InvalidPort}},
      {"host:", InvalidInput{E::InvalidPort}},
      {"host:+", InvalidInput{E::InvalidPort}},
      {"host:-1", InvalidInput{E::InvalidPort}},
      {"host:65536", InvalidInput{E::InvalidPort}},
      {"a:b:80", InvalidInput{E::InvalidHost}},
      {"1.2.3", InvalidInput{E::InvalidHost}},
      {"01.2.3.4", InvalidInput{E::InvalidHost}},
      {"1.2.3.4.5", InvalidInput{E::InvalidHost}},
      {"256.1.1.1", InvalidInput{E::InvalidHost}},
      {"a..b", InvalidInput{E::InvalidHost}},
      {"-a.example", InvalidInput{E::InvalidHost}},
      {"a-.example", InvalidInput{E::InvalidHost}},
      {"_", InvalidInput{E::InvalidHost}},
      {"a_b.example", InvalidInput{E::InvalidHost}},
      {std::string(64, 'a') + ".example", InvalidInput{E::InvalidHost}},
      {std::string(63, 'a') + ".example", LookupFailed{"system resolution failed: no such host"}},
      {"b\xC3\xBC"
       "cher.example",
       InvalidInput{E::InvalidHost}},
      // URLs.
      {"HTTPS://PUBLIC.EXAMPLE./", allowed_https, "https://public.example"},
      {"https://public.example:443", allowed_https, "https://public.example", false},
      {"https://public.example:8443", allowed_https, "https://public.example:8443", true},
      {"http://192.168.1.20:80/", allowed_http, "http://192.168.1.20"},
      {"http://192.168.1.20", allowed_http, "http://192.168.1.20"},
      {"https://b\xC3\xBC"
       "cher.example",
       allowed_https, "https://xn--bcher-kva.example"},
      {"http://0.0.0.0", Refused{RefusalReason::NotRoutable}},
      {"http://[::ffff:10.0.0.1]", Refused{RefusalReason::PublicRequiresHttps}},
      {"https://100.64.1.1", Refused{RefusalReason::UnsupportedNetwork}},
      {"https://[fe80::1]", Refused{RefusalReason::NotRoutable}},
      {"http://10.1", allowed_http, "http://10.0.0.1"},  // the URL parser's IPv4 forms
      {"http://192.168.1.20:80/admin", InvalidInput{E::NotAddressOnly}},
      {"http://192.168.1.20/?", InvalidInput{E::NotAddressOnly}},
      {"http://192.168.1.20#top", InvalidInput{E::NotAddressOnly}},
      {"http://user@192.168.1.20", InvalidInput{E::NotAddressOnly}},
      {"http://:pw@192.168.1.20", InvalidInput{E::NotAddressOnly}},
      {"http:///192.168.1.20", InvalidInput{E::InvalidCharacter}},
      {"ftp://192.168.1.20", InvalidInput{E::UnsupportedScheme}},
      {"1http://host", InvalidInput{E::InvalidCharacter}},
      {"http://", InvalidInput{E::InvalidCharacter}},
      {"http://host:99999", InvalidInput{E::InvalidCharacter}},
      {"http://[::1", InvalidInput{E::InvalidCharacter}},
      {"http://999.1.1.1", InvalidInput{E::InvalidCharacter}},
      {"http://192.168.1.20:0", InvalidInput{E::InvalidPort}},
  };
  const auto r = resolver();
  for (const auto& c : cases) {
    const auto evaluation = evaluate_with_resolver(c.text, r);
    // Variant equality compares the alternative and its contents, so the right kind of decision
    // with the wrong reason also fails.
    EXPECT_EQ(evaluation.decision, c.decision) << c.text;
    // Text that could not be parsed must not leave a half-filled endpoint behind.
    if (std::holds_alternative<InvalidInput>(c.decision)) {
      EXPECT_FALSE(evaluation.endpoint) << c.text;
    }
    // Neither outcome has a resolver answer, so both lists must be empty. Refused rows are left
    // out because they can carry the addresses that caused the refusal.
    if (std::holds_alternative<InvalidInput>(c.decision) ||
        std::holds_alternative<LookupFailed>(c.decision)) {
      EXPECT_TRUE(evaluation.addresses.empty() && evaluation.classes.empty()) << c.text;
    }
    if (!c.origin.empty()) {
      // ASSERT, not EXPECT, because the next lines dereference the optional; a failure here ends
      // the test and skips the remaining rows.
      ASSERT_TRUE(evaluation.endpoint) << c.text;
      EXPECT_EQ(evaluation.endpoint->canonical_origin(), c.origin) << c.text;
      EXPECT_EQ(evaluation.endpoint->port_was_explicit, c.port_was_explicit) << c.text;
    }
  }
}

TEST(EvaluateEndpoint, AddressesDeduplicatedInResolverOrder) {
  const auto r = resolver();
  const auto e = evaluate_with_resolver("dup.example", r);
  ASSERT_EQ(e.addresses.size(), 3u);
  EXPECT_EQ(e.addresses[0], make_address("10.0.0.1"));
  EXPECT_EQ(e.addresses[1], make_address("10.0.0.2"));
  EXPECT_EQ(e.addresses[2], make_address("127.0.0.1"));
  // The two 10.x addresses share a class, so three addresses give two classes, ordered by first
  // appearance.
  EXPECT_EQ(e.classes, (std::vector{AddressClass::Private, AddressClass::Loopback}));
  // Private and loopback addresses may be mixed and still allow plain http.
  EXPECT_EQ(e.decision, EndpointDecision(Allowed{AllowedKind::PrivateHttp}));
}

// Looks at the endpoint's fields directly, where the table above checks just the origin and the
// explicit-port flag.
TEST(EvaluateEndpoint, BareAddressShape) {
  const auto r = resolver();
  const auto e = evaluate_with_resolver(" 192.168.1.20 ", r);
  ASSERT_TRUE(e.endpoint);
  EXPECT_FALSE(e.endpoint->https);
  EXPECT_EQ(e.endpoint->effective_port, 19826);
  EXPECT_FALSE(e.endpoint->port_was_explicit);
  EXPECT_EQ(e.endpoint->authority(), "192.168.1.20:19826");
  // Must stay ahead of the evaluations below, which ask the same resolver for names and so fill
  // this list.
  EXPECT_TRUE(r.asked.empty());  // an address is its own answer

  // Upper case and the trailing dot both disappear from the stored host. The scheme supplies port
  // 443, which the authority then leaves out as the default.
  const auto name = evaluate_with_resolver("https://Public.Example.", r);
  ASSERT_TRUE(name.endpoint);
  EXPECT_EQ(name.endpoint->host, EndpointHost::dns("public.example"));
  EXPECT_EQ(name.endpoint->effective_port, 443);
  EXPECT_EQ(name.endpoint->authority(), "public.example");
  // A lookup failure keeps the endpoint, so its origin can still be logged.
  const auto failed = evaluate_with_resolver("https://nowhere.example", r);
  // The name is not in the fake table, so the look-up fails after parsing has succeeded.
  ASSERT_TRUE(failed.endpoint);
  EXPECT_EQ(failed.endpoint->canonical_origin(), "https://nowhere.example");
}

// One sample each of a refusal, an input error and a failed look-up. The resolver's own detail,
// here "x", must not show in the user's text.
TEST(EvaluateEndpoint, UserTexts) {
  EXPECT_EQ(decision_user_text(Refused{RefusalReason::PublicRequiresHttps}),
            "Public internet endpoints require HTTPS.");
  EXPECT_EQ(decision_user_text(InvalidInput{E::InvalidPort}),
            "Enter a valid IP address, hostname, or host and port.");
  EXPECT_EQ(decision_user_text(LookupFailed{"system resolution failed: x"}),
            "Could not reach this address from this device. Check the address and try again.");
}

// Runs against the real system resolver, so the result depends on the machine's resolver setup,
// unlike the tests above.
TEST(SystemResolver, ResolvesLoopbackNamesAndLiterals) {
  const SystemResolver r(std::chrono::seconds(8));
  // A literal address should come back as itself, with no name server needed.
  const auto found = r.lookup("127.0.0.1");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->front(), make_address("127.0.0.1"));
  // The .invalid top-level domain is reserved and never registered, so this name should not
  // resolve.
  const auto missing = r.lookup("no-such-host.invalid");
  ASSERT_FALSE(missing);
  // Only the prefix is fixed; the rest of the text is left open, since the wording of a system
  // error can differ between platforms.
  EXPECT_TRUE(missing.error().starts_with("system resolution failed: ")) << missing.error();
}

}  // namespace
}  // namespace virelant::direct_access

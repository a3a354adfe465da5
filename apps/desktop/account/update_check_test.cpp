/*
 * Tests the release check from the inside out. Tables of cases drive the version grammar, the
 * parsing of a response body and the building of the address, none of which needs a network. The
 * last test then runs the whole fetch against a mock account service, first over TLS and then over
 * plain http. Sizes are tested on both sides of their limits, so a shift by one byte shows up.
 */
#include "apps/desktop/account/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/mock_account_service.hpp"

namespace virelant::desktop_login::update_check {
namespace {

using testkit::MockAccountService;
using testkit::MockAnswer;
using testkit::account_fixtures::kReleasesLatest;
using testkit::account_fixtures::release_body;

// Initialising this variable makes the call during static initialisation, ahead of the tests. The
// comma operator drops the call's result and yields true; the value itself is not used, hence the
// attribute.
[[maybe_unused]] const bool kReleaseTrustsTestCa = (testkit::install_test_ca_environment(), true);

TEST(ValidSemver, FollowsTheGrammarOfSemanticVersioning) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Some rows depend on how valid_semver cuts the text. "-1.2.3" is cut at its first dash and
  // leaves an empty core; "1.2.-3" leaves "1.2.", whose third number is empty. The row of nines
  // passes because the numbers are checked as text and never converted, so they cannot overflow.
  const Case cases[] = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"10.20.30", true},
      {"1.2.3-rc.1+b5", true},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", true},
      {"1.0.0-0A.is.legal", true},
      {"1.0.0+0.build.001", true},  // leading zeros allowed in build parts
      {"1.0.0-x-y-z.--", true},
      {"99999999999999999999999.999999999999999999.99999999999999999", true},
      {"v1.2.3", false},
      {"1.2", false},
      {"1", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},  // numeric pre-release identifier with a leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3+b..5", false},
      {"1.2.3-rc.1+b5+c", false},
      {"1.2.3-rc_1", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1..3", false},
      {"-1.2.3", false},
      {"1.2.-3", false},
      {"", false},
  };
  // The text is printed with a failure because the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(valid_semver(c.text), c.valid) << c.text;
}

TEST(ParseRelease, KeepsTheVersionTextAndTheChannelRuleOfTheBuild) {
  // "1.2.3-" has 6 characters, so 122 more give exactly kVersionLimit, 128, and 123 give 129. Both
  // strings are valid versions by grammar, which leaves the length as the reason the second is
  // refused.
  const std::string v128 = "1.2.3-" + std::string(122, 'a');
  const std::string v129 = "1.2.3-" + std::string(123, 'a');
  ASSERT_EQ(v128.size(), 128u);
  struct Case {
    std::string body;
    std::string_view environment;
    std::optional<LatestRelease> expected;
  };
  // Channel names are compared exactly, so "Production" fails. Unknown members are ignored, but a
  // repeated "channel" is refused even though both values agree, and so is text after the object.
  // An environment outside the three known names refuses even a production release.
  const Case cases[] = {
      {release_body("production", "1.2.3"), "production", LatestRelease{"production", "1.2.3"}},
      {release_body("staging", "1.2.3"), "production", std::nullopt},
      {release_body("staging", "1.2.3"), "staging", LatestRelease{"staging", "1.2.3"}},
      {release_body("staging", "1.2.3"), "development", LatestRelease{"staging", "1.2.3"}},
      {release_body("production", "1.2.3"), "development", LatestRelease{"production", "1.2.3"}},
      {release_body("production", "1.2.3"), "test", std::nullopt},
      {release_body("production", "1.2.3"), "", std::nullopt},
      {release_body("beta", "1.2.3"), "development", std::nullopt},
      {release_body("Production", "1.2.3"), "production", std::nullopt},
      {release_body("staging", "1.2.3-rc.1+b5", R"(,"url":"https://example.com/x.dmg","n":[1])"),
       "development", LatestRelease{"staging", "1.2.3-rc.1+b5"}},
      {R"({"version":"1.2.3","channel":"production"})", "production", LatestRelease{"production", "1.2.3"}},
      {release_body("production", v128), "production", LatestRelease{"production", v128}},
      {release_body("production", v129), "production", std::nullopt},
      {release_body("production", "v1.2.3"), "production", std::nullopt},
      {release_body("production", "1.2"), "production", std::nullopt},
      {R"({"channel":"production"})", "production", std::nullopt},
      {R"({"version":"1.2.3"})", "production", std::nullopt},
      {R"({"channel":"production","version":1})", "production", std::nullopt},
      {R"({"channel":null,"version":"1.2.3"})", "production", std::nullopt},
      {R"({"channel":"production","version":"1.2.3","channel":"production"})", "production", std::nullopt},
      {R"(["production","1.2.3"])", "production", std::nullopt},
      {R"({"channel":"production","version":"1.2.3"} x)", "production", std::nullopt},
      {"", "production", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_release(c.body, c.environment), c.expected) << c.body << " / " << c.environment;
  }
}

TEST(ParseRelease, TakesAtMost1024Bytes) {
  const std::string body = release_body("production", "1.2.3");
  std::string exact = body;
  // Spaces after the object are still valid JSON, so the padded body differs from the short one in
  // size alone: 1,024 bytes pass and 1,025 do not.
  exact.resize(kReleaseBodyLimit, ' ');
  EXPECT_TRUE(parse_release(exact, "production"));
  EXPECT_FALSE(parse_release(exact + " ", "production"));
}

TEST(ReleaseUrl, PlainHttpOnlyOnLoopbackInDevelopmentBuilds) {
  struct Case {
    std::optional<std::string_view> origin;
    bool development;
    std::optional<std::string> expected;
  };
  // The first and last rows differ in a missing against an empty origin: only the missing one gets
  // the development default. An origin gives the same address with or without its final slash,
  // while a path, a query or a user name makes it invalid.
  const Case cases[] = {
      {std::nullopt, true, "http://127.0.0.1:19827/api/releases/latest"},
      {std::nullopt, false, std::nullopt},
      {"https://account.example.com/", false, "https://account.example.com/api/releases/latest"},
      {"https://account.example.com", true, "https://account.example.com/api/releases/latest"},
      {"http://127.0.0.1:19827/", false, std::nullopt},
      {"http://localhost:8080/", true, "http://localhost:8080/api/releases/latest"},
      {"http://account.example.com/", true, std::nullopt},
      {"https://account.example.com/base/", false, std::nullopt},
      {"https://account.example.com/?q=1", false, std::nullopt},
      {"https://user@account.example.com/", false, std::nullopt},
      {"ftp://account.example.com/", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_url(c.origin, c.development), c.expected)
        << c.origin.value_or("(none)") << " development=" << c.development;
  }
}

// What only the transfer shows: the cap, a declared length past it, and
// plain http from a loopback origin of a development build.
TEST(FetchRelease, CapsTheBodyAndTakesPlainHttpWhereAllowed) {
  auto tls = MockAccountService::start();
  ASSERT_TRUE(tls) << tls.error();
  // Built with development false, so the mock's TLS origin has to pass the rules of a release
  // build.
  const auto url = release_url(tls->origin(), false);
  std::string exact = release_body("production", "1.2.3");
  exact.resize(kReleaseBodyLimit, ' ');
  // The answers are used in order: the first fetch gets 1,024 bytes and the second 1,025.
  tls->script(kReleasesLatest, {{200, exact}, {200, exact + " "}});
  EXPECT_EQ(fetch_release(url, "production"), (LatestRelease{"production", "1.2.3"}));
  EXPECT_EQ(fetch_release(url, "production"), std::nullopt);

  // A declared length past the cap ends the exchange before the body, not
  // at the 6-second limit.
  MockAnswer declared{200, R"({"channel")"};
  declared.length = 100'000;
  // Waiting for the body would take until the 6-second limit or the end of this 8-second hold,
  // both beyond the 4 seconds allowed below. The elapsed time is what counts here, since the
  // incomplete JSON would give nothing anyway.
  declared.hold_ms = 8'000;
  tls->script(kReleasesLatest, {declared});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_release(url, "production"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  auto plain = MockAccountService::start({}, 0, true);
  ASSERT_TRUE(plain) << plain.error();
  plain->set_default(kReleasesLatest, {200, release_body("production", "2.0.0")});
  EXPECT_EQ(fetch_release(release_url(plain->origin(), true), "development"),
            (LatestRelease{"production", "2.0.0"}));
  EXPECT_EQ(release_url(plain->origin(), false), std::nullopt);
  // One request came from the fetch; the release_url call just before it builds no address and
  // contacts nobody.
  EXPECT_EQ(plain->requests(kReleasesLatest).size(), 1u);
}

}  // namespace
}  // namespace virelant::desktop_login::update_check

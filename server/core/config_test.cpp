/*
 * Pins down how configuration is read: each table pairs an input with the exact value, fallback or
 * error text that must come back. Environment variables come from a map wrapped as a lookup
 * function, so cases can set, omit or corrupt one without touching the process's own environment.
 * Some bad values make parse_config fail, others are replaced by a default and logged, and the
 * tables keep the two kinds apart. The settings-file tests work on real files in a temporary
 * directory, and one feeds the loaded record on into parse_config.
 */
#include "server/core/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shared/log/log.hpp"
#include "tests/support/files.hpp"

namespace virelant {
namespace {

using Env = std::map<std::string, std::string>;

// The closure takes the map over by move, so the lookup stays usable after the argument is gone. A
// name that is absent gives nullopt, while one set to "" gives an empty string. The tests depend
// on that difference: an unset VIRELANT_ACCESS_MODE is fine, an empty one is an error.
EnvLookup fake_env(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The settings record defaults to an empty one, so a case that passes only variables depends on
// the environment alone.
std::expected<AppConfig, std::string> parse(Env env, config::AgentConfig file = {}) {
  return parse_config(fake_env(std::move(env)), file);
}

TEST(ParseConfig, Defaults) {
  const auto cfg = parse({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->bind_host, "127.0.0.1");
  EXPECT_TRUE(cfg->trusted_proxy_ips.empty());
  EXPECT_EQ(cfg->port, 19826);
  EXPECT_FALSE(cfg->allow_tailscale || cfg->allow_same_network || cfg->direct_access_enabled ||
               cfg->probe_enabled || cfg->direct_access_config_enabled);
  EXPECT_FALSE(cfg->access_mode);
}

// Names match exactly and with case, but only after trimming, and "lan" is a second spelling of
// same-network. The error quotes the trimmed value with escapes, so three spaces are reported as
// "". Bytes that are not valid text get a message of their own, which does not echo them.
TEST(ParseConfig, AccessMode) {
  const std::string prefix = "VIRELANT_ACCESS_MODE must be local, tailscale, or same-network; got ";
  const struct {
    std::string value;
    // An empty mode marks a row that must fail with `error`.
    std::optional<AccessMode> mode;
    std::string error;
  } cases[] = {
      {" tailscale ", AccessMode::Tailscale, ""},
      {"local", AccessMode::Local, ""},
      {"same-network", AccessMode::SameNetwork, ""},
      {"lan", AccessMode::SameNetwork, ""},
      {"\xC2\xA0lan\t\n", AccessMode::SameNetwork, ""},  // Unicode white space is trimmed too
      {"Tailscale", std::nullopt, prefix + "\"Tailscale\""},
      {"", std::nullopt, prefix + "\"\""},
      {"   ", std::nullopt, prefix + "\"\""},
      {"a\"b\\c\nd", std::nullopt, prefix + R"("a\"b\\c\nd")"},
      {"lan,local", std::nullopt, prefix + "\"lan,local\""},
      {"\xFF", std::nullopt, "VIRELANT_ACCESS_MODE must contain valid text"},
  };
  for (const auto& c : cases) {
    const auto cfg = parse({{"VIRELANT_ACCESS_MODE", c.value}});
    if (c.mode) {
      // The streamed text is evaluated only when the assertion fails, which is the only time
      // error() may be called on the result.
      ASSERT_TRUE(cfg) << c.value << ": " << cfg.error();
      EXPECT_EQ(cfg->access_mode, c.mode) << c.value;
    } else {
      ASSERT_FALSE(cfg) << c.value;
      EXPECT_EQ(cfg.error(), c.error);
    }
  }
}

// An access mode in the environment settles both flags: "local" turns off an allow flag set to
// "1", and "lan" beats "tailscale" from the file. With no variables set, the file's mode decides.
// Unlike a bad VIRELANT_ACCESS_MODE, an unknown mode in the file is no error and just leaves both
// flags off.
TEST(ParseConfig, AllowFlags) {
  const struct {
    Env env;
    std::optional<std::string> file_mode;
    bool tailscale;
    bool same_network;
  } cases[] = {
      {{{"VIRELANT_ACCESS_MODE", "local"}, {"VIRELANT_ALLOW_TAILSCALE", "1"}}, std::nullopt, false, false},
      {{{"VIRELANT_ACCESS_MODE", "tailscale"}, {"VIRELANT_ALLOW_LAN", "1"}}, std::nullopt, true, false},
      {{{"VIRELANT_ACCESS_MODE", "lan"}}, "tailscale", false, true},
      {{{"VIRELANT_ALLOW_TAILSCALE", "yes"}}, std::nullopt, true, false},
      {{{"VIRELANT_ALLOW_LAN", "true"}}, std::nullopt, false, true},
      {{{"VIRELANT_ALLOW_LAN", "TRUE"}, {"VIRELANT_ALLOW_TAILSCALE", "1 "}}, std::nullopt, false, false},
      {{}, "lan", false, true},
      {{}, "same-network", false, true},
      {{}, "tailscale", true, false},
      {{}, "Tailscale", false, false},
      {{}, " lan", false, false},  // the file's value is compared untrimmed
  };
  for (const auto& c : cases) {
    config::AgentConfig file;
    file.access_mode = c.file_mode;
    const auto cfg = parse(c.env, file);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->allow_tailscale, c.tailscale) << c.file_mode.value_or("-");
    EXPECT_EQ(cfg->allow_same_network, c.same_network) << c.file_mode.value_or("-");
  }
}

TEST(ParseConfig, TrustedProxies) {
  const std::string literal_error =
      "VIRELANT_TRUSTED_PROXY_IPS must contain only exact IPv4 or IPv6 literals";
  const std::string empty_error = "VIRELANT_TRUSTED_PROXY_IPS contains an empty entry";
  const struct {
    std::string value;
    std::vector<std::string> ips;
    std::string error;
  } cases[] = {
      {"10.0.0.1, 192.168.1.2", {"10.0.0.1", "192.168.1.2"}, ""},
      {"::1,10.0.0.1,::1", {"::1", "10.0.0.1", "::1"}, ""},
      {"   ", {}, ""},
      {"", {}, ""},
      {"10.0.0.1,", {}, empty_error},
      {"10.0.0.1, ,::1", {}, empty_error},
      {"10.0.0.1:8080", {}, literal_error},
      {"[::1]", {}, literal_error},
      {"fe80::1%eth0", {}, literal_error},
      {"localhost", {}, literal_error},
      {"bogus, ", {}, literal_error},  // the first failing piece decides
      {"\xFF", {}, "VIRELANT_TRUSTED_PROXY_IPS must contain valid text IP literals"},
  };
  for (const auto& c : cases) {
    const auto cfg = parse({{"VIRELANT_TRUSTED_PROXY_IPS", c.value}});
    // An empty error text marks a row that must succeed, so `ips` counts only there.
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << c.value << ": " << cfg.error();
      EXPECT_EQ(cfg->trusted_proxy_ips, c.ips) << c.value;
    } else {
      ASSERT_FALSE(cfg) << c.value;
      EXPECT_EQ(cfg.error(), c.error) << c.value;
    }
  }
}

// Both values are unusable, yet only one error can be returned, so the order of the checks is
// visible to the user.
TEST(ParseConfig, AccessModeErrorComesFirst) {
  const auto cfg = parse({{"VIRELANT_ACCESS_MODE", "x"}, {"VIRELANT_TRUSTED_PROXY_IPS", ","}});
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().starts_with("VIRELANT_ACCESS_MODE"));
}

TEST(IpLiteral, ExactFormsOnly) {
  const struct {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"010.0.0.1", false},
      {"1.2.3.04", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.4 ", false},
      {"+1.2.3.4", false},
      {"0x1.2.3.4", false},
      {"::", true},
      {"::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:1.2.3.4", true},
      {"::ffff:010.1.1.1", false},
      {"1:2:3:4:5:6:7::", true},
      {"00001::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"::1/128", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exact_ip_literal(c.text), c.ok) << c.text;
}

// One plus sign and leading zeros are accepted, so "00080" gives 80, but blanks are not trimmed
// here. Numbers too large for the type, such as "65536", fall back to the default and do not wrap
// round to 0.
TEST(ParseConfig, PortBindHostAndSwitches) {
  const struct {
    std::string port;
    std::uint16_t expected;
  } ports[] = {{"+8080", 8080},  {"8080", 8080}, {"0", 0},         {"65535", 65535},
               {"65536", 19826}, {"-1", 19826},  {" 8080", 19826}, {"80a", 19826},
               {"+", 19826},     {"", 19826},    {"00080", 80},    {"99999999999999999999", 19826}};
  for (const auto& c : ports) {
    // The result is dereferenced unchecked because a bad port must fall back, never make
    // parse_config fail. The host and switch loops below rely on the same rule.
    EXPECT_EQ(parse({{"VIRELANT_PORT", c.port}})->port, c.expected) << c.port;
  }

  const struct {
    std::string host;
    std::string expected;
  } hosts[] = {{"localhost", "localhost"}, {"::1", "::1"},
               {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"},
               {"LOCALHOST", "127.0.0.1"}, {" ::1", "127.0.0.1"}};
  for (const auto& c : hosts) {
    EXPECT_EQ(parse({{"VIRELANT_BIND_HOST", c.host}})->bind_host, c.expected) << c.host;
  }

  const struct {
    std::string value;
    bool on;
  } flags[] = {{"1", true},   {"yes", true}, {"true", true}, {"True", false},
               {"1 ", false}, {"0", false},  {"", false}};
  for (const auto& c : flags) {
    const auto cfg = parse({{"VIRELANT_DIRECT_ACCESS_ENABLED", c.value},
                            {"VIRELANT_PROBE_ENABLED", c.value},
                            {"VIRELANT_DIRECT_ACCESS_CONFIG_ENABLED", c.value}});
    EXPECT_EQ(cfg->direct_access_enabled, c.on) << c.value;
    EXPECT_EQ(cfg->probe_enabled, c.on) << c.value;
    EXPECT_EQ(cfg->direct_access_config_enabled, c.on) << c.value;
  }
}

// A value that cannot be used falls back as before, and the log says so once.
TEST(ParseConfig, UnusableValuesFallBackWithAWarning) {
  const struct {
    Env env;
    std::string warning;
  } cases[] = {
      {{{"VIRELANT_PORT", "abc"}}, "VIRELANT_PORT=\"abc\" is not a whole number; using 19826"},
      {{{"VIRELANT_PORT", "70000"}}, "VIRELANT_PORT=\"70000\" is outside 0 to 65535; using 19826"},
      {{{"VIRELANT_BIND_HOST", "0.0.0.0"}},
       "VIRELANT_BIND_HOST=\"0.0.0.0\" is not \"127.0.0.1\", \"localhost\" or \"::1\"; using \"127.0.0.1\""},
      {{{"VIRELANT_PROBE_ENABLED", "on"}},
       "VIRELANT_PROBE_ENABLED=\"on\" is not \"1\", \"yes\", \"true\", \"0\", \"no\" or \"false\"; using "
       "off"},
  };
  for (const auto& c : cases) {
    base::forget_setting_warnings();
    // The capture has to exist before parsing starts, or the line would be missed.
    logging::ScopedLogCapture capture;
    const auto cfg = parse(c.env);
    ASSERT_TRUE(cfg.has_value());
    // Each row spoils one setting and leaves the others unset, so all three must show their
    // defaults every time.
    EXPECT_EQ(cfg->port, kDefaultPort);
    EXPECT_EQ(cfg->bind_host, kDefaultBindHost);
    EXPECT_FALSE(cfg->probe_enabled);
    const auto lines = capture.lines();
    // Stops the test here on a wrong count, so that lines[0] is never read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.warning;
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].message, c.warning);
  }
}

// A readable VIRELANT_ACCESS_MODE counts even when its value is wrong, while unreadable bytes
// count as not set. An allow flag counts only when it is on, but a bind host counts even if
// parse_config would replace it.
TEST(ExplicitOverride, Table) {
  const struct {
    Env env;
    bool expected;
  } cases[] = {
      {{}, false},
      {{{"VIRELANT_ACCESS_MODE", "garbage"}}, true},
      {{{"VIRELANT_ACCESS_MODE", "\xFF"}}, false},
      {{{"VIRELANT_ALLOW_TAILSCALE", "1"}}, true},
      {{{"VIRELANT_ALLOW_TAILSCALE", "0"}}, false},
      {{{"VIRELANT_ALLOW_LAN", "yes"}}, true},
      {{{"VIRELANT_BIND_HOST", "0.0.0.0"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_explicit_env_override(fake_env(c.env)), c.expected);
}

// "auto_start" and "background_persistence_enabled" fill the same field, so giving both is refused
// as a duplicate, even though the names differ. Null is accepted for the two optional strings but
// not for the switch. Unknown keys are skipped, whatever their type and however often they repeat.
TEST(AgentConfigParse, StrictRecord) {
  using config::AgentConfig;
  // The default record stands for a valid file that sets nothing, which is a different answer from
  // nullopt, a refused file.
  const AgentConfig none{};
  const struct {
    std::string_view json;
    // Full records are written by position, so these rows depend on the field order in
    // AgentConfig.
    std::optional<AgentConfig> expected;
  } cases[] = {
      {R"({})", none},
      {R"({"access_mode":"lan","audio_backend":"pulse","background_persistence_enabled":true,"theme":"dark"})",
       AgentConfig{"lan", "pulse", true}},
      {R"({"access_mode":null,"audio_backend":null})", none},
      {R"({"auto_start":true})", AgentConfig{std::nullopt, std::nullopt, true}},
      {R"({"auto_start":true,"background_persistence_enabled":false})", std::nullopt},
      {R"({"access_mode":"lan","access_mode":"local"})", std::nullopt},
      {R"({"theme":1,"theme":2,"nested":{"a":1,"a":2}})", none},  // only the three fields are checked
      {R"({"access_mode":5})", std::nullopt},
      {R"({"audio_backend":true})", std::nullopt},
      {R"({"auto_start":"true"})", std::nullopt},
      {R"({"background_persistence_enabled":null})", std::nullopt},
      {R"(["lan",null,true])", std::nullopt},
      {R"({"access_mode":"lan"} trailing)", std::nullopt},
      {R"({"access_mode":"lan",})", std::nullopt},
      {"", std::nullopt},
      {"{\"access_mode\":\"l\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentConfig::parse(c.json), c.expected) << c.json;
}

class AgentConfigLoad : public testing::Test {
 protected:
  void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it.
    std::ofstream(p) << text;
  }
  testkit::TempDir tmp_{"virelant-config"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.path();
};

TEST_F(AgentConfigLoad, ReadsHomeFileOrExplicitPath) {
  write(dir_ / "Library/Application Support/Virelant/config.json", R"({"access_mode":"tailscale"})");
  write(dir_ / "other.json", R"({"auto_start":true})");
  const auto home = fake_env({{"HOME", dir_.string()}});

  EXPECT_EQ(config::AgentConfig::config_dir(home), dir_ / "Library/Application Support/Virelant");
  EXPECT_EQ(config::AgentConfig::load(home).access_mode, "tailscale");

  // HOME still points at the file with "tailscale". The empty access mode below therefore shows
  // that VIRELANT_CONFIG replaces the home file and is not merged with it.
  const auto explicit_path =
      fake_env({{"HOME", dir_.string()}, {"VIRELANT_CONFIG", (dir_ / "other.json").string()}});
  const auto cfg = config::AgentConfig::load(explicit_path);
  EXPECT_FALSE(cfg.access_mode);
  EXPECT_TRUE(cfg.background_persistence_enabled);

  // The settings file feeds the allow flags of parse_config.
  const auto app = parse_config(home, config::AgentConfig::load(home));
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->allow_tailscale);
}

TEST_F(AgentConfigLoad, UnusableFilesGiveTheDefaultRecord) {
  // Both values are true, so a reader that tolerated the repeated key would turn persistence on
  // and fail the comparison.
  write(dir_ / "bad.json", R"({"auto_start":true,"auto_start":true})");
  // Covers a file that does not exist, one the parser refuses, and a directory where a file is
  // expected.
  for (const auto& path : {dir_ / "missing.json", dir_ / "bad.json", dir_}) {
    EXPECT_EQ(config::AgentConfig::load(fake_env({{"VIRELANT_CONFIG", path.string()}})),
              config::AgentConfig{})
        << path;
  }
  EXPECT_EQ(config::AgentConfig::config_dir(fake_env({})),
            std::filesystem::path(".") / "Library/Application Support/Virelant");
  EXPECT_EQ(config::AgentConfig::config_dir(fake_env({{"HOME", "\xFF"}})),
            std::filesystem::path(".") / "Library/Application Support/Virelant");
}

TEST(AllowedOrigins, OrderAndExtras) {
  const DetectedIps both{"100.64.0.5", "192.168.1.20"};
  const struct {
    AccessMode mode;
    std::string bind_host;
    DetectedIps detected;
    Env env;
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
  } cases[] = {
      {AccessMode::Tailscale,
       "127.0.0.1",
       both,
       {{"VIRELANT_ALLOWED_ORIGINS", "https://a.example, ftp://files.example,,http://B.example:81 "}},
       {"http://localhost:19826", "http://127.0.0.1:19826", "http://100.64.0.5:19826", "https://a.example",
        "ftp://files.example", "http://B.example:81"},
       {"localhost:19826", "127.0.0.1:19826", "100.64.0.5:19826", "a.example", "B.example:81"}},
      {AccessMode::SameNetwork,
       "localhost",
       both,
       {},
       {"http://localhost:19826", "http://127.0.0.1:19826", "http://192.168.1.20:19826"},
       {"localhost:19826", "127.0.0.1:19826", "192.168.1.20:19826"}},
      {AccessMode::Tailscale,
       "::1",
       {std::nullopt, "192.168.1.20"},
       {},
       {"http://localhost:19826", "http://127.0.0.1:19826"},
       {"localhost:19826", "127.0.0.1:19826"}},
      {AccessMode::Local,
       "::1",
       both,
       {{"VIRELANT_ALLOWED_ORIGINS", "http://localhost:19826"}},  // duplicates are kept
       {"http://localhost:19826", "http://127.0.0.1:19826", "http://localhost:19826"},
       {"localhost:19826", "127.0.0.1:19826", "localhost:19826"}},
      {AccessMode::Local,
       "192.168.1.20",
       both,
       {{"VIRELANT_ALLOWED_ORIGINS", "HTTP://upper.example"}},
       {"http://localhost:19826", "http://127.0.0.1:19826", "http://192.168.1.20:19826",
        "HTTP://upper.example"},
       {"localhost:19826", "127.0.0.1:19826", "192.168.1.20:19826"}},
  };
  for (const auto& c : cases) {
    const auto origins = build_allowed_origins(19826, c.bind_host, c.mode, c.detected, fake_env(c.env));
    EXPECT_EQ(origins, c.origins);
    // Takes the origins just built, not the expected list, so one wrong origin can fail both
    // checks.
    EXPECT_EQ(allowed_hosts_from_origins(origins), c.hosts);
  }
}

}  // namespace
}  // namespace virelant

/*
 * Checks how the agent picks its access mode and bind host, from raw interface text up to the
 * finished start-up choice. The cases climb in layers: address parsing and ranges, discover_ips
 * over fake interfaces, the order of environment, flags and settings file, then select_access_mode
 * and the wait for a late address. Most tests are tables of cases run in one loop, with outside
 * input replaced by a map as environment, scripted discovery and a clock that moves only on sleep.
 * The last tests use the real file system and real child processes for the bundled web folder and
 * command output.
 */
#include "server/core/access_mode.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>

#include "platform/network/fake_network_interfaces.hpp"
#include "platform/network/network_interfaces.hpp"
#include "shared/log/log.hpp"

namespace virelant {
namespace {

using namespace std::chrono_literals;
using platform::network::FakeNetworkInterfaces;
using Interface = FakeNetworkInterfaces::Interface;

// The lambda owns the moved map, so the lookup stays valid after the caller's temporary is gone. A
// missing name gives no value, which differs from a name set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Both parameters have the same type, so swapped arguments would still compile: Tailscale comes
// first, the private network second.
DetectedIps ips(std::optional<std::string> tailscale, std::optional<std::string> same_network) {
  return DetectedIps{std::move(tailscale), std::move(same_network)};
}

// --- ifconfig text ---

TEST(ParseInterfaceList, SplitsAtWhiteSpaceAndDropsLoopback) {
  // Mixed spaces, tabs and line feeds must not produce empty names: " \n " between en0 and utun3
  // counts as one separator. The listed order is kept, because the first usable interface wins
  // later.
  EXPECT_EQ(parse_interface_list("lo0 gif0 stf0\ten0 \n utun3\n"),
            (std::vector<std::string>{"gif0", "stf0", "en0", "utun3"}));
  EXPECT_TRUE(parse_interface_list("lo0\n").empty());
  EXPECT_TRUE(parse_interface_list("").empty());
}

TEST(ParseFirstInetAddress, OnlyTheFirstInetLineCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"macOS en0",
       "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
       "\tether a4:83:e7:00:00:01\n"
       "\tinet6 fe80::1c2b:3a4d:5e6f:7081%en0 prefixlen 64 secured scopeid 0x6\n"
       "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
       "\tinet 10.0.0.9 netmask 0xff000000\n",
       "192.168.1.23"},
      // The loopback line wins even with a usable address after it (the
      // candidate rules then drop it).
      {"loopback first", "\tinet 127.0.0.1 netmask 0xff000000\n\tinet 10.0.0.5 netmask 0xff000000\n",
       "127.0.0.1"},
      {"carriage returns", "utun3: flags=8051\r\n\tinet 100.64.1.2 --> 100.64.1.2 netmask 0xffffffff\r\n",
       "100.64.1.2"},
      {"no final line feed", "  inet 10.1.2.3", "10.1.2.3"},
      {"IPv6 only", "\tinet6 fe80::1%lo0 prefixlen 64\n\tinet6 ::1 prefixlen 128\n", std::nullopt},
      {"no space after inet", "\tinetx 10.1.2.3\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_first_inet_address(c.text), c.expected) << c.name;
}

TEST(AddressKinds, TailscaleAndPrivateRanges) {
  struct Case {
    const char* address;
    bool tailscale;
    bool same_network;
  };
  // The 172 block is private from second octet 16 to 31, so 15 and 32 are the outside neighbours,
  // and "1x" must not be read as 1. "1000.1.1.1" begins with the characters of 10 and 100 but
  // belongs to neither range.
  const Case cases[] = {
      {"100.101.102.103", true, false}, {"100.64.1.2", true, false},   {"10.1.2.3", false, true},
      {"172.16.0.1", false, true},      {"172.31.255.1", false, true}, {"172.15.0.1", false, false},
      {"172.32.0.1", false, false},     {"172.1x.0.1", false, false},  {"192.168.0.4", false, true},
      {"192.169.0.4", false, false},    {"8.8.8.8", false, false},     {"1000.1.1.1", false, false},
  };
  // Both predicates run on every address, which also shows that none of these counts as both
  // kinds.
  for (const auto& c : cases) {
    EXPECT_EQ(is_tailscale_address(c.address), c.tailscale) << c.address;
    EXPECT_EQ(is_same_network_address(c.address), c.same_network) << c.address;
  }
}

// --- discover_ips ---

TEST(DiscoverIps, FirstAddressOfEachKindWinsWhateverTheOrder) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    DetectedIps expected;
  };
  const Case cases[] = {
      {"both kinds, network first",
       {{"en0", {"192.168.1.2"}}, {"utun3", {"100.64.0.7"}}},
       ips("100.64.0.7", "192.168.1.2")},
      {"two private interfaces",
       {{"en0", {"10.0.0.2"}},
        {"en1", {"192.168.5.5"}},
        {"utun1", {"100.100.1.1"}},
        {"utun2", {"100.64.9.9"}}},
       ips("100.100.1.1", "10.0.0.2")},
      {"loopback first address hides the rest",
       {{"en5", {"127.0.0.2", "10.0.0.5"}}},
       ips(std::nullopt, std::nullopt)},
      {"only the first address of an interface",
       {{"en0", {"8.8.8.8", "10.0.0.5"}}},
       ips(std::nullopt, std::nullopt)},
      {"public and link-local addresses",
       {{"en0", {"203.0.113.5"}}, {"en1", {"169.254.1.1"}}},
       ips(std::nullopt, std::nullopt)},
      {"only lo0 listed: the fixed names are asked",
       {{"lo0", {"127.0.0.1"}},
        {"tailscale0", {"100.64.1.2"}, false},
        {"en3", {"172.20.0.3"}, false},
        {"en7", {"10.9.9.9"}, false}},
       ips("100.64.1.2", "172.20.0.3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeNetworkInterfaces interfaces(c.interfaces);
    const DetectedIps detected = discover_ips(interfaces);
    EXPECT_EQ(detected.tailscale, c.expected.tailscale);
    EXPECT_EQ(detected.same_network, c.expected.same_network);
  }
}

TEST(DiscoverIps, VisitsEveryInterface) {
  // Both kinds are already found after "a" and "b", yet "c", which has no address, and "d" are
  // still asked. Stopping early would give 2 queries instead of 4.
  const FakeNetworkInterfaces listed(
      {{"a", {"100.64.0.1"}}, {"b", {"10.0.0.1"}}, {"c", {}}, {"d", {"10.0.0.2"}}});
  discover_ips(listed);
  EXPECT_EQ(listed.address_queries(), 4);

  // With an empty listing each fixed name is asked once, so the count equals the length of the
  // fallback list.
  const FakeNetworkInterfaces nothing_listed;
  discover_ips(nothing_listed);
  EXPECT_EQ(nothing_listed.address_queries(), static_cast<int>(fallback_interface_names().size()));
  EXPECT_EQ(fallback_interface_names().size(), 15u);
  // The order of the fixed names is part of the behaviour, since the first address of a kind wins.
  // A new name changes the count above and, depending on its place, which address is chosen.
  EXPECT_EQ(fallback_interface_names().front(), "tailscale0");
  EXPECT_EQ(fallback_interface_names().back(), "en3");
}

// --- mode and host ---

TEST(DetermineModeFromConfig, EnvironmentThenAllowFlagsThenSettingsFile) {
  struct Case {
    const char* name;
    std::optional<AccessMode> env_mode;
    std::map<std::string, std::string> env;
    std::optional<std::string> file_mode;
    AccessMode expected;
  };
  // Each source is tested against the one below it. The explicit mode beats an allow flag, the
  // Tailscale flag beats "lan" in the file, and the file counts only when both are silent. Words
  // match exactly: "TRUE" does not switch a flag on, and "Tailscale" with a capital in the file
  // ends as Local.
  const Case cases[] = {
      {"env mode beats allow flags",
       AccessMode::SameNetwork,
       {{"VIRELANT_ALLOW_TAILSCALE", "1"}},
       "tailscale",
       AccessMode::SameNetwork},
      {"env mode local", AccessMode::Local, {}, "tailscale", AccessMode::Local},
      {"allow tailscale", std::nullopt, {{"VIRELANT_ALLOW_TAILSCALE", "true"}}, "lan", AccessMode::Tailscale},
      {"allow lan", std::nullopt, {{"VIRELANT_ALLOW_LAN", "yes"}}, std::nullopt, AccessMode::SameNetwork},
      {"allow flag needs an exact value",
       std::nullopt,
       {{"VIRELANT_ALLOW_LAN", "TRUE"}},
       std::nullopt,
       AccessMode::Local},
      {"file tailscale", std::nullopt, {}, "tailscale", AccessMode::Tailscale},
      {"file same-network", std::nullopt, {}, "same-network", AccessMode::SameNetwork},
      {"file lan", std::nullopt, {}, "lan", AccessMode::SameNetwork},
      {"file local", std::nullopt, {}, "local", AccessMode::Local},
      {"file unknown word", std::nullopt, {}, "Tailscale", AccessMode::Local},
      {"nothing at all", std::nullopt, {}, std::nullopt, AccessMode::Local},
  };
  for (const auto& c : cases) {
    // Only access_mode is set on the config. Its allow_tailscale and allow_same_network keep their
    // defaults, so the flags in these cases reach the function through the environment lookup
    // alone.
    AppConfig app;
    app.access_mode = c.env_mode;
    config::AgentConfig file;
    file.access_mode = c.file_mode;
    EXPECT_EQ(determine_mode_from_config(app, file, env_of(c.env)), c.expected) << c.name;
  }
}

TEST(DetermineModeFromConfig, BothAllowFlagsPreferTailscaleWithAWarning) {
  // The capture must exist before the call, because the warning is logged while the mode is being
  // worked out.
  logging::ScopedLogCapture capture;
  const auto mode =
      determine_mode_from_config(AppConfig{}, config::AgentConfig{},
                                 env_of({{"VIRELANT_ALLOW_TAILSCALE", "1"}, {"VIRELANT_ALLOW_LAN", "1"}}));
  EXPECT_EQ(mode, AccessMode::Tailscale);
  EXPECT_TRUE(
      capture.contains("Both VIRELANT_ALLOW_TAILSCALE and VIRELANT_ALLOW_LAN are set; preferring Tailscale"));
}

TEST(ResolveBindHost, ModeAddressOrLoopback) {
  const DetectedIps both = ips("100.64.1.2", "10.1.2.3");
  const DetectedIps none;
  EXPECT_EQ(resolve_bind_host(AccessMode::Tailscale, both), "100.64.1.2");
  EXPECT_EQ(resolve_bind_host(AccessMode::SameNetwork, both), "10.1.2.3");
  EXPECT_EQ(resolve_bind_host(AccessMode::Local, both), "127.0.0.1");
  EXPECT_EQ(resolve_bind_host(AccessMode::Tailscale, none), "127.0.0.1");
  EXPECT_EQ(resolve_bind_host(AccessMode::SameNetwork, none), "127.0.0.1");
}

TEST(DetermineBindHost, AllowFlagsFallBackToTheBindHostWithWarnings) {
  struct Case {
    const char* name;
    bool allow_tailscale;
    bool allow_lan;
    DetectedIps detected;
    std::string expected;
    std::vector<std::string> warnings;
  };
  const std::string no_tailscale =
      "VIRELANT_ALLOW_TAILSCALE is set but no Tailscale IP detected; falling back to ::1";
  const std::string no_lan = "VIRELANT_ALLOW_LAN is set but no LAN IP detected; falling back to ::1";
  const Case cases[] = {
      {"tailscale found", true, true, ips("100.64.1.2", "10.1.2.3"), "100.64.1.2", {}},
      {"tailscale missing, lan found", true, true, ips(std::nullopt, "10.1.2.3"), "10.1.2.3", {no_tailscale}},
      {"both missing", true, true, ips(std::nullopt, std::nullopt), "::1", {no_tailscale, no_lan}},
      {"lan missing", false, true, ips("100.64.1.2", std::nullopt), "::1", {no_lan}},
      {"no flags", false, false, ips("100.64.1.2", "10.1.2.3"), "::1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedLogCapture capture;
    AppConfig app;
    app.bind_host = "::1";
    app.allow_tailscale = c.allow_tailscale;
    app.allow_same_network = c.allow_lan;
    EXPECT_EQ(determine_bind_host(app, c.detected), c.expected);
    // The whole list of warnings is compared, so an extra, missing or reordered one fails the
    // case. Lines of other levels are left out.
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
      if (line.level == logging::Level::Warn) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// --- start-up selection ---

struct SelectionCase {
  const char* name;
  std::map<std::string, std::string> env;
  // Stands in for whether standard input is a terminal; without one nobody can answer the picker.
  bool terminal;
  DetectedIps detected;
  std::optional<AccessMode> picked;  // what the picker answers when asked
  // Checked apart from the mode, because a wrongly shown picker could still return the expected
  // mode.
  bool picker_expected;
  AccessMode mode;
  std::string host;
  bool wait;
};

// Runs the real parse_config, so the selection cases start from a config that an environment can
// really produce. ASSERT macros return void and cannot be used in a function with a result, so a
// failed parse is recorded and the test goes on with defaults.
AppConfig app_from(const std::map<std::string, std::string>& env) {
  const auto parsed = parse_config(env_of(env), config::AgentConfig{});
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(AppConfig{});
}

TEST(SelectAccessMode, PickerOnlyForAnUnconfiguredTerminalWithAnAddress) {
  const SelectionCase cases[] = {
      {"terminal, address found: picker",
       {},
       true,
       ips("100.64.1.2", "10.1.2.3"),
       AccessMode::SameNetwork,
       true,
       AccessMode::SameNetwork,
       "10.1.2.3",
       false},
      {"terminal, nothing found: local without asking",
       {},
       true,
       ips(std::nullopt, std::nullopt),
       std::nullopt,
       false,
       AccessMode::Local,
       "127.0.0.1",
       false},
      {"pipe: never a picker",
       {},
       false,
       ips("100.64.1.2", std::nullopt),
       std::nullopt,
       false,
       AccessMode::Local,
       "127.0.0.1",
       false},
      {"env mode tailscale, address present",
       {{"VIRELANT_ACCESS_MODE", "tailscale"}},
       true,
       ips("100.64.1.2", std::nullopt),
       std::nullopt,
       false,
       AccessMode::Tailscale,
       "100.64.1.2",
       false},
      {"env mode same-network, address missing: wait",
       {{"VIRELANT_ACCESS_MODE", "same-network"}},
       false,
       ips("100.64.1.2", std::nullopt),
       std::nullopt,
       false,
       AccessMode::SameNetwork,
       "127.0.0.1",
       true},
      {"env mode local ignores the bind host",
       {{"VIRELANT_ACCESS_MODE", "local"}, {"VIRELANT_BIND_HOST", "localhost"}},
       true,
       ips("100.64.1.2", std::nullopt),
       std::nullopt,
       false,
       AccessMode::Local,
       "127.0.0.1",
       false},
      {"bind host alone fixes local on it",
       {{"VIRELANT_BIND_HOST", "localhost"}},
       true,
       ips("100.64.1.2", std::nullopt),
       std::nullopt,
       false,
       AccessMode::Local,
       "localhost",
       false},
      {"allow tailscale without address: wait",
       {{"VIRELANT_ALLOW_TAILSCALE", "1"}},
       true,
       ips(std::nullopt, "10.1.2.3"),
       std::nullopt,
       false,
       AccessMode::Tailscale,
       "127.0.0.1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedLogCapture quiet;
    bool picker_called = false;
    AccessSelectionInputs inputs;
    inputs.discover = [&] { return c.detected; };
    // The same variables went into app_from, so the parsed config and the selection's own lookups
    // agree within a case.
    inputs.env = env_of(c.env);
    inputs.stdin_is_terminal = c.terminal;
    inputs.picker = [&](const DetectedIps&) -> std::expected<AccessMode, AccessModePickerExit> {
      picker_called = true;
      // The fallback value only gives an unexpected call something to return; picker_called is
      // what makes such a case fail.
      return c.picked.value_or(AccessMode::Tailscale);
    };
    const auto selection = select_access_mode(app_from(c.env), config::AgentConfig{}, inputs);
    // Stops the test here on an error, since the checks below dereference the result.
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(picker_called, c.picker_expected);
    EXPECT_EQ(selection->mode, c.mode);
    EXPECT_EQ(selection->host, c.host);
    EXPECT_EQ(selection->address_wait_needed, c.wait);
    EXPECT_EQ(selection->detected.tailscale, c.detected.tailscale);
  }
}

TEST(SelectAccessMode, PickerExitIsPassedOn) {
  AccessSelectionInputs inputs;
  inputs.discover = [] { return ips("100.64.1.2", std::nullopt); };
  inputs.env = env_of({});
  inputs.stdin_is_terminal = true;
  inputs.picker = [](const DetectedIps&) -> std::expected<AccessMode, AccessModePickerExit> {
    // Status 0 is still an error value: leaving the picker must end the selection and not turn
    // into a default mode. Callers therefore have to test has_value and not the status.
    return std::unexpected(AccessModePickerExit{0, ""});
  };
  const auto selection = select_access_mode(AppConfig{}, config::AgentConfig{}, inputs);
  ASSERT_FALSE(selection.has_value());
  EXPECT_EQ(selection.error().exit_status, 0);
}

// --- address wait ---

// A clock that only moves when the wait sleeps.
struct FakeTime {
  // Starting far from the clock's zero means that code measuring from a default time point would
  // see 1000 hours gone and give up at once.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  // Counts pauses, which lets a test prove the polling rhythm without real time passing.
  int sleeps = 0;
};

// Builds wait options in which discovery answers by elapsed time. The lambdas keep a reference to
// the given FakeTime, which must outlive the wait, while the start time and the script are copied.
// Interval and limit keep their defaults, so the tests below also pin those.
AddressWaitOptions scripted_wait(FakeTime& time,
                                 std::function<DetectedIps(std::chrono::seconds elapsed)> at) {
  AddressWaitOptions options;
  const auto start = time.now;
  options.now = [&time] { return time.now; };
  // The co_return makes this lambda a coroutine. Its body reaches the captured reference through
  // the closure object, so the options holding the closure must stay alive until the awaited sleep
  // ends.
  options.sleep = [&time](std::chrono::steady_clock::duration duration) -> boost::asio::awaitable<void> {
    time.now += duration;
    ++time.sleeps;
    co_return;
  };
  options.discover = [&time, start, at] {
    return at(std::chrono::duration_cast<std::chrono::seconds>(time.now - start));
  };
  return options;
}

// Runs the coroutine to its end on a private io_context, so the reference to the caller's
// addresses is not used after this function returns.
std::expected<std::string, AddressWaitGaveUp> run_wait(AccessMode mode, DetectedIps& detected,
                                                       AddressWaitOptions options) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, wait_for_access_address(mode, detected, std::move(options)),
                                      boost::asio::use_future);
  // Must come before get: nothing else drives this context, so waiting on the future first would
  // block forever.
  io.run();
  return result.get();
}

TEST(WaitForAccessAddress, AddressAppearingDuringTheWaitIsTaken) {
  struct Case {
    AccessMode mode;
    DetectedIps late;
    const char* waiting_line;
    const char* detected_line;
  };
  // Each late result carries both kinds of address, which lets the checks below show that the
  // unneeded kind is not copied over.
  const Case cases[] = {
      {AccessMode::Tailscale, ips("100.64.1.2", "10.9.9.9"),
       "Tailscale mode selected but no Tailscale IP detected, waiting up to 30s...",
       "Tailscale IP detected: 100.64.1.2"},
      {AccessMode::SameNetwork, ips("100.64.7.7", "10.1.2.3"),
       "LAN mode selected but no LAN IP detected, waiting up to 30s...", "LAN IP detected: 10.1.2.3"},
  };
  for (const auto& c : cases) {
    logging::ScopedLogCapture capture;
    FakeTime time;
    DetectedIps detected = ips(std::nullopt, std::nullopt);
    const auto waited = run_wait(c.mode, detected, scripted_wait(time, [&](std::chrono::seconds elapsed) {
                                   // At 8 seconds the script still answers with nothing; the poll
                                   // at 10 seconds is the first to see the late addresses.
                                   return elapsed >= 10s ? c.late : DetectedIps{};
                                 }));
    const auto& expected = c.mode == AccessMode::Tailscale ? c.late.tailscale : c.late.same_network;
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, *expected);
    EXPECT_EQ(time.sleeps, 5);  // polled at 0, 2, 4, 6, 8 and found at 10 seconds
    // Only the needed kind replaces the detected address.
    EXPECT_EQ(c.mode == AccessMode::Tailscale ? detected.tailscale : detected.same_network, expected);
    EXPECT_FALSE(c.mode == AccessMode::Tailscale ? detected.same_network : detected.tailscale);
    EXPECT_TRUE(capture.contains(c.waiting_line));
    EXPECT_TRUE(capture.contains(c.detected_line));
  }
}

TEST(WaitForAccessAddress, GivesUpAfterThirtySecondsWithTheModeStatus) {
  struct Case {
    AccessMode mode;
    int exit_status;
    std::string_view sentence;
    const char* error_line;
  };
  // Each mode has its own exit status, 75 or 76, and its own sentence, so the two failures can be
  // told apart from outside the process.
  const Case cases[] = {
      {AccessMode::Tailscale, 75, kTailscaleBlockedSentence,
       "Tailscale IP not available after 30s; retrying on next launch"},
      {AccessMode::SameNetwork, 76, kSameNetworkBlockedSentence,
       "LAN IP not available after 30s; retrying on next launch"},
  };
  for (const auto& c : cases) {
    logging::ScopedLogCapture capture;
    FakeTime time;
    DetectedIps detected;
    // Steps of 2 seconds give 16 polls from 0 to 30. The limit itself does not end the wait, so
    // one more sleep and poll follow at 32, which makes 17.
    int polls = 0;
    // The other kind of address showing up does not end the wait.
    const auto waited = run_wait(c.mode, detected, scripted_wait(time, [&](std::chrono::seconds) {
                                   ++polls;
                                   return c.mode == AccessMode::Tailscale ? ips(std::nullopt, "10.1.1.1")
                                                                          : ips("100.64.1.1", std::nullopt);
                                 }));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().exit_status, c.exit_status);
    EXPECT_EQ(waited.error().sentence, c.sentence);
    EXPECT_EQ(polls, 17);  // 0, 2, ..., 30 seconds, then 32 is past the limit
    EXPECT_TRUE(capture.contains(c.error_line));
  }
}

// Leaves clock and sleep at their defaults, so this is the one wait test that goes through a real
// timer. The first two polls find nothing and the third returns the address, hence two pauses of 1
// ms.
TEST(WaitForAccessAddress, DefaultSleepRunsOnTheExecutor) {
  logging::ScopedLogCapture quiet;
  DetectedIps detected;
  int polls = 0;
  AddressWaitOptions options;
  options.interval = 1ms;
  options.discover = [&] { return ++polls < 3 ? DetectedIps{} : ips("100.64.1.2", std::nullopt); };
  const auto waited = run_wait(AccessMode::Tailscale, detected, options);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(polls, 3);
}

// --- web client folder and programs ---

TEST(BundledStaticDir, NeedsAnIndexFileTwoFoldersUp) {
  // The process id keeps test runs at the same time out of each other's folders; the removal below
  // clears what an aborted run with the same id left behind.
  const auto root =
      std::filesystem::temp_directory_path() / ("virelant-bundle-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // The program sits in Contents/MacOS and the page in Contents/Resources/web, so the search has
  // to climb to Contents before going down again.
  const auto macos = root / "Virelant.app" / "Contents" / "MacOS";
  const auto web = root / "Virelant.app" / "Contents" / "Resources" / "web";
  std::filesystem::create_directories(macos);
  std::filesystem::create_directories(web);
  const auto executable = macos / "virelant-server";

  EXPECT_EQ(bundled_static_dir_for(executable), std::nullopt);  // no index.html yet
  std::filesystem::create_directories(web / "index.html");
  EXPECT_EQ(bundled_static_dir_for(executable), std::nullopt);  // a folder is not a file
  // The folder has to go first, because a file cannot be opened for writing under the name of an
  // existing folder.
  std::filesystem::remove(web / "index.html");
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // the next check.
  std::ofstream(web / "index.html") << "<!doctype html>";
  EXPECT_EQ(bundled_static_dir_for(executable), web);

  // Neither path has two real folders above it: the parent of "/" is "/" again, and a bare name
  // has an empty parent. Both must give no folder.
  EXPECT_EQ(bundled_static_dir_for("/virelant-server"), std::nullopt);
  EXPECT_EQ(bundled_static_dir_for("virelant-server"), std::nullopt);
  std::filesystem::remove_all(root);
}

TEST(CommandOutput, TrimmedOutputOfASuccessfulRun) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  // Outer white space is trimmed and inner spaces stay. Output that trims to nothing gives no
  // value, not an empty string. The octal escapes are turned by printf into the bytes FF FE, which
  // are not valid UTF-8. A failing exit status discards "partial" although it was printed.
  const Case cases[] = {
      {"printf", {"  Mac14,2 \n\n"}, "Mac14,2"},
      {"printf", {"%s", "two words"}, "two words"},
      {"printf", {" \n\t "}, std::nullopt},
      {"printf", {"\\377\\376"}, std::nullopt},  // not UTF-8
      {"sh", {"-c", "echo partial; exit 1"}, std::nullopt},
      {"virelant-no-such-program", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_output(c.program, c.arguments), c.expected) << c.program;
  }
  // The third argument is the time limit: a program that would run for 30 seconds has no result
  // after 200 ms.
  EXPECT_EQ(command_output("sleep", {"30"}, 200ms), std::nullopt);
}

}  // namespace
}  // namespace virelant

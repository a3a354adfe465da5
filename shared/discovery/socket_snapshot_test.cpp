/*
 * Tests the failure names, the address parser, the accepted ranges and the reader of lsof fields.
 * All of it works on literal input: no program is run and no socket is opened. The address tests
 * go through parse() and to_string() together, and the listener tests render entries with
 * to_string() as well, so a change in that text form shows up in both groups.
 */
#include <gtest/gtest.h>

#include "shared/discovery/agent_discovery.hpp"

namespace virelant::discovery {
namespace {

using namespace std::string_literals;

// Pins both the spelling and the numeric order of the failures. The loops cast 0 up to
// kListenerFailureCount - 1 to the enum, so they rely on values without gaps.
TEST(ListenerFailure, NamesFollowTheFixedOrder) {
  EXPECT_EQ(json_name(ListenerFailure::ExpectedBinaryUnavailable), "expected_binary_unavailable");
  EXPECT_EQ(display_name(ListenerFailure::LifecycleChanged), "LifecycleChanged");
  // Inserting or moving an enumerator before this one changes the number and fails here.
  EXPECT_EQ(static_cast<int>(ListenerFailure::HttpPidMismatch), 19);
  for (std::size_t i = 0; i < kListenerFailureCount; ++i) {
    const auto failure = static_cast<ListenerFailure>(i);
    EXPECT_EQ(listener_failure_from_json(json_name(failure)), failure);
    // The URL text depends on one thing, whether the failure may still clear up: "unreachable" if
    // so, "identity_unverified" if not.
    EXPECT_EQ(url_verified_text(failure), is_not_ready_yet(failure) ? "unreachable" : "identity_unverified");
  }
  // The display spelling is not accepted where the JSON spelling is expected.
  EXPECT_FALSE(listener_failure_from_json("ExpectedBinaryUnavailable"));
  int retried = 0;
  for (std::size_t i = 0; i < kListenerFailureCount; ++i)
    retried += is_not_ready_yet(static_cast<ListenerFailure>(i));
  // A total catches a failure that joins or leaves the not-ready group without this test being
  // updated.
  EXPECT_EQ(retried, 4);
  EXPECT_TRUE(is_not_ready_yet(ListenerFailure::HttpNotReady));
}

// Each accepted text is parsed and printed again, so the expected column holds the normalized
// form, not always the input. Refusals cover names, missing or signed ports, port 65536, a
// zero-padded octet and misplaced brackets.
TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> shown;  // none: refused
  };
  const Case cases[] = {
      {"127.0.0.1:19826", "127.0.0.1:19826"},
      {"[::1]:19826", "[::1]:19826"},
      {"[fd00::1%3]:80", "[fd00::1%3]:80"},
      {"[FD00:0::1]:1", "[fd00::1]:1"},
      {"localhost:19826", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.01:1", std::nullopt},
      {"::1:19826", std::nullopt},
      {"[::1]19826", std::nullopt},
      {"*:19826", std::nullopt},
      {"127.0.0.1:19826/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = SocketAddress::parse(c.text);
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, c.shown) << c.text;
  }
}

TEST(SocketAddress, AcceptsLoopbackAndPrivateRangesOnly) {
  for (const char* ok :
       {"127.0.0.1:1", "127.9.9.9:1", "10.1.2.3:1", "100.64.0.1:1", "100.127.255.255:1", "172.16.0.1:1",
        "172.31.0.1:1", "192.168.1.1:1", "[::1]:1", "[fd00::1]:1", "[fc00::]:1"}) {
    // The parse result is dereferenced unchecked, so each address in these two lists must be one
    // that parse() accepts.
    EXPECT_TRUE(is_accepted_address(*SocketAddress::parse(ok))) << ok;
  }
  for (const char* no :
       {"0.0.0.0:1", "8.8.8.8:1", "100.63.0.1:1", "100.128.0.1:1", "172.15.0.1:1", "172.32.0.1:1",
        "192.167.1.1:1", "[::]:1", "[fe80::1]:1", "[2001:db8::1]:1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_FALSE(is_accepted_address(*SocketAddress::parse(no))) << no;
  }
}

// Renders entries as "pid@address" in snapshot order, so a failed comparison prints readable text
// and order counts.
std::vector<std::string> shown(const SocketSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& entry : snapshot.listeners)
    out.push_back(std::to_string(entry.pid) + "@" + entry.address.to_string());
  return out;
}

TEST(Listeners, ReadsTheToolsFields) {
  struct Case {
    // Holds a std::string built with the s suffix, because a plain literal would end at the first
    // NUL. Keep a digit from directly following \0 in these texts: it would be read as part of the
    // octal escape.
    std::string output;
    std::vector<std::string> entries;
    bool address_seen;
  };
  const Case cases[] = {
      {"", {}, false},
      {"p12\0\nn127.0.0.1:19826\0\n"s, {"12@127.0.0.1:19826"}, true},
      // Several processes and sockets, in the tool's order; other fields ignored.
      {"p12\0\nf3\0n[::1]:19826\0\nn10.0.0.2:19826\0\np+7\0\nn[fd00::1]:19826\0\n"s,
       {"12@[::1]:19826", "12@10.0.0.2:19826", "7@[fd00::1]:19826"},
       true},
      // Seen but not kept: the wildcard, other ports, public and unspecified
      // addresses, an address before any pid, pid 0.
      {"n127.0.0.1:19826\0\np0\0\nn127.0.0.1:19826\0\np9\0\nn*:19826\0\nn127.0.0.1:19827\0\n"
       "n0.0.0.0:19826\0\nn8.8.8.8:19826\0\nn[fe80::1]:19826\0\n"s,
       {},
       true},
      {"p9\0\nn100.64.0.1:19826\0"s, {"9@100.64.0.1:19826"}, true},
      {"p9\0\n"s, {}, false},
  };
  for (const auto& c : cases) {
    const auto snapshot = listeners(c.output);
    // Must be an ASSERT, since the lines below dereference the snapshot.
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(shown(*snapshot), c.entries) << c.output;
    EXPECT_EQ(snapshot->address_seen, c.address_seen) << c.output;
  }
}

TEST(Listeners, RefusesBadProcessIdsAndText) {
  // The last entry has a good process field before the bad one: one bad field refuses the whole
  // output, not just its own entry.
  for (const auto& bad : {"p"s, "p+"s, "p-"s, "p-1"s, "p1x"s, "p 1"s, "p4294967296"s, "p12\0p++1"s}) {
    const auto snapshot = listeners(bad);
    ASSERT_FALSE(snapshot) << bad;
    EXPECT_EQ(snapshot.error(), "Invalid OS process identifier");
  }
  // The largest 32-bit value is still accepted; the list above holds the next one, 4294967296.
  EXPECT_TRUE(listeners("p4294967295"));
  // As an address this field would merely be skipped, so the error shows that the UTF-8 check
  // comes first.
  const auto invalid = listeners("p1\0n\xff\xfe"s);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid socket inspection output");
}

}  // namespace
}  // namespace virelant::discovery

/*
 * Drives the roster directly, without its lock or the application state around it, and checks who
 * is Admin, who holds control, how requests are filed, answered and expired, and what ends a
 * session. Most tests start from the Roster fixture, where registration order decides the Admin,
 * then name the acting session by key and the target by public id. Roles live both on the entries
 * and in roster-wide ids, so several tests read both sides after a change. Where a time boundary
 * matters the test passes its own time points, so nothing sleeps. The last tests cover input
 * gating, environment settings and the exact JSON text.
 */
#include "server/session/presence_sessions.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "shared/log/log.hpp"

namespace virelant::session {
namespace {

using namespace std::chrono_literals;

// A roster with Admin "a", then "b" and "c", all idle.
struct Roster {
  PresenceSessions r;
  // Members initialise in declaration order, so the roster exists before these calls and "a" is
  // the first to register, which is what makes it Admin. Reordering the lines would change the
  // roles every test relies on.
  std::uint64_t ca = *r.add_session("a", std::nullopt);
  std::uint64_t cb = *r.add_session("b", std::nullopt);
  std::uint64_t cc = *r.add_session("c", std::nullopt);
  // The key must be registered, because the result of find is dereferenced unchecked.
  std::string id(std::string_view key) { return r.find(key)->public_id; }
};

TEST(PresenceSessions, AdminAndLabelsOnRegistration) {
  logging::ScopedLogCapture log;
  PresenceSessions r;
  // Connection ids of a new roster start at 1. This agent string names both Chrome and Safari, and
  // the label must pick Chrome.
  ASSERT_EQ(r.add_session("a", "Mozilla/5.0 Chrome/120 Safari/537"), 1u);
  // An empty user agent gives no browser name, so the label falls back to the bare device number.
  ASSERT_EQ(r.add_session("b", ""), 2u);
  EXPECT_TRUE(r.is_admin("a"));
  EXPECT_FALSE(r.is_admin("b"));
  EXPECT_EQ(r.find("a")->label, "Chrome (Device 1)");
  EXPECT_EQ(r.find("b")->label, "Device 2");
  EXPECT_EQ(r.find("b")->control_role, ControlRole::Idle);
  // The session count in the message already includes the session being added.
  EXPECT_TRUE(
      log.contains("Session connected: Chrome (Device 1) (Admin, no controller assigned, 1 sessions)"));
  EXPECT_TRUE(log.contains("Session connected: Device 2 (Idle, 2 sessions)"));
}

TEST(PresenceSessions, BrowserNames) {
  // Agent strings name several browsers at once, so precedence matters: the first case contains
  // Chrome, Safari and Edg tokens and must come out as Edge, and Safari is reported only when no
  // Chrome token is present. A string with no known token gives no name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Mozilla/5.0 Chrome/120 Safari/537 Edg/120", "Edge"},
      {"Linux; Android 14 Chrome/120 Safari/537", "Chrome (Android)"},
      {"iPhone CriOS/120 Chrome/120 Safari/604", "Chrome (iOS)"},
      {"X11 Chrome/120 Safari/537", "Chrome"},
      {"iPad Version/17 Safari/604", "Safari (iOS)"},
      {"Macintosh Version/17 Safari/605", "Safari"},
      {"Gecko/20100101 Firefox/121", "Firefox"},
      {"curl/8.0", std::nullopt},
      {"chrome/120", std::nullopt},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(browser_name(c.first), c.second) << c.first;
}

TEST(PresenceSessions, ReconnectKeepsRolesAndIgnoresStaleDisconnect) {
  Roster t;
  ASSERT_TRUE(t.r.take_vacant_control("a"));
  // Held as its own reference, because the reconnect below puts a new authority in the entry and
  // the old one is inspected afterwards.
  auto old_authority = t.r.find("a")->authority;
  const auto label = t.r.find("a")->label;
  // Registering a key that is already present counts as a reconnect: the entry gets a new
  // connection id and authority, while label, Admin role and control stay with the key.
  const auto c2 = *t.r.add_session("a", std::nullopt);
  EXPECT_TRUE(old_authority->is_revoked());
  EXPECT_TRUE(old_authority->is_superseded());
  EXPECT_TRUE(t.r.is_admin("a"));
  EXPECT_TRUE(t.r.is_controller("a"));
  EXPECT_EQ(t.r.find("a")->label, label);
  EXPECT_EQ(t.r.find("a")->authority->connection_id(), c2);
  // The replaced connection reports its end late, with its old id. That id no longer matches the
  // entry, so the removal is refused; matching by key alone would drop the live connection.
  EXPECT_FALSE(t.r.remove_session("a", t.ca));
  EXPECT_EQ(t.r.sessions.size(), 3u);
  EXPECT_FALSE(t.r.find("a")->authority->is_revoked());
}

TEST(PresenceSessions, AdminLeavesOldestRemainingInherits) {
  logging::ScopedLogCapture log;
  Roster t;
  const auto b_label = t.r.find("b")->label;
  // Read before the change, since inheriting the Admin role has to raise this counter.
  const auto gen = t.r.find("b")->authority->role_work_generation();
  auto removed = t.r.remove_session("a", t.ca);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->was_admin);
  EXPECT_TRUE(t.r.is_admin("b"));
  // The entry's own flag is checked besides the roster's answer. The two must move together, or
  // roster_invariant_violation would report admin_role_mismatch.
  EXPECT_TRUE(t.r.find("b")->is_admin);
  EXPECT_GT(t.r.find("b")->authority->role_work_generation(), gen);
  EXPECT_TRUE(log.contains("Admin reassigned to " + b_label));
  t.r.remove_session("b", t.cb);
  t.r.remove_session("c", t.cc);
  // With nobody left to inherit, the Admin id must be empty and not keep the last key.
  EXPECT_FALSE(t.r.admin_session_id);
}

TEST(PresenceSessions, ControllerDisconnectLeavesOtherRequestsPending) {
  Roster t;
  ASSERT_TRUE(t.r.take_vacant_control("b"));
  ASSERT_TRUE(t.r.request_control("c", 60s));
  auto removed = t.r.remove_session("b", t.cb);
  ASSERT_TRUE(removed && removed->was_controller);
  // Control becomes vacant and does not pass to the waiting session: "c" keeps its pending request
  // and stays Idle.
  EXPECT_FALSE(t.r.controller_session_id);
  EXPECT_TRUE(t.r.has_pending("c"));
  EXPECT_EQ(t.r.find("c")->control_role, ControlRole::Idle);
}

// Every operation's refusals, from the roles that may not perform it.
TEST(PresenceSessions, RefusalTable) {
  // One refused operation: it runs against its own roster and must return exactly this error text.
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string_view>(Roster&)> op;
    std::string_view error;
  };
  // Adapts kick_session, whose success value is the kicked key, to the void result the table uses.
  // An empty target stands for an id nobody has, as looking up an unregistered key would
  // dereference null. The acting key is kept as a view, so it must outlive the table, as a literal
  // does.
  auto kick = [](std::string_view who, std::string target) {
    return [who, target](Roster& t) -> std::expected<void, std::string_view> {
      auto r = t.r.kick_session(who, target.empty() ? "nobody" : t.id(target));
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  // Some cases first make a call whose result is discarded, to create the state being refused;
  // only the last call's result counts. The table also fixes the order of checks: "b" approving
  // "c", which has no request, hears that only the Admin can approve, and "b" releasing control
  // nobody holds hears about its role, not the vacancy.
  const std::vector<Case> cases = {
      {"kick by idle", kick("b", "c"), "only admin can kick"},
      {"kick unknown", kick("a", ""), "unknown target session"},
      {"kick self", kick("a", "a"), "admin cannot kick itself"},
      {"request unknown", [](Roster& t) { return t.r.request_control("zz", 60s); }, "unknown session"},
      {"request as controller",
       [](Roster& t) {
         (void)t.r.take_vacant_control("b");
         return t.r.request_control("b", 60s);
       },
       "already controller"},
      {"request twice",
       [](Roster& t) {
         (void)t.r.request_control("c", 60s);
         return t.r.request_control("c", 60s);
       },
       "already pending"},
      {"take taken",
       [](Roster& t) {
         (void)t.r.take_vacant_control("b");
         return t.r.take_vacant_control("c");
       },
       "controller already taken"},
      {"take unknown", [](Roster& t) { return t.r.take_vacant_control("zz"); }, "unknown session"},
      {"approve by idle", [](Roster& t) { return t.r.approve_control_request("b", t.id("c")); },
       "only admin can approve"},
      {"approve unknown", [](Roster& t) { return t.r.approve_control_request("a", "x"); },
       "unknown target session"},
      {"approve without request", [](Roster& t) { return t.r.approve_control_request("a", t.id("c")); },
       "no pending request for this session"},
      {"deny by idle", [](Roster& t) { return t.r.deny_control_request("c", t.id("b")); },
       "only admin can deny"},
      {"deny unknown", [](Roster& t) { return t.r.deny_control_request("a", "x"); },
       "unknown target session"},
      {"deny without request", [](Roster& t) { return t.r.deny_control_request("a", t.id("b")); },
       "no pending request for this session"},
      {"release by idle", [](Roster& t) { return t.r.release_control("b"); },
       "only controller or admin can release control"},
      {"release with nobody", [](Roster& t) { return t.r.release_control("a"); }, "no active controller"},
  };
  for (const auto& c : cases) {
    // A new roster for each case keeps control or requests created by one operation out of the
    // next.
    Roster t;
    auto result = c.op(t);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(PresenceSessions, ApproveSwapsControllerInOneStep) {
  logging::ScopedLogCapture log;
  Roster t;
  ASSERT_TRUE(t.r.take_vacant_control("b"));
  ASSERT_TRUE(t.r.request_control("c", 60s));
  const auto b_gen = t.r.find("b")->authority->role_work_generation();
  // A single call takes control from "b" and gives it to "c", so no vacant moment shows in which a
  // third session could take it.
  ASSERT_TRUE(t.r.approve_control_request("a", t.id("c")));
  EXPECT_EQ(t.r.find("b")->control_role, ControlRole::Idle);
  EXPECT_GT(t.r.find("b")->authority->role_work_generation(), b_gen);
  EXPECT_TRUE(t.r.is_controller("c"));
  // Approval uses the request up: the status on the entry and the pending list are both cleared.
  EXPECT_EQ(t.r.find("c")->control_request_status, ControlRequestStatus::None);
  EXPECT_TRUE(t.r.pending_requests.empty());
  EXPECT_TRUE(log.contains("Control request allowed: " + t.r.find("c")->label));
}

TEST(PresenceSessions, DenyAndExpiryStatuses) {
  Roster t;
  // Both requests share one fixed start, so the expiry limit below can be tested to the
  // millisecond.
  const auto t0 = LiveClock::now();
  ASSERT_TRUE(t.r.take_vacant_control("a"));
  ASSERT_TRUE(t.r.request_control("b", 60s, t0));
  ASSERT_TRUE(t.r.request_control("c", 60s, t0));
  // The denial ends only "b"'s request; "c"'s stays open for the expiry checks.
  ASSERT_TRUE(t.r.deny_control_request("a", t.id("b")));
  EXPECT_EQ(t.r.find("b")->control_request_status, ControlRequestStatus::Denied);
  EXPECT_FALSE(t.r.expire_old_requests(t0 + 60s));  // exactly the lifetime: still pending
  EXPECT_TRUE(t.r.has_pending("c"));
  // A true result reports that something expired, which is what run_control_request_sweep uses to
  // decide whether to broadcast.
  EXPECT_TRUE(t.r.expire_old_requests(t0 + 60s + 1ms));
  EXPECT_EQ(t.r.find("c")->control_request_status, ControlRequestStatus::Expired);
  EXPECT_TRUE(t.r.pending_requests.empty());
}

TEST(PresenceSessions, KickAndReleaseEndControl) {
  Roster t;
  ASSERT_TRUE(t.r.take_vacant_control("b"));
  // The reservation names "b"'s connection id, so it must go when that connection is kicked.
  t.r.upload_picker = UploadPickerReserved{t.cb, LiveClock::now() + 1min};
  // The kick ends the session, so the test keeps its own reference to the authority.
  auto b_authority = t.r.find("b")->authority;
  auto key = t.r.kick_session("a", t.id("b"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "b");
  EXPECT_TRUE(b_authority->is_revoked());
  // A kick revokes without marking the authority superseded, unlike the reconnect case.
  EXPECT_FALSE(b_authority->is_superseded());
  EXPECT_FALSE(t.r.controller_session_id);
  EXPECT_TRUE(std::holds_alternative<UploadPickerNone>(t.r.upload_picker));

  ASSERT_TRUE(t.r.take_vacant_control("c"));
  ASSERT_TRUE(t.r.release_control("a"));  // the Admin ends someone else's control
  EXPECT_FALSE(t.r.controller_session_id);
  EXPECT_EQ(t.r.find("c")->control_role, ControlRole::Idle);
}

TEST(PresenceSessions, QuarantineRefusesEverything) {
  Roster t;
  // Builds by hand the state that quarantining leaves behind: no sessions, no Admin and the flag
  // set. Even a key never seen before must then be refused.
  t.r.sessions.clear();
  t.r.admin_session_id.reset();
  t.r.quarantined = true;
  EXPECT_FALSE(t.r.add_session("d", std::nullopt));
  EXPECT_FALSE(t.r.is_admin("a"));
  EXPECT_FALSE(t.r.is_controller("a"));
}

TEST(PresenceSessions, ControllerInputAllowed) {
  // These types pass only when the second argument is true.
  for (const char* type :
       {"mousemove", "mouseDown", "mousedown", "mouseUp", "mouseClick", "scroll", "keydown", "keyup",
        "shortcut", "textInput", "caret_watch_start", "caret_watch_stop"}) {
    EXPECT_FALSE(controller_input_allowed(type, false)) << type;
    EXPECT_TRUE(controller_input_allowed(type, true)) << type;
  }
  // Types outside the gated set pass even with false. Matching is by exact spelling, so "mouseUp"
  // is gated and "mouseup" is not.
  for (const char* type : {"mouseup", "clipboard_set", "request_control", "set_stream_prefs"})
    EXPECT_TRUE(controller_input_allowed(type, false)) << type;
}

TEST(PresenceSessions, PresenceConfigFromEnvironment) {
  // The requirement is switched off by "0", "false" and "no", the last even with spaces around it.
  // Other text leaves it on, including "False" and "off".
  const std::vector<std::pair<const char*, bool>> cases = {{"False", true}, {"off", true},    {" no ", false},
                                                           {"0", false},    {"false", false}, {"true", true}};
  for (const auto& c : cases) {
    ::setenv("VIRELANT_UPLOAD_REQUIRES_CONTROLLER", c.first, 1);
    EXPECT_EQ(parse_presence_config().upload_requires_controller, c.second) << c.first;
  }
  ::unsetenv("VIRELANT_UPLOAD_REQUIRES_CONTROLLER");
  ::setenv("VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS", "0", 1);
  // One setting is now absent and one is zero: the absent one takes its default of true, while the
  // zero grace is kept as given and not replaced by a default.
  const auto config = parse_presence_config();
  EXPECT_TRUE(config.upload_requires_controller);
  EXPECT_EQ(config.controller_release_grace, 0s);
  EXPECT_EQ(config.control_request_ttl, 60s);
  ::unsetenv("VIRELANT_CONTROLLER_RELEASE_GRACE_SECONDS");
}

TEST(PresenceMessages, ByteExact) {
  PresenceSessions r;
  r.add_session("k1", std::nullopt);
  r.add_session("k2", "Firefox/1");
  // Public ids are overwritten with fixed ones so that the whole text can be compared.
  r.sessions[0].public_id = "id-1";
  r.sessions[1].public_id = "id-2";
  ASSERT_TRUE(r.request_control("k2", 60s));
  const std::string expected =
      R"j({"type":"presence_update","sessions":[)j"
      R"j({"id":"id-1","label":"Device 1","isAdmin":true,"controlRole":"idle","controlRequestStatus":"none","isCurrent":false},)j"
      R"j({"id":"id-2","label":"Firefox (Device 2)","isAdmin":false,"controlRole":"idle","controlRequestStatus":"pending","isCurrent":true}],)j"
      R"j("adminSessionId":"id-1","controllerSessionId":null})j";
  // Serialising for "k2" sets isCurrent on that entry alone.
  EXPECT_EQ(r.serialize("k2").to_json(), expected);
  // Control is vacant, so "k2" may take it even with its own request still pending.
  ASSERT_TRUE(r.take_vacant_control("k2"));
  // Without a viewpoint no entry is marked current, which lets one text serve every receiver.
  const auto broadcast = r.serialize(std::nullopt).to_json();
  EXPECT_EQ(broadcast.find("\"isCurrent\":true"), std::string::npos);
  EXPECT_NE(broadcast.find(R"("controllerSessionId":"id-2")"), std::string::npos);
  const std::string empty =
      R"({"type":"presence_update","sessions":[],"adminSessionId":null,"controllerSessionId":null})";
  EXPECT_EQ(PresenceSessions().serialize(std::nullopt).to_json(), empty);
  // The keys stand in this order, with type last, unlike the presence message.
  const std::string kicked = R"({"targetSessionId":"id-2","type":"session_kicked"})";
  EXPECT_EQ(session_kicked_message("id-2"), kicked);
}

}  // namespace
}  // namespace virelant::session

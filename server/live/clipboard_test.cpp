/*
 * Drives the clipboard code against a fake back end and checks revisions, announcements, refusals
 * and log lines. A fixture builds a fresh AppState with three sessions and subscribes to its
 * updates before a test acts. Tests then feed text in from two sides: set() plays a Viewer's
 * write, and tick() plays one pass of the monitor over what the Target shows. Both sides share one
 * remembered text and one revision counter, so most checks are about how they mix. The last test
 * runs the real poll task instead of single ticks.
 */
#include "server/live/clipboard.hpp"

#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/clipboard/fake_clipboard_backend.hpp"
#include "server/core/app_state.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/test_support.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::live::clipboard {
namespace {

using platform::clipboard::FakeClipboardBackend;
using platform::clipboard::UnavailableClipboardBackend;
using SetResult = std::expected<std::uint64_t, ClipboardErrorCode>;

// Session keys for the three standings a writer can have: Admin, Controller, and a session with
// neither role.
constexpr const char* kAdmin = "admin-key";
constexpr const char* kController = "controller-key";
constexpr const char* kIdle = "idle-key";

// Each test gets its own fake back end, while install() may swap the AppState around it halfway
// through a test.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusals are coalesced process-wide: each test starts with none seen.
    logging::flush_client_lines();
    install(kDefaultClipboardMaxBytes);
  }

  // Replaces the whole AppState, so revision, remembered text, roster and subscription start over.
  // The fake back end is not replaced: its contents and recorded writes carry over from before. A
  // null backend means the fixture's own fake.
  void install(std::uint64_t max_bytes, std::shared_ptr<ClipboardBackend> backend = nullptr) {
    state_ = std::make_shared<AppState>();
    session::install_live_state(state_, session::PresenceConfig{});
    install_clipboard_state(*state_, backend ? backend : fake_, max_bytes);
    // Subscribes before the test can cause an announcement, so announced() can see the first one.
    // It also drops the receiver that belonged to the previous state.
    updates_ = state_->clipboard_updates.subscribe();
    // The roster lock is held until install() returns, so nothing that locks the roster itself may
    // be added below this line.
    auto roster = session::lock_roster(*state_);
    roster->add_session(kAdmin, std::nullopt);  // the first session is the Admin
    roster->add_session(kController, std::nullopt);
    roster->add_session(kIdle, std::nullopt);
    // Joining gives no Controller role by itself; it has to be taken while vacant. This leaves
    // kIdle as the session without a role.
    ASSERT_TRUE(roster->take_vacant_control(kController));
  }

  // Runs the write to its end before returning, so the key view and the state reference stay valid
  // for the whole coroutine.
  SetResult set(std::string_view key, std::string text) {
    return async::test_support::run_until_done(io_, handle_clipboard_set(*state_, key, std::move(text)));
  }

  // One monitor pass without the poll task or its timing. The call gets the back end, the shared
  // state and the limit, and hands a change back as its result.
  std::optional<ClipboardChange> tick() {
    return clipboard_monitor_tick(*state_->clipboard_backend, *state_->clipboard_state,
                                  state_->clipboard_max_bytes);
  }

  // Every announcement so far.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    // Draining consumes the messages: a second call returns just what was sent after the first.
    // The loop stops at the first receive that yields no value.
    for (auto r = updates_.try_recv(); r.has_value(); r = updates_.try_recv()) out.push_back(*r);
    return out;
  }

  // Returns a copy taken under the mutex, so a test can look at text and revision together after
  // the lock is gone.
  ClipboardSharedState shared() {
    std::lock_guard lock(state_->clipboard_state->mutex);
    return state_->clipboard_state->state;
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeClipboardBackend> fake_ = std::make_shared<FakeClipboardBackend>();
  std::shared_ptr<AppState> state_;
  async::BroadcastReceiver<std::string> updates_;
};

// Exact strings are compared, so a change of key order or escaping fails here. Quotes and the
// newline are escaped, while the two UTF-8 bytes of the accented letter pass through unchanged.
TEST(ClipboardMessages, KeysAreSortedAndTextIsEscaped) {
  EXPECT_EQ(update_message("say \"hi\"\n\xc3\xa9", 7),
            "{\"revision\":7,\"text\":\"say \\\"hi\\\"\\n\xc3\xa9\",\"type\":\"clipboard_update\"}");
  EXPECT_EQ(error_message("malformed", "Missing text"),
            "{\"code\":\"malformed\",\"message\":\"Missing text\",\"type\":\"clipboard_error\"}");
}

// Several codes share one Viewer text: ReadFailed, Malformed and RateLimited read the same, as do
// Unavailable and Unsupported. The code name is what tells them apart.
TEST(ClipboardMessages, EveryCodeHasItsNameAndViewerText) {
  struct Row {
    ClipboardErrorCode code;
    std::string_view name;
    std::string_view text;
  };
  const Row rows[] = {
      {ClipboardErrorCode::Unavailable, "unavailable", "Clipboard is unavailable on the target"},
      {ClipboardErrorCode::ReadFailed, "read_failed", "Clipboard update rejected"},
      {ClipboardErrorCode::WriteFailed, "write_failed", "Failed to write the target clipboard"},
      {ClipboardErrorCode::TooLarge, "too_large", "Clipboard payload exceeds the maximum size"},
      {ClipboardErrorCode::Malformed, "malformed", "Clipboard update rejected"},
      {ClipboardErrorCode::Unauthorized, "unauthorized",
       "Only Admin or Controller can write the target clipboard"},
      {ClipboardErrorCode::Unsupported, "unsupported", "Clipboard is unavailable on the target"},
      {ClipboardErrorCode::RateLimited, "rate_limited", "Clipboard update rejected"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(as_str(row.code), row.name);
    EXPECT_EQ(viewer_message(row.code), row.text) << row.name;
  }
}

// Sets or, for a null value, unsets a variable for one scope and puts the earlier state back at
// the end. The environment belongs to the process, so overlapping scopes for one name must end in
// reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the scope; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClipboardSettings, ReadFromTheEnvironment) {
  struct Row {
    const char* variable;
    const char* value;  // null: unset
    std::uint64_t expected;
  };
  // The size falls back to its default for zero, a sign of minus, a leading space, a suffix or
  // 2^64, which is one past the largest 64-bit value. The interval is clamped instead: 10 and 0
  // become 50, 5000 becomes 2000, and just unset or unreadable text gives 300.
  const Row rows[] = {
      {"VIRELANT_CLIPBOARD_MAX_BYTES", nullptr, 1048576},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "0", 1048576},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "2048", 2048},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "+5", 5},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "-5", 1048576},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", " 5", 1048576},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "1MB", 1048576},
      {"VIRELANT_CLIPBOARD_MAX_BYTES", "18446744073709551616", 1048576},
      {"VIRELANT_CLIPBOARD_POLL_MS", nullptr, 300},
      {"VIRELANT_CLIPBOARD_POLL_MS", "10", 50},
      {"VIRELANT_CLIPBOARD_POLL_MS", "0", 50},
      {"VIRELANT_CLIPBOARD_POLL_MS", "50", 50},
      {"VIRELANT_CLIPBOARD_POLL_MS", "+120", 120},
      {"VIRELANT_CLIPBOARD_POLL_MS", "2000", 2000},
      {"VIRELANT_CLIPBOARD_POLL_MS", "5000", 2000},
      {"VIRELANT_CLIPBOARD_POLL_MS", "abc", 300},
  };
  for (const auto& row : rows) {
    // Lives for one row, so the variable is restored before the next row sets its own.
    ScopedEnv env(row.variable, row.value);
    const std::uint64_t got = std::string_view(row.variable) == "VIRELANT_CLIPBOARD_MAX_BYTES"
                                  ? clipboard_max_bytes_from_env()
                                  : static_cast<std::uint64_t>(clipboard_poll_interval_from_env().count());
    EXPECT_EQ(got, row.expected) << row.variable << "=" << (row.value ? row.value : "(unset)");
  }
}

TEST_F(ClipboardTest, MonitorAnnouncesEachChangeOnceAndSkipsWhatItCannotUse) {
  install(8);
  logging::ScopedLogCapture logs;
  struct Step {
    std::optional<std::string> contents;  // nullopt: nothing readable
    std::optional<ClipboardChange> expected;
  };
  // The steps build on each other. The second "b" comes after an oversized text and still counts
  // as unchanged, which shows that the refused text did not replace the remembered one. Refused
  // steps use up no revision either, so the next good text gets 3.
  const Step steps[] = {
      {std::nullopt, std::nullopt},
      {"a", ClipboardChange{"a", 1}},
      {"a", std::nullopt},
      {"b", ClipboardChange{"b", 2}},
      {"123456789", std::nullopt},  // one byte over the limit: neither announced nor remembered
      {"b", std::nullopt},
      {"12345678", ClipboardChange{"12345678", 3}},                // exactly the limit
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},  // 5 characters, 10 bytes
  };
  for (const auto& step : steps) {
    fake_->set_contents(step.contents);
    EXPECT_EQ(tick(), step.expected) << step.contents.value_or("(none)");
  }
  // The last step was refused, so the text before it is still the remembered one.
  EXPECT_EQ(shared().last_text, "12345678");
  EXPECT_EQ(shared().revision, 3u);
  EXPECT_TRUE(logs.contains("[clipboard] monitor read failed: read_failed: "));
}

TEST_F(ClipboardTest, RevisionSaturatesInsteadOfWrapping) {
  {
    std::lock_guard lock(state_->clipboard_state->mutex);
    // Starts one below the maximum: the first change reaches it, and later changes must stay there
    // instead of going back to 0.
    state_->clipboard_state->state.revision = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  fake_->set_contents("one");
  EXPECT_EQ(tick()->revision, std::numeric_limits<std::uint64_t>::max());
  fake_->set_contents("two");
  // The text is still reported as a change although its revision equals the one before, and a
  // Viewer's write below behaves the same way.
  EXPECT_EQ(tick()->revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*set(kAdmin, "three"), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ClipboardTest, AWriteIsAnnouncedExactlyOnce) {
  EXPECT_EQ(set(kAdmin, "hello"), SetResult(1));
  EXPECT_EQ(fake_->contents(), "hello");
  EXPECT_EQ(set(kAdmin, "hello"), SetResult(1));  // same text: no write, no announcement
  EXPECT_EQ(fake_->writes().size(), 1u);
  EXPECT_EQ(tick(), std::nullopt);  // the poller reads back our own write
  EXPECT_EQ(set(kController, "world"), SetResult(2));
  // Three writes and a tick have run, but just the two that brought new text were announced.
  EXPECT_EQ(announced(), (std::vector<std::string>{update_message("hello", 1), update_message("world", 2)}));

  fake_->set_contents("from the target");
  EXPECT_EQ(tick(), (ClipboardChange{"from the target", 3}));
  // Writing what the Target already shows writes and announces nothing.
  EXPECT_EQ(set(kAdmin, "from the target"), SetResult(3));
  // Still the two writes of "hello" and "world"; set_contents() stands for a copy on the Target
  // and is not recorded as a write.
  EXPECT_EQ(fake_->writes().size(), 2u);
}

TEST_F(ClipboardTest, OnlyTheAdminOrTheControllerMayWrite) {
  logging::ScopedLogCapture logs;
  // A known session without a role, an unknown key and an empty key all get the same refusal.
  for (const char* key : {kIdle, "not-a-session", ""}) {
    EXPECT_EQ(set(key, "nope"), SetResult(std::unexpected(ClipboardErrorCode::Unauthorized))) << key;
  }
  EXPECT_TRUE(logs.contains("Rejected clipboard_set: session is not admin/controller"));
  {
    // A quarantined roster has no Admin and no Controller.
    auto roster = session::lock_roster(*state_);
    // The scope around this ends the roster lock before set() runs, since the write has to consult
    // the roster itself.
    roster->quarantined = true;
  }
  EXPECT_EQ(set(kAdmin, "nope"), SetResult(std::unexpected(ClipboardErrorCode::Unauthorized)));
  EXPECT_EQ(set(kController, "nope"), SetResult(std::unexpected(ClipboardErrorCode::Unauthorized)));
  // Refusals must leave no trace: no write to the back end, no announcement and no revision used.
  EXPECT_TRUE(fake_->writes().empty());
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(shared().revision, 0u);
}

TEST_F(ClipboardTest, TheSizeLimitCountsBytes) {
  logging::ScopedLogCapture logs;
  // One byte over the default limit is refused, and exactly 1048576 bytes is accepted below, so
  // the limit is inclusive.
  EXPECT_EQ(set(kAdmin, std::string(1048577, 'x')), SetResult(std::unexpected(ClipboardErrorCode::TooLarge)));
  EXPECT_TRUE(logs.contains("Rejected clipboard_set: payload too large (1048577 bytes)"));
  EXPECT_TRUE(fake_->writes().empty());
  EXPECT_EQ(set(kAdmin, std::string(1048576, 'x')), SetResult(1));

  install(4);
  // Two characters, but five bytes.
  EXPECT_EQ(set(kAdmin, "\xc3\xa9\xe2\x9c\x93"), SetResult(std::unexpected(ClipboardErrorCode::TooLarge)));
  // Three bytes plus one make exactly 4. The revision is 1 again because install() began a new
  // state.
  EXPECT_EQ(set(kAdmin, "\xe2\x9c\x93x"), SetResult(1));
}

TEST_F(ClipboardTest, AFailedWriteChangesNothing) {
  struct Row {
    std::shared_ptr<ClipboardBackend> backend;
    ClipboardErrorCode expected;
  };
  auto failing = std::make_shared<FakeClipboardBackend>();
  // Fails writes with a given error, so the expected code must come through from the back end to
  // the caller.
  failing->fail_writes(ClipboardError{ClipboardErrorCode::WriteFailed, "pasteboard write failed: denied"});
  const Row rows[] = {
      {failing, ClipboardErrorCode::WriteFailed},
      {std::make_shared<UnavailableClipboardBackend>(), ClipboardErrorCode::Unavailable},
  };
  for (const auto& row : rows) {
    // A new state for each row, so the zero revision checked below cannot be left over from the
    // row before.
    install(kDefaultClipboardMaxBytes, row.backend);
    logging::ScopedLogCapture logs;
    EXPECT_EQ(set(kAdmin, "text"), SetResult(std::unexpected(row.expected)));
    EXPECT_TRUE(logs.contains("[clipboard] write failed: " + std::string(as_str(row.expected)) + ": "));
    EXPECT_EQ(shared().revision, 0u);
    EXPECT_EQ(shared().last_text, std::nullopt);
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(current_update_message(*state_), std::nullopt);
  }
}

// Before any text is known there is nothing to send. After that the message carries the latest
// text, whether it came from the Target or from a Viewer.
TEST_F(ClipboardTest, ANewConnectionGetsTheCurrentText) {
  EXPECT_EQ(current_update_message(*state_), std::nullopt);
  fake_->set_contents("first");
  ASSERT_TRUE(tick());
  EXPECT_EQ(current_update_message(*state_), update_message("first", 1));
  ASSERT_TRUE(set(kController, "second"));
  EXPECT_EQ(current_update_message(*state_), update_message("second", 2));
}

TEST_F(ClipboardTest, PollTaskAnnouncesChangesUntilShutdown) {
  auto [shutdown_tx, shutdown_rx] = async::watch_channel<bool>(false);
  fake_->set_contents("polled");
  auto poll = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                    run_clipboard_poll(state_, shutdown_rx, std::chrono::milliseconds(5)),
                                    boost::asio::use_future);
  // The coroutine reaches its captures through this lambda object, so driver must stay alive until
  // the run is over.
  auto driver = [this, tx = shutdown_tx]() mutable -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await updates_.recv();
    seen.push_back(*first);
    // Changed just after "polled" has arrived; set earlier, a slow poll could see the second text
    // alone and the first would never be announced.
    fake_->set_contents("changed");
    auto second = co_await updates_.recv();
    seen.push_back(*second);
    tx.send(true);
    co_return seen;
  };
  auto seen = async::test_support::run_until_done(io_, driver(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{update_message("polled", 1), update_message("changed", 2)}));
  // The poll task ended by itself on the shutdown signal.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Rethrows an exception the poll task may have ended with, which being ready alone would not
  // reveal.
  poll.get();
}

}  // namespace
}  // namespace virelant::live::clipboard

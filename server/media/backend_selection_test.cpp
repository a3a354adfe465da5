/*
 * Checks how the preference is read, which back end gets started and how displays are switched,
 * all with fakes. Each fake back end works on a FakeBackendState that the test also holds, so
 * results can be queued beforehand, and calls, slot and destruction inspected afterwards, even
 * once the back end is gone. A log capture in the fixture lets the tests check messages as well.
 * No real display or screenshot program is needed.
 */
#include "server/media/backend_selection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/media/fake_capture_backend_test_util.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

using testing::FakeBackendState;

// The table covers trimming, letter case, both groups of names and the fall to Auto; the rest
// repeats a few cases through the real environment variable.
TEST(CaptureBackendPreference, ReadsTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    CaptureBackendPreference preference;
  };
  const Case cases[] = {
      {" Legacy ", CaptureBackendPreference::Legacy},
      {"SCK", CaptureBackendPreference::X11},
      {"screencapture", CaptureBackendPreference::Legacy},
      {"screencapturekit", CaptureBackendPreference::X11},
      {"\tNative\n", CaptureBackendPreference::X11},
      {"sck2", CaptureBackendPreference::Auto},
      {"", CaptureBackendPreference::Auto},
      {std::nullopt, CaptureBackendPreference::Auto},
  };
  for (const auto& c : cases) {
    // An unset value has no text to print, so a failure message shows "(unset)" for it.
    EXPECT_EQ(parse_capture_backend_preference(c.value), c.preference) << c.value.value_or("(unset)");
  }
  setenv("VIRELANT_CAPTURE_BACKEND", " Legacy ", 1);
  EXPECT_EQ(capture_backend_preference_from_env(), CaptureBackendPreference::Legacy);
  setenv("VIRELANT_CAPTURE_BACKEND", "sc\xFFk", 1);
  EXPECT_EQ(capture_backend_preference_from_env(), CaptureBackendPreference::Auto) << "not valid UTF-8";
  // Removes the variable both to test the unset case and to keep it from later tests in this
  // process.
  unsetenv("VIRELANT_CAPTURE_BACKEND");
  EXPECT_EQ(capture_backend_preference_from_env(), CaptureBackendPreference::Auto);
}

class SelectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackendState> x11_ = std::make_shared<FakeBackendState>();
  std::shared_ptr<FakeBackendState> legacy_ = testing::legacy_state();
  logging::ScopedLogCapture logs_;
};

TEST_F(SelectionTest, X11First) {
  auto active =
      start_capture_backend(CaptureBackendPreference::Auto, 10, testing::fake_factory(x11_, legacy_));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->backend->name(), "screencapturekit");
  // The slot handed to the back end must be the one returned, or readers would wait on a slot that
  // nobody fills.
  EXPECT_EQ(active->slot, x11_->slot);
  EXPECT_EQ(active->slot->stats(), active->stats);
  EXPECT_TRUE(logs_.contains("[screen-capture] backend=screencapturekit"));
  // With X11 started, the legacy back end is not even tried.
  EXPECT_TRUE(legacy_->calls.empty());
}

TEST_F(SelectionTest, FallsBackToLegacyWithTwoWarnings) {
  // An explicit wish for X11 falls back just as Auto does.
  for (const auto preference : {CaptureBackendPreference::Auto, CaptureBackendPreference::X11}) {
    logs_.clear();
    // Queued anew in each round, as the fake uses up one result per start and succeeds when none
    // is left.
    x11_->start_results = {std::unexpected(std::string("E"))};
    auto active = start_capture_backend(preference, 10, testing::fake_factory(x11_, legacy_));
    ASSERT_TRUE(active);
    EXPECT_EQ(active->backend->name(), "legacy");
    EXPECT_TRUE(x11_->destroyed) << "the failed back end is released";
    // The closed slot is the one X11 was given. The checks below make sure the legacy back end got
    // a different, open one.
    EXPECT_TRUE(x11_->slot->is_closed()) << "the first slot is abandoned";
    EXPECT_EQ(active->slot, legacy_->slot);
    EXPECT_NE(active->slot, x11_->slot);
    EXPECT_FALSE(active->slot->is_closed());
    const auto lines = logs_.lines();
    // The exact count matters: two warnings, then the info line of the back end that did start.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].message,
              "[screen-capture] backend=screencapturekit initialization_failed=E permission_hint=\"Grant "
              "Screen Recording "
              "access in System Settings \u2192 Privacy & Security \u2192 Screen Recording\"");
    EXPECT_EQ(lines[1].message, "[screen-capture] backend=legacy reason=\"E\"");
    EXPECT_EQ(lines[2].message, "[screen-capture] backend=legacy");
    EXPECT_EQ(lines[2].level, logging::Level::Info);
  }
}

TEST_F(SelectionTest, LegacyPreferenceNeverTriesX11) {
  auto active =
      start_capture_backend(CaptureBackendPreference::Legacy, 10, testing::fake_factory(x11_, legacy_));
  ASSERT_TRUE(active);
  EXPECT_TRUE(x11_->calls.empty());
  // The pixel format comes from the status object that start_capture_backend() makes for the
  // legacy back end.
  EXPECT_EQ(active->backend->status().pixel_format, "jpeg");
  EXPECT_FALSE(logs_.contains("initialization_failed"));
}

TEST_F(SelectionTest, BothFailingGivesTheLegacyError) {
  x11_->start_results = {std::unexpected(std::string("E"))};
  legacy_->start_results = {std::unexpected(std::string("L"))};
  auto active =
      start_capture_backend(CaptureBackendPreference::Auto, 10, testing::fake_factory(x11_, legacy_));
  ASSERT_FALSE(active);
  // Only the second failure reaches the caller; "E" is left to the log.
  EXPECT_EQ(active.error(), "L");
}

TEST_F(SelectionTest, DisplaySwitching) {
  using Calls = std::vector<std::string>;
  // restarts holds the results of the starts made during the switch, and calls the exact order in
  // which the back end must be used.
  struct Case {
    const char* name;
    bool running;
    std::deque<VoidResult> restarts;
    VoidResult stop;
    std::expected<std::uint32_t, std::string> result;
    Calls calls;
  };
  const auto fail = [](const char* e) { return VoidResult(std::unexpected(std::string(e))); };
  // One row for each way out of set_capture_display() on a back end that can select displays. When
  // the stop fails, nothing follows it, so the wished display is not changed. When the new start
  // fails, a second stop and a start without a wished display follow, and the error depends on
  // whether that last start works.
  const std::vector<Case> cases = {
      {"switch", true, {}, {}, 5u, {"stop", "desire 5", "start"}},
      {"same display while running", true, {}, {}, 1u, {}},
      {"stop fails", true, {}, fail("S"), std::unexpected(std::string("S")), {"stop"}},
      {"start fails, default restarts",
       true,
       {fail("X")},
       {},
       std::unexpected(std::string("could not switch capture to display 5")),
       {"stop", "desire 5", "start", "stop", "desire none", "start"}},
      {"both starts fail",
       true,
       {fail("X"), fail("Y")},
       {},
       std::unexpected(std::string("Y")),
       {"stop", "desire 5", "start", "stop", "desire none", "start"}},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, so leftover results or a changed display do not reach the next
    // one.
    x11_ = std::make_shared<FakeBackendState>();
    auto active =
        start_capture_backend(CaptureBackendPreference::Auto, 10, testing::fake_factory(x11_, legacy_));
    ASSERT_TRUE(active);
    // Drops the calls of the initial start. The failures are queued only now, because that start
    // has to succeed first.
    x11_->calls.clear();
    x11_->start_results = c.restarts;
    x11_->stop_result = c.stop;
    // The fake begins on display 1, so asking for 1 is the no-op row and 5 is a real switch in the
    // others.
    const std::uint32_t target = std::string(c.name) == "same display while running" ? 1 : 5;
    EXPECT_EQ(active->set_capture_display(target), c.result) << c.name;
    EXPECT_EQ(x11_->calls, c.calls) << c.name;
  }
  // The log is not cleared between rows, so this looks over all of them.
  EXPECT_TRUE(logs_.contains("[screen-capture] switch to display 5 failed; restarting default capture"));
}

TEST_F(SelectionTest, SameDisplayNotRunningRestartsAndClearsTheSlot) {
  auto active =
      start_capture_backend(CaptureBackendPreference::Auto, 10, testing::fake_factory(x11_, legacy_));
  ASSERT_TRUE(active);
  // Asking for the current display is then no longer a no-op and goes through the full stop and
  // start.
  x11_->status.running = false;
  x11_->calls.clear();
  CapturedFrame stale;
  stale.data = JpegData{{1}};
  // Left unread in the slot, as if published just before the switch.
  active->slot->publish(std::move(stale));
  EXPECT_EQ(active->set_capture_display(1), 1u);
  EXPECT_EQ(x11_->calls, (std::vector<std::string>{"stop", "desire 1", "start"}));
  EXPECT_FALSE(active->slot->try_take()) << "no frame of the old capture survives the switch";
}

TEST_F(SelectionTest, LegacyCannotSelectDisplays) {
  auto active =
      start_capture_backend(CaptureBackendPreference::Legacy, 10, testing::fake_factory(x11_, legacy_));
  ASSERT_TRUE(active);
  // The refusal comes from the missing display id, and the message names the back end.
  EXPECT_EQ(active->set_capture_display(2).error(), "capture backend legacy cannot select displays");
}

}  // namespace
}  // namespace virelant::media

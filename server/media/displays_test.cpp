#include "server/media/displays.hpp"

#include <gtest/gtest.h>

#include "platform/displays/fake_display_system.hpp"
#include "shared/log/log.hpp"

namespace virelant::media {
namespace {

using platform::displays::FakeDisplaySystem;
using Entry = FakeDisplaySystem::Entry;

Entry display(std::uint32_t id, bool builtin = false, double x = 0, double y = 0) {
  return Entry{id, {x, y, 1512.4, 981.6}, 3024, 1964, builtin};
}

std::vector<std::uint32_t> ids(const DisplayStateSnapshot& s) {
  std::vector<std::uint32_t> out;
  for (const auto& d : s.displays) out.push_back(d.id);
  return out;
}

class DisplaysTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDisplaySystem> system_ = std::make_shared<FakeDisplaySystem>();
  DisplayCoordinator coordinator_{system_};
  logging::ScopedLogCapture logs_;
};

TEST_F(DisplaysTest, OrderAndNames) {
  struct Case {
    std::vector<Entry> displays;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {{display(2), display(5, true)}, {5, 2}},
      {{display(7), display(3)}, {3, 7}},
      {{display(9), display(0), display(4, true), display(1)}, {4, 1, 9}},
  };
  for (const auto& c : cases) {
    system_->set_displays(c.displays);
    ASSERT_TRUE(coordinator_.refresh());
    const auto snap = coordinator_.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(ids(*snap), c.order);
    for (std::size_t i = 0; i < snap->displays.size(); ++i) {
      EXPECT_EQ(snap->displays[i].name, "Monitor " + std::to_string(i + 1));
    }
  }
}

TEST_F(DisplaysTest, InfoFromTheDisplaySystem) {
  system_->set_displays({display(4, true, -1440.7, 20.9)});
  system_->set_main_display(4);
  ASSERT_TRUE(coordinator_.refresh());
  const DisplayInfo info = coordinator_.snapshot()->displays.at(0);
  EXPECT_EQ(info.width, 3024u);
  EXPECT_EQ(info.height, 1964u);
  EXPECT_EQ(info.bounds_width, 1512u);
  EXPECT_EQ(info.bounds_height, 982u);
  EXPECT_EQ(info.origin_x, -1440);
  EXPECT_EQ(info.origin_y, 20);
  EXPECT_TRUE(info.is_primary);
  EXPECT_TRUE(info.is_builtin);
  EXPECT_EQ(coordinator_.active_display_origin(), (std::pair<std::int32_t, std::int32_t>{-1440, 20}));
}

TEST_F(DisplaysTest, ActiveDisplayIsReconciled) {
  EXPECT_FALSE(coordinator_.snapshot()) << "nothing before the first refresh";
  system_->set_displays({display(3), display(8)});
  system_->set_main_display(8);
  ASSERT_TRUE(coordinator_.refresh());
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 8u);
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_EQ(logs_.lines()[0].message, "[displays] active display reconciled after topology refresh");
  EXPECT_EQ(logs_.lines()[0].fields, " previous=none active=8 display_count=2");

  ASSERT_TRUE(coordinator_.set_active(3));
  ASSERT_TRUE(coordinator_.refresh());
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 3u) << "kept while listed";

  logs_.clear();
  system_->set_displays({display(8), display(11)});
  ASSERT_TRUE(coordinator_.refresh());
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 8u) << "unplugged: the main display";
  EXPECT_EQ(logs_.lines().at(0).fields, " previous=3 active=8 display_count=2");

  system_->set_main_display(99);
  system_->set_displays({display(11), display(12)});
  ASSERT_TRUE(coordinator_.refresh());
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 11u) << "no primary: the first";
}

TEST_F(DisplaysTest, FailuresAndEmptyLists) {
  system_->set_displays({display(3)});
  system_->set_main_display(3);
  ASSERT_TRUE(coordinator_.refresh());

  system_->set_list_status(1001);
  EXPECT_EQ(coordinator_.refresh().error(), "CGGetActiveDisplayList failed with status 1001");
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 3u) << "a failed list changes nothing";
  const auto unavailable = coordinator_.set_active(3);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(set_active_error_text(unavailable.error()),
            "Unavailable(CGGetActiveDisplayList failed with status 1001)");

  system_->set_list_status(0);
  const auto unknown = coordinator_.set_active(77);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(set_active_error_text(unknown.error()), "UnknownDisplay(77)");
  EXPECT_EQ(coordinator_.snapshot()->active_display_id, 3u);

  system_->set_displays({});
  EXPECT_EQ(coordinator_.refresh().error(), "no usable displays are currently available");
  EXPECT_TRUE(logs_.contains("[displays] no usable displays reported by the OS"));
  const auto snap = coordinator_.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->displays.empty());
  EXPECT_FALSE(snap->active_display_id);
  EXPECT_FALSE(coordinator_.active_display_origin());
}

TEST_F(DisplaysTest, AtMostSixteenDisplays) {
  std::vector<Entry> many;
  for (std::uint32_t id = 1; id <= 17; ++id) many.push_back(display(id));
  system_->set_displays(many);
  ASSERT_TRUE(coordinator_.refresh());
  EXPECT_EQ(coordinator_.snapshot()->displays.size(), 16u);
}

TEST_F(DisplaysTest, StartUpDiscoveryLogsWhatItFound) {
  system_->set_displays({display(3), display(8)});
  system_->set_main_display(8);
  auto coordinator = discover_displays(system_);
  EXPECT_TRUE(logs_.contains("[displays] discovered_count=2 active_display_id=8"));
  logs_.clear();
  system_->set_list_status(5);
  discover_displays(system_);
  EXPECT_TRUE(
      logs_.contains("[displays] initial discovery failed: CGGetActiveDisplayList failed with status 5"));
  EXPECT_TRUE(logs_.contains("[displays] discovered_count=0 active_display_id=none"));
}

TEST_F(DisplaysTest, SelectStepRemembersThePreviousDisplay) {
  system_->set_displays({display(3), display(8)});
  system_->set_main_display(8);
  ASSERT_TRUE(coordinator_.refresh());
  const auto selected = select_step(coordinator_, 3);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->previous_active, 8u);
  EXPECT_EQ(selected->snapshot.active_display_id, 3u);
}

TEST(CaptureReplyStep, TimesOutOrReportsTheSupervisorGone) {
  auto [tx, rx] = async::oneshot<media::DisplayReply>();
  EXPECT_EQ(capture_reply_step(rx, std::chrono::milliseconds(10)).error(), kCaptureReplyTimedOut);
  tx.send(7u);
  EXPECT_EQ(capture_reply_step(rx, std::chrono::milliseconds(10)), 7u);
  auto [gone_tx, gone_rx] = async::oneshot<media::DisplayReply>();
  { auto dropped = std::move(gone_tx); }
  EXPECT_EQ(capture_reply_step(gone_rx, std::chrono::milliseconds(10)).error(), kCaptureReplyClosed);
}

}  // namespace
}  // namespace virelant::media

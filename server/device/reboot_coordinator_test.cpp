/*
 * Moves a clock by hand through begin, refusal, clearing and a second begin, then checks the event
 * texts built on the coordinator. Both tests turn on one link: the id that begin returned is the
 * one clear_failed and the failed event must be given to have an effect.
 */
#include "server/device/reboot_coordinator.hpp"

#include <gtest/gtest.h>

namespace virelant::device::reboot {
namespace {

using namespace std::chrono_literals;
using Clock = RebootCoordinator::Clock;

TEST(RebootCoordinatorTest, OnePendingRestartAndOneRequestPerSessionEvery30Seconds) {
  Clock::time_point now{};
  now += 1000h;
  RebootCoordinator coordinator([&now] { return now; });
  const auto first = coordinator.begin("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(coordinator.begin("b").error(), RebootCoordinator::Refusal::AlreadyPending);

  EXPECT_FALSE(coordinator.clear_failed("other"));
  EXPECT_EQ(coordinator.pending_operation(), *first);
  EXPECT_TRUE(coordinator.clear_failed(*first));
  EXPECT_FALSE(coordinator.clear_failed(*first));

  now += 29s;
  EXPECT_EQ(coordinator.begin("a").error(), RebootCoordinator::Refusal::RateLimited);
  // A clock that went backwards counts as no time passed.
  now -= 60s;
  EXPECT_EQ(coordinator.begin("a").error(), RebootCoordinator::Refusal::RateLimited);
  // The net movement is 29 - 60 + 61 = 30 seconds since the accepted request, so a request at
  // exactly 30 seconds is allowed again.
  now += 61s;
  const auto second = coordinator.begin("a");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST(RebootCoordinatorTest, FailedEventOnlyForThePendingOperation) {
  RebootCoordinator coordinator;
  const auto id = coordinator.begin("a");
  ASSERT_TRUE(id);
  // A stale id gives no event and leaves the pending operation in place; the next call depends on
  // that.
  EXPECT_FALSE(system_restart_failed_event(coordinator, "stale", HelperError::NotReady));
  EXPECT_EQ(system_restart_failed_event(coordinator, *id, HelperError::ApprovalRequired),
            R"({"code":"REBOOT_APPROVAL_REQUIRED","operation_id":")" + *id +
                R"(","type":"system_restart_failed"})");
  EXPECT_FALSE(coordinator.pending_operation());
  EXPECT_FALSE(system_restart_failed_event(coordinator, *id, HelperError::ApprovalRequired));
  EXPECT_EQ(system_restarting_event("x"), R"({"operation_id":"x","type":"system_restarting"})");
}

}  // namespace
}  // namespace virelant::device::reboot

#include "apps/desktop/account/desktop_login_state.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_login {
namespace {

using supervision::ServerProcessState;
using supervision::testing::FakeWorld;
using supervision::testing::run;

TEST(PreAgentRevalidate, AnswersUnavailableOrTheOverrideAndKeepsTheMutex) {
  FakeWorld world;
  ServerProcessState state(world.services());
  DesktopLoginState login;
  for (const auto status : {std::optional<RevalidationStatus>(), std::optional(RevalidationStatus::SignedOut),
                            std::optional(RevalidationStatus::Valid)}) {
    login.set_revalidation_override(status);
    auto checked = run(pre_agent_revalidate(login, state));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->status, status.value_or(RevalidationStatus::Unavailable));
    EXPECT_FALSE(login.operation_lock().try_lock().owns_lock()) << "held for the caller";
    checked->guard.release();
    EXPECT_TRUE(login.operation_lock().try_lock().owns_lock());
  }
  state.logout_in_progress = true;
  ASSERT_TRUE(run(pre_agent_revalidate(login, state)));
  EXPECT_TRUE(state.logout_in_progress.load()) << "the sign-out gate stays closed";
}

TEST(PreAgentRevalidate, RefusesOnceQuittingHasBegunBeforeOrWhileItWaits) {
  FakeWorld world;
  ServerProcessState state(world.services());
  DesktopLoginState login;
  state.quitting = true;
  EXPECT_EQ(run(pre_agent_revalidate(login, state)).error(), "Virelant is quitting.");

  // The quit takes the mutex first and sets the flag while the check waits.
  state.quitting = false;
  auto quit = login.operation_lock().try_lock();
  auto waiting = [&]() -> boost::asio::awaitable<std::expected<AccountCheck, std::string>> {
    co_return co_await pre_agent_revalidate(login, state);
  };
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, waiting(), boost::asio::use_future);
  io.poll();
  state.quitting = true;
  quit.release();
  io.restart();
  io.run();
  EXPECT_EQ(result.get().error(), "Virelant is quitting.");
}

}  // namespace
}  // namespace virelant::desktop_login

/*
 * Drives the check before an agent starts and the quit's stop, and shows both going through the
 * account operation lock. There is no account client and the process side is faked, so the answers
 * come from local state or the override. Where one side must wait, the test holds the lock itself,
 * polls an io_context until the spawned coroutine can go no further, then releases the lock and
 * runs to the end.
 */
#include "apps/desktop/account/desktop_login_state.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/account/memory_credential_store.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_login {
namespace {

using supervision::ServerProcessState;
using supervision::testing::FakeWorld;
using supervision::testing::outside;
using supervision::testing::run;

TEST(PreAgentRevalidate, AnswersTheCheckOrTheOverrideAndKeepsTheMutex) {
  FakeWorld world;
  ServerProcessState state(world.services());
  // Nobody signed in and no account service: the check answers "signed-out".
  DesktopLoginState login(std::nullopt, std::make_shared<testing::MemoryCredentialStore>());
  for (const auto status :
       {std::optional<RevalidationStatus>(), std::optional(RevalidationStatus::Unavailable),
        std::optional(RevalidationStatus::Valid)}) {
    login.set_revalidation_override(status);
    auto checked = run(pre_agent_revalidate(login, state, outside()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->status, status.value_or(RevalidationStatus::SignedOut));
    EXPECT_FALSE(login.operation_lock().try_lock().owns_lock()) << "held for the caller";
    // Needed before the next round, whose check waits for this same lock without limit and would
    // never return.
    checked->guard.release();
    EXPECT_TRUE(login.operation_lock().try_lock().owns_lock());
  }
  state.logout_in_progress = true;
  // The last round's override, Valid, is still set, so this check also answers without the
  // service.
  ASSERT_TRUE(run(pre_agent_revalidate(login, state, outside())));
  EXPECT_TRUE(state.logout_in_progress.load()) << "the sign-out gate stays closed";
}

TEST(PreAgentRevalidate, RefusesOnceQuittingHasBegunBeforeOrWhileItWaits) {
  FakeWorld world;
  ServerProcessState state(world.services());
  DesktopLoginState login(std::nullopt, std::make_shared<testing::MemoryCredentialStore>());
  state.quitting = true;
  // The lock is free here, so the flag alone causes the refusal.
  EXPECT_EQ(run(pre_agent_revalidate(login, state, outside())).error(), "Virelant is quitting.");

  // The quit takes the mutex first and sets the flag while the check waits.
  state.quitting = false;
  auto quit = login.operation_lock().try_lock();
  auto waiting = [&]() -> boost::asio::awaitable<std::expected<AccountCheck, std::string>> {
    // The check takes its commit point by reference. Awaiting it inside this coroutine keeps a
    // temporary from outside() alive in the frame until the check ends; spawned directly, the
    // check would outlive it.
    co_return co_await pre_agent_revalidate(login, state, outside());
  };
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, waiting(), boost::asio::use_future);
  // Takes the check past its first look at the flag, still false, and up to the held lock.
  io.poll();
  state.quitting = true;
  quit.release();
  // Clears a stopped state that poll may have left, in which run would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(result.get().error(), "Virelant is quitting.");
}

TEST(FinishDesktopQuit, StopsTheOwnedAgentOnlyOnceTheAccountStepHasEnded) {
  FakeWorld world;
  ServerProcessState state(world.services());
  DesktopLoginState login(std::nullopt, std::make_shared<testing::MemoryCredentialStore>());
  EXPECT_TRUE(run(finish_desktop_quit(login, state))) << "nothing to stop";

  // Shared with the child so that it can still be read after the stop has destroyed the child.
  auto record = std::make_shared<supervision::testing::FakeChild::Record>();
  state.child.value = std::make_unique<supervision::testing::FakeChild>(
      supervision::testing::FakeChild::Script{.pid = 9}, record);
  state.state.set("running");
  auto account_step = login.operation_lock().try_lock();
  boost::asio::io_context io;
  auto quit = boost::asio::co_spawn(io, finish_desktop_quit(login, state), boost::asio::use_future);
  io.poll();
  EXPECT_FALSE(record->stdin_closed) << "the agent was stopped under a running account step";
  account_step.release();
  io.restart();
  io.run();
  EXPECT_TRUE(quit.get());
  EXPECT_TRUE(record->stdin_closed);
  EXPECT_EQ(state.child.value, nullptr);
  EXPECT_TRUE(login.operation_lock().try_lock().owns_lock()) << "released";

  // A failed stop is the quit's error text.
  state.child.value = std::make_unique<supervision::testing::FakeChild>(
      supervision::testing::FakeChild::Script{
          .pid = 9, .exits_on_stdin_close = false, .kill_error = "Operation not permitted"},
      std::make_shared<supervision::testing::FakeChild::Record>());
  // This child stays up when its stdin closes and the kill fails too, so the kill's text follows
  // the fixed prefix.
  EXPECT_EQ(run(finish_desktop_quit(login, state)).error(),
            "Could not stop owned Agent: Operation not permitted");
}

}  // namespace
}  // namespace virelant::desktop_login

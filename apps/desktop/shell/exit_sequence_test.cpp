#include "apps/desktop/shell/exit_sequence.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "apps/desktop/shell/command_dispatcher.hpp"
#include "apps/desktop/shell/lifecycle.hpp"
#include "apps/desktop/shell/run_time.hpp"
#include "apps/desktop/shell/tray_model.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using supervision::testing::FakeChild;
using supervision::testing::FakeWorld;

// Exit requests that pass are signalled; the main thread is the test's.
struct SignallingShell final : ShellPort {
  DesktopLifecycle* lifecycle = nullptr;
  std::promise<int> passed;
  void show_window() override {}
  void request_exit(int code) override {
    if (lifecycle->on_run_event(RunEvent::ExitRequested)) passed.set_value(code);
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
};

// An own agent, a command waiting for the account lock (as a start does)
// and the lock held by an account step that never ends: the quit answers
// the command before it waits for anything, leaves the agent's stop when
// its share of the budget is spent and the exit ends within the budget,
// cleanly, whether the graceful quit ran first (the window) or the exit
// alone quits (the headless front end). Timed with wide bounds.
TEST(ExitSequence, TheQuitAnswersFirstAndTheExitEndsWithinItsBudgetWhileTheAccountLockIsHeld) {
  constexpr auto kBudget = 400ms;
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "the graceful quit, then the exit" : "the exit alone");
    DesktopRunTime runtime;
    FakeWorld world;
    supervision::ServerProcessState state(world.services());
    desktop_login::DesktopLoginState login;
    auto agent = std::make_shared<FakeChild::Record>();
    state.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, agent);
    state.state.set("running");
    CommandDispatcher dispatcher(runtime.executor(), kBudget);
    dispatcher.add({"locked",
                    Thread::Task,
                    {},
                    nullptr,
                    [&login](nlohmann::json) -> boost::asio::awaitable<CommandResult> {
                      auto guard = co_await login.operation_lock().lock();
                      co_return Value("locked");
                    }});
    platform::connectivity::ConnectivityMonitor connectivity(
        platform::connectivity::ConnectivityMonitor::Native::Skip);
    SignallingShell shell;
    DesktopLifecycle lifecycle(state, login, connectivity, runtime.executor(), shell, dispatcher);
    shell.lifecycle = &lifecycle;
    TrayModel tray;
    TrayStatusLoop tray_loop(runtime.executor(), state, tray);

    auto account_step = login.operation_lock().try_lock();
    ASSERT_TRUE(account_step.owns_lock());
    std::mutex answers_mutex;
    std::vector<std::string> answers;
    const auto keep = [&](CommandResult r) {
      std::lock_guard lock(answers_mutex);
      answers.push_back(r ? r->dump() : "err " + r.error().dump());
    };
    ASSERT_TRUE(dispatcher.dispatch("locked", nlohmann::json::object(), keep));

    const auto quit = Clock::now();
    if (graceful) {
      lifecycle.on_menu_item(kQuitId);
      {
        std::lock_guard lock(answers_mutex);
        EXPECT_EQ(answers, std::vector<std::string>{R"(err "Virelant is quitting.")"}) << "at the quit";
      }
      auto passed = shell.passed.get_future();
      ASSERT_EQ(passed.wait_for(30s), std::future_status::ready) << "the quit never let the exit through";
      EXPECT_GE(Clock::now() - quit, kBudget / 2) << "the stop was given its share";
    }
    run_exit_sequence(
        {.lifecycle = &lifecycle, .tray_loop = &tray_loop, .dispatcher = dispatcher, .runtime = runtime}, 0);
    const auto took = Clock::now() - quit;
    EXPECT_LT(took, kBudget + 5s) << "returned: nothing was left, so no _Exit";
    std::lock_guard lock(answers_mutex);
    EXPECT_EQ(answers, std::vector<std::string>{R"(err "Virelant is quitting.")"}) << "once";
    EXPECT_FALSE(agent->stdin_closed) << "the stop waited for the lock and was left";
    EXPECT_TRUE(state.quitting.load());
  }
}

}  // namespace
}  // namespace virelant::desktop_shell

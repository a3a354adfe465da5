/*
 * Drives the lifecycle with a fake agent and a shell that hands exit requests straight back, as
 * the window does. Most work is only queued on `io_` until a test calls settle, so a test can look
 * at the state between the request and the stop. The final-exit test needs a real runtime thread
 * instead, because that path blocks its caller.
 */
#include "apps/desktop/shell/lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "apps/desktop/shell/tray_model.hpp"
#include "apps/desktop/supervision/test_fakes.hpp"

namespace virelant::desktop_shell {
namespace {

using supervision::ServerProcessState;
using supervision::testing::FakeChild;
using supervision::testing::FakeWorld;

// A shell that records what it was asked and hands exit requests back to
// the lifecycle, as the window does.
struct RecordingShell final : ShellPort {
  // Set by the fixture once the lifecycle exists. It must not be null when request_exit is called.
  DesktopLifecycle* lifecycle = nullptr;
  int shown = 0;
  std::vector<int> exits;  // the requests that passed
  int held = 0;
  void show_window() override { ++shown; }
  void request_exit(int code) override {
    if (lifecycle->on_run_event(RunEvent::ExitRequested)) {
      exits.push_back(code);
    } else {
      ++held;
    }
  }
  // Runs the function at once on the calling thread, so its effects are visible as soon as settle
  // returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
};

class ShellLifecycle : public ::testing::Test {
 protected:
  ShellLifecycle() : lifecycle_(state_, login_, connectivity_, io_.get_executor(), shell_, dispatcher_) {
    shell_.lifecycle = &lifecycle_;
  }

  // The record is shared with the fake child, so a test can still read it after the child has been
  // destroyed.
  std::shared_ptr<FakeChild::Record> own_agent(FakeChild::Script script = {.pid = 9}) {
    auto record = std::make_shared<FakeChild::Record>();
    state_.child.value = std::make_unique<FakeChild>(script, record);
    state_.state.set("running");
    return record;
  }
  // The run time's tasks to their end (the stop needs two threads).
  void settle() {
    async::test_support::run_io(io_, 2);
    // An io_context that ran out of work stays stopped, and without the restart a second settle
    // would run nothing.
    io_.restart();
  }

  boost::asio::io_context io_;
  FakeWorld world_;
  ServerProcessState state_{world_.services()};
  desktop_login::DesktopLoginState login_;
  platform::connectivity::ConnectivityMonitor connectivity_{
      platform::connectivity::ConnectivityMonitor::Native::Skip};
  RecordingShell shell_;
  CommandDispatcher dispatcher_{io_.get_executor()};
  // Declared last because it refers to the members above: it is built after them and destroyed
  // before them.
  DesktopLifecycle lifecycle_;
};

TEST_F(ShellLifecycle, QuitStopsTheAgentFirstAndStartsOnceForManyRequests) {
  const auto agent = own_agent();
  for (const auto id : {kQuitId, kAppMenuQuitId, kQuitId}) lifecycle_.on_menu_item(id);
  // Nothing has run on `io_` yet. The first request begins the quit, the next two find it under
  // way, and all three are held.
  EXPECT_EQ(shell_.held, 3);
  EXPECT_TRUE(state_.quitting.load());
  EXPECT_FALSE(agent->stdin_closed) << "held back until the quit task runs";
  settle();
  EXPECT_TRUE(agent->stdin_closed);
  EXPECT_TRUE(lifecycle_.quit_complete());
  // The quit task's own request is the fourth. It finds the quit complete and passes, so one 0 is
  // recorded.
  EXPECT_EQ(shell_.exits, std::vector<int>{0}) << "one exit, once the agent stopped";
  // The final exit does not stop it again.
  lifecycle_.on_run_event(RunEvent::Exit);
  EXPECT_EQ(shell_.exits.size(), 1u);
}

TEST_F(ShellLifecycle, AFailedStopKeepsTheDesktopOpenAndShowsWhy) {
  // This child outlives the closing of its stdin and cannot be killed either, so the stop has to
  // end with an error.
  own_agent({.pid = 9, .exits_on_stdin_close = false, .kill_error = "Operation not permitted"});
  dispatcher_.add(
      {"echo", Thread::Main, {}, [](const nlohmann::json&) -> CommandResult { return Value(1); }});
  std::vector<std::string> answers;
  const auto keep = [&](CommandResult r) { answers.push_back(r ? r->dump() : r.error().dump()); };
  lifecycle_.on_menu_item(kQuitId);
  dispatcher_.dispatch("echo", nlohmann::json::object(), keep);
  settle();
  dispatcher_.dispatch("echo", nlohmann::json::object(), keep);
  // Answers are kept as dumped JSON: the refusal is a string and keeps its quotes, while the
  // echo's number is a plain 1.
  EXPECT_EQ(answers, (std::vector<std::string>{R"("Virelant is quitting.")", "1"}))
      << "refused while quitting, taken again once the quit was abandoned";
  const std::string why = "Could not stop owned Agent: Operation not permitted";
  EXPECT_TRUE(shell_.exits.empty());
  EXPECT_FALSE(state_.quitting.load()) << "agent operations are allowed again";
  EXPECT_FALSE(lifecycle_.quit_complete());
  EXPECT_EQ(state_.message.get(), why);
  EXPECT_EQ(state_.logs.get().entries().back().message, "[desktop] " + why);
  EXPECT_EQ(shell_.shown, 1);
  // A later Quit tries again.
  lifecycle_.on_menu_item(kQuitId);
  // True again shows that the failed quit left nothing behind that would block a new one.
  EXPECT_TRUE(state_.quitting.load());
}

TEST_F(ShellLifecycle, FinalExitWithoutAGracefulQuitStopsTheAgentItself) {
  const auto agent = std::make_shared<FakeChild::Record>();
  // Set by hand without the "running" state that own_agent gives: the final exit must stop the
  // child even so.
  state_.child.value = std::make_unique<FakeChild>(FakeChild::Script{.pid = 9}, agent);
  std::thread runtime([&] {
    // The guard keeps the loop alive before the exit has queued anything, and the 30 seconds bound
    // a test that hangs.
    auto work = boost::asio::make_work_guard(io_);
    io_.run_for(std::chrono::seconds(30));
  });
  lifecycle_.on_run_event(RunEvent::Exit);  // blocks until the stop has run
  EXPECT_TRUE(state_.quitting.load());
  EXPECT_TRUE(agent->stdin_closed);
  // Ends the loop despite the guard, so that the join returns at once.
  io_.stop();
  runtime.join();
}

TEST_F(ShellLifecycle, MenuItemsAndRunEvents) {
  lifecycle_.on_menu_item(kOpenId);
  lifecycle_.on_run_event(RunEvent::Reopen);
  lifecycle_.on_menu_item("something-else");
  // One from the Open item and one from Reopen. The unknown id does nothing.
  EXPECT_EQ(shell_.shown, 2);

  auto woken = connectivity_.subscribe();
  connectivity_.publish(platform::connectivity::kOffline);
  // Marks the publication as seen, so that a change noticed below can only come from the run
  // event.
  woken.borrow_and_update();
  for (const auto event : {RunEvent::Focused, RunEvent::Ready, RunEvent::Resumed}) {
    lifecycle_.on_run_event(event);
    EXPECT_TRUE(woken.has_changed());
    EXPECT_EQ(woken.borrow_and_update(), platform::connectivity::kOffline) << "a recheck keeps the value";
  }

  // The tray's Stop does not wait for the account operation mutex.
  const auto agent = own_agent();
  // Held until the test ends, so a stop that needed this lock could not finish in settle.
  auto account_step = login_.operation_lock().try_lock();
  lifecycle_.on_menu_item(kStopId);
  settle();
  EXPECT_TRUE(agent->stdin_closed);
  EXPECT_TRUE(shell_.exits.empty());
}

}  // namespace
}  // namespace virelant::desktop_shell

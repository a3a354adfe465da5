#include "shared/base/held_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace virelant::base::held_signals {
namespace {

volatile sig_atomic_t g_handled = 0;

void count_signal(int) { g_handled = g_handled + 1; }

bool handled_within(int count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (g_handled < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The whole life of a held signal, in a child that is single-threaded when
// it holds, as a program's main is. Its exit status names the step that
// failed. `blocked_at_start`: the signal was blocked and came before hold(),
// as for a program its supervisor starts with it blocked.
int held_signal_life(bool blocked_at_start) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGUSR1);
  if (blocked_at_start &&
      (pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0 || ::kill(::getpid(), SIGUSR1) != 0))
    return 9;
  hold({SIGUSR1});
  // Came before any handler: it waits instead of ending the process.
  if (!blocked_at_start && ::kill(::getpid(), SIGUSR1) != 0) return 10;
  std::thread later([] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGUSR1) != 1) ::_exit(11);  // a later thread inherits the hold
  });
  later.join();
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 12;
  {
    Release release(SIGUSR1);
    if (g_handled != 1) return 13;  // the early one is delivered by then
    if (::kill(::getpid(), SIGUSR1) != 0) return 14;
    if (!handled_within(2, std::chrono::seconds(5))) return 15;
    Release second(SIGUSR1);
  }
  // Held again: with the default action back, a late one still waits.
  ::signal(SIGUSR1, SIG_DFL);
  if (::kill(::getpid(), SIGUSR1) != 0) return 16;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGUSR1) != 1) return 17;
  return g_handled == 2 ? 0 : 18;
}

TEST(HeldSignals, AnEarlySignalWaitsForItsHandlerAndALateOneNeverEndsTheProcess) {
  for (const bool blocked_at_start : {false, true}) {
    SCOPED_TRACE(blocked_at_start ? "blocked and pending before hold()" : "held from hold() on");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(held_signal_life(blocked_at_start));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
  }
}

}  // namespace
}  // namespace virelant::base::held_signals

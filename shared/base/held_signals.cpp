#include "shared/base/held_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace virelant::base::held_signals {
namespace {

struct Gate {
  Gate() { sigemptyset(&held); }

  std::mutex mutex;
  std::condition_variable changed;
  sigset_t held;                 // blocked by hold()
  std::array<int, NSIG> open{};  // releases in force, by signal
  // The receiver has applied every change up to `applied`.
  std::uint64_t wanted = 0;
  std::uint64_t applied = 0;
  bool receiver_started = false;
  bool receiver_failed = false;
};

Gate& gate() {
  // Never destroyed: the receiver waits on it until the process ends.
  static Gate* const instance = new Gate;
  return *instance;
}

// The receiver blocks everything but the released signals, so the kernel
// hands each released one to it and to no other thread. Its handler runs
// here, also for one that was pending when it was released.
void receive(Gate& g) {
  pthread_setname_np(pthread_self(), "held-signals");
  std::unique_lock lock(g.mutex);
  for (;;) {
    sigset_t mask;
    sigfillset(&mask);
    for (int s = 1; s < NSIG; ++s) {
      if (g.open[static_cast<std::size_t>(s)] > 0) sigdelset(&mask, s);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    g.applied = g.wanted;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.applied != g.wanted; });
  }
}

// Has the receiver apply the current releases, and waits until it has.
void apply(Gate& g, std::unique_lock<std::mutex>& lock, int signal) {
  if (!g.receiver_started && !g.receiver_failed) {
    try {
      std::thread(receive, std::ref(g)).detach();
      g.receiver_started = true;
    } catch (const std::system_error&) {
      g.receiver_failed = true;
    }
  }
  if (g.receiver_failed) {
    // No receiver: the caller's thread takes the signal, as it would have
    // without the hold; it is never held again.
    if (g.open[static_cast<std::size_t>(signal)] > 0) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    }
    return;
  }
  const std::uint64_t ticket = ++g.wanted;
  g.changed.notify_all();
  g.changed.wait(lock, [&] { return g.applied >= ticket; });
}

}  // namespace

void hold(std::span<const int> signals) {
  Gate& g = gate();
  sigset_t set;
  sigemptyset(&set);
  {
    std::lock_guard lock(g.mutex);
    for (const int s : signals) {
      if (s <= 0 || s >= NSIG) continue;
      sigaddset(&set, s);
      sigaddset(&g.held, s);
    }
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Release::Release(int signal) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (signal <= 0 || signal >= NSIG || sigismember(&g.held, signal) != 1) return;
  signal_ = signal;
  ++g.open[static_cast<std::size_t>(signal)];
  apply(g, lock, signal);
}

Release::Release(Release&& other) noexcept : signal_(std::exchange(other.signal_, 0)) {}

Release::~Release() {
  if (signal_ == 0) return;
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  --g.open[static_cast<std::size_t>(signal_)];
  apply(g, lock, signal_);
}

}  // namespace virelant::base::held_signals

#include "platform/connectivity/connectivity_monitor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/wait.hpp"

namespace virelant::platform::connectivity {
namespace {

using namespace std::chrono_literals;

TEST(ConnectivityMonitor, EveryPublicationWakesButOnlyStatesAreStored) {
  struct Step {
    unsigned observation;
    Observation stored;
  };
  const Step steps[] = {
      {kOnline, kOnline}, {kOnline, kOnline}, {kOffline, kOffline}, {kRecheck, kOffline},
      {4, kUnknown},      {kOnline, kOnline}, {255, kUnknown},      {kRecheck, kUnknown},
  };
  ConnectivityMonitor monitor(ConnectivityMonitor::Native::Skip);
  EXPECT_EQ(monitor.snapshot().value, kUnknown);
  EXPECT_EQ(monitor.snapshot().version, 0u);
  auto receiver = monitor.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  std::uint64_t version = 0;
  for (const auto& step : steps) {
    monitor.publish(step.observation);
    EXPECT_TRUE(receiver.has_changed()) << "after " << step.observation;
    EXPECT_EQ(receiver.borrow_and_update(), step.stored) << "after " << step.observation;
    EXPECT_EQ(monitor.snapshot().value, step.stored);
    EXPECT_EQ(monitor.snapshot().version, ++version);
  }
  monitor.stop();
  monitor.stop();  // twice is fine
}

// logind's end of sleep on a private "system" bus, from python3-dbusmock's
// logind stand-in; the network monitor publishes its state at start. The
// monitor runs in a network namespace of its own, so that other tests'
// links and routes on the host add no versions.
TEST(ConnectivityMonitor, NativeStartAndWakeFromSleepAreSeenUntilStopped) {
  std::string why;
  const auto ns = testkit::NetNamespace::create("vlconn", "", &why);
  if (!ns) GTEST_SKIP() << why;
  auto bus = testkit::ChildProcess::start({.program = "dbus-daemon",
                                           .args = {"--session", "--nofork", "--print-address=1"},
                                           .stdin_mode = testkit::StreamMode::null});
  ASSERT_TRUE(bus) << bus.error();
  const auto address = bus->next_stdout_line(10s);
  ASSERT_TRUE(address);
  testkit::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", *address);
  auto logind = testkit::ChildProcess::start({.program = "/usr/bin/python3",  // Debian's, which has dbusmock

                                              .args = {"-m", "dbusmock", "--system", "--template", "logind"},
                                              .stdin_mode = testkit::StreamMode::null});
  ASSERT_TRUE(logind) << logind.error();
  auto emit = [&](const char* going_to_sleep) {
    auto call = testkit::ChildProcess::start(
        {.program = "gdbus",
         .args = {"call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                  "/org/freedesktop/login1", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                  std::string("[<") + going_to_sleep + ">]"},
         .stdin_mode = testkit::StreamMode::null});
    return call && call->wait_exit(10s) == testkit::ExitStatus::exited(0);
  };
  ASSERT_TRUE(testkit::wait_until([&] { return emit("false"); }, 10s)) << "the logind stand-in never came up";

  // Its thread, started from one inside the namespace, stays there.
  std::optional<ConnectivityMonitor> inside;
  ASSERT_TRUE(ns->run_inside([&] { inside.emplace(); }));
  ConnectivityMonitor& monitor = *inside;
  const auto start = monitor.snapshot();
  EXPECT_TRUE(start.value == kOnline || start.value == kOffline) << int(start.value);
  EXPECT_GE(start.version, 1u) << "the state is published at start";

  ASSERT_TRUE(emit("true"));
  ASSERT_TRUE(emit("false"));
  ASSERT_TRUE(testkit::wait_until([&] { return monitor.snapshot().version > start.version; }, 10s));
  EXPECT_EQ(monitor.snapshot().value, start.value) << "a wake is a recheck";
  // Going to sleep is not a wake; only the one after it counted.
  EXPECT_EQ(monitor.snapshot().version, start.version + 1);

  monitor.stop();
  const auto stopped = monitor.snapshot();
  ASSERT_TRUE(emit("false"));
  ASSERT_TRUE(emit("false"));
  monitor.publish(kRecheck);  // rechecks still come through
  EXPECT_EQ(monitor.snapshot().version, stopped.version + 1);
}

}  // namespace
}  // namespace virelant::platform::connectivity

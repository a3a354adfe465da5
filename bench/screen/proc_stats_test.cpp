/*
 * Checks the /proc parsers against fixed text, then samples the test process itself to show that
 * the real files parse too.
 */
#include "bench/screen/proc_stats.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace virelant::bench::screen {
namespace {

TEST(ProcStats, CpuFromStatEvenWithAHostileName) {
  // A command name with spaces and ')' must not shift the fields.
  const std::string stat =
      "4242 (x) (y z) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 9 0 1000 123456 789 "
      "18446744073709551615";
  // The name here is "x) (y z", so only the last ')' ends it. Fields 14 and 15 are then 250 and
  // 150: 400 ticks at 100 a second make 4 seconds.
  auto cpu = parse_stat_cpu_seconds(stat, 100);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_DOUBLE_EQ(*cpu, 4.0);
  // The text stops at field 5, before either CPU field.
  EXPECT_FALSE(parse_stat_cpu_seconds("4242 (x) S 1 2", 100).has_value());
  EXPECT_FALSE(parse_stat_cpu_seconds("no parenthesis", 100).has_value());
}

TEST(ProcStats, RssFromStatus) {
  EXPECT_EQ(parse_status_rss_kib("\nName:\tx\nVmHWM:\t  900 kB\nVmRSS:\t  812 kB\n"),
            std::optional<std::uint64_t>(812));
  EXPECT_EQ(parse_status_hwm_kib("\nName:\tx\nVmHWM:\t  900 kB\nVmRSS:\t  812 kB\n"),
            std::optional<std::uint64_t>(900));
  EXPECT_FALSE(parse_status_rss_kib("\nName:\tx\n").has_value());
  EXPECT_FALSE(parse_status_hwm_kib("\nName:\tx\n").has_value());
}

TEST(ProcStats, SchedstatAndStatusNumbers) {
  EXPECT_EQ(parse_schedstat("123456 789 42\n"),
            (std::optional<std::pair<std::uint64_t, std::uint64_t>>({123456, 42})));
  // Two numbers are not enough, although the missing run count is the last of the three.
  EXPECT_FALSE(parse_schedstat("123456 789").has_value());
  const std::string status = "\nName:\tx\nvoluntary_ctxt_switches:\t17\nnonvoluntary_ctxt_switches:\t3\n";
  EXPECT_EQ(parse_status_number(status, "voluntary_ctxt_switches"), std::optional<std::uint64_t>(17));
  EXPECT_EQ(parse_status_number(status, "nonvoluntary_ctxt_switches"), std::optional<std::uint64_t>(3));
}

TEST(ProcStats, SamplesThisProcess) {
  auto s = sample_process(::getpid());
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->rss_kib, 0u);
  const auto threads = sample_threads(::getpid());
  // On Linux the main thread's id equals the process id, so this key must exist, and the thread
  // has been scheduled at least once to get here.
  ASSERT_TRUE(threads.contains(::getpid()));
  EXPECT_GT(threads.at(::getpid()).runs, 0u);
}

}  // namespace
}  // namespace virelant::bench::screen

#pragma once
// The once-a-second performance report: one info line in the log and one
// "remote_perf" text on the Viewer event broadcast. Each report takes the
// interval counters (swapping them to zero), so a sample lands in exactly
// one report.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/media/remote_perf_metrics.hpp"
#include "shared/async/broadcast.hpp"

namespace virelant::media {

struct RemotePerfReport {
  std::string log_line;
  std::string json;  // compact, members in ascending byte order
  // The two trace lines of the first reports of the process; empty later.
  std::string trace_pre_swap;
  std::string trace_post_swap;
};

// Takes one report covering `elapsed_seconds` (rates use at least 1 ms).
RemotePerfReport take_remote_perf_report(RemotePerfMetrics& metrics, media::AudioTransportStats* audio,
                                         double elapsed_seconds);

// Runs until the run time stops; started only while reporting is on.
boost::asio::awaitable<void> remote_perf_log_loop(std::shared_ptr<RemotePerfMetrics> metrics,
                                                  async::BroadcastSender<std::string> events,
                                                  std::shared_ptr<media::AudioTransportStats> audio);

}  // namespace virelant::media

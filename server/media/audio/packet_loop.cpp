/*
 * Feeds silence metadata to listeners for as long as capture is active. Each pass waits for the
 * delivery gate, sleeps one interval, checks the engine, then builds a packet and publishes it
 * through the gate to the broadcast. The shared state is held weakly and locked anew after the
 * waits, so a sleeping loop does not keep it alive. The counters belong to one capture and are
 * cleared when the loop finds it stopped, while the transport statistics are shared with other
 * code and are not reset here.
 */
#include "server/media/audio/packet_loop.hpp"

#include <atomic>

#include "server/core/app_state.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_wire.hpp"
#include "shared/async/first_of.hpp"
#include "shared/async/task.hpp"
#include "shared/log/log.hpp"

namespace virelant::audio {
namespace {
using Clock = std::chrono::steady_clock;

// Shared by the whole process and not cleared with the counters, so the trace below appears for
// the first three packets only, not for three in each capture.
std::atomic<std::uint64_t> silence_trace_count{0};

void reset(PacketLoopCounters& counters) { counters = PacketLoopCounters{}; }

}  // namespace

bool publish_through_gate(DeliveryGate& gate, AudioMediaFrame frame, AudioTransportStats& stats,
                          async::BroadcastSender<AudioMediaFrame>& tx, PacketLoopCounters& counters,
                          logging::RepeatCoalescer& drop_warnings) {
  // The guard lives until the function returns. Closing the gate needs the same lock and so waits
  // for a send in progress; testing the gate and letting go before the send would let a packet out
  // after the close.
  auto held = gate.enter();
  if (!held) return false;
  // Taken now because the send moves the frame away.
  const std::uint64_t length = frame.data.size();
  // These totals rise even when nobody receives the packet; only `counters` tells sent from
  // dropped. Both outcomes return true, as false is kept for a closed gate.
  stats.packets.fetch_add(1);
  stats.wire_bytes.fetch_add(length);
  if (tx.send(std::move(frame)) > 0) {
    counters.sent_bytes += length;
  } else {
    counters.dropped += 1;
    drop_warnings.warn("audio-packet-dropped", "Audio packet dropped: no active receivers (total dropped: " +
                                                   std::to_string(counters.dropped) + ")");
  }
  return true;
}

boost::asio::awaitable<void> audio_packet_loop(std::weak_ptr<AppState> weak_state,
                                               async::BroadcastSender<AudioMediaFrame> tx,
                                               std::shared_ptr<AudioTransportStats> stats,
                                               async::WatchReceiver<bool> shutdown) {
  const auto started_at = Clock::now();
  auto last_summary = started_at;
  PacketLoopCounters counters;
  logging::RepeatCoalescer drop_warnings(nullptr, kDropWarningInterval, 1);
  async::WatchReceiver<bool> gate_open;
  {
    // The strong reference ends with this block, before the loop first waits.
    auto state = weak_state.lock();
    if (!state || !state->audio_lifecycle) co_return;
    gate_open = state->audio_lifecycle->gate()->watch();
  }

  for (;;) {
    if (shutdown.borrow()) co_return;
    const auto capture_stopped = [&counters] {
      if (counters.sequence != 0 || counters.produced != 0) {
        logging::log_debug("Audio packet loop: capture stopped, resetting counters");
        reset(counters);
      }
    };
    // No capture, nothing to publish: no tick until a start opens the gate.
    // The next capture starts its sequence at 1 again.
    if (!gate_open.borrow_and_update()) capture_stopped();
    // A change need not leave the gate open, so its value is read again after each wake.
    while (!gate_open.borrow_and_update()) {
      auto opened = co_await async::first_of(shutdown.changed(), gate_open.changed());
      // Index 0 is the shutdown signal; a false result on the other side means that the gate's
      // channel has closed.
      if (opened.index() == 0 || !std::get<1>(opened)) co_return;
    }
    // The pause starts after the previous pass has finished, so the period is 20 ms plus the work,
    // and late ticks are not made up.
    auto woke = co_await async::first_of(shutdown.changed(), async::sleep_for(kPacketInterval));
    if (woke.index() == 0) co_return;
    auto state = weak_state.lock();
    if (!state || !state->audio_engine || !state->audio_lifecycle) co_return;

    bool active = false;
    std::string backend;
    {
      // The loop does not wait for a busy engine; it gives up this tick. No counter has moved yet,
      // so the sequence shows no gap. The guard is released before the gate is locked below.
      auto engine = state->audio_engine->try_lock();
      if (!engine || engine->was_poisoned()) continue;
      const auto status = (*engine)->status();
      backend = status.backend;
      active = status.state == "running" && status.internal_audio_enabled;
    }
    // This is just a snapshot. The gate may close before the send, which is why publishing enters
    // it again and holds it.
    active = active && state->audio_lifecycle->gate()->is_enabled();
    if (!active) {
      capture_stopped();
      continue;
    }
    {
      auto engine = state->audio_engine->try_lock();
      if (!engine || engine->was_poisoned()) continue;
      backend = std::string((*engine)->backend().name());
    }
    if (backend == kSystemAudioBackendName) continue;

    // Measured from the start of the loop, not of the capture: after a restart the sequence begins
    // at 1 again while timestamps go on rising.
    const auto elapsed = Clock::now() - started_at;
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    counters.sequence += 1;
    const auto packet = audio::packet::silence_packet(counters.sequence, timestamp);
    // Counts packets built, including one that finds the gate closed at publishing.
    counters.produced += 1;
    auto json = packet.to_json_text();
    if (json) {
      if (silence_trace_count.fetch_add(1) < 3) {
        logging::log_warn("[perf-trace] audio_silence_packet: seq=" + std::to_string(counters.sequence) +
                          " wire_bytes=" + std::to_string(json->size()) +
                          " (PCM=0, this is the silence-metadata path)");
      }
      // AudioTransportStats are counted inside; RemotePerfMetrics reads them (performance reports).
      publish_through_gate(*state->audio_lifecycle->gate(), AudioMediaFrame{false, std::move(*json)}, *stats,
                           tx, counters, drop_warnings);
    }
    // 250 packets at 20 ms each come to roughly five seconds of capture.
    if (counters.produced % 250 == 0) {
      logging::log_debug("Audio packet stats: produced=" + std::to_string(counters.produced) + ", dropped=" +
                         std::to_string(counters.dropped) + ", sent=" + std::to_string(counters.sent_bytes) +
                         " bytes, seq=" + std::to_string(counters.sequence));
    }
    const auto now = Clock::now();
    // Reached only on passes that built a packet, so a stopped capture logs nothing. The first
    // packet after a pause longer than five seconds logs a summary at once.
    if (now - last_summary >= std::chrono::seconds(5)) {
      logging::log_info("Audio capture: " + std::to_string(counters.produced) + " packets produced, " +
                        std::to_string(counters.dropped) + " dropped, " +
                        std::to_string(counters.sent_bytes) + " bytes sent, seq=" +
                        std::to_string(counters.sequence) + ", ts=" + std::to_string(timestamp) + "ms");
      last_summary = now;
    }
  }
}

}  // namespace virelant::audio

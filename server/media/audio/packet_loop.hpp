#pragma once
// The audio packet loop: every 20 ms, while capture runs on a back end that
// produces no packets of its own (the no-op back end), one silence-metadata
// packet on the audio frame broadcast, so listeners see a live, correctly
// shaped stream; and the loop's counters and statistics lines. While the
// delivery gate is closed (capture stopped) it does not tick at all: the
// start that opens the gate wakes it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/media/audio/audio_frame.hpp"
#include "server/media/audio/audio_types.hpp"
#include "server/media/audio/delivery_gate.hpp"
#include "shared/async/broadcast.hpp"
#include "shared/async/watch.hpp"
#include "shared/log/coalesce.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::audio {

inline constexpr std::chrono::milliseconds kPacketInterval{20};

struct PacketLoopCounters {
  std::uint64_t sequence = 0;
  std::uint64_t produced = 0;
  std::uint64_t dropped = 0;
  std::uint64_t sent_bytes = 0;
};

// The "no active receivers" warning comes once, then at most once per this
// interval with the running total; the counters stay exact.
inline constexpr std::chrono::seconds kDropWarningInterval{10};

// Publishes one packet through an open gate: counts it in `stats`, sends it
// and counts the outcome in `counters`. False when the gate is closed (the
// packet is dropped and nothing is counted).
bool publish_through_gate(DeliveryGate& gate, AudioMediaFrame frame, AudioTransportStats& stats,
                          async::BroadcastSender<AudioMediaFrame>& tx, PacketLoopCounters& counters,
                          logging::RepeatCoalescer& drop_warnings);

// Runs until the shutdown signal changes or the shared state is gone.
boost::asio::awaitable<void> audio_packet_loop(std::weak_ptr<AppState> state,
                                               async::BroadcastSender<AudioMediaFrame> tx,
                                               std::shared_ptr<AudioTransportStats> stats,
                                               async::WatchReceiver<bool> shutdown);

}  // namespace virelant::audio

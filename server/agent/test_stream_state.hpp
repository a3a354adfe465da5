#pragma once
// Test only: what the agent's start-up gives every Viewer stream in the
// shared state (the damage journal, the shared encoder, the performance
// record, switched off), for tests that run a connection's sender.
#include <memory>

#include "server/core/app_state.hpp"
#include "server/media/image_updates.hpp"
#include "server/media/remote_perf_metrics.hpp"
#include "server/media/shared_encoder.hpp"

namespace virelant::agent::test_stream_state {

inline void install(AppState& state) {
  if (!state.damage_journal)
    state.damage_journal = std::make_shared<media::image_updates::SharedDamageJournal>();
  state.image_encoder = std::make_shared<media::image_updates::SharedImageEncoder>(4, state.damage_journal);
  state.remote_perf = std::make_shared<media::RemotePerfMetrics>(false);
}

}  // namespace virelant::agent::test_stream_state

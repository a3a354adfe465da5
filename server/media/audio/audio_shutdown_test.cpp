// The audio part of agent shutdown against the requests that may still come
// in while it runs: a repeated begin_shutdown (the signal task's request made
// after the sequence began) and a Viewer's stop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/core/app_state.hpp"
#include "server/media/audio/audio_engine.hpp"
#include "server/media/audio/audio_lifecycle.hpp"
#include "server/media/audio/audio_setup.hpp"
#include "server/session/roster_lock.hpp"
#include "shared/async/test_support.hpp"

namespace virelant::audio {
namespace {

TEST(AudioShutdownStop, IsNeitherSupersededByARepeatedBeginShutdownNorByALaterStop) {
  struct Case {
    const char* name;
    void (*meanwhile)(AudioLifecycle&);
  } cases[] = {
      {"begin_shutdown repeated", [](AudioLifecycle& lc) { lc.begin_shutdown(); }},
      {"a Viewer's stop", [](AudioLifecycle& lc) { (void)lc.request(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto state = std::make_shared<AppState>();
    session::install_live_state(state, session::PresenceConfig{});
    install_audio_state(*state, create_audio_engine("noop", audio_frame_broadcast()));
    auto& lifecycle = *state->audio_lifecycle;

    // The steps of AudioLifecycle::shutdown, with the other request between
    // the stop's intent and its operation.
    lifecycle.begin_shutdown();
    const auto generation = *lifecycle.request(false);
    c.meanwhile(lifecycle);
    auto stopped =
        async::test_support::run_until_done(io, lifecycle.operate(state, generation, std::nullopt, true));
    EXPECT_TRUE(stopped) << stopped.error();
  }
}

}  // namespace
}  // namespace virelant::audio

#include "server/live/send_cadence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelant::live {
namespace {

using namespace std::chrono_literals;
using Clock = SendCadence::Clock;

// Sends at the given offsets, each a change of the screen or of the pointer
// alone, then the waits of the next frame of each kind.
struct Case {
  std::string what;
  struct Send {
    std::chrono::milliseconds at;
    bool screen;
  };
  std::vector<Send> sends;
  std::chrono::milliseconds now;
  std::chrono::nanoseconds pointer_waits;
  std::chrono::nanoseconds screen_waits;
};

// At one frame a second, healthy: one interval between counted sends.
TEST(SendCadence, APointerKeepsTheCadenceOfEverySendAndTheScreenThatOfItsOwnChanges) {
  const std::vector<Case> cases{
      {"before the first send", {}, 0ms, 0ns, 0ns},
      {"a change of the screen 300 ms ago", {{0ms, true}}, 300ms, 700ms, 700ms},
      {"a pointer sent after the change holds back only the next pointer",
       {{0ms, true}, {1000ms, false}},
       1200ms,
       800ms,
       0ns},
      {"two changes of the screen stay an interval apart, a pointer between them or not",
       {{0ms, true}, {600ms, false}, {1000ms, true}},
       1400ms,
       600ms,
       600ms},
  };
  for (const Case& c : cases) {
    const media::freshness::ViewerFreshnessController freshness(1);
    const Clock::time_point start{1h};
    SendCadence cadence;
    for (const auto& send : c.sends) {
      cadence.started(start + send.at);
      if (send.screen) cadence.screen_changed();
    }
    EXPECT_EQ(cadence.delay(freshness, true, start + c.now), c.pointer_waits) << c.what;
    EXPECT_EQ(cadence.delay(freshness, false, start + c.now), c.screen_waits) << c.what;
  }
}

}  // namespace
}  // namespace virelant::live

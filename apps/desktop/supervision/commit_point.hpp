#pragma once
// The one point where a command body that changes something (the settings
// file, the access mode, a login item, the agent, the account's local
// state) commits to its change. Whether it passes is decided under the
// quit's own lock: a body that passes before the quit began makes its
// change and answers its own outcome, and the quit waits for that answer;
// one that comes after makes no change and answers "Virelant is
// quitting.". Before the point a body only reads and waits (for a lock,
// the account service), so the quit answers it at once.
#include <functional>
#include <utility>

namespace virelant::supervision {

class CommitPoint {
 public:
  // For a body called on its own, with no quit to meet: it always passes.
  CommitPoint() = default;
  explicit CommitPoint(std::function<bool()> pass) : pass_(std::move(pass)) {}

  // Once, right before the body's first change, with no wait after it that
  // a quit should cut short: true when the body may go on.
  bool pass() const { return !pass_ || pass_(); }

 private:
  std::function<bool()> pass_;
};

}  // namespace virelant::supervision

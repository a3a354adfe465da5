#pragma once
// The one point where a command body that changes something (the settings
// file, the access mode, a login item, the agent, the account's local
// state, the download permissions, Direct Access on the agent) commits to
// its change. Whether it passes is the quit's own answer, decided under the
// quit's lock: a body that passes before the quit began makes its change
// and answers its own outcome, and the quit waits for that answer; one that
// comes after makes no change and answers refusal(). Before the point a
// body only reads and waits (for a lock, the account service), so the quit
// answers it at once.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace virelant::supervision {

inline constexpr std::string_view kQuittingText = "Virelant is quitting.";

class CommitPoint {
 public:
  // For a body called on its own, with no quit to meet: it always passes.
  CommitPoint() = default;
  explicit CommitPoint(std::function<bool()> pass) : pass_(std::move(pass)) {}

  // Once, right before the body's first change, with no wait after it that
  // a quit should cut short: true when the body may go on.
  bool pass() const { return !pass_ || pass_(); }

  // What a body answers when it did not pass: it changed nothing.
  static std::unexpected<std::string> refusal() { return std::unexpected(std::string(kQuittingText)); }

 private:
  std::function<bool()> pass_;
};

}  // namespace virelant::supervision

#pragma once
// The one point where a command body that changes something (the settings
// file, the access mode, a login item, the agent, the account's stored
// session, the download permissions, Direct Access on the agent) commits to
// its change. Whether it passes is the quit's own answer, decided under the
// quit's lock: a body that passes before the quit began makes its change
// and answers its own outcome, and the quit waits for that answer; one that
// comes after makes no change and answers refusal(). Before the point a
// body only reads and waits (for a lock, the account service), so the quit
// answers it at once.
//
// Passing yields a Committed, and the writers that commands reach take one:
// a body that was never handed a point (declared to change nothing) cannot
// call them at all, and one refused at its point has nothing to call them
// with. What a refused body may still do is undo its own earlier step, by
// the paths that need no proof because the quit takes them too: a sign-in
// refused at its point revokes the session it was issued and keeps it in
// the retained list of the revocation queue. It makes no other change.
// A body that answers done without passing changed nothing; that is allowed.
// A path outside any command takes outside_command(), which always passes.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace virelant::supervision {

inline constexpr std::string_view kQuittingText = "Virelant is quitting.";

class CommitPoint;

// The proof that a change may be made: only a point that passed makes one.
// A copy is the same proof, handed on to the tasks the change starts.
class Committed {
 private:
  friend class CommitPoint;
  Committed() = default;
};

class CommitPoint {
 public:
  // For a path that runs outside any command, with no quit to meet
  // (start-up, the supervision loop, the quit's own steps, tests): it
  // always passes.
  static CommitPoint outside_command() { return CommitPoint(nullptr); }
  static Committed outside_command_proof() { return Committed(); }
  // A point that `pass` decides: the dispatcher's, under the quit's lock,
  // and tests that stand in for a quit.
  static CommitPoint decided_by(std::function<bool()> pass) { return CommitPoint(std::move(pass)); }

  // Right before the body's first change, with no wait after it that a
  // quit should cut short: the proof its writers take, or none, and the
  // body answers refusal(). Asked again once past, it stays past.
  [[nodiscard]] std::optional<Committed> pass() const {
    if (pass_ && !pass_()) return std::nullopt;
    return Committed();
  }

  // What a body answers when it did not pass: it changed nothing.
  static std::unexpected<std::string> refusal() { return std::unexpected(std::string(kQuittingText)); }

 private:
  explicit CommitPoint(std::function<bool()> pass) : pass_(std::move(pass)) {}
  std::function<bool()> pass_;
};

}  // namespace virelant::supervision

#pragma once
// Shared by every copy of a channel's sender: when the last copy lets go, the
// link's destructor tells the channel that no sender is left.
#include <memory>
#include <utility>

namespace virelant::async::detail {

template <class State>
class SenderLink {
 public:
  explicit SenderLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~SenderLink() { state_->close_senders(); }
  SenderLink(const SenderLink&) = delete;
  SenderLink& operator=(const SenderLink&) = delete;

  State& state() const noexcept { return *state_; }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace virelant::async::detail

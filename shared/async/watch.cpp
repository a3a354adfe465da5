#include "shared/async/watch.hpp"

namespace virelant::async {

boost::asio::awaitable<void> wait_until_true(WatchReceiver<bool> rx) {
  // borrow_and_update marks the value it read, so a change racing with this
  // look is still reported by changed().
  bool open = true;
  while (open && !rx.borrow_and_update()) {
    // Kept out of the loop condition: g++ 12 mishandles co_await there.
    open = co_await rx.changed();
  }
}

}  // namespace virelant::async

#pragma once
// A completion token adapter that marks an operation as the continuation of
// the task that started it.
//
// A socket write the kernel takes whole completes at once; Asio then queues
// its completion for any run-time thread and wakes one (or interrupts the
// reactor) for it. Marked as a continuation, the completion stays on the
// thread that started the write and resumes the task there once the current
// handler returns. Only for tasks that wait for the operation by suspending,
// never by blocking their thread.
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace virelant::async {

template <class Token>
struct as_continuation_t {
  Token token;
};

template <class Token>
constexpr as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
class continuation_handler {
 public:
  explicit continuation_handler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  // Found by Asio through argument-dependent lookup.
  friend bool asio_handler_is_continuation(continuation_handler*) { return true; }

  Handler handler_;
};

}  // namespace detail
}  // namespace virelant::async

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<virelant::async::as_continuation_t<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    auto wrapped = [init = std::forward<Initiation>(initiation)]<class Handler, class... InitArgs>(
                       Handler&& handler, InitArgs&&... init_args) mutable {
      std::move(init)(virelant::async::detail::continuation_handler<std::decay_t<Handler>>(
                          std::forward<Handler>(handler)),
                      std::forward<InitArgs>(init_args)...);
    };
    return async_result<Token, Signatures...>::initiate(
        std::move(wrapped), std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

// The wrapped handler keeps its executor, allocator and cancellation slot.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, virelant::async::detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const virelant::async::detail::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }

  static auto get(const virelant::async::detail::continuation_handler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio

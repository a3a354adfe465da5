#pragma once
// What every Files route handler shares: its log texts, the answers for a
// refused location and a lost task, running its work on the blocking pool
// with its own FileService copy, and reading its JSON body.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/files/file_service.hpp"
#include "server/http/extract.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/work_gate.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::files {

struct RouteTexts {
  logging::Words name;       // "stat", "bulk delete"…
  std::string_view failure;  // the 500 text when the work did not complete
};

// Root texts and names come from the Viewer: escaped, they can never forge a line.
std::string logged(std::string_view text);

// "Files <name> rejected: invalid location '<root>' (<code>)", then the error's answer.
http::Response invalid_location(logging::Cause cause, const RouteTexts& texts, std::string_view root,
                                const FileDomainError& error);
// "Files <name> rejected: <root> (<code>)", then the error's answer.
http::Response refused(logging::Cause cause, const RouteTexts& texts, std::string_view root,
                       const FileDomainError& error);
// "Files <name> task panicked: <why>", then 500 IO_ERROR with the route's failure text.
http::Response task_failed(logging::Cause cause, const RouteTexts& texts, std::string_view why);
http::Response json_answer(const nlohmann::ordered_json& body);

std::string describe_failure(const std::exception_ptr& failure);

FileService service_of(const AppState& state);

// Runs `work` on the blocking pool. Started work always runs to its end,
// also when the client goes away meanwhile. A work that throws gives its
// description instead of a result.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_files_work(F work) {
  using R = std::invoke_result_t<F>;
  std::optional<R> result;
  std::exception_ptr failure;
  try {
    R done = co_await async::run_blocking(std::move(work));
    result.emplace(std::move(done));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!result) co_return std::unexpected(describe_failure(failure));
  co_return std::move(*result);
}

// How many memory-heavy requests (listings, archives, bulk operations) run
// at once. Each holds its working set and its answer, so the agent's peak
// grows with this number; two keep one long request from stalling every
// other while leaving the event loop its cores.
inline constexpr std::size_t kHeavyWorkCapacity = 2;

// Sets up the agent's heavy-work gate when nobody has yet.
void ensure_heavy_work_gate(AppState& state);

// What heavy work needs of its request: whether the client is still there
// (checked when its turn comes), and the stop token of a shutdown.
struct RequestLink {
  std::function<bool()> gone = [] { return false; };
  std::stop_token stop;

  static RequestLink of(const http::Request& request);
  bool still_wanted() const { return !stop.stop_requested() && !gone(); }
};

// The answer for a request whose client left before its work began; nobody
// reads it.
http::Response client_gone_response();

// Waits for a place at the heavy-work gate in arrival order, then runs `work`
// as run_files_work does, and has the heap trimmed once it has ended. None,
// without running it, when the client left while the request waited.
template <class F>
boost::asio::awaitable<std::optional<std::expected<std::invoke_result_t<F>, std::string>>>
run_heavy_files_work(AppState& state, const RequestLink& link, F work);

// A POST route whose handler takes the JSON record R, and the request's link
// when it asks for one (heavy work, long work that a shutdown may cut short).
template <class R, class H>
http::Handler with_body(std::shared_ptr<AppState> state, H handler) {
  return [state, handler](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto body = co_await http::json_body<R>(req);
    if (!body) co_return std::move(body.error());
    if constexpr (std::is_invocable_v<H, std::shared_ptr<AppState>, const http::Headers&, R,
                                      const RequestLink&>) {
      const RequestLink link = RequestLink::of(req);
      co_return co_await handler(state, req.headers(), std::move(*body), link);
    } else {
      co_return co_await handler(state, req.headers(), std::move(*body));
    }
  };
}

namespace detail {
boost::asio::awaitable<async::WorkGate::Permit> enter_heavy_work(AppState& state);
void heavy_work_ended();
}  // namespace detail

template <class F>
boost::asio::awaitable<std::optional<std::expected<std::invoke_result_t<F>, std::string>>>
run_heavy_files_work(AppState& state, const RequestLink& link, F work) {
  auto permit = co_await detail::enter_heavy_work(state);
  if (!link.still_wanted()) co_return std::nullopt;
  auto done = co_await run_files_work(std::move(work));
  permit.release();
  detail::heavy_work_ended();
  co_return std::move(done);
}

}  // namespace virelant::files

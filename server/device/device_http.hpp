#pragma once
// What the Block Target Input and Privacy Screen routes share: the JSON
// error body, the session gate, the entrance check of the diagnostic line,
// and running a coordinator call on the blocking pool.
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/core/sessions.hpp"
#include "server/http/headers.hpp"
#include "server/http/response.hpp"
#include "shared/async/blocking_pool.hpp"

namespace virelant {
struct AppState;
}

namespace virelant::device {

// {"code":…,"error":…} with `status`.
http::Response error_response(std::uint16_t status, std::string_view code, std::string_view message);

// The caller's session token; 401 "UNAUTHORIZED" "Authentication required"
// for no session, including the session-less pass of Local mode.
std::expected<std::string, http::Response> authenticated_session(const http::Headers& headers,
                                                                 AppState& state);

using async::describe_exception;
using virelant::entrance_authorized;

// f() on the blocking pool; the failure text when the task itself failed.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_task(F f) {
  std::optional<std::invoke_result_t<F>> out;
  std::exception_ptr failure;
  try {
    auto value = co_await async::run_blocking(std::move(f));
    out.emplace(std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(describe_exception(failure));
  co_return std::move(*out);
}

}  // namespace virelant::device

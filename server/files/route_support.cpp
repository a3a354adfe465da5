#include "server/files/route_support.hpp"

#include "server/core/app_state.hpp"
#include "shared/async/heap_trimmer.hpp"
#include "shared/base/log_text.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::files {

std::string logged(std::string_view text) { return logging::escape_text(base::bound_text(text)); }

// The lines a Viewer can cause once per request: counted under the route's
// name and the error's code, never under a root, path or name.
http::Response invalid_location(logging::Cause cause, const RouteTexts& texts, std::string_view root,
                                const FileDomainError& error) {
  const std::string code(error.api_code());
  logging::client_line(cause, logging::Level::Warn, {texts.name, error.api_code_words()},
                       "Files " + std::string(texts.name.view()) + " rejected: invalid location '" +
                           logged(root) + "' (" + code + ")");
  return file_domain_error_response(error);
}

http::Response refused(logging::Cause cause, const RouteTexts& texts, std::string_view root,
                       const FileDomainError& error) {
  const std::string code(error.api_code());
  logging::client_line(
      cause, logging::Level::Warn, {texts.name, error.api_code_words()},
      "Files " + std::string(texts.name.view()) + " rejected: " + logged(root) + " (" + code + ")");
  return file_domain_error_response(error);
}

http::Response task_failed(logging::Cause cause, const RouteTexts& texts, std::string_view why) {
  logging::client_line(cause, logging::Level::Error, texts.name,
                       "Files " + std::string(texts.name.view()) + " task panicked: " + std::string(why));
  return file_error_response(500, "IO_ERROR", texts.failure);
}

http::Response json_answer(const nlohmann::ordered_json& body) { return json_response(200, body); }

std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown failure";
  }
}

void ensure_heavy_work_gate(AppState& state) {
  if (!state.heavy_work) state.heavy_work = std::make_shared<async::WorkGate>(kHeavyWorkCapacity);
}

RequestLink RequestLink::of(const http::Request& request) {
  return RequestLink{[&request] { return request.peer_gone(); }, request.stop_token()};
}

http::Response client_gone_response() { return http::Response::empty(503); }

namespace detail {

boost::asio::awaitable<async::WorkGate::Permit> enter_heavy_work(AppState& state) {
  if (!state.heavy_work) co_return async::WorkGate::Permit();
  co_return co_await state.heavy_work->enter();
}

void heavy_work_ended() { async::heap_trimmer().heavy_work_ended(); }

}  // namespace detail

FileService service_of(const AppState& state) {
  return state.file_service ? *state.file_service : FileService();
}

}  // namespace virelant::files

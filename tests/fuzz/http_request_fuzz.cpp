// Feeds arbitrary bytes to the request parser, the router (patterns,
// parameters, methods, middleware) with JSON and multipart bodies, and the
// static-path resolution. Invariants that must hold for every input trap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request_parse.hpp"
#include "server/http/router.hpp"
#include "server/http/static_files.hpp"

namespace {

using namespace virelant::http;
using boost::asio::awaitable;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A static path must stay relative and below the folder.
void check_static_path(std::string_view raw) {
  const auto resolved = resolve_static_path(raw);
  if (!resolved) return;
  const std::string& rel = resolved->relative;
  check(rel.empty() || rel.front() != '/');
  check(rel.find('\0') == std::string::npos);
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    check(!piece.empty() && piece != "." && piece != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

const Router& router() {
  static const Router r = [] {
    Router router;
    router.get("/api/status", [](Request&) -> awaitable<Response> { co_return Response::text(200, "ok"); });
    router.post("/api/pair", [](Request& req) -> awaitable<Response> {
      auto value = co_await json_value(req);
      if (!value) co_return std::move(value.error());
      co_return Response::text(200, value->dump());
    }, RouteOptions{.body_limit = 4096});
    router.get("/c/:secret", [](Request& req) -> awaitable<Response> {
      auto secret = path_param(req, "secret");
      check(secret.has_value());
      co_return Response::text(200, std::string(*secret));
    });
    router.get("/api/download/*filename", [](Request& req) -> awaitable<Response> {
      check(req.path_param("filename").has_value());
      co_return Response::empty(204);
    });
    router.post("/upload", [](Request& req) -> awaitable<Response> {
      auto form = Multipart::from_request(req);
      if (!form) co_return std::move(form.error());
      for (int fields = 0; fields < 64; ++fields) {
        auto next = co_await form->next_field();
        if (!next || !*next) break;
        auto text = co_await (*next)->text();
        if (!text) break;
      }
      co_return Response::empty(200);
    });
    router.fallback([](Request& req) -> awaitable<Response> {
      check_static_path(req.path());
      co_return Response::empty(404);
    });
    router.layer([](Request& req, Next next) -> awaitable<Response> {
      (void)query_map(req);
      (void)req.decoded_path();
      co_return co_await next(req);
    });
    router.layer([](Request& req, Next next) -> awaitable<Response> {
      req.set_body_limit(1 << 16);
      co_return co_await next(req);
    });
    return router;
  }();
  return r;
}

awaitable<void> route_once(Request& request, bool& answered) {
  Response r = co_await router().handle(request);
  check(r.status >= 100 && r.status <= 599);
  answered = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_static_path(bytes);
  (void)content_type_for(bytes);

  auto request = parse_request_bytes(bytes, 8 * 1024);
  if (!request) return 0;
  boost::asio::io_context io;
  bool answered = false;
  boost::asio::co_spawn(io, route_once(*request, answered), boost::asio::detached);
  io.run();
  check(answered);
  return 0;
}

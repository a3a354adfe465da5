// Feeds arbitrary bytes to the request parser, the router (patterns,
// parameters, methods, middleware) with JSON and multipart bodies, the files
// upload's reading of a multipart body (into a private home folder that is
// emptied after every input), and the static-path resolution. Invariants
// that must hold for every input trap.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/files/files_upload.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request_parse.hpp"
#include "server/http/router.hpp"
#include "server/http/static_files.hpp"

namespace {

using namespace virelant::http;
using boost::asio::awaitable;

// Runs each input along two routes: as a raw static path, and, if it parses as a request, through
// a router driven by a fresh io_context. The handlers carry checks of their own, and a failed
// check traps, which the fuzzer sees as a crash. The router and the upload home are built on first
// use and shared by later inputs, so the upload handler has to rebuild its folders before it reads
// a form.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A static path must stay relative and below the folder.
void check_static_path(std::string_view raw) {
  const auto resolved = resolve_static_path(raw);
  // A refused path is a good outcome; only an accepted one has rules to keep.
  if (!resolved) return;
  const std::string& rel = resolved->relative;
  // Joining an absolute path to a folder with std::filesystem would drop the folder, so a leading
  // slash must not survive.
  check(rel.empty() || rel.front() != '/');
  // A NUL would end the name early once it reaches a C file call, so the file opened would differ
  // from the path checked.
  check(rel.find('\0') == std::string::npos);
  std::string_view rest = rel;
  // Walks the path piece by piece. "a/b/" gives "a" and "b" and then ends, so one trailing slash
  // passes, while "a//b" gives an empty middle piece and traps.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    check(!piece.empty() && piece != "." && piece != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

// The upload's home folder: made once, emptied after each input, removed at exit.
const std::filesystem::path& upload_home() {
  // Never destroyed, so the exit handler can still use it.
  static const auto* home = [] {
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and the
    // path is built from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "virelant-upload-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] { std::filesystem::remove_all(upload_home()); });
    return made;
  }();
  return *home;
}

// remove_all accepts a folder that does not exist, so the first call works too. Without the reset,
// files left by one upload could change the outcome of the next.
void reset_upload_home() {
  std::filesystem::remove_all(upload_home() / "Documents");
  std::filesystem::create_directories(upload_home() / "Documents/in");
}

// Nothing half-written stays: no scratch folder anywhere below the home.
void check_no_scratch() {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(upload_home())) {
    check(!entry.path().filename().string().starts_with(".virelant-files-"));
  }
}

awaitable<Response> files_upload(Request& req) {
  using namespace virelant::files;
  auto form = Multipart::from_request(req);
  if (!form) co_return std::move(form.error());
  reset_upload_home();
  const FileService service(upload_home(), RootVisibilityPolicy{});
  const UploadOutcome outcome = co_await stream_files_upload(UploadLimits{4096, 3}, service, *form,
                                                             virelant::logging::Cause::session(1));
  // Refused uploads come through here as well: they too must map to one of the listed statuses,
  // carry a text and leave no scratch folder. A 500, for example, traps.
  Response r = files_upload_response(outcome);
  check(r.status == 200 || r.status == 400 || r.status == 403 || r.status == 404 || r.status == 409);
  check(!r.body_text().empty());
  check_no_scratch();
  co_return r;
}

// Built once, on the first request. Handlers must not keep anything from a request, or a crash
// would depend on earlier inputs and not replay alone.
const Router& router() {
  static const Router r = [] {
    Router router;
    router.get("/api/status", [](Request&) -> awaitable<Response> { co_return Response::text(200, "ok"); });
    router.post(
        "/api/pair",
        [](Request& req) -> awaitable<Response> {
          auto value = co_await json_value(req);
          if (!value) co_return std::move(value.error());
          co_return Response::text(200, value->dump());
        },
        RouteOptions{.body_limit = 4096});
    router.get("/c/:secret", [](Request& req) -> awaitable<Response> {
      auto secret = path_param(req, "secret");
      // The handler runs only when the pattern matched, so a missing parameter means that matching
      // and extraction disagree.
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
      // Reads at most 64 fields, and stops sooner on a parse error, at the end of the form or when
      // a field's text can't be read.
      for (int fields = 0; fields < 64; ++fields) {
        auto next = co_await form->next_field();
        if (!next || !*next) break;
        auto text = co_await (*next)->text();
        if (!text) break;
      }
      co_return Response::empty(200);
    });
    router.post("/api/files/upload", files_upload, RouteOptions{.upload = true});
    // Repeats the static path check on the path as the parser extracted it, which can differ from
    // the raw input checked first.
    router.fallback([](Request& req) -> awaitable<Response> {
      check_static_path(req.path());
      co_return Response::empty(404);
    });
    // The results are dropped: the calls are there to run query parsing and path decoding on
    // requests that may never reach a handler using them.
    router.layer([](Request& req, Next next) -> awaitable<Response> {
      (void)query_map(req);
      (void)req.decoded_path();
      co_return co_await next(req);
    });
    router.layer([](Request& req, Next next) -> awaitable<Response> {
      // 65536 bytes for ordinary bodies and 32768 for uploads.
      req.set_body_limit(1 << 16);
      req.set_upload_body_limit(1 << 15);
      co_return co_await next(req);
    });
    return router;
  }();
  return r;
}

// Holds both arguments by reference, so the caller must keep them alive until the io_context has
// finished. The flag is set last, after the status check.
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
  // The detached token discards exceptions, and run() also returns when a coroutine is stuck with
  // no work pending. In both cases the flag is still false, so this check is what reports them.
  check(answered);
  return 0;
}

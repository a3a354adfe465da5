// Upload authority and the quick upload through their routes: connection
// identity and role decide the authority's answer; uploads are staged,
// published without replacing and refused at once when too large.
#include "server/files/quick_upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/core/app_state.hpp"
#include "server/files/upload_authority.hpp"
#include "server/http/server.hpp"
#include "server/http/testing.hpp"
#include "server/session/roster_lock.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_client.hpp"

namespace virelant::files::quick_upload {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using http::Headers;
using http::Method;
using nlohmann::json;

// Used for the bodies and for the Content-Type headers, which must name the same boundary for the
// parts to be found.
constexpr std::string_view kQuickBoundary = "b0undary";
// Exactly 1 MiB, so the refusal texts read "1 MB".
constexpr std::uint64_t kMaxFile = 1024 * 1024;

// Without a file name the part is sent with no filename parameter, and the handler stores it as
// "unnamed".
struct UploadPart {
  std::optional<std::string> file_name;
  std::string data;
};

// With close false the last boundary is left out, as in a body that is still being sent. An empty
// list gives only the closing boundary, a valid form without files.
std::string multipart(const std::vector<UploadPart>& parts, bool close = true) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kQuickBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  if (close) body += "--" + std::string(kQuickBoundary) + "--\r\n";
  return body;
}

// Sets up a live state with two paired sessions, one in control and one only viewing, and sends
// requests through the real routes. Each test has its own state and its own temporary folder.
class QuickUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->mode_requires_pairing = true;
    state_->upload_max_file_bytes = kMaxFile;
    state_->upload_max_files = 5;
    session::install_live_state(state_, session::PresenceConfig{});
    controller_ = create_session(*state_).token;
    viewer_ = create_session(*state_).token;
    auto roster = session::lock_roster(*state_);
    // Kept because the upload picker's reservation is made for a connection number, not for a
    // token.
    connection_ = *roster->add_session(controller_, std::nullopt);
    ASSERT_TRUE(roster->take_vacant_control(controller_));
    roster->add_session(viewer_, std::nullopt);
    std::lock_guard lock(state_->sessions.mutex);
    // The identity a request must repeat in x-virelant-upload-connection when it sends that
    // header; the tests use "rev-1" as a stale one.
    state_->sessions.sessions.find(controller_)->second.screen_lease_revision = "rev-2";
  }

  std::shared_ptr<http::Router> router() {
    auto r = std::make_shared<http::Router>();
    mount_quick_upload_routes(*r, state_);
    // Seven times the file limit leaves room for the five files allowed plus the multipart
    // framing, and lets a single oversized file get past the body check to the check per file.
    const std::uint64_t limit = kMaxFile * 7;
    r->layer([limit](http::Request& req, http::Next next) -> net::awaitable<http::Response> {
      req.set_upload_body_limit(limit);
      co_return co_await next(req);
    });
    return r;
  }

  // An empty token leaves the Authorization header out altogether, and so does a missing
  // connection for its own header.
  http::Response authority(const std::string& token, std::optional<std::string> connection = std::nullopt) {
    Headers h;
    if (!token.empty()) h.add("authorization", "Bearer " + token);
    if (connection) h.add("x-virelant-upload-connection", *connection);
    return http::testing::handle(*router(),
                                 http::Request::make(Method::Get, "/api/upload/authority", std::move(h)));
  }

  // An empty token here means the controller's, unlike in authority(). The folder variable belongs
  // to the whole process, so it is set only around the request.
  http::Response upload(const std::string& body, std::optional<std::string> connection = std::nullopt,
                        const std::string& token = "") {
    Headers h{{"authorization", "Bearer " + (token.empty() ? controller_ : token)},
              {"content-type", "multipart/form-data; boundary=" + std::string(kQuickBoundary)}};
    if (connection) h.add("x-virelant-upload-connection", *connection);
    ::setenv("VIRELANT_UPLOAD_DIR", folder_.c_str(), 1);
    auto answer =
        http::testing::handle(*router(), http::Request::make(Method::Post, "/upload", std::move(h), body));
    ::unsetenv("VIRELANT_UPLOAD_DIR");
    return answer;
  }

  // Lists hidden names too, so a staging file left behind would show up. A missing folder counts
  // as empty, since the first authorized upload creates it; sorting is needed because directory
  // order is unspecified.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    if (!fs::exists(folder_)) return names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static void expect_error(const http::Response& r, int status, std::string_view code,
                           std::string_view error) {
    EXPECT_EQ(r.status, status) << r.body_text();
    const auto body = json::parse(r.body_text());
    EXPECT_EQ(body["code"], code);
    EXPECT_EQ(body["error"], error);
  }

  testkit::TempDir dir_ = testkit::temp_dir("quick-upload");
  // Neither level exists at the start, so the first upload also has to create the folders.
  // Initialized from dir_, which must stay declared before it.
  fs::path folder_ = dir_ / "drop" / "here";
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::string controller_;
  std::string viewer_;
  std::uint64_t connection_ = 0;
};

TEST(QuickUploadNames, SanitizeAndVariants) {
  // The checks run in a fixed order, and the reason shows which came first: "\\share" becomes
  // "/share" and is refused as absolute before the traversal check sees it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty filename"},
      {"/etc/passwd", "absolute path not allowed"},
      {"\\share", "absolute path not allowed"},
      {"a/b.txt", "path traversal not allowed"},
      {"a\\b.txt", "path traversal not allowed"},
      {"..", "path traversal not allowed"},
      {"x/..", "path traversal not allowed"},
      {"dir/", "path traversal not allowed"},
      {".hidden", "hidden or system file not allowed"},
      {"DeskTop.INI", "hidden or system file not allowed"},
      {"thumbs.db", "hidden or system file not allowed"},
  };
  for (const auto& [name, reason] : refused) EXPECT_EQ(sanitize_basename(name).error(), reason) << name;
  EXPECT_EQ(sanitize_basename("report.pdf"), "report.pdf");
  EXPECT_EQ(name_variant("report.pdf", 1), "report-1.pdf");
  EXPECT_EQ(name_variant("notes", 1), "notes-1");
  // Only the last dot splits the name: stem "archive.tar", extension ".gz".
  EXPECT_EQ(name_variant("archive.tar.gz", 2), "archive.tar-2.gz");
  EXPECT_EQ(name_variant("notes", 0), "notes");
}

TEST_F(QuickUpload, AuthorityByConnectionIdentityAndRole) {
  const auto ok = authority(controller_);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body_text(), "");
  EXPECT_EQ(ok.headers.get("cache-control"), "no-store");
  EXPECT_EQ(authority(controller_, "rev-2").status, 204);
  // The last two begin with the right identity and add one control character, so they pass only if
  // the header is compared whole and not trimmed or cut.
  for (const std::string& stale : {std::string("rev-1"), std::string("rev-2\x7f"), std::string("rev-2\n")}) {
    const auto changed = authority(controller_, stale);
    expect_error(changed, 409, "UPLOAD_CONNECTION_CHANGED",
                 "The Viewer connection changed before the upload started.");
    EXPECT_EQ(changed.headers.get("cache-control"), "no-store");
  }
  expect_error(authority(viewer_), 403, "FORBIDDEN", "Only the controller can upload files");
  // A correct identity does not stand in for a token.
  expect_error(authority("", "rev-2"), 401, "UNAUTHORIZED", "Unauthorized");
  state_->upload_requires_controller = false;
  EXPECT_EQ(authority(viewer_).status, 204);
  // A session whose /ws connection is gone from the roster.
  session::lock_roster(*state_)->sessions.front().authority->revoke_with_scope(true);
  // The identity still matches, so the refusal comes from the revoked roster entry. front() is the
  // controller's, because SetUp adds it first.
  expect_error(authority(controller_, "rev-2"), 409, "UPLOAD_CONNECTION_CHANGED",
               "The Viewer connection changed before the upload started.");
}

TEST_F(QuickUpload, StoresWithoutReplacingAndConsumesTheReservation) {
  // Reserved for the controller's connection and still 120 seconds from running out, so it is the
  // upload, not the deadline, that clears it.
  session::lock_roster(*state_)->upload_picker =
      session::UploadPickerReserved{connection_, session::LiveClock::now() + std::chrono::seconds(120)};
  const auto first = upload(multipart({{"report.pdf", "one"}}), "rev-2");
  ASSERT_EQ(first.status, 200) << first.body_text();
  EXPECT_EQ(first.body_text(),
            R"x({"code":"OK","errors":[],"saved":["report.pdf (3 bytes)"],"status":"ok"})x");
  EXPECT_TRUE(
      std::holds_alternative<session::UploadPickerNone>(session::lock_roster(*state_)->upload_picker));

  // One part for each outcome: "report.pdf" is taken and becomes "report-1.pdf", the nameless part
  // becomes "unnamed", "a/b" is refused, and "notes" shows that the loop goes on after a refusal.
  const auto second =
      upload(multipart({{"report.pdf", "second"}, {std::nullopt, "x"}, {"a/b", "y"}, {"notes", "z"}}));
  ASSERT_EQ(second.status, 200) << second.body_text();
  const auto body = json::parse(second.body_text());
  EXPECT_EQ(body["status"], "partial");
  EXPECT_EQ(body["code"], "PARTIAL_FAILURE");
  EXPECT_EQ(body["saved"], json({"report-1.pdf (6 bytes)", "unnamed (1 bytes)", "notes (1 bytes)"}));
  EXPECT_EQ(body["errors"], json({"a/b: rejected (path traversal not allowed)"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"notes", "report-1.pdf", "report.pdf", "unnamed"}));
  for (const auto& name : stored()) {
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
    // The mode given to the staging file stays with it through publication.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(testkit::read_file(folder_ / "report.pdf"), "one");
  EXPECT_EQ(testkit::read_file(folder_ / "report-1.pdf"), "second");

  // A stale connection identity stores nothing.
  expect_error(upload(multipart({{"late.txt", "x"}}), "rev-1"), 409, "UPLOAD_CONNECTION_CHANGED",
               "The Viewer connection changed before the upload started.");
  expect_error(upload(multipart({{"x.txt", "x"}}), std::nullopt, viewer_), 403, "FORBIDDEN",
               "Only the controller can upload files");
  // Still the four files from before: neither refused request added one.
  EXPECT_EQ(stored().size(), 4u);
}

TEST_F(QuickUpload, EmptyTooManyAndRefusedOnly) {
  expect_error(upload(multipart({})), 400, "NO_FILES", "No files uploaded");
  std::vector<UploadPart> six;
  // f0 to f4 are stored; f5 raises the count to 6, over the limit of 5, and is reported without
  // its name.
  for (int i = 0; i < 6; ++i) six.push_back({"f" + std::to_string(i), "d"});
  const auto capped = json::parse(upload(multipart(six)).body_text());
  EXPECT_EQ(capped["saved"].size(), 5u);
  EXPECT_EQ(capped["errors"], json({"Too many files (max 5)"}));
  // With nothing saved the status is 400 instead of a partial 200.
  const auto refused = upload(multipart({{".env", "x"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body_text(),
      R"x({"code":"INVALID_FILENAME","error":"Upload failed","errors":[".env: rejected (hidden or system file not allowed)"]})x");
}

TEST_F(QuickUpload, SecondFileOverTheLimitEndsTheRequestAndKeepsTheFirst) {
  // The second file is one byte over the limit. "good.bin" is already published by then, and
  // "after" is never reached.
  const auto answer =
      upload(multipart({{"good.bin", "ok"}, {"big.bin", std::string(kMaxFile + 1, 'x')}, {"after", "z"}}));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(
      answer.body_text(),
      R"x({"code":"FILE_TOO_LARGE","error":"File too large","errors":["big.bin exceeds size limit (1 MB)"]})x");
  EXPECT_EQ(stored(), (std::vector<std::string>{"good.bin"}));  // no staging file left behind
}

// Over a real connection the 413s arrive while most of the body is unsent,
// and the connection closes.
TEST_F(QuickUpload, TooLargeIsAnsweredAtOnce) {
  net::io_context io;
  // Port 0 lets the system pick a free port, which local_port then reports.
  auto server = http::HttpServer::bind_address(io.get_executor(), net::ip::make_address("127.0.0.1"), 0);
  ASSERT_TRUE(server);
  const auto port = server->local_port();
  // Never expires by itself; cancelling it is the signal for the server to stop.
  net::steady_timer stop(io, std::chrono::steady_clock::time_point::max());
  auto holder = std::make_shared<http::HttpServer>(std::move(*server));
  net::co_spawn(
      io,
      [holder, r = router(), &stop]() -> net::awaitable<void> {
        // serve gets an awaitable that finishes when the timer is cancelled; as_tuple delivers the
        // cancellation as a value instead of an exception. The inner lambda is a temporary, but it
        // lives until this whole co_await ends, so its reference to stop stays usable.
        co_await holder->serve(r, [&stop]() -> net::awaitable<void> {
          co_await stop.async_wait(net::as_tuple(net::use_awaitable));
        }());
      },
      net::detached);
  // The server needs its own thread because the client calls below hold up the test's thread until
  // they have their answer.
  std::thread runner([&io] { io.run(); });
  ::setenv("VIRELANT_UPLOAD_DIR", folder_.c_str(), 1);

  // Ends after a complete header line without the blank one, so each request can add its own
  // Content-Length.
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + controller_ +
                           "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kQuickBoundary) +
                           "\r\n";
  // A declared length over the body limit: nothing of the body is sent.
  const auto declared = testkit::http_raw(
      "127.0.0.1", port, head + "Content-Length: " + std::to_string(kMaxFile * 7 + 1) + "\r\n\r\n",
      {.until_close = true});
  ASSERT_TRUE(declared) << declared.error();
  EXPECT_TRUE(declared->starts_with("HTTP/1.1 413")) << *declared;
  EXPECT_NE(
      declared->find(
          R"x("error":"Request body too large","errors":["Upload exceeds size limit (1 MB per file, 5 files)"])x"),
      std::string::npos);
  EXPECT_NE(declared->find("connection: close"), std::string::npos);

  // A part over the file limit: a quarter of the declared body is sent.
  const std::string part = multipart({{"big.bin", std::string(kMaxFile + 10, 'x')}}, false);
  // Four times a part of just over 1 MiB declares a little over 4 MiB, under the 7 MiB body limit.
  // The refusal must therefore come from the limit per file.
  const auto streamed = testkit::http_raw(
      "127.0.0.1", port, head + "Content-Length: " + std::to_string(part.size() * 4) + "\r\n\r\n" + part,
      {.until_close = true});
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_TRUE(streamed->starts_with("HTTP/1.1 413")) << streamed->substr(0, 200);
  EXPECT_NE(streamed->find(R"("error":"File too large")"), std::string::npos);
  // Can be checked as soon as the answer is in, because the handler waits for the staging file's
  // removal before it answers.
  EXPECT_TRUE(stored().empty());

  ::unsetenv("VIRELANT_UPLOAD_DIR");
  // Posted so that the timer is touched only on the thread running io, as timers are not made for
  // use from two threads at once. When serve has ended, run() has no work left and join returns.
  net::post(io, [&stop] { stop.cancel(); });
  runner.join();
}

}  // namespace
}  // namespace virelant::files::quick_upload

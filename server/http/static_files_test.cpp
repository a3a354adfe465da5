#include "server/http/static_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "server/http/testing.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/base/serving_thread.hpp"

namespace virelant::http {
namespace {

namespace fs = std::filesystem;
using testing::handle;

TEST(StaticPath, RefusesEveryWayOutOfTheFolder) {
  struct Case {
    const char* raw;
    std::optional<std::string> relative;
  };
  const std::vector<Case> cases = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets//./app.js", "assets/app.js"},
      {"/a%20b.txt", "a b.txt"},
      {"/assets/../../etc/passwd", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/%2e%2e/%2e%2e/etc/passwd", std::nullopt},
      {"/%2E%2E/etc/passwd", std::nullopt},
      {"/assets/%2e%2e%2fsecret", std::nullopt},
      {"/..%2f..%2fetc/passwd", std::nullopt},
      {"/assets%2Fapp.js", std::nullopt},
      {"/file%00.html", std::nullopt},
      {"/%FF.txt", std::nullopt},
      {"/assets/..", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
      // "..." is an ordinary name, and a backslash is an ordinary byte here.
      {"/...", "..."},
      {"/..\\x", "..\\x"},
  };
  for (const auto& c : cases) {
    const auto got = resolve_static_path(c.raw);
    ASSERT_EQ(got.has_value(), c.relative.has_value()) << c.raw;
    if (got) {
      EXPECT_EQ(got->relative, *c.relative) << c.raw;
    }
  }
}

TEST(StaticPath, ContentTypeByExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("a.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.unknownext"), "application/octet-stream");
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("virelant-static-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "web";
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    write(root_ / "index.html", "<html>root</html>");
    write(root_ / "assets" / "app.js", "console.log(1)");
    write(root_ / "docs" / "index.html", "docs");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    fs::create_symlink("../app.js",
                       root_ / "assets" / "link-outside-dir");  // resolves to root/app.js: missing
    fs::create_symlink("app.js", root_ / "assets" / "alias.js");
    router_.fallback(static_files(root_));
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  static std::string read_body(const Response& r) {
    if (const auto* s = std::get_if<std::string>(&r.body)) return *s;
    const auto& f = std::get<FileBody>(r.body);
    std::string out(f.size, '\0');
    EXPECT_EQ(::pread(f.file->get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  Response get(const std::string& target, Method method = Method::Get) {
    return handle(router_, Request::make(method, target));
  }

  fs::path base_, root_;
  Router router_;
};

TEST_F(StaticFilesTest, ServesFilesAndFolderIndexes) {
  auto r = get("/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(read_body(r), "console.log(1)");

  r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_body(r), "<html>root</html>");

  r = get("/docs/");
  EXPECT_EQ(read_body(r), "docs");
  EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");

  EXPECT_EQ(read_body(get("/assets/alias.js")), "console.log(1)");
  EXPECT_EQ(get("/assets/app.js", Method::Head).status, 200);
}

// On a serving thread a request is answered there only from what the
// kernel's caches hold, every other file-system call runs on the pool
// (debug builds assert it); a large file stays a file body, whose last
// close runs there too.
TEST_F(StaticFilesTest, ServesFromThePoolOnAServingThread) {
  const std::string large(300 * 1024, 'x');
  write(root_ / "large.bin", large);
  {
    const base::ServingThread serving;
    auto small = get("/assets/app.js");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(read_body(small), "console.log(1)");
    auto big = get("/large.bin");
    ASSERT_EQ(big.status, 200);
    ASSERT_TRUE(std::holds_alternative<FileBody>(big.body));
    EXPECT_EQ(read_body(big), large);
    EXPECT_EQ(get("/docs").status, 307);
    EXPECT_EQ(get("/missing.js").status, 404);
  }
  EXPECT_TRUE(async::default_blocking_pool().wait_idle(std::chrono::seconds(10)));
}

// Every kind of path gets one answer whether it is looked up from the
// kernel's caches (on a serving thread) or on the pool; once the pool has
// looked a path up, the caches answer it themselves, an absence included,
// and a large file's body is the descriptor of that lookup.
TEST_F(StaticFilesTest, TheCachesAndThePoolGiveOneAnswer) {
  write(root_ / "large.bin", std::string(kReadWholeLimit + 1, 'x'));
  struct Case {
    const char* path;
    std::uint16_t status;
    bool cached;  // answered from the caches once warm
  };
  const std::vector<Case> cases = {
      {"/", 200, true},
      {"/docs", 307, true},
      {"/docs/", 200, true},
      {"/missing.js", 404, true},
      {"/missing/deeper.js", 404, true},
      {"/assets/link-outside-dir", 404, true},
      {"/assets/app.js", 200, true},
      {"/assets/app.js/", 404, true},
      {"/large.bin", 200, true},
      {"/assets/../../secret.txt", 404, true},
      // Refused by the kernel (RESOLVE_BENEATH): the pool says so.
      {"/escape.txt", 404, false},
  };
  const std::string_view query = "x=1";
  for (const auto& c : cases) {
    // A lookup from the caches also gives up where the kernel's lockless
    // walk has to restart (a mount anywhere on the machine meanwhile, or the
    // entry reclaimed), and the pool answers then: a few tries, each warmed.
    std::optional<Response> pooled;
    std::optional<Response> cached;
    for (int attempt = 0; attempt < 10 && !cached; ++attempt) {
      pooled = static_file_answer(root_, c.path, query, ReadWait::May);
      ASSERT_TRUE(pooled) << c.path;
      EXPECT_EQ(pooled->status, c.status) << c.path;
      const base::ServingThread serving;
      cached = static_file_answer(root_, c.path, query, ReadWait::CachedOnly);
    }
    ASSERT_EQ(cached.has_value(), c.cached) << c.path;
    if (!cached) continue;
    EXPECT_EQ(cached->status, pooled->status) << c.path;
    for (const char* header : {"content-type", "location"}) {
      EXPECT_EQ(cached->headers.get(header), pooled->headers.get(header)) << c.path << " " << header;
    }
    EXPECT_EQ(cached->body.index(), pooled->body.index()) << c.path;
    EXPECT_EQ(read_body(*cached), read_body(*pooled)) << c.path;
  }
}

TEST_F(StaticFilesTest, FolderWithoutSlashRedirectsToSafeLocation) {
  auto r = get("/docs?x=1");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.get("location"), "/docs/?x=1");
  // A doubled leading slash must not become a redirect to another host.
  r = get("//docs");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.get("location"), "/docs/");
}

TEST_F(StaticFilesTest, NothingAndEscapesAre404WithEmptyBody) {
  for (const char* target :
       {"/missing.css", "/empty/", "/assets/app.js/", "/assets/../../secret.txt", "/%2e%2e/secret.txt",
        "/escape.txt", "/assets/link-outside-dir", "/api/unknown"}) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body_size(), 0u) << target;
  }
}

TEST_F(StaticFilesTest, OtherMethodsAre405) {
  const auto r = get("/index.html", Method::Post);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("allow"), "GET,HEAD");
}

}  // namespace
}  // namespace virelant::http

// The Files API of a real agent, end to end over HTTP: a Viewer pairs on a
// Tailscale address, takes control over /ws and browses and changes a
// fixture tree in the agent's private HOME. The address comes from a
// network namespace the test creates; without root or `ip` the test skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpHeaders;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.20";
constexpr std::uint16_t kPort = 19826;

testkit::HttpResponse request(const std::string& method, const std::string& target, HttpHeaders headers = {},
                              const std::string& body = {}) {
  auto r = testkit::http_request(kHost, kPort, method, target, headers, body, 60s);
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  return r ? *r : testkit::HttpResponse{};
}

json error_body(std::string_view code, std::string_view error) { return {{"code", code}, {"error", error}}; }

struct Viewer {
  std::string token;
  std::optional<testkit::WsClient> ws;

  testkit::HttpResponse post(const std::string& route, const json& body) const {
    return request("POST", "/api/files/" + route,
                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body.dump());
  }
  testkit::HttpResponse roots() const {
    return request("GET", "/api/files/roots", {{"Authorization", "Bearer " + token}});
  }
};

Viewer connect(const std::string& code_or_token, bool pair, const std::string& origin) {
  Viewer v;
  if (pair) {
    auto paired = request("POST", "/api/pair", {{"Content-Type", "application/json"}},
                          json{{"code", code_or_token}}.dump());
    EXPECT_EQ(paired.status, 200) << paired.body;
    v.token = paired.json().value("session_token", "");
  } else {
    v.token = code_or_token;
  }
  auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", origin}});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  if (!ws) return v;
  EXPECT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", v.token}}.dump()));
  EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
  v.ws = std::move(*ws);
  return v;
}

std::string logs_of(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "Library/Logs/Virelant", ec)) {
    if (auto text = testkit::read_file(entry.path())) all += *text;
  }
  return all;
}

bool has_scratch(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".virelant-files-")) return true;
  }
  return false;
}

// A chain of `depth` folders named "d" below `top`, made through
// descriptors: its paths are far longer than any path the system takes.
void make_deep_tree(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

std::vector<std::string> names_in(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.at("entries")) out.push_back(e.at("name"));
  return out;
}

// A bulk selection: an array of component arrays.
json selection(std::initializer_list<std::vector<std::string>> paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p);
  return out;
}

void write(const fs::path& path, std::string_view text = "x") {
  ASSERT_TRUE(testkit::write_file(path, text));
}

TEST(FilesE2e, ControllerBrowsesAndChangesTheHomeFolder) {
  std::string why;
  // The agent's private HOME in memory where the system has it: the deep
  // tree below is 100,000 folders, which take minutes on a busy disk.
  const char* old_tmp = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  auto started = testkit::TailscaleAgent::start(&why, "vl-files", kHost);
  if (saved_tmp) {
    ::setenv("TMPDIR", saved_tmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const fs::path home = t.agent.home();
  const std::string origin = std::string("http://") + kHost + ":" + std::to_string(kPort);

  // Fixtures: Desktop and Movies are links, the rest real folders.
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", home / "Desktop");
  fs::create_directory_symlink(home / "elsewhere", home / "Movies");
  const fs::path docs = home / "Documents";
  for (const auto* d : {"b", "A", "Library", ".hidden", "sub/inner"}) fs::create_directories(docs / d);
  for (const auto* f : {"a.txt", "B.txt", "THUMBS.DB", "sub/inner/x.txt"}) write(docs / f);
  fs::create_symlink("a.txt", docs / "link");
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Pictures");

  auto ran = t.ns.run_inside([&] {
    // Body checks come first, even without a session.
    EXPECT_EQ(request("POST", "/api/files/list", {{"Content-Type", "text/plain"}}, "{}").status, 415);
    EXPECT_EQ(
        request("POST", "/api/files/list", {{"Content-Type", "application/json"}}, R"({"path":[]})").status,
        422);
    auto unauthorized = request("GET", "/api/files/roots");
    EXPECT_EQ(unauthorized.status, 401);
    EXPECT_EQ(unauthorized.json(), error_body("UNAUTHORIZED", "Unauthorized"));

    Viewer admin = connect(t.code, true, origin);
    const json not_controller = error_body("FORBIDDEN", "Only the active Controller can access Files");
    auto nobody = admin.roots();
    EXPECT_EQ(nobody.status, 403);
    EXPECT_EQ(nobody.json(), not_controller);

    ASSERT_TRUE(admin.ws->send_text(R"({"type":"request_control"})"));
    ASSERT_TRUE(testkit::wait_until([&] { return admin.roots().status == 200; }, 10s, 50ms));

    // A second paired Viewer that is connected but not the Controller.
    t.agent.send_signal(SIGUSR1);
    const std::string marker = "Pairing code regenerated (SIGUSR1): ";
    const auto notice = t.agent.wait_for_stdout_line(marker, 10s);
    ASSERT_TRUE(notice);
    Viewer other = connect(notice->substr(notice->find(marker) + marker.size(), 6), true, origin);
    EXPECT_EQ(other.roots().json(), not_controller);
    EXPECT_EQ(other.post("list", {{"root", "documents"}}).json(), not_controller);
    EXPECT_EQ(other.post("bulk/delete", {{"root", "documents"}, {"paths", selection({{"a.txt"}})}}).status,
              403);

    // Roots: six, in order; linked Desktop and Movies unavailable.
    auto roots = admin.roots();
    ASSERT_EQ(roots.status, 200);
    const json expected_roots = {{"roots",
                                  {{{"id", "home"}, {"label", "Home"}, {"available", true}},
                                   {{"id", "desktop"}, {"label", "Desktop"}, {"available", false}},
                                   {{"id", "documents"}, {"label", "Documents"}, {"available", true}},
                                   {{"id", "downloads"}, {"label", "Downloads"}, {"available", true}},
                                   {{"id", "pictures"}, {"label", "Pictures"}, {"available", true}},
                                   {{"id", "movies"}, {"label", "Movies"}, {"available", false}}}}};
    EXPECT_EQ(roots.json(), expected_roots);
    EXPECT_EQ(roots.body.find("\"id\""), roots.body.find("{\"id\"") + 1) << "members keep their order";

    // Listing: hidden, Library and thumbs.db left out; folders, files, links.
    auto listed = admin.post("list", {{"root", "documents"}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(names_in(listed.json()), (std::vector<std::string>{"A", "b", "sub", "a.txt", "B.txt", "link"}));
    EXPECT_EQ(listed.json().at("root"), "documents");
    EXPECT_EQ(listed.json().at("path"), json::array());
    const json file = listed.json().at("entries").at(3);
    EXPECT_EQ(file.at("kind"), "file");
    EXPECT_EQ(file.at("size"), 1);
    EXPECT_TRUE(file.at("modifiedAt").is_number_integer());
    EXPECT_EQ(listed.json().at("entries").at(5).at("kind"), "symlink");
    // The array form of the body.
    EXPECT_EQ(names_in(admin.post("list", json::array({"documents", {"sub"}})).json()),
              (std::vector<std::string>{"inner"}));

    // Refusals of roots and paths.
    struct Refusal {
      json body;
      int status;
      json answer;
    };
    const Refusal refusals[] = {
        {{{"root", "desktop"}}, 403, error_body("FORBIDDEN", "symlink escapes the allowed root")},
        {{{"root", "Documents"}}, 403, error_body("FORBIDDEN", "unknown or unavailable root")},
        {{{"root", "documents"}, {"path", {".."}}},
         400,
         error_body("INVALID_FILENAME", "invalid path: `.` and `..` components are not allowed")},
        {{{"root", "documents"}, {"path", {"sub/inner"}}},
         400,
         error_body("INVALID_FILENAME", "invalid path: path separators are not allowed inside components")},
        {{{"root", "documents"}, {"path", {"sub", "a\x01"}}},
         400,
         error_body("INVALID_FILENAME", "invalid path: unsafe character in path component")},
        {{{"root", "documents"}, {"path", {"sub", ""}}},
         400,
         error_body("INVALID_FILENAME", "invalid path: empty path component")},
        // A drive letter is an ordinary name here: there is no such folder.
        {{{"root", "documents"}, {"path", {"C:"}}}, 404, error_body("NOT_FOUND", "path not found")},
        {{{"root", "documents"}, {"path", {"a.txt"}}}, 404, error_body("NOT_FOUND", "not a directory")},
        {{{"root", "documents"}, {"path", {"Library"}}},
         403,
         error_body("FORBIDDEN", "not accessible under the current visibility policy")},
    };
    for (const auto& r : refusals) {
      auto got = admin.post("list", r.body);
      EXPECT_EQ(got.status, r.status) << r.body.dump();
      EXPECT_EQ(got.json(), r.answer) << r.body.dump();
    }

    // Single items.
    auto stat = admin.post("stat", {{"root", "home"}});
    EXPECT_EQ(stat.json().at("entry").at("name"), "Home");
    EXPECT_EQ(stat.json().at("entry").at("kind"), "directory");
    const json ok = {{"status", "ok"}};
    EXPECT_EQ(admin.post("mkdir", {{"root", "documents"}, {"name", "new"}}).json(), ok);
    EXPECT_EQ(admin.post("mkdir", {{"root", "documents"}, {"name", "new"}}).json(),
              error_body("ALREADY_EXISTS", "destination already exists"));
    EXPECT_EQ(admin.post("rename", {{"root", "documents"}, {"path", {"new"}}, {"name", "renamed"}}).json(),
              ok);
    EXPECT_EQ(
        admin.post("copy", {{"root", "documents"}, {"path", {"a.txt"}}, {"destination", {"renamed"}}}).json(),
        ok);
    EXPECT_EQ(
        admin.post("move", {{"root", "documents"}, {"path", {"B.txt"}}, {"destination", {"renamed"}}}).json(),
        ok);
    EXPECT_EQ(
        admin.post("move", {{"root", "documents"}, {"path", {"sub"}}, {"destination", {"sub", "inner"}}})
            .json(),
        error_body("CANNOT_MOVE_INTO_SELF", "a folder cannot be placed inside itself"));
    EXPECT_EQ(admin.post("delete", {{"root", "documents"}, {"path", json::array()}}).json(),
              error_body("FORBIDDEN", "the top-level root cannot be renamed or deleted"));
    EXPECT_TRUE(fs::exists(docs / "renamed/a.txt"));
    EXPECT_TRUE(fs::exists(docs / "renamed/B.txt"));
    EXPECT_FALSE(fs::exists(docs / "B.txt"));
    EXPECT_EQ(admin.post("delete", {{"root", "documents"}, {"path", {"renamed"}}}).json(), ok);
    EXPECT_FALSE(fs::exists(docs / "renamed"));

    // A copy that fails half-way leaves neither the item nor a scratch folder.
    fs::create_directories(docs / "piped/a");
    write(docs / "piped/a/file");
    ASSERT_EQ(::mkfifo((docs / "piped/a/pipe").c_str(), 0600), 0);
    auto failed = admin.post("copy", {{"root", "documents"}, {"path", {"piped"}}, {"destination", {"b"}}});
    EXPECT_EQ(failed.json(), error_body("INVALID_FILENAME", "invalid path: unsupported filesystem entry"));
    EXPECT_TRUE(fs::is_empty(docs / "b"));

    // Bulk: the whole selection, then a failure in the middle.
    for (const auto* f : {"one", "two", "three"}) write(home / "Downloads" / f);
    EXPECT_EQ(
        admin
            .post("bulk/delete", {{"root", "downloads"}, {"paths", selection({{"one"}, {"two"}, {"three"}})}})
            .json(),
        (json{{"completed", 3}, {"status", "ok"}}));
    EXPECT_TRUE(fs::is_empty(home / "Downloads"));
    EXPECT_EQ(
        admin.post("bulk/delete", {{"root", "documents"}, {"paths", selection({{"A"}, {"missing"}})}}).json(),
        error_body("NOT_FOUND", "path not found"));
    EXPECT_TRUE(fs::exists(docs / "A"));
    write(docs / "A/same", "first");
    write(docs / "b/same", "second");
    auto partial = admin.post("bulk/copy",
                              {{"root", "documents"}, {"paths", selection({{"A", "same"}, {"b", "same"}})}});
    EXPECT_EQ(partial.status, 409);
    EXPECT_EQ(partial.body,
              R"({"code":"PARTIAL_FAILURE","completed":1,"error":"The operation was only partially )"
              R"(completed.","status":"partial","total":2})");
    EXPECT_EQ(testkit::read_file(docs / "same").value(), "first");
    EXPECT_FALSE(has_scratch(docs));
    EXPECT_EQ(
        admin
            .post("bulk/move",
                  {{"root", "documents"}, {"paths", selection({{"A", "same"}})}, {"destination", {"A"}}})
            .json(),
        (json{{"completed", 1}, {"status", "ok"}}));
    EXPECT_EQ(
        admin.post("bulk/copy", {{"root", "documents"}, {"paths", selection({{"a.txt"}, {"a.txt"}})}}).json(),
        error_body("INVALID_FILENAME", "invalid path: duplicate selected path"));

    // A body over 1 MiB is refused before it is parsed.
    const std::string huge =
        json{{"root", "documents"}, {"paths", selection({{std::string(1024 * 1024, 'a')}})}}.dump();
    auto too_big =
        request("POST", "/api/files/bulk/delete",
                {{"Authorization", "Bearer " + admin.token}, {"Content-Type", "application/json"}}, huge);
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");

    // A root text with a line break is logged escaped.
    EXPECT_EQ(admin.post("stat", {{"root", "home\nFORGED line"}}).status, 403);

    // A tree 100,000 levels deep is deleted, and the agent lives on.
    make_deep_tree(home / "Pictures/deep", 100'000);
    auto deep = admin.post("delete", {{"root", "pictures"}, {"path", {"deep"}}});
    EXPECT_EQ(deep.json(), ok);
    EXPECT_FALSE(fs::exists(home / "Pictures/deep"));
    EXPECT_EQ(admin.roots().status, 200);
  });
  EXPECT_TRUE(ran.has_value());

  ASSERT_TRUE(testkit::wait_until(
      [&] { return logs_of(home).find("Files deleted folder") != std::string::npos; }, 10s, 50ms));
  const std::string logs = logs_of(home);
  EXPECT_NE(logs.find("Files created folder: root=documents path_len=0 name='new'"), std::string::npos);
  EXPECT_NE(logs.find("Files list rejected: invalid location 'Documents' (FORBIDDEN)"), std::string::npos);
  EXPECT_NE(logs.find("Files list rejected: desktop (FORBIDDEN)"), std::string::npos);
  EXPECT_NE(logs.find("Files copy rejected: documents (INVALID_FILENAME)"), std::string::npos);
  EXPECT_NE(logs.find("home\\nFORGED line"), std::string::npos);
  EXPECT_EQ(logs.find("\nFORGED line"), std::string::npos);
  t.agent.send_signal(SIGTERM);
  EXPECT_TRUE(t.agent.wait_exit(20s));
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

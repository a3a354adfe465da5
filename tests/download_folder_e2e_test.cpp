// The download folder through HTTP, as a Viewer sees it: the built-in folder
// created at start, listing and download with the revision header, and how
// the owner's permission file, its lock and a replaced folder change the
// answers; the Admin's access requests and the refused direct choice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_agent.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_user.hpp"
#include "tests/support/user_reachable.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::testkit::VIRELANT_UNITY_ID {
namespace {

namespace fs = std::filesystem;

class DownloadFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    agent_ = LocalAgent::start(&why, {{"HOME", home_.path().string()}});
    if (!agent_) GTEST_SKIP() << "no Local agent here: " << why;
    config_ = home_ / "Library/Application Support/Virelant";
    auto identity = read_file(config_ / "target-identity.json");
    ASSERT_TRUE(identity) << identity.error();
    target_id_ = nlohmann::json::parse(*identity).at("target_id").get<std::string>();
  }

  HttpResponse get(const std::string& target, const HttpHeaders& headers = {}) {
    auto r = http_request("127.0.0.1", agent_->port(), "GET", target, headers);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResponse{};
  }
  HttpResponse post(const std::string& target, const std::string& body, HttpHeaders headers = {}) {
    headers.add("content-type", "application/json");
    auto r = http_request("127.0.0.1", agent_->port(), "POST", target, headers, body);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResponse{};
  }
  HttpResponse download(const std::string& name, const std::string& revision) {
    return get("/api/download/" + name, {{"x-virelant-download-source", revision}});
  }
  static void expect_error(const HttpResponse& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.json().value("code", ""), code) << r.body;
  }
  fs::path permissions() const { return config_ / ("download-source-" + target_id_ + "-permissions.json"); }
  fs::path lock_file() const { return config_ / ("download-source-" + target_id_ + ".lock"); }
  void put_permissions(const std::string& text) {
    ASSERT_TRUE(write_file(permissions(), text));
    ::chmod(permissions().c_str(), 0600);
  }
  fs::path builtin() const { return home_ / "Virelant/downloads"; }

  TempDir home_ = temp_dir("virelant-downloads-home");
  std::optional<LocalAgent> agent_;
  fs::path config_;
  std::string target_id_;
};

TEST_F(DownloadFolderTest, BuiltInFolderListsAndDownloadsWithItsRevision) {
  ASSERT_TRUE(fs::is_directory(builtin()));
  ASSERT_TRUE(write_file(builtin() / "b.txt", "bee"));
  ASSERT_TRUE(write_file(builtin() / "A.txt", "hello download"));
  ASSERT_TRUE(write_file(builtin() / ".hidden", "x"));
  ASSERT_TRUE(write_file(builtin() / "notes.sh", "echo"));
  ASSERT_TRUE(write_file(home_ / "linked", "two links"));
  fs::create_hard_link(home_ / "linked", builtin() / "linked.txt");
  fs::create_symlink(builtin() / "A.txt", builtin() / "link.txt");
  fs::create_directory(builtin() / "sub");

  const auto list = get("/api/downloads/list");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.get("cache-control"), "no-store");
  const auto body = list.json();
  std::vector<std::string> names;
  for (const auto& f : body.at("files")) names.push_back(f.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "b.txt", "notes.sh"}));
  EXPECT_EQ(body.at("files").at(0).at("modified"), "just now");
  EXPECT_EQ(body.at("files").at(0).at("size"), 14);
  EXPECT_EQ(body.at("folder"), "~/Virelant/downloads");
  EXPECT_TRUE(body.at("can_choose").get<bool>());
  EXPECT_TRUE(body.at("source_status").is_null());
  const std::string revision = body.at("revision");
  ASSERT_EQ(revision.size(), 36u);
  EXPECT_EQ(get("/api/downloads/list").json().at("revision"), revision);

  const auto file = download("A.txt", revision);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "hello download");
  EXPECT_EQ(file.headers.get("content-type"), "text/plain");
  EXPECT_EQ(file.headers.get("content-disposition"),
            "attachment; filename=\"A.txt\"; filename*=UTF-8''A.txt");
  EXPECT_EQ(file.headers.get("cache-control"), "no-store");
  EXPECT_EQ(file.headers.get("accept-ranges"), "bytes");
  EXPECT_EQ(download("notes.sh", revision).headers.get("content-type"), "application/x-sh");

  struct Case {
    std::string name;
    int status;
    std::string code;
  };
  const Case refused[] = {{"linked.txt", 404, "NOT_FOUND"}, {"link.txt", 404, "NOT_FOUND"},
                          {"sub", 404, "NOT_FOUND"},        {"missing.txt", 404, "NOT_FOUND"},
                          {".hidden", 400, "INVALID_PATH"}, {"..", 400, "INVALID_PATH"},
                          {"a%2Fb", 400, "INVALID_PATH"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_error(download(c.name, revision), c.status, c.code);
  }
  expect_error(get("/api/download/A.txt"), 409, "SOURCE_CHANGED");
  expect_error(download("A.txt", "not-a-uuid"), 409, "SOURCE_CHANGED");
}

TEST_F(DownloadFolderTest, OwnerChangesGiveRevokedBusyAndChanged) {
  ASSERT_TRUE(write_file(builtin() / "a.txt", "a"));
  const std::string revision = get("/api/downloads/list").json().at("revision");

  // The folder replaced by another at the same path.
  fs::rename(builtin(), home_ / "Virelant/old");
  fs::create_directory(builtin());
  ASSERT_TRUE(write_file(builtin() / "a.txt", "other"));
  expect_error(download("a.txt", revision), 409, "SOURCE_CHANGED");
  const std::string fresh = get("/api/downloads/list").json().at("revision");
  EXPECT_NE(fresh, revision);
  EXPECT_EQ(download("a.txt", fresh).body, "other");

  // The folder removed while the agent runs.
  fs::remove_all(builtin());
  const auto gone = get("/api/downloads/list").json();
  EXPECT_EQ(gone.at("folder"), "~/Virelant/downloads");
  EXPECT_TRUE(gone.at("revision").is_null());
  EXPECT_TRUE(gone.at("files").empty());
  expect_error(download("a.txt", fresh), 404, "SOURCE_UNAVAILABLE");
  fs::create_directory(builtin());

  // The lock held elsewhere.
  fs::create_directories(config_);
  const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  expect_error(get("/api/downloads/list"), 409, "SOURCE_BUSY");
  expect_error(post("/api/downloads/access", R"({"location":"other"})"), 409, "SOURCE_BUSY");
  ::close(fd);

  // The owner revoked every folder.
  put_permissions(R"({"active":"revoked","builtin_revoked":true})");
  const auto revoked = get("/api/downloads/list");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json().at("source_status"), "revoked");
  EXPECT_TRUE(revoked.json().at("folder").is_null());
  expect_error(download("a.txt", fresh), 403, "SOURCE_REVOKED");
}

// Reads from `fd` until `want` bytes are in `got`, the peer closes, or
// `limit` passes; true when the peer closed.
bool read_some(int fd, std::string& got, std::size_t want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

TEST_F(DownloadFolderTest, ATransferStopsWhenTheOwnerRevokesTheFolder) {
  constexpr std::size_t kSize = 32u << 20;
  ASSERT_TRUE(write_file(builtin() / "big.bin", std::string(kSize, 'z')));
  const std::string revision = get("/api/downloads/list").json().at("revision");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(agent_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /api/download/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent_->port()) +
      "\r\nx-virelant-download-source: " + revision + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  EXPECT_FALSE(read_some(fd, got, 256 * 1024, std::chrono::seconds(20)));
  ASSERT_NE(got.find("content-length: " + std::to_string(kSize)), std::string::npos) << got.substr(0, 400);

  // The owner withdraws every folder while the client is still reading.
  put_permissions(R"({"active":"revoked","builtin_revoked":true})");
  EXPECT_TRUE(read_some(fd, got, kSize * 2, std::chrono::seconds(60)));
  ::close(fd);
  const auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_LT(got.size() - body_at - 4, kSize);
}

TEST_F(DownloadFolderTest, LoosePermissionFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"group bits", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }},
      {"two links", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".copy"); }},
      {"another owner", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(permissions().string() + ".copy");
    fs::remove(permissions());
    put_permissions("{}");
    ASSERT_EQ(get("/api/downloads/list").status, 200);
    c.spoil(permissions());
    expect_error(get("/api/downloads/list"), 500, "IO_ERROR");
  }
}

TEST_F(DownloadFolderTest, AdminAccessRequestsAndPlaces) {
  const auto places_before =
      post("/api/downloads/folders", R"({"path":[]})", {{"x-virelant-folder-locations", "1"}});
  ASSERT_EQ(places_before.status, 200) << places_before.body;
  const auto before = places_before.json();
  std::vector<std::string> ids;
  for (const auto& l : before.at("locations")) ids.push_back(l.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"downloads", "documents", "desktop", "other"}));
  EXPECT_EQ(before.at("folder"), "~/Virelant/downloads");
  EXPECT_EQ(before.at("revision"), get("/api/downloads/list").json().at("revision"));
  expect_error(post("/api/downloads/folders", R"({"path":["x"]})", {{"x-virelant-folder-locations", "1"}}),
               400, "INVALID_PATH");

  fs::create_directories(builtin() / "Sub/inner");
  fs::create_directory(builtin() / ".secret");
  fs::create_directory_symlink(builtin() / "Sub", builtin() / "alias");
  const auto subs = post("/api/downloads/folders", R"({"path":[]})");
  ASSERT_EQ(subs.status, 200) << subs.body;
  EXPECT_EQ(subs.json().at("folders"), nlohmann::json::array({"Sub"}));
  EXPECT_EQ(post("/api/downloads/folders", R"({"path":["Sub"]})").json().at("folder"),
            "~/Virelant/downloads/Sub");
  expect_error(post("/api/downloads/folders", R"({"path":[],"location":"x"})"), 403, "ACCESS_REQUIRED");
  expect_error(
      post("/api/downloads/folders", R"({"path":[],"revision":"00000000-0000-7000-8000-000000000000"})"), 409,
      "SOURCE_CHANGED");

  expect_error(post("/api/downloads/access", R"({"location":"vire_lant"})"), 409, "ALREADY_ACTIVE");
  expect_error(post("/api/downloads/access", R"({"location":"other","path":["Sub"]})"), 400, "INVALID_PATH");
  const auto recorded = post("/api/downloads/access", R"({"location":"other"})");
  EXPECT_EQ(recorded.status, 204) << recorded.body;
  auto text = read_file(permissions());
  ASSERT_TRUE(text) << text.error();
  const auto record = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << *text;
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "replacement", "grants", "builtin_revoked",
                                            "legacy_revoked"}));
  EXPECT_EQ(record.at("replacement").at("target"), nlohmann::json({{"location", "other"}}));
  EXPECT_EQ(record.at("replacement").at("state"), "pending");
  struct stat st {};
  ASSERT_EQ(::stat(permissions().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  expect_error(post("/api/downloads/access", R"({"location":"desktop"})"), 409, "REQUEST_PENDING");
  EXPECT_TRUE(get("/api/downloads/list").json().at("change_pending").get<bool>());
  const auto places =
      post("/api/downloads/folders", R"({"path":[]})", {{"x-virelant-folder-locations", "1"}});
  EXPECT_EQ(places.json().at("replacement"),
            nlohmann::json({{"label", "Another folder"}, {"state", "pending"}}));

  // Once the owner denied it, a sub-folder request replaces it.
  auto denied = record;
  denied["replacement"]["state"] = "denied";
  put_permissions(denied.dump());
  const std::string revision = get("/api/downloads/list").json().at("revision");
  EXPECT_EQ(post("/api/downloads/access", R"({"path":["Sub"],"revision":")" + revision + "\"}").status, 204);
  const auto sub_record = nlohmann::json::parse(*read_file(permissions()));
  EXPECT_EQ(sub_record.at("replacement").at("target").at("subfolder").at("path"),
            nlohmann::json::array({"Virelant", "downloads", "Sub"}));

  expect_error(post("/api/downloads/source", R"({"path":[]})"), 403, "ACCESS_REQUIRED");
  const auto too_long = post("/api/downloads/access",
                             R"({"location":"other","path":null,"x":")" + std::string(1000, 'x') + "\"}");
  EXPECT_EQ(too_long.status, 413);
}

// A home below a folder that its user may pass through but not read (0711,
// as /home often is). Root reads every folder, so the agent runs as a user.
TEST(DownloadFolderAsUser, AHomeBelowAFolderThatCannotBeReadServesTheFolder) {
  if (!xvfb_available()) GTEST_SKIP() << "no X display";
  std::string why;
  auto user = TestUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  TempDir parent = temp_dir("virelant-closed-parent");
  const fs::path home = parent / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), user->uid(), user->gid()), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(parent.path().c_str(), 0711), 0);
  const std::vector<std::string> as_user{"setpriv", "--reuid=" + std::to_string(user->uid()),
                                         "--regid=" + std::to_string(user->gid()), "--init-groups", "--"};
  // A clone in a private home has the agent staged where the user reaches it.
  const auto binary = server_binary();
  ASSERT_TRUE(binary) << "VIRELANT_SERVER_BIN is not set";
  const auto reachable = reachable_by(*user, binary->parent_path(), {binary->filename()});
  ASSERT_TRUE(reachable) << reachable.error();
  ScopedEnv staged_agent("VIRELANT_SERVER_BIN", (*reachable / binary->filename()).string());
  auto agent = LocalAgent::start(&why, {{"HOME", home.string()}}, as_user);
  ASSERT_TRUE(agent) << why;
  const fs::path builtin = home / "Virelant/downloads";
  EXPECT_TRUE(fs::is_directory(builtin)) << "the built-in folder was not made";
  for (const auto& made : {home / "Virelant", builtin}) {
    if (fs::create_directory(made)) {
      ASSERT_EQ(::chown(made.c_str(), user->uid(), user->gid()), 0);
    }
  }
  ASSERT_TRUE(write_file(builtin / "a.txt", "alpha"));
  fs::create_directory(builtin / "Sub");

  auto list = http_request("127.0.0.1", agent->port(), "GET", "/api/downloads/list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->status, 200) << list->body;
  const auto listed = list->json();
  ASSERT_TRUE(listed.at("revision").is_string()) << list->body;
  EXPECT_EQ(listed.at("files").size(), 1u) << list->body;
  const std::string revision = listed.at("revision");
  auto file = http_request("127.0.0.1", agent->port(), "GET", "/api/download/a.txt",
                           {{"x-virelant-download-source", revision}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->body, "alpha");
  auto request = http_request("127.0.0.1", agent->port(), "POST", "/api/downloads/access",
                              {{"content-type", "application/json"}},
                              R"({"path":["Sub"],"revision":")" + revision + "\"}");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->status, 204) << request->body;
}

}  // namespace
}  // namespace virelant::testkit::VIRELANT_UNITY_ID

// Names that Linux allows and the agent must carry through the Files API and
// the quick upload of a real agent: a backslash inside a name (left by
// archives made on Windows) and names that are not UTF-8. A Viewer pairs on
// a Tailscale address and takes control; without root or `ip` the test
// skips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpHeaders;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.24";
constexpr std::uint16_t kPort = 19826;

// Runs a shell command; its standard output, and whether it exited 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, out};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return {::pclose(pipe) == 0, out};
}

struct Viewer {
  std::string token;
  std::optional<testkit::WsClient> ws;

  testkit::HttpResponse send(const std::string& target, HttpHeaders headers, const std::string& body) const {
    headers.add("Authorization", "Bearer " + token);
    auto r = testkit::http_request(kHost, kPort, "POST", target, headers, body, 60s);
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? *r : testkit::HttpResponse{};
  }
  testkit::HttpResponse post(const std::string& route, const json& body) const {
    return send("/api/files/" + route, {{"Content-Type", "application/json"}}, body.dump());
  }
  // One file part named `file_name`, taken byte for byte.
  testkit::HttpResponse quick_upload(const std::string& file_name, const std::string& content) const {
    const std::string boundary = "names-e2e-boundary";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
        "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    return send("/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  }
  std::vector<std::string> names(const json& path) const {
    auto listed = post("list", {{"root", "documents"}, {"path", path}});
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> out;
    if (listed.status != 200) return out;
    const json body = listed.json();
    for (const auto& e : body.at("entries")) out.push_back(e.at("name"));
    return out;
  }
};

// Paired, on /ws and the Controller.
Viewer controller(testkit::TailscaleAgent& t) {
  Viewer v;
  auto paired = t.pair(t.code);
  EXPECT_EQ(paired.status, 200) << paired.body;
  v.token = paired.json().value("session_token", "");
  auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", t.origin()}});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  if (!ws) return v;
  EXPECT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", v.token}}.dump()));
  EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
  EXPECT_TRUE(ws->send_text(R"({"type":"request_control"})"));
  v.ws = std::move(*ws);
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return v.post("list", {{"root", "home"}}).status == 200;
      },
      10s, 50ms));
  return v;
}

// The entry names of a ZIP as unzip reads them, and the archive unpacked
// into `into`.
std::vector<std::string> unzipped(const std::string& zip, const fs::path& into) {
  const fs::path file = into / "archive.zip";
  EXPECT_TRUE(testkit::write_file(file, zip));
  auto [listed, names] = shell("unzip -Z1 '" + file.string() + "'");
  EXPECT_TRUE(listed) << names;
  EXPECT_TRUE(shell("unzip -qq '" + file.string() + "' -d '" + (into / "out").string() + "'").first);
  std::vector<std::string> out;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::size_t regular_files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(FilesNamesE2e, BackslashInANameIsOneNameEverywhere) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-names", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const fs::path docs = t.agent.home() / "Documents";
  const std::string odd = "notes\\2024.txt";
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"a.txt", "a"}, {"b.txt", "b"}, {odd, "odd"}}) {
    ASSERT_TRUE(testkit::write_file(docs / "notes" / name, text));
  }
  ASSERT_TRUE(testkit::write_file(docs / "notes_2024.txt", "real"));
  fs::create_directories(docs / "elsewhere");

  auto ran = t.ns.run_inside([&] {
    Viewer v = controller(t);

    // The listing shows the entry as it is.
    EXPECT_EQ(v.names({"notes"}), (std::vector<std::string>{"a.txt", "b.txt", odd}));
    auto stat = v.post("stat", {{"root", "documents"}, {"path", {"notes", odd}}});
    ASSERT_EQ(stat.status, 200) << stat.body;
    EXPECT_EQ(stat.json().at("entry").at("name"), odd);
    EXPECT_EQ(stat.json().at("entry").at("size"), 3);
    auto got = v.post("download", {{"root", "documents"}, {"path", {"notes", odd}}});
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "odd");
    EXPECT_EQ(got.headers.get("content-disposition"),
              "attachment; filename=\"notes_2024.txt\"; filename*=UTF-8''notes%5C2024.txt");

    // The folder's archive: one entry per file, the backslash written as "_".
    {
      auto zip = v.post("download-folder", {{"root", "documents"}, {"path", {"notes"}}});
      ASSERT_EQ(zip.status, 200) << zip.body;
      testkit::TempDir into{"virelant-names-zip"};
      EXPECT_EQ(unzipped(zip.body, into.path()),
                (std::vector<std::string>{"notes/", "notes/a.txt", "notes/b.txt", "notes/notes_2024.txt"}));
      EXPECT_EQ(testkit::read_file(into / "out/notes/notes_2024.txt").value_or(""), "odd");
      EXPECT_EQ(regular_files_in(into / "out"), 3u);
    }
    // A selection beside a real "notes_2024.txt": both kept, neither replaced.
    {
      auto zip =
          v.post("bulk/download", {{"root", "documents"}, {"paths", {{"notes", odd}, {"notes_2024.txt"}}}});
      ASSERT_EQ(zip.status, 200) << zip.body;
      testkit::TempDir into{"virelant-names-zip"};
      EXPECT_EQ(unzipped(zip.body, into.path()),
                (std::vector<std::string>{"notes_2024 (1).txt", "notes_2024.txt"}));
      EXPECT_EQ(testkit::read_file(into / "out/notes_2024 (1).txt").value_or(""), "odd");
    }

    // Changes name the item by its one component.
    auto copied =
        v.post("copy", {{"root", "documents"}, {"path", {"notes", odd}}, {"destination", {"elsewhere"}}});
    EXPECT_EQ(copied.status, 200) << copied.body;
    EXPECT_EQ(testkit::read_file(docs / "elsewhere" / odd).value_or(""), "odd");
    const std::string renamed = "notes\\2025.txt";
    auto rename = v.post("rename", {{"root", "documents"}, {"path", {"notes", odd}}, {"name", renamed}});
    EXPECT_EQ(rename.status, 200) << rename.body;
    auto moved =
        v.post("move", {{"root", "documents"}, {"path", {"notes", renamed}}, {"destination", json::array()}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(testkit::read_file(docs / renamed).value_or(""), "odd");
    auto removed = v.post("delete", {{"root", "documents"}, {"path", {"elsewhere", odd}}});
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(fs::exists(docs / "elsewhere" / odd));
    EXPECT_EQ(v.names({"notes"}), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(fs::is_empty(docs / "elsewhere"));

    // A slash inside a component is still refused.
    EXPECT_EQ(v.post("stat", {{"root", "documents"}, {"path", {"notes/a.txt"}}}).status, 400);
  });
  ASSERT_TRUE(ran) << ran.error();
}

TEST(FilesNamesE2e, NamesThatAreNotUtf8NeverFailAnAnswer) {
  std::string why;
  auto started = testkit::TailscaleAgent::start(&why, "vl-names8", kHost);
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const fs::path docs = t.agent.home() / "Documents";
  const fs::path drop = t.agent.home() / "Downloads/Virelant/downloads";
  ASSERT_TRUE(testkit::write_file(docs / "mixed/ok.txt", "ok"));
  ASSERT_TRUE(testkit::write_file(docs / "mixed/bad\xff\xfe.txt", "bad"));

  auto ran = t.ns.run_inside([&] {
    Viewer v = controller(t);

    // A name on disk that is not UTF-8 cannot be named back in JSON: the
    // listing leaves it out and answers the rest.
    EXPECT_EQ(v.names({"mixed"}), std::vector<std::string>{"ok.txt"});

    // The quick upload stores the file once and answers with the name
    // written lossily.
    auto up = v.quick_upload("bad\xff\xfe.txt", "hello");
    ASSERT_EQ(up.status, 200) << up.body;
    const json answer = json::parse(up.body, nullptr, false);
    EXPECT_EQ(answer, (json{{"code", "OK"},
                            {"errors", json::array()},
                            {"saved", {"bad\xef\xbf\xbd\xef\xbf\xbd.txt (5 bytes)"}},
                            {"status", "ok"}}));
    EXPECT_EQ(regular_files_in(drop), 1u);
    EXPECT_EQ(testkit::read_file(drop / "bad\xff\xfe.txt").value_or(""), "hello");
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

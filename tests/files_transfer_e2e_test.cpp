// Downloads, ZIP archives and uploads of the Files API against a real agent:
// a Viewer pairs on a Tailscale address, takes control and moves files in
// and out of the agent's private HOME with ordinary clients (curl, unzip,
// Python's zipfile). The agent's TMPDIR is private, so every temporary
// archive it leaves behind is seen. Without root or `ip` the test skips.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpHeaders;
namespace fs = std::filesystem;

constexpr const char* kHost = "100.64.1.21";
// The helpers below connect to this fixed port and not to t.port, so it has to be the one the
// agent listens on.
constexpr std::uint16_t kPort = 19826;
constexpr const char* kNamespace = "vl-ftx";

// The shell's own lookup decides, and its exit status is the answer. The name goes into the
// command unquoted, so it must be a plain program name.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, and whether it exited 0.
std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, out};
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose gives the shell's wait status, which is 0 only after a normal exit with code 0.
  // Standard error is not captured.
  return {::pclose(pipe) == 0, out};
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word opened again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The tests compare the whole object, so an extra field in the answer fails them as well as a
// wrong one.
json error_body(std::string_view code, std::string_view error) { return {{"code", code}, {"error", error}}; }

// post() connects from the calling process and so has to run inside the agent's namespace.
// upload() starts curl as a process of its own and enters the namespace by the name in `netns`.
struct Viewer {
  std::string token;
  std::string netns;
  std::optional<testkit::WsClient> ws;

  testkit::HttpResponse post(const std::string& route, const json& body, HttpHeaders extra = {}) const {
    HttpHeaders headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    for (const auto& f : extra.fields()) headers.add(f.first, f.second);
    auto r = testkit::http_request(kHost, kPort, "POST", "/api/files/" + route, headers, body.dump(), 120s);
    // A request that got no answer is recorded as a failure, and an empty response is returned so
    // that the caller can go on.
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? *r : testkit::HttpResponse{};
  }

  // curl -F inside the namespace: the status and the JSON answer.
  std::pair<int, json> upload(const std::vector<std::string>& fields, const fs::path& scratch) const {
    std::string command;
    for (const auto& word : testkit::netns_exec_prefix(netns)) command += quoted(word) + " ";
    // The body goes to a file and only the status code to standard output, which is what shell()
    // returns. Without -f curl exits 0 for a 4xx answer too, so `ok` says that the exchange took
    // place and not that the upload was accepted.
    command += "curl -sS -o " + quoted((scratch / "answer.json").string()) + " -w '%{http_code}' -H " +
               quoted("Authorization: Bearer " + token);
    // Quoting matters here because the fields contain brackets, double quotes and semicolons that
    // the shell would otherwise interpret.
    for (const auto& f : fields) command += " -F " + quoted(f);
    command += " http://" + std::string(kHost) + ":" + std::to_string(kPort) + "/api/files/upload";
    auto [ok, status] = shell(command);
    EXPECT_TRUE(ok) << command;
    const auto body = testkit::read_file(scratch / "answer.json");
    // An answer that is not JSON becomes a discarded value rather than an exception, and the
    // callers' comparisons then fail.
    return {std::atoi(status.c_str()), json::parse(body.value_or(""), nullptr, false)};
  }
};

Viewer controller(testkit::TailscaleAgent& t) {
  Viewer v;
  v.netns = t.ns.name();
  auto paired =
      t.request("POST", "/api/pair", {{"Content-Type", "application/json"}}, json{{"code", t.code}}.dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  v.token = paired.json().value("session_token", "");
  auto ws = testkit::WsClient::connect(kHost, kPort, "/ws", {{"Origin", t.origin()}});
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message);
  if (!ws) return v;
  EXPECT_TRUE(ws->send_text(json{{"type", "session_auth"}, {"token", v.token}}.dump()));
  EXPECT_TRUE(testkit::next_of_type(*ws, "session_auth_ok").has_value());
  EXPECT_TRUE(ws->send_text(R"({"type":"request_control"})"));
  // The socket moves into the Viewer so that it stays open after this function returns, for as
  // long as the test uses the Viewer.
  v.ws = std::move(*ws);
  // Control counts as granted when the Files API first answers 200; until then refusals are
  // expected and the request is repeated.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return v.post("list", {{"root", "home"}}).status == 200;
      },
      10s, 50ms));
  return v;
}

// Looks at every depth below `top`, since an upload may write into nested folders.
bool has_scratch(const fs::path& top) {
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.path().filename().string().starts_with(".virelant-files-")) return true;
  }
  return false;
}

// Descriptors of the agent that still lead to a temporary archive.
int open_archives(pid_t pid) {
  int count = 0;
  std::error_code ec;
  // Each entry of /proc/<pid>/fd is a link to the open file. For a file already deleted the link
  // still shows the old path, with " (deleted)" after it, which is why the name is searched for
  // anywhere in the target.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    // A descriptor can be closed between the listing and this read. The target is then empty and
    // matches nothing.
    const auto target = fs::read_symlink(e.path(), read_ec).string();
    if (target.find(".virelant-folder-") != std::string::npos ||
        target.find("/.virelant-files-") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// A raw connection that has sent one POST with a JSON body.
int post_raw(const std::string& route, const std::string& token, const json& body) {
  // The caller owns the returned socket and must close it; -1 means that connecting or sending
  // failed. The response is left unread, so a test can act while the agent is still sending.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kHost, &addr.sin_addr);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  const std::string text = body.dump();
  const std::string head =
      "POST /api/files/" + route + " HTTP/1.1\r\nHost: " + std::string(kHost) + ":" + std::to_string(kPort) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
      text;
  // MSG_NOSIGNAL turns a connection closed by the agent into an error return instead of a SIGPIPE
  // that would end the test process. A partial send counts as a failure.
  if (::send(sock, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// Entry names, dates, methods and Unix modes as Python's zipfile reads them.
constexpr std::string_view kZipCheck = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i
    assert i.compress_type == 0, i
    assert i.create_system == 3, i
    print(i.filename, oct(i.external_attr >> 16), i.flag_bits & 0x800, i.file_size)
)";

// One agent serves all the sections below, and they build on each other: the later uploads rely on
// the folder and files that earlier ones left. Only curl is required; without unzip or python3
// just their checks are left out.
TEST(FilesTransferE2e, DownloadsArchivesAndUploads) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  // Both folders are declared before the agent, so they are destroyed after it.
  testkit::TempDir agent_tmp{"virelant-agent-tmp"};
  testkit::TempDir scratch{"virelant-transfer"};
  std::string why;
  auto started = testkit::TailscaleAgent::start(
      &why, kNamespace, kHost,
      {{"TMPDIR", agent_tmp.path().string()}, {"VIRELANT_UPLOAD_MAX_FILE_SIZE_MB", "1"}});
  if (!started) GTEST_SKIP() << "cannot run a Tailscale agent here: " << why;
  testkit::TailscaleAgent& t = *started;
  const fs::path docs = t.agent.home() / "Documents";
  // The ASSERT returns from the lambda only: a failed write marks the test as failed but does not
  // stop it.
  auto write = [](const fs::path& p, std::string_view text) { ASSERT_TRUE(testkit::write_file(p, text)); };

  // The escapes are the UTF-8 bytes of "é", two for each letter.
  const fs::path photos = docs / "Fotos \xc3\xa9t\xc3\xa9";
  write(photos / "b/x.txt", "x");
  write(photos / "c.txt", "cc");
  write(photos / "A.txt", "a");
  // The hidden file and the link are there to be left out: neither appears in the archive listing
  // expected further down.
  write(photos / ".hidden", "h");
  fs::create_symlink("A.txt", photos / "link");
  write(docs / "report.PDF", "%PDF");
  write(docs / "dup/a/same.txt", "1");
  write(docs / "dup/b/same.txt", "2");
  fs::create_symlink("report.PDF", docs / "link.pdf");
  fs::create_directories(docs / "many");
  // A classic ZIP end record counts entries in 16 bits, at most 65,535. 70,000 files go past that
  // and make ZIP64 records necessary.
  for (int i = 0; i < 70000; ++i) {
    const int fd =
        ::open((docs / "many" / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  for (int d = 0; d < 400; ++d) {
    const std::string folder = "d" + std::to_string(d);
    // The folder's name is part of each file's name (d7-0, d7-1), so all 800 stay distinct when
    // they are selected together and land side by side in one archive.
    for (int i = 0; i < 2; ++i) write(docs / "spread" / folder / (folder + "-" + std::to_string(i)), "s");
  }
  // These two files are 32 MiB so that a transfer is still under way when the test shortens the
  // file or hangs up.
  write(docs / "big/big.bin", std::string(32 << 20, 'b'));
  write(docs / "shrinks.bin", std::string(32 << 20, 's'));

  auto ran = t.ns.run_inside([&] {
    Viewer v = controller(t);

    // --- single files ---
    auto got =
        v.post("download", {{"root", "documents"}, {"path", {"report.PDF"}}}, {{"Range", "bytes=0-1"}});
    // The request asks for bytes 0-1 only, yet the full four bytes with status 200 are expected: a
    // Range header does not change the answer.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "%PDF");
    EXPECT_EQ(got.headers.get("content-type"), "application/pdf");
    EXPECT_EQ(got.headers.get("content-disposition"),
              "attachment; filename=\"report.PDF\"; filename*=UTF-8''report.PDF");
    EXPECT_EQ(got.headers.get("accept-ranges"), "bytes");
    EXPECT_EQ(got.headers.get("content-length"), "4");
    const json not_regular = error_body("INVALID_FILENAME", "Not a regular file");
    // A folder, the root itself (an empty path) and a symbolic link. The link is refused although
    // it leads to a regular file, so links are not followed.
    for (const json& path : {json::array({"dup"}), json::array(), json::array({"link.pdf"})}) {
      auto refused = v.post("download", {{"root", "documents"}, {"path", path}});
      EXPECT_EQ(refused.status, 400) << path.dump();
      EXPECT_EQ(refused.json(), not_regular) << path.dump();
    }
    EXPECT_EQ(v.post("download", {{"root", "documents"}, {"path", {"gone"}}}).json(),
              error_body("NOT_FOUND", "path not found"));

    // A file that shrinks while it is sent: the connection is closed before
    // the announced length, never ended as if the body were complete.
    {
      const int sock = post_raw("download", v.token, {{"root", "documents"}, {"path", {"shrinks.bin"}}});
      ASSERT_GE(sock, 0);
      // With this limit a stalled connection ends the read loop with -1 after 20 s instead of
      // hanging the test.
      timeval limit{20, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string received(4096, '\0');
      // The first bytes must arrive before the file is cut, because by then the agent has
      // announced the full length.
      const ssize_t first = ::recv(sock, received.data(), received.size(), 0);
      ASSERT_GT(first, 0);
      received.resize(static_cast<std::size_t>(first));
      fs::resize_file(docs / "shrinks.bin", 1 << 20);
      std::array<char, 65536> buffer{};
      ssize_t n = 0;
      while ((n = ::recv(sock, buffer.data(), buffer.size(), 0)) > 0) received.append(buffer.data(), n);
      ::close(sock);
      // 0 is an orderly close by the agent, while -1 would be an error or the time limit.
      EXPECT_EQ(n, 0) << "the agent closed the connection (not the receive time limit)";
      ASSERT_NE(received.find("content-length: 33554432\r\n"), std::string::npos);
      // `received` holds the head and the body together, so the head and its blank line are
      // subtracted. Fewer than the announced 33554432 bytes show that the body was cut off.
      const std::size_t body = received.size() - (received.find("\r\n\r\n") + 4);
      EXPECT_LT(body, 32u << 20);
    }

    // --- a folder with a non-ASCII name ---
    auto zip = v.post("download-folder", {{"root", "documents"}, {"path", {photos.filename().string()}}});
    ASSERT_EQ(zip.status, 200) << zip.body;
    EXPECT_EQ(zip.headers.get("content-type"), "application/zip");
    // The plain name has one "_" for each "é", not one for each of its two bytes. The extended
    // form carries the exact name, with the space as %20 and each "é" as %C3%A9.
    EXPECT_EQ(zip.headers.get("content-disposition"),
              "attachment; filename=\"Fotos _t_.zip\"; filename*=UTF-8''Fotos%20%C3%A9t%C3%A9.zip");
    EXPECT_EQ(zip.headers.get("content-length"), std::to_string(zip.body.size()));
    const fs::path photos_zip = scratch / "photos.zip";
    write(photos_zip, zip.body);
    if (have("unzip")) {
      EXPECT_TRUE(shell("unzip -tqq " + quoted(photos_zip.string())).first);
    }
    if (have("python3")) {
      // The script's assertions make Python exit with an error, so the exit status covers what is
      // not printed: checksums, the fixed 1980 date, storage without compression and Unix as the
      // creating system.
      write(scratch / "check.py", kZipCheck);
      auto listed =
          shell("python3 " + quoted((scratch / "check.py").string()) + " " + quoted(photos_zip.string()));
      EXPECT_TRUE(listed.first);
      const std::string top = photos.filename().string();
      // Each line is name, Unix mode, UTF-8 name flag (0x800 = 2048) and size. Folders have their
      // own entries, and "b/" comes before "A.txt", so subfolders precede files.
      EXPECT_EQ(listed.second, top + "/ 0o40755 2048 0\n" + top + "/b/ 0o40755 2048 0\n" + top +
                                   "/b/x.txt 0o100644 2048 1\n" + top + "/A.txt 0o100644 2048 1\n" + top +
                                   "/c.txt 0o100644 2048 2\n");
    }

    // --- 70,000 files: ZIP64 end records ---
    auto many = v.post("download-folder", {{"root", "documents"}, {"path", {"many"}}});
    ASSERT_EQ(many.status, 200) << many.body.substr(0, 200);
    EXPECT_EQ(many.headers.get("content-disposition"),
              "attachment; filename=\"many.zip\"; filename*=UTF-8''many.zip");
    EXPECT_NE(many.body.find(std::string("PK\x06\x06", 4)), std::string::npos) << "ZIP64 end record";
    EXPECT_NE(many.body.find(std::string("PK\x06\x07", 4)), std::string::npos) << "ZIP64 locator";
    const fs::path many_zip = scratch / "many.zip";
    write(many_zip, many.body);
    if (have("unzip")) {
      EXPECT_TRUE(shell("unzip -tqq " + quoted(many_zip.string())).first);
    }
    if (have("python3")) {
      auto count = shell("python3 -c " +
                         quoted("import sys, zipfile; n = zipfile.ZipFile(sys.argv[1]).namelist(); "
                                "print(len(n), n[0], n[1], n[-1])") +
                         " " + quoted(many_zip.string()));
      // 70,000 files and the folder's own entry make 70,001. The names are sorted as text and not
      // as numbers, which puts f9999 after f69999 at the end.
      EXPECT_EQ(count.second, "70001 many/ many/f0 many/f9999\n");
    }

    // --- refusals and the selection archive ---
    EXPECT_EQ(v.post("download-folder", {{"root", "documents"}, {"path", {"report.PDF"}}}).json(),
              error_body("INVALID_FILENAME", "Not a folder"));
    // Selected files go to the top level of the archive under their own names, so two files called
    // same.txt from different folders collide.
    auto dup = v.post("bulk/download", {{"root", "documents"},
                                        {"paths", {{"dup", "a", "same.txt"}, {"dup", "b", "same.txt"}}}});
    EXPECT_EQ(dup.status, 500);
    EXPECT_EQ(dup.json(),
              error_body("IO_ERROR", "filesystem error: invalid Zip archive: Duplicate filename"));
    // The link in the selection is passed over without failing the request.
    auto one = v.post("bulk/download", {{"root", "documents"}, {"paths", {{"report.PDF"}, {"link.pdf"}}}});
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.headers.get("content-disposition"), "attachment; filename=\"Virelant-files.zip\"");
    // In a ZIP the stored data directly follows the name when there is no extra field, so the name
    // and the uncompressed content can be found as one string.
    EXPECT_NE(one.body.find("report.PDF%PDF"), std::string::npos) << "one stored entry at the top level";
    // An empty path inside the list means the root itself, which cannot be selected.
    EXPECT_EQ(v.post("bulk/download", {{"root", "documents"}, {"paths", {json::array()}}}).json(),
              error_body("FORBIDDEN", "the top-level root cannot be renamed or deleted"));
    EXPECT_TRUE(fs::is_empty(agent_tmp.path()));

    // --- selections of more items than the agent may hold descriptors ---
    {
      const pid_t pid = t.agent.pid();
      const auto idle = testkit::open_descriptors(pid);
      const auto limit = testkit::open_file_limit(pid);
      ASSERT_TRUE(idle && limit);
      // Only the soft limit: raising it back needs no privilege.
      const std::string prlimit = "prlimit --pid " + std::to_string(pid) + " --nofile=";
      // The colon after the number sets the soft limit and leaves the hard one as it is. With 40
      // descriptors open when idle the limit becomes 168, far fewer than the 5,000 files selected
      // below.
      ASSERT_TRUE(shell(prlimit + std::to_string(*idle + 128) + ":").first);
      json files = json::array();
      // As `files` is an array, push_back adds the two strings as one inner array, which is a path
      // of two components.
      for (int i = 0; i < 5000; ++i) files.push_back({"many", "f" + std::to_string(i)});
      json spread = json::array();
      json folders = json::array();
      for (int d = 0; d < 400; ++d) {
        const std::string folder = "d" + std::to_string(d);
        folders.push_back({"spread", folder});
        for (int i = 0; i < 2; ++i) spread.push_back({"spread", folder, folder + "-" + std::to_string(i)});
      }
      struct Case {
        const char* label;
        json paths;
        std::size_t entries;
      };
      // The folder case counts 1,200 entries: 400 for the folders themselves and 800 for the two
      // files in each.
      const Case cases[] = {{"5,000 files of one folder", files, 5000},
                            {"800 files of 400 folders", spread, 800},
                            {"400 folders", folders, 1200}};
      for (const auto& c : cases) {
        auto r = v.post("bulk/download", {{"root", "documents"}, {"paths", c.paths}});
        ASSERT_EQ(r.status, 200) << c.label << ": " << r.body.substr(0, 200);
        // The entry count of the end record (no comment, fewer than 65,535 entries).
        ASSERT_GE(r.body.size(), 22u);
        // The end record is 22 bytes long when it has no comment, so it starts that far from the
        // end of the body.
        const std::size_t end = r.body.size() - 22;
        ASSERT_EQ(r.body.substr(end, 4), std::string("PK\x05\x06", 4)) << c.label;
        const auto byte = [&](std::size_t at) {
          // Plain char may be signed. Without the cast a byte such as 0x88 would widen to a huge
          // value and spoil the sum.
          return static_cast<std::size_t>(static_cast<unsigned char>(r.body[at]));
        };
        // The total entry count is at offset 10 of the record, low byte first: 5,000 is 0x1388,
        // stored as 0x88 0x13, and 136 + 19 * 256 = 5,000.
        EXPECT_EQ(byte(end + 10) | byte(end + 11) << 8, c.entries) << c.label;
      }
      // Puts the old soft limit back, since the same agent serves the remaining sections.
      EXPECT_TRUE(shell(prlimit + std::to_string(limit->soft) + ":").first);
    }
    EXPECT_TRUE(fs::is_empty(agent_tmp.path()));

    // --- the client hangs up in the middle of an archive ---
    {
      const int sock = post_raw("download-folder", v.token, {{"root", "documents"}, {"path", {"big"}}});
      ASSERT_GE(sock, 0);
      char first[4096];
      // At most 4 KiB of a 32 MiB archive is read, so the agent still has most of the body to send
      // during the next checks.
      ASSERT_GT(::recv(sock, first, sizeof first, 0), 0);
      EXPECT_EQ(std::string_view(first, 12), "HTTP/1.1 200");
      EXPECT_TRUE(fs::is_empty(agent_tmp.path())) << "the archive's name is gone once its body is sent";
      // The file has no name left in TMPDIR by now, so only the open descriptor shows that the
      // archive still exists.
      EXPECT_EQ(open_archives(t.agent.pid()), 1) << "the body holds the archive";
      ::close(sock);
      // The agent notices the closed connection in its own time, so the release is polled for
      // rather than checked once.
      EXPECT_TRUE(testkit::wait_until([&] { return open_archives(t.agent.pid()) == 0; }, 10s, 20ms))
          << "the archive is released when the client goes away";
    }
    EXPECT_TRUE(fs::is_empty(agent_tmp.path()));

    // --- uploads with curl -F ---
    const fs::path small = scratch / "small.txt";
    const fs::path exact = scratch / "exact.bin";
    const fs::path over = scratch / "over.bin";
    write(small, "hello");
    // Exactly the 1 MB limit given to the agent, 1048576 bytes, which is still accepted; the next
    // file is one byte longer and is refused.
    write(exact, std::string(1 << 20, 'e'));
    write(over, std::string((1 << 20) + 1, 'o'));
    const std::string in_docs = "root=documents";
    // The target folder is missing on purpose. The same upload is sent again once it exists, so
    // the folder is the only difference between 404 and 200.
    auto sent = v.upload({in_docs, "path=[\"up\"]", "file=@" + small.string() + ";filename=a/b/c.txt",
                          "file=@" + exact.string()},
                         scratch.path());
    EXPECT_EQ(sent.first, 404) << "the destination must exist";
    EXPECT_EQ(sent.second, error_body("NOT_FOUND", "Destination folder not found"));
    fs::create_directories(docs / "up");
    sent = v.upload({in_docs, "path=[\"up\"]", "file=@" + small.string() + ";filename=a/b/c.txt",
                     "file=@" + exact.string()},
                    scratch.path());
    EXPECT_EQ(sent.first, 200);
    // The answer names a saved file by its last component only, although a/b/c.txt is stored with
    // its folders, which the upload creates below "up".
    EXPECT_EQ(sent.second, (json{{"status", "ok"},
                                 {"saved", {"c.txt (5 bytes)", "exact.bin (1048576 bytes)"}},
                                 {"errors", json::array()}}));
    EXPECT_EQ(testkit::read_file(docs / "up/a/b/c.txt").value_or(""), "hello");

    const std::string photo = "file=@" + small.string() + ";filename=c.txt";
    const std::string into_ab = "path=[\"up\",\"a\",\"b\"]";
    // c.txt is already there from the upload above, so both copies get a number, and the second
    // also avoids the name just given to the first.
    sent = v.upload({in_docs, into_ab, "conflictPolicy=keep_both", photo, photo}, scratch.path());
    EXPECT_EQ(sent.second.at("saved"), json::array({"c (1).txt (5 bytes)", "c (2).txt (5 bytes)"}));
    // With no conflictPolicy an existing name is a refusal, not a replacement.
    sent = v.upload({in_docs, into_ab, photo}, scratch.path());
    EXPECT_EQ(sent.first, 409);
    EXPECT_EQ(sent.second, error_body("ALREADY_EXISTS", "\"c.txt\" already exists"));
    sent =
        v.upload({in_docs, into_ab, "conflictPolicy=replace", "file=@" + exact.string() + ";filename=c.txt"},
                 scratch.path());
    EXPECT_EQ(sent.second.at("saved"), json::array({"c.txt (1048576 bytes)"}));

    sent = v.upload({in_docs, "path=[\"up\"]", "file=@" + over.string()}, scratch.path());
    EXPECT_EQ(sent.first, 400);
    EXPECT_EQ(sent.second, (json{{"code", "FILE_TOO_LARGE"},
                                 {"error", "Upload failed"},
                                 {"errors", {"over.bin: exceeds size limit (1 MB)"}}}));
    // Every file is refused here, so the answer is an error as a whole, with one message for each
    // file in the order sent.
    sent = v.upload({in_docs, "path=[\"up\"]", "file=@" + small.string() + ";filename=../escape.txt",
                     "file=@" + small.string() + ";filename=Library/x.txt"},
                    scratch.path());
    EXPECT_EQ(
        sent.second,
        (json{{"code", "INVALID_FILENAME"},
              {"error", "Upload failed"},
              {"errors",
               {"../escape.txt: rejected (unsafe path)", "Library/x.txt: rejected (restricted path)"}}}));
    std::vector<std::string> six{in_docs, "path=[\"up\"]"};
    // The files are n0 to n5, one more than the limit of five. The first five are kept, the answer
    // is still 200 but "partial", and n5 must not appear on disk.
    for (int i = 0; i < 6; ++i) six.push_back("file=@" + small.string() + ";filename=n" + std::to_string(i));
    sent = v.upload(six, scratch.path());
    EXPECT_EQ(sent.first, 200);
    EXPECT_EQ(sent.second.at("status"), "partial");
    EXPECT_EQ(sent.second.at("saved").size(), 5u);
    EXPECT_EQ(sent.second.at("errors"), json::array({"Too many files (max 5)"}));
    EXPECT_FALSE(fs::exists(docs / "up/n5"));
    // Checked after the last upload so that it covers the refused and replaced files as well as
    // the saved ones.
    EXPECT_FALSE(has_scratch(docs));
  });
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

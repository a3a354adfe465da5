// The files upload over a streamed multipart body: destinations, policies,
// per-file failures and the answers they give.
#include "server/files/files_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/files/publish.hpp"
#include "server/http/testing.hpp"
#include "tests/support/files.hpp"

namespace virelant::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One part of a form. An empty `file_name` makes it a text part, because form_body then writes no
// filename parameter.
struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::string content;
};

Part text(std::string name, std::string value) {
  return Part{std::move(name), std::nullopt, std::move(value)};
}
// File parts share the form name "file"; the default content is four bytes long, which the size
// texts in the answers count.
Part file(std::string file_name, std::string content = "data") {
  return Part{"file", std::move(file_name), std::move(content)};
}

// Must not occur in the content a test sends, since form_body writes contents as they are.
constexpr std::string_view kBoundary = "XbOuNdArY";

// Each part is a delimiter line, one header, a blank line and the content. The line break after
// the content belongs to the next delimiter, so "data" arrives as 4 bytes and not 6. Names go in
// unescaped, so a quote or line break in one would break the header.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The two dashes after the boundary mark the end of the form; a delimiter without them would
  // announce another part.
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

struct Answer {
  int status = 0;
  json body;
};

// Each test gets its own temporary home folder and a service on it, so files of one test cannot
// cause conflicts in another.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : service(home.path(), RootVisibilityPolicy{}) { fs::create_directories(home / "Documents"); }

  // Takes one form through the request, the multipart reader, the upload coroutine and the answer.
  // `limits` is read at the time of the call, so a test may change it between uploads. An answer
  // that is not JSON makes the parse throw and fails the test.
  Answer upload(const std::vector<Part>& parts, std::uint64_t body_limit = http::kUnlimitedBody) {
    http::Headers headers;
    headers.add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
    auto request = http::Request::make(http::Method::Post, "/api/files/upload", headers, form_body(parts));
    // Set before any part is read, so the limit counts from the first byte of the body.
    request.set_body_limit(body_limit);
    auto form = http::Multipart::from_request(request);
    // ASSERT_TRUE cannot stand here: it returns without a value, and this function returns an
    // Answer.
    EXPECT_TRUE(form);
    const UploadOutcome outcome =
        http::testing::run_sync(stream_files_upload(limits, service, *form, logging::Cause::session(1)));
    const http::Response r = files_upload_response(outcome);
    return Answer{r.status, json::parse(r.body_text())};
  }

  // The placeholder keeps a missing file apart from an empty one when contents are compared.
  std::string read(const fs::path& rel) { return testkit::read_file(home / rel).value_or("<missing>"); }

  // No scratch folder anywhere below the home folder.
  bool scratch_left() const {
    // Has to go into subfolders, because a scratch folder is made beside its target and the target
    // may lie several levels down.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.path().filename().string().starts_with(".virelant-files-")) return true;
    }
    return false;
  }

  // Must stay declared before `service`: members are built in this order, and the service is built
  // from home.path().
  testkit::TempDir home{"virelant-upload-home"};
  FileService service;
  // 50 << 20 is 52428800 bytes per file, and at most five files.
  UploadLimits limits{50ull << 20, 5};
};

// The answer when a whole request is refused. It is compared exactly, so an added key such as
// "errors" would fail the test.
json error_body(std::string_view code, std::string_view error) { return {{"code", code}, {"error", error}}; }

TEST_F(UploadTest, DestinationPartsDecideWhereFilesGoAndRefusalsStoreNothing) {
  fs::create_directories(home / "Documents/in");
  // The destination is fixed by the time the first file arrives, so the second "root" must leave
  // three.txt in Documents/in.
  auto ok = upload({text("root", "documents"), text("path", R"(["in"])"), text("conflictPolicy", "error"),
                    file("one.txt", "1"), file("two.txt", "22"),
                    // A later destination has no effect.
                    text("root", "home"), file("three.txt", "333")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (json{{"status", "ok"},
                           {"saved", {"one.txt (1 bytes)", "two.txt (2 bytes)", "three.txt (3 bytes)"}},
                           {"errors", json::array()}}));
  EXPECT_EQ(read("Documents/in/three.txt"), "333");

  // An empty JSON array is a valid path and means the root folder itself, unlike text that is not
  // a JSON array.
  auto root_itself = upload({text("root", "documents"), text("path", "[]"), file("top.txt")});
  EXPECT_EQ(root_itself.status, 200);
  EXPECT_EQ(read("Documents/top.txt"), "data");

  // An ordinary file, so that one refusal below can name it as its destination folder.
  testkit::write_file(home / "Documents/plain.txt", "x");
  // The order of parts counts: in the first case the file precedes its root and the destination is
  // missing, although a root follows. The last case has a valid destination but no file. The other
  // cases send early.txt too, so the checks after the loop show that no refusal stored it.
  const struct {
    std::vector<Part> parts;
    int status;
    json body;
  } refusals[] = {
      {{file("early.txt"), text("root", "documents")},
       400,
       error_body("INVALID_MULTIPART", "Missing destination")},
      {{text("root", "documents"), text("path", "in"), file("early.txt")},
       400,
       error_body("INVALID_MULTIPART", "Invalid destination")},
      {{text("root", "nope"), file("early.txt")},
       403,
       error_body("FORBIDDEN", "unknown or unavailable root")},
      {{text("root", "documents"), text("path", R"([".."])"), file("early.txt")},
       400,
       error_body("INVALID_FILENAME", "invalid path: `.` and `..` components are not allowed")},
      {{text("root", "documents"), text("path", R"(["missing"])"), file("early.txt")},
       404,
       error_body("NOT_FOUND", "Destination folder not found")},
      {{text("root", "documents"), text("path", R"(["plain.txt"])"), file("early.txt")},
       400,
       error_body("NOT_FOUND", "Destination is not a directory")},
      {{text("root", "documents"), text("other", "x")}, 400, error_body("NO_FILES", "No files uploaded")},
  };
  // The expected body is printed on a status mismatch because the cases carry no labels.
  for (const auto& r : refusals) {
    auto got = upload(r.parts);
    EXPECT_EQ(got.status, r.status) << r.body.dump();
    EXPECT_EQ(got.body, r.body);
  }
  EXPECT_FALSE(fs::exists(home / "Documents/early.txt"));
  EXPECT_FALSE(scratch_left());
}

TEST_F(UploadTest, PerFileFailuresAreCollectedAndOtherFilesStay) {
  // 1 << 20 is 1048576 bytes, which the error text gives as "1 MB". Ten files are allowed, so the
  // count limit stays out of the way of the six sent below.
  limits.max_file_bytes = 1 << 20;
  limits.max_files = 10;
  // Exactly the limit, which is still accepted; one byte more is refused. In the form exact.bin
  // follows big.bin, so the stream must go on after an oversized file.
  const std::string exact(1 << 20, 'a');
  auto got =
      upload({text("root", "documents"), file("a/b/c.txt", "abc"), file("Library/x.txt"), file("../up.txt"),
              file(".hidden"), file("big.bin", exact + "b"), file("exact.bin", exact)});
  // One stored file is enough for status 200; the failures then show as "partial". Saved texts
  // carry the last name component, error texts the whole name as sent.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            (json{{"status", "partial"},
                  {"saved", {"c.txt (3 bytes)", "exact.bin (1048576 bytes)"}},
                  {"errors",
                   {"Library/x.txt: rejected (restricted path)", "../up.txt: rejected (unsafe path)",
                    ".hidden: rejected (unsafe path)", "big.bin: exceeds size limit (1 MB)"}},
                  {"code", "PARTIAL_FAILURE"},
                  {"error", "Some files failed to upload"}}));
  EXPECT_EQ(read("Documents/a/b/c.txt"), "abc");
  EXPECT_FALSE(fs::exists(home / "Documents/big.bin"));

  // With nothing stored the answer is an error whose code comes from the error texts, and "status"
  // and "saved" are absent.
  auto only_big = upload({text("root", "documents"), file("big.bin", exact + "b")});
  EXPECT_EQ(only_big.status, 400);
  EXPECT_EQ(only_big.body, (json{{"code", "FILE_TOO_LARGE"},
                                 {"error", "Upload failed"},
                                 {"errors", {"big.bin: exceeds size limit (1 MB)"}}}));

  // A file stands where the upload needs a folder, so the folder for in.txt cannot be made.
  testkit::write_file(home / "Documents/blocker", "x");
  auto blocked = upload({text("root", "documents"), file("blocker/in.txt")});
  EXPECT_EQ(blocked.body.at("errors"),
            json::array({"blocker/in.txt: a file already exists where a folder is required"}));

  // Five files are stored and the sixth stops the upload. The error names no file, since it
  // concerns the whole request.
  limits.max_files = 5;
  auto many =
      upload({text("root", "documents"), file("1"), file("2"), file("3"), file("4"), file("5"), file("6")});
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.body.at("saved").size(), 5u);
  EXPECT_EQ(many.body.at("errors"), json::array({"Too many files (max 5)"}));
  EXPECT_FALSE(fs::exists(home / "Documents/6"));
  EXPECT_FALSE(scratch_left());
}

TEST_F(UploadTest, ConflictPolicies) {
  testkit::write_file(home / "Documents/photo.jpg", "old");
  fs::create_directories(home / "Documents/folder");

  // The original stays, n1 takes "photo (1).jpg", and n2 finds both names taken and moves on to
  // "photo (2).jpg".
  auto keep = upload({text("root", "documents"), text("conflictPolicy", "keep_both"), file("photo.jpg", "n1"),
                      file("photo.jpg", "n2")});
  EXPECT_EQ(keep.body.at("saved"), json::array({"photo (1).jpg (2 bytes)", "photo (2).jpg (2 bytes)"}));
  EXPECT_EQ(read("Documents/photo.jpg"), "old");

  // Without a policy part a conflict counts as under "error". The 409 covers the whole answer,
  // which does not mention fresh.txt although that file is stored.
  auto conflict = upload({text("root", "documents"), file("photo.jpg", "new"), file("fresh.txt")});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, error_body("ALREADY_EXISTS", "\"photo.jpg\" already exists"));
  EXPECT_EQ(read("Documents/fresh.txt"), "data") << "the other files are stored";
  EXPECT_EQ(read("Documents/photo.jpg"), "old");

  // Only the exact word, spaces around it aside.
  auto capital =
      upload({text("root", "documents"), text("conflictPolicy", "Replace"), file("photo.jpg", "new")});
  // An unknown word is not refused as a bad request; it behaves like a missing policy.
  EXPECT_EQ(capital.status, 409);
  auto replaced = upload({text("root", "documents"), text("conflictPolicy", " replace \r\n"),
                          file("photo.jpg", "new"), file("folder", "x")});
  // "replace" applies to files: a folder of the same name stays and gives an error of its own.
  EXPECT_EQ(replaced.body.at("saved"), json::array({"photo.jpg (3 bytes)"}));
  EXPECT_EQ(replaced.body.at("errors"), json::array({"folder: a folder with this name already exists"}));
  EXPECT_EQ(read("Documents/photo.jpg"), "new");
  EXPECT_FALSE(scratch_left());
}

TEST_F(UploadTest, BodyLimitEndsTheStreamAndKeepsEarlierFiles) {
  const std::vector<Part> parts{text("root", "documents"), file("first.txt", "ok"),
                                file("second.bin", std::string(4096, 'z'))};
  // The limit falls inside the second file's content. From the start of its name, 15 bytes finish
  // the header and the blank line, so 85 of the 4096 content bytes fit.
  const std::size_t limit = form_body(parts).find("second.bin") + 100;
  auto got = upload(parts, limit);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("saved"), json::array({"first.txt (2 bytes)"}));
  // The cut gives two texts, one for the file being read and one for the stream as a whole.
  EXPECT_EQ(got.body.at("errors"), json::array({"second.bin: upload failed \u2014 server read error",
                                                "upload failed \u2014 multipart stream error"}));
  EXPECT_FALSE(fs::exists(home / "Documents/second.bin"));
  EXPECT_FALSE(scratch_left());
}

TEST(UploadNames, KeepBothNamesAndFailureCodes) {
  // The number goes before the last dot. A dot that starts or ends the name begins no extension,
  // so ".profile" and "notes." get the number at their end.
  const std::pair<const char*, const char*> names[] = {
      {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},     {"notes.", "notes. (1)"},
      {"plain", "plain (1)"},
  };
  for (const auto& [base, expected] : names) EXPECT_EQ(keep_both_name(base, 1), expected);

  // The code depends on rank and not on position: in the first row "Too many files" wins although
  // a write error stands before it. The part after the dash matters as well, since a stream error
  // and a server read error give different codes. A text that fits no other code ends as
  // PARTIAL_FAILURE.
  const std::pair<std::vector<std::string>, const char*> codes[] = {
      {{"a: write error", "Too many files (max 5)"}, "TOO_MANY_FILES"},
      {{"a: rejected (unsafe path)", "b: exceeds size limit (50 MB)"}, "FILE_TOO_LARGE"},
      {{"a: rejected (restricted path)"}, "INVALID_FILENAME"},
      {{"upload failed \u2014 multipart stream error", "a: flush error"}, "INVALID_MULTIPART"},
      {{"a: create error"}, "IO_ERROR"},
      {{"a: upload failed \u2014 server read error"}, "IO_ERROR"},
      {{"a: finalize error"}, "PARTIAL_FAILURE"},
  };
  for (const auto& [errors, code] : codes) EXPECT_EQ(upload_failure_code(errors), code);
}

TEST(Publish, NeverReplacesAndTakesTheFirstFreeName) {
  testkit::TempDir dir{"virelant-publish"};
  ASSERT_TRUE(testkit::write_file(dir / "src", "new"));
  ASSERT_TRUE(testkit::write_file(dir / "taken", "old"));
  ASSERT_TRUE(testkit::write_file(dir / "taken-1", "old"));
  auto folder = Directory::open_absolute(dir.path().string());
  ASSERT_TRUE(folder);
  // The refusal must leave "src" in place, because the calls below publish the same file.
  auto refused = publish_no_replace(*folder, "src", *folder, "taken");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_os(EEXIST));
  auto name_for = [](std::uint32_t n) {
    return n == 0 ? std::string("taken") : "taken-" + std::to_string(n);
  };
  // Tries n = 0 and n = 1, both taken, and gives up because `last` is included in the range.
  EXPECT_FALSE(publish_first_free(*folder, "src", *folder, 1, name_for));
  // With more tries allowed, n = 2 gives the first free name, "taken-2".
  auto placed = publish_first_free(*folder, "src", *folder, 5, name_for);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, "taken-2");
  EXPECT_EQ(testkit::read_file(dir / "taken-2").value_or(""), "new");
  EXPECT_EQ(testkit::read_file(dir / "taken").value_or(""), "old");
  // Publishing moves the file, so its old name must be gone.
  EXPECT_FALSE(fs::exists(dir / "src"));
}

}  // namespace
}  // namespace virelant::files

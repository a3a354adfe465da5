// The text parts of a files upload (root, path, conflictPolicy) are held
// to the multipart text limit: one past it is an invalid destination, and
// nothing of the request is stored.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/files/files_upload.hpp"
#include "server/http/testing.hpp"
#include "tests/support/files.hpp"

namespace virelant::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLimit = http::kMultipartTextLimit;

std::string part(std::string_view name, std::string_view value, std::string_view file_name = {}) {
  std::string out = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (!file_name.empty()) out += "; filename=\"" + std::string(file_name) + "\"";
  return out + "\r\n\r\n" + std::string(value) + "\r\n";
}

// `width` bytes: a JSON array naming the folder "in", padded with spaces.
std::string path_of_width(std::size_t width) {
  const std::string json = R"(["in"])";
  return std::string(width - json.size(), ' ') + json;
}

// `width` bytes that read as the policy "replace".
std::string replace_of_width(std::size_t width) { return std::string(width - 7, ' ') + "replace"; }

TEST(FilesUploadTextLimit, ATextPartPastTheLimitIsAnInvalidDestination) {
  testkit::TempDir home{"virelant-upload-limit"};
  fs::create_directories(home / "Documents/in");
  const FileService service(home.path(), RootVisibilityPolicy{});

  const json invalid_destination = {{"code", "INVALID_MULTIPART"}, {"error", "Invalid destination"}};
  const struct {
    std::string label;
    std::string root, path, policy;
    int status;
    json answer;  // null: not compared
  } cases[] = {
      // Read whole and used: the file replaces the old one.
      {"path and policy at the limit", "documents", path_of_width(kLimit), replace_of_width(kLimit), 200, {}},
      // Read whole and judged: no root has such an id.
      {"root at the limit", std::string(kLimit, 'x'), path_of_width(8), "replace", 403, {}},
      {"root past it", std::string(kLimit + 1, 'x'), path_of_width(8), "replace", 400, invalid_destination},
      {"path past it", "documents", path_of_width(kLimit + 1), "replace", 400, invalid_destination},
      {"policy past it", "documents", path_of_width(8), replace_of_width(kLimit + 1), 400,
       invalid_destination},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(testkit::write_file(home / "Documents/in/f.txt", "old"));
    const std::string body = part("conflictPolicy", c.policy) + part("root", c.root) + part("path", c.path) +
                             part("file", "new", "f.txt") + "--B--\r\n";
    auto request = http::Request::make(http::Method::Post, "/api/files/upload",
                                       {{"content-type", "multipart/form-data; boundary=B"}}, body);
    auto form = http::Multipart::from_request(request);
    ASSERT_TRUE(form);
    const UploadOutcome outcome = http::testing::run_sync(
        stream_files_upload(UploadLimits{1 << 20, 5}, service, *form, logging::Cause::session(1)));
    const http::Response answer = files_upload_response(outcome);
    EXPECT_EQ(answer.status, c.status) << answer.body_text();
    if (!c.answer.is_null()) {
      EXPECT_EQ(json::parse(answer.body_text()), c.answer);
    }
    EXPECT_EQ(testkit::read_file(home / "Documents/in/f.txt").value_or(""), c.status == 200 ? "new" : "old");
  }
}

}  // namespace
}  // namespace virelant::files

/*
 * Runs the multipart reader and the request's body limit over bodies held in memory. read_all
 * wraps a TrickleBody in a Request, opens the form on it and walks the fields in one coroutine,
 * folding refusals, stream errors and results into a single expected value for the tests to
 * compare. The step decides where reads are cut, the request's limit where they fail. The last
 * test leaves multipart out and reads a Request directly.
 */
#include "server/http/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "server/http/testing.hpp"

namespace virelant::http {
namespace {

using testing::run_sync;

// Hands the body out a few bytes at a time, so every boundary and header
// can fall across reads.
class TrickleBody final : public BodySource {
 public:
  // `step` must not be 0: read_some would then return 0, which means the end of the body.
  TrickleBody(std::string body, std::size_t step) : body_(std::move(body)), step_(step) {}
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override {
    // offset_ never passes the body's size, so the subtraction cannot wrap; once they are equal, n
    // is 0 and the body reads as ended.
    const auto n = std::min({out.size(), step_, body_.size() - offset_});
    std::memcpy(out.data(), body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  // With no declared length, an over-long body can only be noticed while reading.
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }

 private:
  std::string body_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

struct Field {
  std::optional<std::string> name, file_name;
  std::string data;
  bool operator==(const Field&) const = default;
};

// Reads every field; the error text when reading fails.
std::expected<std::vector<Field>, std::string> read_all(
    const std::string& body, std::size_t step, std::uint64_t limit = kUnlimitedBody,
    std::string type = "multipart/form-data; boundary=XyZ", bool skip_data = false) {
  Headers h{{"Content-Type", type}};
  Request req(Method::Post, "POST", "/upload", std::move(h), boost::asio::ip::make_address_v4("127.0.0.1"), 1,
              std::make_unique<TrickleBody>(body, step));
  req.set_body_limit(limit);
  // The request is moved into a parameter, so it lives in the coroutine's frame and outlives the
  // form that refers to it.
  return run_sync([](Request request,
                     bool skip) -> boost::asio::awaitable<std::expected<std::vector<Field>, std::string>> {
    auto form = Multipart::from_request(request);
    if (!form) co_return std::unexpected(std::string(form.error().body_text()));
    std::vector<Field> out;
    for (;;) {
      auto next = co_await form->next_field();
      if (!next) co_return std::unexpected(next.error().message);
      if (!*next) break;
      auto& field = **next;
      // With `skip` set, data stays empty and the unread chunks are left for the following
      // next_field() to pass over.
      Field f{field.name(), field.file_name(), {}};
      if (!skip) {
        for (;;) {
          auto chunk = co_await field.chunk();
          if (!chunk) co_return std::unexpected(chunk.error().message);
          if (!*chunk) break;
          f.data += **chunk;
        }
      }
      out.push_back(std::move(f));
    }
    co_return out;
  }(std::move(req), skip_data));
}

// Covers text before the first boundary and after the last, escaped quotes in a file name, a data
// line that begins like the boundary ("--Xy"), and a field without data.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"root\"\r\n"
    "\r\n"
    "home\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line1\r\n--XyNotTheBoundary\r\nline2\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, ReadsFieldsWhateverTheReadSizes) {
  const std::vector<Field> expected = {
      {"root", std::nullopt, "home"},
      {"file", "a \"q\".bin", "line1\r\n--XyNotTheBoundary\r\nline2"},
      {"empty", std::nullopt, ""},
  };
  // A step of 1 cuts inside every boundary and header line; 100000 is more than the whole body, so
  // the step no longer cuts it.
  for (const std::size_t step : {1u, 2u, 7u, 64u, 100000u}) {
    const auto got = read_all(kBody, step);
    ASSERT_TRUE(got.has_value()) << step << ": " << got.error();
    EXPECT_EQ(*got, expected) << "step " << step;
  }
}

TEST(Multipart, NextFieldSkipsUnreadData) {
  const auto got = read_all(kBody, 3, kUnlimitedBody, "multipart/form-data; boundary=XyZ", true);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].name, "empty");
}

TEST(Multipart, FailuresOfTheStream) {
  // Cut off where the body limit is reached.
  auto got = read_all(kBody, 16, 40);
  // The preamble and first boundary line take 17 bytes, so a limit of 40 falls inside the first
  // field's header line.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "length limit exceeded");
  // Body ends inside a field.
  got = read_all(kBody.substr(0, 120), 16);
  // Byte 120 falls in the second field's headers, right after its name, so the first field is
  // complete by then.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "incomplete multipart stream");
  // No boundary line at all.
  got = read_all("just text", 4);
  ASSERT_FALSE(got.has_value());
}

TEST(Multipart, RequestWithoutBoundaryIsRefused400) {
  // In turn: another type, no boundary parameter, a multipart type other than form-data, and a
  // boundary that is empty once unquoted.
  for (const char* type : {"application/json", "multipart/form-data", "multipart/mixed; boundary=a",
                           "multipart/form-data; boundary=\"\""}) {
    const auto got = read_all(kBody, 16, kUnlimitedBody, type);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error(), kMultipartBoundaryRejection) << type;
  }
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
}

}  // namespace
}  // namespace virelant::http

namespace virelant::http {
namespace {

TEST(RequestBody, StreamedReadsKeepTheBytesBeforeTheLimitAndWholeReadsRefuseAtOnce) {
  const std::string body(100, 'b');
  auto streamed = Request::make(Method::Post, "/upload", {}, body);
  streamed.set_body_limit(40);
  auto reads = testing::run_sync([](Request& req) -> boost::asio::awaitable<std::vector<long>> {
    std::vector<long> out;
    char buffer[64];
    for (int i = 0; i < 3; ++i) {
      auto got = co_await req.read_body_some(std::span<char>(buffer, sizeof buffer));
      out.push_back(got ? static_cast<long>(*got) : -1);
      if (!got) break;
    }
    co_return out;
  }(streamed));
  // With 40 bytes of room the first read asks for 41, gets them and reports 40; the count is then
  // past the limit, so the second read fails and ends the loop.
  EXPECT_EQ(reads, (std::vector<long>{40, -1}));

  auto whole = Request::make(Method::Post, "/upload", {}, body);
  whole.set_body_limit(40);
  auto all = testing::run_sync(whole.read_body());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, BodyErrorKind::LengthLimitExceeded);
  EXPECT_EQ(whole.body_bytes_read(), 0u) << "a declared length over the limit is refused unread";
}

}  // namespace
}  // namespace virelant::http

// Text read whole from a multipart field stops at its limit: the reader
// never takes in much more of an oversized field than the limit, however
// long the field and however the body is cut into reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "server/http/multipart.hpp"
#include "server/http/testing.hpp"

namespace virelant::http {
namespace {

using testing::run_sync;

constexpr std::string_view kType = "multipart/form-data; boundary=B";

// A body of one text field "big" of `length` bytes followed by a field
// "after", made as it is read, in reads of at most `step` bytes. Counts the
// bytes it handed out.
class GeneratedForm final : public BodySource {
 public:
  GeneratedForm(std::uint64_t length, std::size_t step, std::shared_ptr<std::uint64_t> handed_out)
      : length_(length), step_(step), handed_out_(std::move(handed_out)) {}

  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override {
    static constexpr std::string_view kHead = "--B\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n";
    static constexpr std::string_view kTail =
        "\r\n--B\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nnext\r\n--B--\r\n";
    const std::uint64_t total = kHead.size() + length_ + kTail.size();
    std::size_t n = std::min<std::uint64_t>({out.size(), step_, total - *handed_out_});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t at = *handed_out_ + i;
      if (at < kHead.size()) {
        out[i] = kHead[at];
      } else if (at < kHead.size() + length_) {
        out[i] = 'a';
      } else {
        out[i] = kTail[at - kHead.size() - length_];
      }
    }
    *handed_out_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override { return std::nullopt; }

 private:
  std::uint64_t length_;
  std::size_t step_;
  std::shared_ptr<std::uint64_t> handed_out_;
};

struct Outcome {
  std::expected<std::string, MultipartError> big;
  std::string after;  // the next field's text when the first was read whole
};

Outcome read_form(std::uint64_t length, std::size_t step, std::size_t limit,
                  const std::shared_ptr<std::uint64_t>& handed_out) {
  Request req(Method::Post, "POST", "/upload", Headers{{"Content-Type", std::string(kType)}},
              boost::asio::ip::make_address_v4("127.0.0.1"), 1,
              std::make_unique<GeneratedForm>(length, step, handed_out));
  return run_sync([](Request request, std::size_t most) -> boost::asio::awaitable<Outcome> {
    auto form = Multipart::from_request(request);
    EXPECT_TRUE(form);
    auto first = co_await form->next_field();
    EXPECT_TRUE(first && *first);
    // Awaited into a variable of its own: g++ 12 mishandles a co_await
    // inside an aggregate's initializer.
    auto big = co_await (*first)->text(most);
    Outcome out{std::move(big), {}};
    if (!out.big) co_return out;
    auto second = co_await form->next_field();
    EXPECT_TRUE(second && *second);
    auto text = co_await (*second)->text(most);
    out.after = text.value_or("<unreadable>");
    co_return out;
  }(std::move(req), limit));
}

TEST(MultipartTextLimit, FieldsUpToTheLimitReadWholeLongerOnesStopAtIt) {
  constexpr std::size_t kLimit = kMultipartTextLimit;
  const struct {
    std::uint64_t length;
    std::size_t step;
    std::size_t limit;
    bool whole;
  } cases[] = {
      {kLimit, 1000, kLimit, true},
      {kLimit, 64 * 1024, kLimit, true},
      {kLimit + 1, 1000, kLimit, false},
      {kLimit + 1, 64 * 1024, kLimit, false},
      {16, 1, 16, true},
      {17, 1, 16, false},
      {0, 7, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " step " + std::to_string(c.step) + " limit " +
                 std::to_string(c.limit));
    auto handed_out = std::make_shared<std::uint64_t>(0);
    const auto got = read_form(c.length, c.step, c.limit, handed_out);
    if (c.whole) {
      ASSERT_TRUE(got.big) << got.big.error().message;
      EXPECT_EQ(*got.big, std::string(c.length, 'a'));
      EXPECT_EQ(got.after, "next");
    } else {
      ASSERT_FALSE(got.big);
      EXPECT_EQ(got.big.error().kind, MultipartErrorKind::FieldTooLarge);
    }
  }
}

TEST(MultipartTextLimit, AnOversizedFieldIsNeverReadMuchPastTheLimit) {
  // 300 MB would take an unbounded reader gigabytes; the reader must stop
  // within a few of its own reads past the limit, whatever the read size.
  constexpr std::uint64_t kHuge = 300ull << 20;
  constexpr std::uint64_t kMostRead = kMultipartTextLimit + 4 * 64 * 1024;
  for (const std::size_t step : {std::size_t{4096}, std::size_t{64 * 1024}, std::size_t{1} << 20}) {
    SCOPED_TRACE("step " + std::to_string(step));
    auto handed_out = std::make_shared<std::uint64_t>(0);
    const auto got = read_form(kHuge, step, kMultipartTextLimit, handed_out);
    ASSERT_FALSE(got.big);
    EXPECT_EQ(got.big.error().kind, MultipartErrorKind::FieldTooLarge);
    EXPECT_LE(*handed_out, kMostRead);
  }
}

}  // namespace
}  // namespace virelant::http

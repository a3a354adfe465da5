/*
 * Checks the QR image by decoding it back to text and the parser by feeding it one answer for each
 * outcome. Expected sizes are worked out from the module count, so a change to the quiet zone, the
 * minimum size or the error correction level shows up as a wrong number. Link lengths are chosen
 * around what the encoder can hold, to reach both the drawn image and the refusal.
 */
#include "apps/desktop/supervision/enrollment_qr.hpp"

#include <gtest/gtest.h>

#include "tests/support/qr_image.hpp"

namespace virelant::supervision {
namespace enrollment_qr_test {

using Status = CredentialResponse::Status;

CredentialResponse started(std::string_view url) {
  CredentialResponse r;
  r.status = Status::EnrollmentStarted;
  r.enrollment_url = base::ZeroizingString(url);
  r.enrollment_id = base::ZeroizingString(std::string_view("enr-1"));
  r.expires_in = 600;
  return r;
}

// A link of exactly `size` characters on the enrollment route.
std::string link_of(std::size_t size) {
  // The fixed part is 48 characters, so a smaller size still returns all 48. A size of 200 adds
  // 152 characters, exactly four rounds of the 38-character alphabet.
  std::string link = "https://Validator.example.test/validator/enroll/";
  for (std::size_t i = 0; link.size() < size; ++i) link += "AbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789"[i % 38];
  return link;
}

TEST(EnrollmentQr, DecodesBackToTheLinkAtTheSmallestLevelMVersion) {
  // Short, 200 characters (the dialog's typical link) and mixed-case text.
  for (const std::string& link : {std::string("http://127.0.0.1:18080/validator/enroll/Ab"), link_of(200)}) {
    SCOPED_TRACE(link);
    const auto svg = enrollment_qr_svg(link);
    ASSERT_TRUE(svg);
    const auto size = testkit::svg_size(*svg);
    EXPECT_EQ(size.width, size.height);
    EXPECT_GE(size.width, 320);
    EXPECT_NE(svg->find(R"(fill="#fff")"), std::string::npos);
    EXPECT_NE(svg->find(R"(fill="#000")"), std::string::npos);
    // The links mix upper and lower case, so an encoder that folded case would fail here even
    // though the image still scans.
    EXPECT_EQ(testkit::decode_svg_qr(*svg), link);
  }
  // 200 bytes at level M need version 10 (57 modules, 65 with the quiet
  // zone): 5 px per module, the smallest size that reaches 320 px.
  const auto svg = enrollment_qr_svg(link_of(200));
  EXPECT_NE(svg->find(R"(viewBox="0 0 65 65")"), std::string::npos);
  EXPECT_EQ(testkit::svg_size(*svg).width, 325);
}

TEST(EnrollmentQr, TheLargestVersionIsTheLimit) {
  // Version 40 at level M holds 2331 bytes: 177 + 8 modules, 2 px each.
  const auto largest = enrollment_qr_svg(std::string(2331, 'a'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(testkit::svg_size(*largest).width, 370);
  // One byte more makes the encoder return null. Lower-case letters take a full byte each, so the
  // character count is the byte count.
  EXPECT_FALSE(enrollment_qr_svg(std::string(2332, 'a')));
  // Empty input is turned away before the library is called.
  EXPECT_FALSE(enrollment_qr_svg(""));
}

TEST(ParseEnrollmentResponse, GivesTheQrOrTheFailureByTheAnswer) {
  const std::string link = link_of(120);
  auto ok = parse_enrollment_response(started(link));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->enrollment_id.view(), "enr-1");
  EXPECT_EQ(ok->expires_in, 600u);
  EXPECT_EQ(ok->enrollment_url.view(), link);
  // The same link gives the same SVG text, so the two can be compared whole.
  EXPECT_EQ(ok->qr_svg, *enrollment_qr_svg(link));

  CredentialResponse error;
  error.status = Status::Error;
  // The parser does not read the code, so this value must not change the result.
  error.code = base::ZeroizingString(std::string_view("anything"));
  error.message = base::ZeroizingString(std::string_view("Validator enrollment is not currently available."));
  CredentialResponse recovered;
  recovered.status = Status::EnrollmentStartRecovered;
  // The last row has the successful status but a 3000-byte link, past the 2331-byte limit, so it
  // fails at the drawing step and not at the status check.
  struct {
    CredentialResponse answer;
    std::string_view category;
    std::string_view message;
  } failures[] = {
      {std::move(error), "not_started", "Validator enrollment is not currently available."},
      {std::move(recovered), "uncertain", kEnrollmentUncertain},
      {started(std::string(3000, 'a')), "uncertain", kEnrollmentUncertain},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.message);
    const auto failed = parse_enrollment_response(std::move(c.answer));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().category_text(), c.category);
    EXPECT_EQ(failed.error().message, c.message);
  }
}

}  // namespace enrollment_qr_test
}  // namespace virelant::supervision

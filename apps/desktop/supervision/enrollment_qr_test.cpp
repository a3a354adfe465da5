#include "apps/desktop/supervision/enrollment_qr.hpp"

#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace virelant::supervision {
namespace {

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
  std::string link = "https://Validator.example.test/validator/enroll/";
  for (std::size_t i = 0; link.size() < size; ++i) link += "AbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789"[i % 38];
  return link;
}

int attribute(const std::string& svg, const std::string& name) {
  std::smatch m;
  const std::regex re("<svg[^>]* " + name + R"re(="(\d+)")re");
  if (!std::regex_search(svg, m, re)) return -1;
  return std::stoi(m[1]);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(EnrollmentQr, DecodesBackToTheLinkAtTheSmallestLevelMVersion) {
  testkit::TempDir dir("enrollment-qr");
  // Short, 200 characters (the dialog's typical link) and mixed-case text.
  for (const std::string& link : {std::string("http://127.0.0.1:18080/validator/enroll/Ab"), link_of(200)}) {
    SCOPED_TRACE(link);
    const auto svg = enrollment_qr_svg(link);
    ASSERT_TRUE(svg);
    const int width = attribute(*svg, "width");
    EXPECT_EQ(width, attribute(*svg, "height"));
    EXPECT_GE(width, 320);
    EXPECT_NE(svg->find(R"(fill="#fff")"), std::string::npos);
    EXPECT_NE(svg->find(R"(fill="#000")"), std::string::npos);
    std::ofstream(dir / "qr.svg") << *svg;
    const auto svg_path = (dir / "qr.svg").string();
    const auto png_path = (dir / "qr.png").string();
    ASSERT_EQ(std::system(("rsvg-convert -o '" + png_path + "' '" + svg_path + "'").c_str()), 0);
    EXPECT_EQ(command_output("zbarimg --quiet --raw '" + png_path + "' 2>/dev/null"), link + "\n");
  }
  // 200 bytes at level M need version 10 (57 modules, 65 with the quiet
  // zone): 5 px per module, the smallest size that reaches 320 px.
  const auto svg = enrollment_qr_svg(link_of(200));
  EXPECT_NE(svg->find(R"(viewBox="0 0 65 65")"), std::string::npos);
  EXPECT_EQ(attribute(*svg, "width"), 325);
}

TEST(EnrollmentQr, TheLargestVersionIsTheLimit) {
  // Version 40 at level M holds 2331 bytes: 177 + 8 modules, 2 px each.
  const auto largest = enrollment_qr_svg(std::string(2331, 'a'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(attribute(*largest, "width"), 370);
  EXPECT_FALSE(enrollment_qr_svg(std::string(2332, 'a')));
  EXPECT_FALSE(enrollment_qr_svg(""));
}

TEST(ParseEnrollmentResponse, GivesTheQrOrTheFailureByTheAnswer) {
  const std::string link = link_of(120);
  auto ok = parse_enrollment_response(started(link));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->enrollment_id.view(), "enr-1");
  EXPECT_EQ(ok->expires_in, 600u);
  EXPECT_EQ(ok->enrollment_url.view(), link);
  EXPECT_EQ(ok->qr_svg, *enrollment_qr_svg(link));

  CredentialResponse error;
  error.status = Status::Error;
  error.code = base::ZeroizingString(std::string_view("anything"));
  error.message = base::ZeroizingString(std::string_view("Validator enrollment is not currently available."));
  CredentialResponse recovered;
  recovered.status = Status::EnrollmentStartRecovered;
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

}  // namespace
}  // namespace virelant::supervision

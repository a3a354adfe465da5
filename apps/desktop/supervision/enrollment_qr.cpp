/*
 * Turns the agent's answer to an enrollment start into either a link with a scannable image or a
 * failure with a category. parse_enrollment_response takes ownership of the answer, sorts it by
 * status and hands the link to enrollment_qr_svg. That function has the link encoded into a square
 * grid of modules and writes the dark ones as one SVG path. A link that cannot be encoded comes
 * back as an empty optional, which the parser reports in the same way as an unexpected status.
 */
#include "apps/desktop/supervision/enrollment_qr.hpp"

#include <qrencode.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace virelant::supervision {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinImagePixels = 320;

struct QrFree {
  // The modules spell the link out: wiped before the library frees them.
  void operator()(QRcode* code) const {
    if (code->data != nullptr && code->width > 0) {
      sodium_memzero(code->data,
                     static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    }
    QRcode_free(code);
  }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

QrPtr encode(std::string_view data) {
  // Null stands for no code here, as it does when the library refuses data that is too long;
  // enrollment_qr_svg handles both with one test.
  if (data.empty()) return nullptr;
  // The text encoder wants a NUL-terminated string; bytes with a NUL inside
  // can only travel in 8-bit mode.
  if (data.find('\0') != std::string_view::npos) {
    return QrPtr(QRcode_encodeData(static_cast<int>(data.size()),
                                   reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
  }
  base::ZeroizingString text(data);
  // Version 0 lets the library pick the smallest version that fits. The final 1 keeps letter case,
  // without which a mixed-case link would decode to different text.
  return QrPtr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
}

}  // namespace

std::string_view EnrollmentStartFailure::category_text() const {
  switch (category) {
    case EnrollmentStartFailureCategory::NotStarted:
      return "not_started";
    case EnrollmentStartFailureCategory::UncertainRecovered:
      return "uncertain_recovered";
    case EnrollmentStartFailureCategory::Uncertain:
      // Shares the return below the switch, so a value outside the enumerators also reads as
      // "uncertain".
      break;
  }
  return "uncertain";
}

std::optional<std::string> enrollment_qr_svg(std::string_view data) {
  const QrPtr code = encode(data);
  if (!code || code->width <= 0) return std::nullopt;
  const int n = code->width;
  const int span = n + 2 * kQuietZone;
  // Integer division rounded up: a 21-module code spans 29 units, (320 + 28) / 29 gives 12, and
  // the image is 348 pixels wide.
  const int module = std::max(1, (kMinImagePixels + span - 1) / span);
  const std::string pixels = std::to_string(span * module);
  const std::string units = std::to_string(span);

  std::string svg;
  svg.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 6 + 400);
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + pixels + R"(" height=")" + pixels +
         R"(" viewBox="0 0 )" + units + " " + units + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect width=")" + units + R"(" height=")" + units + R"(" fill="#fff"/><path fill="#000" d=")";
  // One rectangle per horizontal run of dark modules (bit 0 of each byte).
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * n;
    for (int x = 0; x < n;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < n && (row[end] & 1) != 0) ++end;
      // Seven dark modules from the top left corner become "M4 4h7v1h-7z": right along the run,
      // down one unit, back, closed.
      const std::string run = std::to_string(end - x);
      svg += 'M';
      svg += std::to_string(x + kQuietZone);
      svg += ' ';
      svg += std::to_string(y + kQuietZone);
      svg += 'h';
      svg += run;
      svg += "v1h-";
      svg += run;
      svg += 'z';
      x = end;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

std::expected<ValidatorEnrollmentQr, EnrollmentStartFailure> parse_enrollment_response(
    CredentialResponse answer) {
  using Status = CredentialResponse::Status;
  const CredentialResponse held = std::move(answer);  // released (and wiped) on every path
  if (held.status == Status::Error) {
    return std::unexpected(EnrollmentStartFailure::not_started(std::string(held.message.view())));
  }
  const EnrollmentStartFailure uncertain{EnrollmentStartFailureCategory::Uncertain,
                                         std::string(kEnrollmentUncertain)};
  // A recovered start ends here too, so this function never yields UncertainRecovered itself.
  if (held.status != Status::EnrollmentStarted) return std::unexpected(uncertain);
  auto svg = enrollment_qr_svg(held.enrollment_url.view());
  if (!svg) return std::unexpected(uncertain);
  // The answer is const, so the id and the link are cloned rather than moved out.
  return ValidatorEnrollmentQr{held.enrollment_id.clone(), held.expires_in, std::move(*svg),
                               held.enrollment_url.clone()};
}

}  // namespace virelant::supervision

#pragma once
// The answer to an enrollment start turned into what the control panel
// shows: the enrollment link and its QR code as an SVG image. The link is a
// secret: it is held only in wiped buffers here and never logged.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/supervision/credential_client.hpp"
#include "shared/base/secret.hpp"

namespace virelant::supervision {

enum class EnrollmentStartFailureCategory { NotStarted, UncertainRecovered, Uncertain };

struct EnrollmentStartFailure {
  EnrollmentStartFailureCategory category = EnrollmentStartFailureCategory::Uncertain;
  std::string message;

  static EnrollmentStartFailure not_started(std::string message) {
    return {EnrollmentStartFailureCategory::NotStarted, std::move(message)};
  }
  // "not_started", "uncertain_recovered" or "uncertain".
  std::string_view category_text() const;
};

inline constexpr std::string_view kEnrollmentUncertain =
    "Enrollment start could not be confirmed. No new ceremony will be started automatically.";

struct ValidatorEnrollmentQr {
  base::ZeroizingString enrollment_id;
  std::uint64_t expires_in = 0;
  std::string qr_svg;
  base::ZeroizingString enrollment_url;
};

// The QR code of `data` (level M, the smallest version, modes chosen
// automatically, case kept) drawn as a square SVG: "#000" modules on "#fff"
// with a quiet zone of 4 modules, each max(1, ceil(320 / (n + 8))) px.
// None when the data fits no QR version.
std::optional<std::string> enrollment_qr_svg(std::string_view data);

// "enrollment_started" gives the link and its QR code; "error" gives
// "not_started" with the agent's message; anything else, or a link too
// long for a QR code, "uncertain". Consumes the answer.
std::expected<ValidatorEnrollmentQr, EnrollmentStartFailure> parse_enrollment_response(
    CredentialResponse answer);

}  // namespace virelant::supervision

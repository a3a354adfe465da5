// Reads a QR code back from an SVG image as a phone would see it: the image
// rendered by `rsvg-convert`, the code decoded by `zbarimg`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace virelant::testkit {

// The width and height attributes of the image's <svg> element, in pixels.
struct SvgSize {
  int width = -1;
  int height = -1;
};
SvgSize svg_size(std::string_view svg);

// The decoded text, or why the image could not be read.
std::expected<std::string, std::string> decode_svg_qr(std::string_view svg);

}  // namespace virelant::testkit

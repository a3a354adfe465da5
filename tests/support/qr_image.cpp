/*
 * Checks SVG images of QR codes in two ways: svg_size() reads the pixel size from the markup by
 * regex, and decode_svg_qr() passes the image through two external programs by way of a temporary
 * folder.
 */
#include "tests/support/qr_image.hpp"

#include <fstream>
#include <regex>

#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

namespace virelant::testkit {

SvgSize svg_size(std::string_view svg) {
  const std::string text(svg);
  std::smatch m;
  SvgSize size;
  // The space before the attribute name keeps stroke-width from matching, and the quote right
  // after the digits rejects "10mm" or "10.5". Without a match the size stays -1.
  if (std::regex_search(text, m, std::regex(R"re(<svg[^>]* width="(\d+)")re"))) size.width = std::stoi(m[1]);
  if (std::regex_search(text, m, std::regex(R"re(<svg[^>]* height="(\d+)")re")))
    size.height = std::stoi(m[1]);
  return size;
}

std::expected<std::string, std::string> decode_svg_qr(std::string_view svg) {
  TempDir dir("qr-image");
  const std::string svg_path = (dir / "qr.svg").string();
  const std::string png_path = (dir / "qr.png").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the renderer opens it.
  std::ofstream(svg_path, std::ios::binary) << svg;
  const auto rendered = run_command({"rsvg-convert", "-o", png_path, svg_path});
  if (!rendered) return std::unexpected(rendered.error());
  if (!rendered->ok()) return std::unexpected("rsvg-convert: " + rendered->err);
  const auto decoded = run_command({"zbarimg", "--quiet", "--raw", png_path});
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->ok()) return std::unexpected("zbarimg found no code: " + decoded->err);
  std::string text = decoded->out;
  // zbarimg ends its output with a newline. One is removed, so a newline that belongs to the
  // code's own text survives.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace virelant::testkit

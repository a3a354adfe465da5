#include "server/http/request_parse.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace virelant::http {
std::optional<std::uint16_t> framing_refusal(const Headers& headers, bool http10, bool chunked) {
  bool has_coding_field = false;
  std::size_t codings = 0;
  std::size_t chunked_codings = 0;
  bool last_is_chunked = false;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    has_coding_field = true;
    // The fields form one list, empty elements skipped.
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto coding = trim_ows(rest.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        last_is_chunked = iequals(coding, "chunked");
        if (last_is_chunked) ++chunked_codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!has_coding_field) return std::nullopt;
  if (http10 || !last_is_chunked || chunked_codings != 1 || !chunked) return 400;
  if (codings != 1) return 501;
  return std::nullopt;
}

std::optional<std::uint16_t> host_refusal(Headers& headers, std::string_view target, bool http10) {
  const auto hosts = headers.count("host");
  if (hosts > 1 || (hosts == 0 && !http10)) return 400;
  const auto authority = target_authority(target);
  if (!authority) return std::nullopt;
  if (authority->empty() || authority->find('@') != std::string_view::npos) return 400;
  headers.set("host", std::string(*authority));
  return std::nullopt;
}

std::expected<Request, std::string> parse_request_bytes(std::string_view bytes, std::uint32_t header_limit) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(header_limit);
  parser.body_limit(16u << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    const auto n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::unexpected(ec.message());
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return std::unexpected(std::string("empty request"));
    parser.put_eof(ec);
    if (ec) return std::unexpected(ec.message());
    if (!parser.is_done()) return std::unexpected(std::string("incomplete request"));
  }
  const bool chunked = parser.chunked();
  auto message = parser.release();
  Headers headers;
  for (const auto& field : message) headers.add(std::string(field.name_string()), std::string(field.value()));
  const bool http10 = message.version() < 11;
  if (const auto refusal = framing_refusal(headers, http10, chunked)) {
    return std::unexpected("framing refused with " + std::to_string(*refusal));
  }
  if (const auto refusal = host_refusal(headers, message.target(), http10)) {
    return std::unexpected("host refused with " + std::to_string(*refusal));
  }
  const std::string method_text(message.method_string());
  return Request(method_from_name(method_text), method_text, std::string(message.target()),
                 std::move(headers), boost::asio::ip::make_address_v4("127.0.0.1"), 40000,
                 std::make_unique<StringBodySource>(std::move(message.body())));
}

}  // namespace virelant::http

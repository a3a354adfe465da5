/*
 * Reads a multipart/form-data request body as a stream, one field at a time. from_request takes
 * the boundary from the Content-Type and creates a State, which the Multipart shares with the
 * fields it hands out. next_field moves past the rest of the previous field, the boundary line and
 * the part headers; chunk or text then deliver the field's data. They all work on one buffer and
 * one phase, so calls must not overlap, and a field yields nothing more once the next one is
 * opened.
 */
#include "server/http/multipart.hpp"

#include <vector>

namespace virelant::http {
namespace {

// Bytes asked of the request per read, and also the consumed prefix that compact tolerates before
// it shifts the buffer.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
constexpr std::size_t kMaxBoundary = 70;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parameters of a header value like `form-data; name="a"; filename="b"`,
// names lower-cased, quoted values unescaped.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the first semicolon, which skips the leading type; a value without one has no
  // parameters.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const auto eq = value.find_first_of("=;", i);
    // A parameter without "=" is dropped. The scan resumes at the next semicolon, or ends if there
    // is none.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string name = ascii_lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        param.push_back(value[i]);
        ++i;
      }
      // Searching from the closing quote keeps semicolons inside the quotes as data:
      // filename="a;b" gives a;b.
      i = value.find(';', i);
    } else {
      const auto end = value.find(';', i);
      param = std::string(
          trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.emplace_back(name, std::move(param));
  }
  return out;
}

std::optional<std::string> param_value(const std::vector<std::pair<std::string, std::string>>& params,
                                       std::string_view name) {
  // The first of repeated parameters wins. `name` must be lower case, as header_params has folded
  // the names.
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return std::nullopt;
}

MultipartError stream_error(std::string message) { return MultipartError{std::move(message)}; }

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto essence = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(essence, "multipart/form-data")) return std::nullopt;
  auto boundary = param_value(header_params(content_type), "boundary");
  // An empty boundary would reduce the search text to a bare "--", which ordinary data can
  // contain.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  return boundary;
}

struct Multipart::State {
  // Preamble lasts until the first boundary. AfterBoundary means a boundary was consumed and the
  // rest of its line is still to be read. Body means `pos` is inside a field's data. FieldEnded
  // means the last piece was handed out but the end not yet reported. End is final.
  enum class Phase { Preamble, AfterBoundary, Body, FieldEnded, End };

  Request* request = nullptr;
  std::string dash_boundary;  // "--" + boundary
  std::string delimiter;      // "\r\n--" + boundary
  std::string buffer;
  // Bytes before this offset are consumed.
  std::size_t pos = 0;
  bool eof = false;
  Phase phase = Phase::Preamble;
  std::uint64_t sequence = 0;  // of the current field

  // The view dies when fill or compact changes the buffer, so the parsing loops take a new one on
  // every pass.
  std::string_view pending() const { return std::string_view(buffer).substr(pos); }

  void compact() {
    // Erasing shifts all remaining bytes, so it waits until more than 64 KiB are consumed instead
    // of running after every chunk.
    if (pos > kReadSize) {
      buffer.erase(0, pos);
      pos = 0;
    }
  }

  // Reads more of the body; false at its end.
  boost::asio::awaitable<std::expected<bool, MultipartError>> fill() {
    if (eof) co_return false;
    compact();
    const auto old = buffer.size();
    // Grows the buffer first so that the read can write straight into it; both outcomes below cut
    // it back to the bytes really received.
    buffer.resize(old + kReadSize);
    auto got = co_await request->read_body_some(std::span<char>(buffer.data() + old, kReadSize));
    if (!got) {
      buffer.resize(old);
      co_return std::unexpected(MultipartError{.message = got.error().message,
                                               .cancelled = got.error().kind == BodyErrorKind::Cancelled});
    }
    buffer.resize(old + *got);
    // A read of zero bytes marks the end, and later calls return false without reading again.
    if (*got == 0) eof = true;
    co_return *got != 0;
  }

  // Data of the current field: a chunk, or none at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> body_chunk() {
    for (;;) {
      if (phase != Phase::Body) co_return std::optional<std::string>{};
      const auto data = pending();
      const auto at = data.find(delimiter);
      if (at != std::string_view::npos) {
        std::string out(data.substr(0, at));
        // The whole delimiter is consumed together with the data, so whoever continues starts
        // right behind the boundary.
        pos += at + delimiter.size();
        phase = Phase::AfterBoundary;
        if (!out.empty()) {
          phase = Phase::FieldEnded;  // hand out the last piece first
          co_return std::optional<std::string>(std::move(out));
        }
        co_return std::optional<std::string>{};
      }
      // Keep a tail that could be the start of the delimiter.
      if (data.size() >= delimiter.size()) {
        // One byte less than the delimiter is held back, because a delimiter may be split between
        // reads. With 10 bytes buffered and a 6-byte delimiter, 5 are handed out and 5 stay. At
        // least one byte goes out, so a chunk is not empty.
        const auto safe = data.size() - (delimiter.size() - 1);
        std::string out(data.substr(0, safe));
        pos += safe;
        co_return std::optional<std::string>(std::move(out));
      }
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      // The body ended before a delimiter closed the field, so the data so far is not passed off
      // as complete.
      if (!*more) co_return std::unexpected(stream_error("incomplete multipart stream"));
    }
  }

  boost::asio::awaitable<std::expected<void, MultipartError>> find_first_boundary() {
    for (;;) {
      const auto data = pending();
      const auto at = data.find(dash_boundary);
      // The boundary counts at the very start of the body or right after a line break. `pos` is
      // still 0 in the preamble, so offset 0 here is the start of the body.
      if (at != std::string_view::npos && (at == 0 || (at >= 2 && data.substr(at - 2, 2) == "\r\n"))) {
        pos += at + dash_boundary.size();
        phase = Phase::AfterBoundary;
        co_return std::expected<void, MultipartError>{};
      }
      // Bounds how much preamble is buffered, since nothing is consumed until the boundary is
      // found.
      if (data.size() > kMaxPartHeaders)
        co_return std::unexpected(stream_error("multipart boundary not found"));
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(stream_error("incomplete multipart stream"));
    }
  }

  // After a boundary: "--" ends the body, a line break starts a field.
  boost::asio::awaitable<std::expected<bool, MultipartError>> after_boundary() {
    for (;;) {
      auto data = pending();
      // `pos` stays where it is: once the phase is End, next_field returns before reading anything
      // further.
      if (data.size() >= 2 && data.substr(0, 2) == "--") {
        phase = Phase::End;
        co_return false;
      }
      std::size_t skip = 0;
      while (skip < data.size() && (data[skip] == ' ' || data[skip] == '\t')) ++skip;
      // Blanks may pad the boundary line, and two bytes past them are needed to judge it. For one
      // space and CRLF, skip is 1 and 3 bytes are consumed.
      if (data.size() >= skip + 2) {
        if (data.substr(skip, 2) != "\r\n")
          co_return std::unexpected(stream_error("malformed multipart boundary"));
        pos += skip + 2;
        co_return true;
      }
      // Reached while the line break is still incomplete; the cap stops endless padding from
      // filling the buffer.
      if (data.size() > 256) co_return std::unexpected(stream_error("malformed multipart boundary"));
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(stream_error("incomplete multipart stream"));
    }
  }

  boost::asio::awaitable<std::expected<Headers, MultipartError>> part_headers() {
    for (;;) {
      const auto data = pending();
      std::size_t end = std::string_view::npos;
      std::size_t skip = 0;
      // A line break straight after the boundary line means the part has no headers. It needs its
      // own case because the search below expects two breaks in a row.
      if (data.substr(0, 2) == "\r\n") {
        end = 0;
        skip = 2;
      } else if (const auto at = data.find("\r\n\r\n"); at != std::string_view::npos) {
        end = at;
        skip = at + 4;
      }
      if (end != std::string_view::npos) {
        Headers headers;
        auto block = data.substr(0, end);
        while (!block.empty()) {
          const auto eol = block.find("\r\n");
          const auto line = block.substr(0, eol);
          const auto colon = line.find(':');
          // A line needs a colon with at least one character before it; an empty value is
          // accepted.
          if (colon == std::string_view::npos || colon == 0) {
            co_return std::unexpected(stream_error("malformed multipart part header"));
          }
          headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
          if (eol == std::string_view::npos) break;
          block.remove_prefix(eol + 2);
        }
        // Consumed only after the block is parsed, as `data` and `block` are views into the
        // buffer.
        pos += skip;
        co_return headers;
      }
      if (data.size() > kMaxPartHeaders)
        co_return std::unexpected(stream_error("multipart part headers too large"));
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(stream_error("incomplete multipart stream"));
    }
  }
};

std::expected<Multipart, Response> Multipart::from_request(Request& request) {
  const auto content_type = request.headers().get("content-type");
  const auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) return std::unexpected(Response::text(400, std::string(kMultipartBoundaryRejection)));
  auto state = std::make_shared<State>();
  // The request is borrowed, so it must outlive every read made through this Multipart or its
  // fields.
  state->request = &request;
  state->dash_boundary = "--" + *boundary;
  state->delimiter = "\r\n--" + *boundary;
  return Multipart(std::move(state));
}

boost::asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> Multipart::next_field() {
  auto& s = *state_;
  using Phase = State::Phase;
  // Skip what is left of the current field.
  while (s.phase == Phase::Body) {
    // The chunks are thrown away. The loop ends when body_chunk finds the delimiter and changes
    // the phase, or with an error.
    auto chunk = co_await s.body_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
  }
  // The caller took the last piece but did not ask again, so the pending end-of-field report is
  // dropped.
  if (s.phase == Phase::FieldEnded) s.phase = Phase::AfterBoundary;
  if (s.phase == Phase::End) co_return std::optional<MultipartField>{};
  if (s.phase == Phase::Preamble) {
    auto found = co_await s.find_first_boundary();
    if (!found) co_return std::unexpected(found.error());
  }
  auto more = co_await s.after_boundary();
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return std::optional<MultipartField>{};
  auto headers = co_await s.part_headers();
  if (!headers) co_return std::unexpected(headers.error());

  MultipartField field;
  field.state_ = state_;
  // The new number makes earlier field objects stale, so their chunk calls report the end instead
  // of taking this field's data.
  field.sequence_ = ++s.sequence;
  if (const auto disposition = headers->get("content-disposition")) {
    const auto params = header_params(*disposition);
    field.name_ = param_value(params, "name");
    field.file_name_ = param_value(params, "filename");
  }
  // Copied, because get returns a view into the headers that are moved away next.
  if (const auto type = headers->get("content-type")) field.content_type_ = std::string(*type);
  field.headers_ = std::move(*headers);
  s.phase = Phase::Body;
  co_return std::optional<MultipartField>(std::move(field));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> MultipartField::chunk() {
  auto& s = *state_;
  if (s.sequence != sequence_) co_return std::optional<std::string>{};
  // Reports the end held back when the last piece was handed out. Further calls also give none, as
  // the phase is no longer Body.
  if (s.phase == Multipart::State::Phase::FieldEnded) {
    s.phase = Multipart::State::Phase::AfterBoundary;
    co_return std::optional<std::string>{};
  }
  co_return co_await s.body_chunk();
}

boost::asio::awaitable<std::expected<std::string, MultipartError>> MultipartField::text(std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // gathered, a piece of 2 fits and one of 3 fails. After a failure next_field can still skip
    // the rest of the field.
    if ((*piece)->size() > limit - out.size()) {
      co_return std::unexpected(
          MultipartError{"multipart field longer than " + std::to_string(limit) + " bytes",
                         MultipartErrorKind::FieldTooLarge});
    }
    out += **piece;
  }
  co_return out;
}

}  // namespace virelant::http

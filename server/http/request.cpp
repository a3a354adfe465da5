/*
 * Splits a request target into authority, path and query, and hands out the request's body under
 * its size limit. The path is worked out once, at construction, while the query is cut from the
 * stored target on demand. Body bytes flow from the BodySource through read_body_some, which alone
 * counts them and applies the limit; read_body loops over it. A limit therefore has to be set
 * before the reads it should govern.
 */
#include "server/http/request.hpp"

#include <algorithm>
#include <cstring>

#include "server/http/url.hpp"
#include "shared/base/env.hpp"

namespace virelant::http {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

BodyError limit_exceeded() { return {BodyErrorKind::LengthLimitExceeded, "length limit exceeded"}; }

bool starts_with_scheme(std::string_view target, std::string_view scheme) {
  return target.size() > scheme.size() && iequals(target.substr(0, scheme.size()), scheme);
}

}  // namespace

boost::asio::awaitable<std::expected<std::size_t, BodyError>> StringBodySource::read_some(
    std::span<char> out) {
  const std::size_t n = std::min(out.size(), body_.size() - offset_);
  if (n != 0) std::memcpy(out.data(), body_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

std::optional<std::string_view> target_authority(std::string_view target) {
  if (!starts_with_scheme(target, "http://") && !starts_with_scheme(target, "https://")) return std::nullopt;
  const auto after_scheme = target.find("://") + 3;
  const auto end = target.find_first_of("/?#", after_scheme);
  return target.substr(after_scheme,
                       end == std::string_view::npos ? std::string_view::npos : end - after_scheme);
}

std::string extract_target_path(std::string_view target) {
  if (const auto authority = target_authority(target)) {
    const auto end = static_cast<std::size_t>(authority->data() + authority->size() - target.data());
    if (end == target.size() || target[end] != '/') return "/";
    target.remove_prefix(end);
  }
  const auto end = target.find_first_of("?#");
  auto path = target.substr(0, end);
  if (path.empty()) return "/";
  return std::string(path);
}

// path_ is computed from the member target_, because the parameter has already been moved from;
// this needs target_ to stay declared before path_.
Request::Request(Method method, std::string method_text, std::string target, Headers headers,
                 boost::asio::ip::address peer_address, std::uint16_t peer_port,
                 std::unique_ptr<BodySource> body)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      path_(extract_target_path(target_)),
      headers_(std::move(headers)),
      peer_address_(peer_address),
      peer_port_(peer_port),
      body_(std::move(body)) {}

Request Request::make(Method method, std::string_view target, Headers headers, std::string body,
                      boost::asio::ip::address peer, std::uint16_t peer_port) {
  return Request(method, std::string(method_name(method)), std::string(target), std::move(headers), peer,
                 peer_port, std::make_unique<StringBodySource>(std::move(body)));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target_;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto rest = t.substr(q + 1);
  // "/a?x=1#y" gives "x=1", and "/a?" gives an empty query rather than none. Without "#", find
  // returns npos and the whole rest is kept.
  return rest.substr(0, rest.find('#'));
}

std::optional<std::string> Request::decoded_path() const {
  auto decoded = percent_decode(path_);
  if (!base::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (const auto& p : params_) {
    // The view points into params_, so it must not be used after set_path_params replaces them.
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Request::content_length() const {
  return body_ ? body_->content_length() : std::optional<std::uint64_t>(0);
}

boost::asio::awaitable<std::expected<std::size_t, BodyError>> Request::read_body_some(std::span<char> out) {
  // An empty `out` also gives 0, which a caller cannot tell from the end of the body.
  if (!body_ || body_ended_ || out.empty()) co_return std::size_t{0};
  // Once the surplus byte has been counted, further reads fail here, which also keeps the
  // subtraction below from wrapping.
  if (body_read_ > body_limit_) co_return std::unexpected(limit_exceeded());
  // Ask for at most one byte past the limit, so an over-long body is caught
  // without buffering more of it.
  const std::uint64_t room = body_limit_ - body_read_;
  // The 1 is added only when room is smaller than out.size(), so it cannot overflow, even with
  // kUnlimitedBody.
  const std::size_t want = room >= out.size() ? out.size() : static_cast<std::size_t>(room) + 1;
  auto got = co_await body_->read_some(out.first(want));
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) {
    body_ended_ = true;
    co_return std::size_t{0};
  }
  const std::uint64_t before = body_read_;
  // The surplus byte is counted too, so body_bytes_read() can end one above the limit.
  body_read_ += *got;
  if (body_read_ > body_limit_) {
    // The bytes up to the limit still count; the next read fails.
    if (before == body_limit_) co_return std::unexpected(limit_exceeded());
    // With limit 40 and 32 bytes already read, a read of 9 reports 8. Had `before` been 40, this
    // would report 0 and pass for a normal end, hence the error above.
    co_return static_cast<std::size_t>(body_limit_ - before);
  }
  co_return *got;
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
  std::string out;
  // A whole body that is declared too long is refused before any of it is
  // read; a streamed body is read up to the limit, so a multipart upload
  // keeps the parts that came before it.
  if (const auto declared = content_length(); declared && *declared > body_limit_) {
    co_return std::unexpected(limit_exceeded());
  }
  // Room is reserved only for declared lengths up to 1 MiB; above that the string grows with the
  // bytes that really arrive.
  if (const auto declared = content_length();
      declared && *declared <= body_limit_ && *declared <= (1u << 20)) {
    out.reserve(static_cast<std::size_t>(*declared));
  }
  char chunk[kReadChunk];
  for (;;) {
    auto got = co_await read_body_some(std::span<char>(chunk, sizeof chunk));
    // What was gathered so far is dropped on failure, including the bytes up to the limit that an
    // undeclared over-long body delivered.
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    out.append(chunk, *got);
  }
  co_return out;
}

}  // namespace virelant::http

#pragma once
// A multipart/form-data body read as a stream: one field after the other,
// each field's data chunk by chunk, under the request's body limit (reading
// fails where the limit is reached). Only the current field can be read;
// asking for the next field skips what is left of the current one.
//
//   auto form = http::Multipart::from_request(req);
//   if (!form) co_return std::move(form.error());
//   while (auto field = co_await form->next_field()) {   // expected<optional<...>>
//     if (!*field) break;                                 // no more fields
//     while (auto chunk = co_await (*field)->chunk()) { if (!*chunk) break; ... }
//   }
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace virelant::http {

inline constexpr std::string_view kMultipartBoundaryRejection =
    "Invalid `boundary` for `multipart/form-data` request";

// The most a field read whole as text may hold: a field's value is never
// held in memory past it, whatever the body limit.
inline constexpr std::size_t kMultipartTextLimit = 64 * 1024;

enum class MultipartErrorKind { Stream, FieldTooLarge };

struct MultipartError {
  std::string message;
  MultipartErrorKind kind = MultipartErrorKind::Stream;
  // The server cut the body because it is shutting down: not a client's or
  // the agent's fault.
  bool cancelled = false;
};

class MultipartField;

class Multipart {
 public:
  // 400 (plain text) when the request is not multipart/form-data with a
  // boundary. The request must outlive the reader.
  static std::expected<Multipart, Response> from_request(Request& request);

  // The next field, none after the last one.
  boost::asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> next_field();

  struct State;

 private:
  explicit Multipart(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class MultipartField {
 public:
  // From Content-Disposition; none when absent.
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& file_name() const { return file_name_; }
  const std::optional<std::string>& content_type() const { return content_type_; }
  const Headers& headers() const { return headers_; }

  // The next piece of the field's data; none at its end. A field that is no
  // longer current reads as ended.
  boost::asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> chunk();
  // The rest of the field's data, joined; FieldTooLarge as soon as it would
  // pass `limit`, the rest of the field left unread.
  boost::asio::awaitable<std::expected<std::string, MultipartError>> text(
      std::size_t limit = kMultipartTextLimit);

 private:
  friend class Multipart;
  std::shared_ptr<Multipart::State> state_;
  std::uint64_t sequence_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> file_name_;
  std::optional<std::string> content_type_;
  Headers headers_;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace virelant::http

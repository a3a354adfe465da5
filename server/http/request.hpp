#pragma once
// One HTTP request as handlers see it: method, target, headers, the peer's
// address, typed extensions added by middleware, path parameters set by the
// router, and the body, read through the size limit that applies.
#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "server/http/headers.hpp"

namespace virelant::http {

// Cancelled: the server cut the connection because it is shutting down.
enum class BodyErrorKind { LengthLimitExceeded, Io, Cancelled };

struct BodyError {
  BodyErrorKind kind = BodyErrorKind::Io;
  std::string message;  // "length limit exceeded", "cancelled at shutdown", or the transport's text
};

// Where the bytes of a body come from: the connection in the server, a string
// in tests and benchmarks.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to out.size() bytes; 0 means the body has ended.
  virtual boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) = 0;
  // The declared length, when the request announced one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // See Request::mark_authenticated.
  virtual void mark_authenticated() {}
  // See Request::peer_gone.
  virtual bool peer_gone() const { return false; }
};

// A body held in memory.
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override;
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

// Values that middleware attaches to a request for the layers and handlers
// behind it, one per type.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& [key, slot] : items_) {
      if (key == type_key<T>()) {
        slot = std::move(value);
        return;
      }
    }
    items_.emplace_back(type_key<T>(), std::any(std::move(value)));
  }

  template <class T>
  const T* get() const {
    for (const auto& [key, slot] : items_) {
      if (key == type_key<T>()) return std::any_cast<T>(&slot);
    }
    return nullptr;
  }

  template <class T>
  T* get() {
    for (auto& [key, slot] : items_) {
      if (key == type_key<T>()) return std::any_cast<T>(&slot);
    }
    return nullptr;
  }

 private:
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }
  std::vector<std::pair<const void*, std::any>> items_;
};

struct PathParam {
  std::string name;
  std::string value;  // percent-decoded, valid UTF-8
};

inline constexpr std::uint64_t kUnlimitedBody = UINT64_MAX;

class Request {
 public:
  Request(Method method, std::string method_text, std::string target, Headers headers,
          boost::asio::ip::address peer_address, std::uint16_t peer_port, std::unique_ptr<BodySource> body);

  // A request with an in-memory body, for tests and benchmarks. The method
  // text is the method's name; `target` is the raw request target.
  static Request make(Method method, std::string_view target, Headers headers = {}, std::string body = {},
                      boost::asio::ip::address peer = boost::asio::ip::make_address_v4("127.0.0.1"),
                      std::uint16_t peer_port = 40000);

  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  Method method() const { return method_; }
  // The request line's method token as sent.
  std::string_view method_text() const { return method_text_; }
  // The raw request target.
  std::string_view target() const { return target_; }
  // The target's path, still percent-encoded; "/" when empty.
  std::string_view path() const { return path_; }
  // The raw query after "?", when there is one.
  std::optional<std::string_view> query() const;
  // The percent-decoded path; none when it does not decode to UTF-8.
  std::optional<std::string> decoded_path() const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }

  const boost::asio::ip::address& peer_address() const { return peer_address_; }
  std::uint16_t peer_port() const { return peer_port_; }

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // Set by the router when a route matches.
  const std::vector<PathParam>& path_params() const { return params_; }
  std::optional<std::string_view> path_param(std::string_view name) const;
  void set_path_params(std::vector<PathParam> params) { params_ = std::move(params); }

  // The limit that the body readers below apply; set by the body-limit layer
  // and by a route's own limit.
  std::uint64_t body_limit() const { return body_limit_; }
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }
  // The limit that upload routes take instead (see RouteOptions::upload);
  // set by the body-limit layer.
  std::uint64_t upload_body_limit() const { return upload_body_limit_; }
  void set_upload_body_limit(std::uint64_t limit) { upload_body_limit_ = limit; }

  // The whole body, refused with LengthLimitExceeded past body_limit()
  // (without reading when the declared length is already too long).
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body();
  // Streaming read under the same limit, which fails where the limit is
  // reached (also when the declared length is longer); 0 at the end.
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read_body_some(std::span<char> out);
  // Said by a handler once the caller's session is proven, before it reads
  // a large body: the rest of the body is then held to a minimum rate
  // instead of the deadline of a request that nobody has vouched for.
  void mark_authenticated() {
    if (body_) body_->mark_authenticated();
  }
  // True once the client has closed or reset its connection (or the server
  // cut it), so that work which has not started yet can be skipped.
  bool peer_gone() const { return body_ && body_->peer_gone(); }
  // Bytes of the body read so far.
  std::uint64_t body_bytes_read() const { return body_read_; }
  std::optional<std::uint64_t> content_length() const;

  // Raised when the server cuts the request at shutdown: long work done for
  // it (an archive being built) stops early.
  std::stop_token stop_token() const { return stop_token_; }
  void set_stop_token(std::stop_token token) { stop_token_ = std::move(token); }

 private:
  Method method_;
  std::string method_text_;
  std::string target_;
  std::string path_;
  Headers headers_;
  boost::asio::ip::address peer_address_;
  std::uint16_t peer_port_;
  std::unique_ptr<BodySource> body_;
  Extensions extensions_;
  std::vector<PathParam> params_;
  std::uint64_t body_limit_ = kUnlimitedBody;
  std::uint64_t upload_body_limit_ = kUnlimitedBody;
  std::uint64_t body_read_ = 0;
  bool body_ended_ = false;
  std::stop_token stop_token_;
};

// The path part of a request target: origin form up to "?" or "#", the path
// of an absolute-form target, "/" when empty.
std::string extract_target_path(std::string_view target);

// The authority of an absolute-form target ("http://host:port/..."), empty
// when it names none; none for a target of another form.
std::optional<std::string_view> target_authority(std::string_view target);

}  // namespace virelant::http

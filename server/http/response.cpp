#include "server/http/response.hpp"

#include <unistd.h>

#include "shared/async/blocking_pool.hpp"

namespace virelant::http {

FileBody FileBody::of(UniqueFd file, std::uint64_t size) {
  return FileBody{
      std::shared_ptr<UniqueFd>(new UniqueFd(std::move(file)), async::ReleaseOffServingThread<UniqueFd>{}),
      size};
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json_text(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

std::uint64_t Response::body_size() const {
  if (const auto* s = std::get_if<std::string>(&body)) return s->size();
  if (const auto* f = std::get_if<FileBody>(&body)) return f->size;
  return std::get<StreamBody>(body).size;
}

std::string_view Response::body_text() const {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  return {};
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace virelant::http

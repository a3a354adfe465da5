#include "server/http/router.hpp"

#include <stdexcept>

#include "server/http/url.hpp"
#include "shared/base/env.hpp"

namespace virelant::http {

namespace route_detail {

struct Segment {
  enum class Kind { Literal, Param, Rest };
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

}  // namespace route_detail
using route_detail::Segment;

struct Router::Route {
  Method method;
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;
};

namespace {

using SegmentT = Segment;
using Kind = Segment::Kind;

std::vector<SegmentT> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<SegmentT> out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (!out.empty() && out.back().kind == Kind::Rest) {
      throw std::invalid_argument("'*' must be the last segment: " + std::string(pattern));
    }
    if (!piece.empty() && (piece.front() == ':' || piece.front() == '*')) {
      if (piece.size() < 2) throw std::invalid_argument("unnamed parameter: " + std::string(pattern));
      out.push_back({piece.front() == ':' ? Kind::Param : Kind::Rest, std::string(piece.substr(1))});
    } else {
      out.push_back({Kind::Literal, std::string(piece)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool match_segments(const std::vector<SegmentT>& segments, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (seg.kind == Kind::Rest) {
      if (rest.empty()) return false;
      if (params) params->emplace_back(seg.text, std::string(rest));
      return true;
    }
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    const bool last_pattern = i + 1 == segments.size();
    if (seg.kind == Kind::Literal) {
      if (piece != seg.text) return false;
    } else {
      if (piece.empty()) return false;
      if (params) params->emplace_back(seg.text, std::string(piece));
    }
    if (last_pattern) return slash == std::string_view::npos;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

boost::asio::awaitable<Response> not_found(Request&) { co_return Response::empty(404); }

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> match_route_pattern(std::string_view pattern,
                                                                                    std::string_view path) {
  const auto segments = parse_pattern(pattern);
  std::vector<std::pair<std::string, std::string>> params;
  if (!match_segments(segments, path, &params)) return std::nullopt;
  return params;
}

boost::asio::awaitable<Response> Next::operator()(Request& request) const {
  return router_->run(index_, request);
}

Router::Router() : fallback_(not_found) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler, RouteOptions options) {
  routes_.push_back(Route{method, parse_pattern(pattern), std::move(handler), options});
  return *this;
}

std::size_t Router::route_count() const { return routes_.size(); }

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const { return run(0, request); }

boost::asio::awaitable<Response> Router::run(std::size_t index, Request& request) const {
  if (index < layers_.size()) return layers_[index](request, Next(this, index + 1));
  return dispatch(request);
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  const auto method = request.method();
  const auto path = request.path();
  const Route* chosen = nullptr;
  const Route* head_via_get = nullptr;
  bool path_known = false;
  std::string allow;
  for (const auto& route : routes_) {
    if (!match_segments(route.segments, path, nullptr)) continue;
    path_known = true;
    if (route.method == method && method != Method::Other) {
      chosen = &route;
      break;
    }
    if (method == Method::Head && route.method == Method::Get && head_via_get == nullptr)
      head_via_get = &route;
  }
  if (chosen == nullptr) chosen = head_via_get;
  if (chosen == nullptr) {
    if (!path_known) co_return co_await fallback_(request);
    for (const auto& route : routes_) {
      if (!match_segments(route.segments, path, nullptr)) continue;
      const auto name = method_name(route.method);
      if (allow.find(name) == std::string::npos) {
        if (!allow.empty()) allow += ",";
        allow += name;
        if (route.method == Method::Get && allow.find("HEAD") == std::string::npos) allow += ",HEAD";
      }
    }
    Response r = Response::empty(405);
    r.headers.add("allow", std::move(allow));
    co_return r;
  }

  std::vector<std::pair<std::string, std::string>> raw;
  match_segments(chosen->segments, path, &raw);
  std::vector<PathParam> params;
  params.reserve(raw.size());
  for (auto& [name, value] : raw) {
    auto decoded = percent_decode(value);
    if (!base::is_valid_utf8(decoded)) {
      co_return Response::text(400, "Invalid URL: path parameter `" + name + "` is not valid UTF-8");
    }
    params.push_back({std::move(name), std::move(decoded)});
  }
  request.set_path_params(std::move(params));
  if (chosen->options.body_limit) {
    request.set_body_limit(*chosen->options.body_limit);
  } else if (chosen->options.upload) {
    request.set_body_limit(request.upload_body_limit());
  }
  co_return co_await chosen->handler(request);
}

}  // namespace virelant::http

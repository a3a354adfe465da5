#pragma once
// Routing and middleware. Routes match a method and a path pattern with
// literal segments, ":name" parameters (one non-empty segment) and a final
// "*name" (the non-empty rest of the path). Routes are tried in registration
// order; a GET route also answers HEAD. A path that some route knows, asked
// for with a method no route takes, is answered 405 with an empty body; a path
// no route knows goes to the fallback (404 with an empty body by default).
//
// Middleware layers wrap the routes and the fallback as one fixed chain: the
// first layer added is the outermost, the first to see a request and the
// last to see its response. Routing itself is the innermost step, so a 405
// has been through every layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.hpp"
#include "server/http/response.hpp"

namespace virelant::http {

class Router;

// Handlers live in the router, which must outlive every request it serves;
// a coroutine lambda's captures are therefore safe to use across awaits.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The rest of the chain behind a middleware layer.
class Next {
 public:
  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  friend class Router;
  Next(const Router* router, std::size_t index) : router_(router), index_(index) {}
  const Router* router_;
  std::size_t index_;
};

using Middleware = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

struct RouteOptions {
  // Replaces the body limit in force for this route's handler.
  std::optional<std::uint64_t> body_limit;
  // An upload route: its handler gets the request's upload body limit (the
  // large one) instead of the default. Ignored when body_limit is given.
  bool upload = false;
};

class Router {
 public:
  Router();

  // A pattern must start with "/"; a "*name" segment must be the last one.
  // A malformed pattern is a programming error and throws std::invalid_argument.
  Router& route(Method method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return route(Method::Get, pattern, std::move(handler), options);
  }
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return route(Method::Post, pattern, std::move(handler), options);
  }
  // Receives every request that no route's path matches.
  Router& fallback(Handler handler);
  // Adds the next inner layer.
  Router& layer(Middleware middleware);

  // Runs a request through the layers and the routes.
  boost::asio::awaitable<Response> handle(Request& request) const;

  std::size_t route_count() const;

 private:
  friend class Next;
  struct Route;

  boost::asio::awaitable<Response> run(std::size_t index, Request& request) const;
  boost::asio::awaitable<Response> dispatch(Request& request) const;

  std::vector<Route> routes_;
  std::vector<Middleware> layers_;
  Handler fallback_;

 public:
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
};

// Matches one pattern against a raw path; on success the parameters in
// pattern order, still percent-encoded. Exposed for tests and fuzzing.
std::optional<std::vector<std::pair<std::string, std::string>>> match_route_pattern(std::string_view pattern,
                                                                                    std::string_view path);

}  // namespace virelant::http

#pragma once
// What request security and the handlers read of the Direct Access state:
// the entrance and enrollment cookies, the staged probe, the active and the
// not-yet-active verified endpoints, and the probe identity. Every answer is
// taken at the moment of the call under the owner's own lock, so a change of
// endpoint applies to the next request.
//
// InactiveDirectAccessGate answers "not active" to everything; it stands in
// until the Direct Access subsystem provides the real state.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/http/response.hpp"

namespace virelant {
struct AppState;
}

namespace virelant {

enum class EndpointScheme { Http, Https };

// Kept unchanged in the request's security context for the handlers that
// check it again under the configuration lock.
struct EntranceBinding {
  std::array<std::uint8_t, 32> token_digest{};  // SHA-256 of the entrance token
  // The Direct Access generation the authorization was checked under.
  std::array<std::uint8_t, 16> configuration_id{};
  std::uint64_t generation = 0;

  bool operator==(const EntranceBinding&) const = default;
};

struct EntranceAuthorization {
  bool authorized = false;
  std::optional<EntranceBinding> binding;  // present when authorized

  bool operator==(const EntranceAuthorization&) const = default;
};

class DirectAccessGate {
 public:
  virtual ~DirectAccessGate() = default;

  // The Direct Access switch (VIRELANT_DIRECT_ACCESS_ENABLED).
  virtual bool direct_access_enabled() const = 0;
  // Whether the entrance cookie's token is a live entrance authorization of
  // the active verified configuration.
  virtual EntranceAuthorization authorize_entrance(std::string_view cookie_value) const = 0;
  // POST "/p/<staged probe id>" to the staged endpoint's authority before its
  // verification deadline.
  virtual bool staged_probe_authorizes(std::string_view method, std::string_view path,
                                       std::optional<std::string_view> host) const = 0;
  virtual bool active_authority_matches_host(std::string_view host) const = 0;
  virtual bool active_authority_matches_origin(std::string_view origin) const = 0;
  virtual bool inactive_enrollment_authority_matches_host(std::string_view host) const = 0;
  virtual bool inactive_enrollment_authority_matches_origin(std::string_view origin) const = 0;
  virtual std::optional<EndpointScheme> active_endpoint_scheme() const = 0;
  virtual std::optional<EndpointScheme> inactive_enrollment_endpoint_scheme() const = 0;
  virtual std::optional<EndpointScheme> staged_probe_endpoint_scheme() const = 0;
  // The enrollment cookie identifies the browser that claimed the running
  // validator enrollment ceremony.
  virtual bool enrollment_browser_authorized(std::string_view cookie_value) const = 0;
  // The probe id while the probe switch is on and a probe identity exists.
  virtual std::optional<std::string> probe_id() const = 0;
  // The configuration switch is on and a verified configuration is active.
  virtual bool configuration_active() const { return false; }

  // The direct-access variants of the two pairing routes. Under the
  // configuration lock, while direct access is live and `binding` belongs to
  // the current configuration, each runs its route's answer and returns it;
  // none otherwise, and the caller answers the uniform 404.
  //
  // POST /api/pair through the entrance.
  virtual std::optional<http::Response> pending_pair(AppState& /*state*/, const EntranceBinding& /*binding*/,
                                                     const boost::asio::ip::address& /*client*/,
                                                     std::string_view /*code*/) const {
    return std::nullopt;
  }
  // GET /api/pair-status through the entrance: `answer` builds the response
  // from a reader of the pairing attempts `client` has left (which takes the
  // attempts lock; `answer` calls it with the pairing lock held).
  using AttemptsLeft = std::function<std::uint32_t()>;
  virtual std::optional<http::Response> pending_pair_status(
      AppState& /*state*/, const EntranceBinding& /*binding*/, const boost::asio::ip::address& /*client*/,
      const std::function<http::Response(const AttemptsLeft&)>& /*answer*/) const {
    return std::nullopt;
  }
};

// Answers "no" to everything; a test gate derives from it to open one door.
class InactiveDirectAccessGate : public DirectAccessGate {
 public:
  explicit InactiveDirectAccessGate(bool direct_access_enabled = false) : enabled_(direct_access_enabled) {}

  bool direct_access_enabled() const override { return enabled_; }
  EntranceAuthorization authorize_entrance(std::string_view) const override { return {}; }
  bool staged_probe_authorizes(std::string_view, std::string_view,
                               std::optional<std::string_view>) const override {
    return false;
  }
  bool active_authority_matches_host(std::string_view) const override { return false; }
  bool active_authority_matches_origin(std::string_view) const override { return false; }
  bool inactive_enrollment_authority_matches_host(std::string_view) const override { return false; }
  bool inactive_enrollment_authority_matches_origin(std::string_view) const override { return false; }
  std::optional<EndpointScheme> active_endpoint_scheme() const override { return std::nullopt; }
  std::optional<EndpointScheme> inactive_enrollment_endpoint_scheme() const override { return std::nullopt; }
  std::optional<EndpointScheme> staged_probe_endpoint_scheme() const override { return std::nullopt; }
  bool enrollment_browser_authorized(std::string_view) const override { return false; }
  std::optional<std::string> probe_id() const override { return std::nullopt; }

 private:
  bool enabled_;
};

}  // namespace virelant

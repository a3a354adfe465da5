#pragma once
// Test only: the Direct Access state with its stores in one folder, and a
// verified endpoint to store in it.
#include <filesystem>
#include <memory>
#include <string>

#include "server/direct_access/services.hpp"

namespace virelant::direct_access::test_services {

inline DirectAccessSettings settings_in(const std::filesystem::path& dir, bool config_enabled = true,
                                        bool probe_enabled = true) {
  auto settings = DirectAccessSettings::from_env(dir, true, config_enabled, probe_enabled);
  settings.config_store = dir / "direct-access-config.json";
  settings.entrance_store = dir / "direct-access.json";
  settings.probe_store = dir / "probe.json";
  settings.validator_store = dir / "validator.json";
  return settings;
}

inline std::shared_ptr<DirectAccessServices> services_in(const std::filesystem::path& dir) {
  return std::make_shared<DirectAccessServices>(settings_in(dir));
}

// https://<host> on 443, verified for 203.0.113.9.
inline VerifiedDirectAccessConfig verified_endpoint(std::string host = "remote.example") {
  VerifiedDirectAccessConfig v;
  v.probe_id = "pid";
  v.endpoint.https = true;
  v.endpoint.host = EndpointHost::dns(std::move(host));
  v.endpoint.effective_port = 443;
  v.selected_address = boost::asio::ip::make_address("203.0.113.9");
  return v;
}

}  // namespace virelant::direct_access::test_services

#pragma once
// The desktop's login-item layer: XDG autostart entries for the bundle's
// programs, their processes identity-checked by agent discovery. Test
// builds put the registry of test_login_item in front of it.
#include <filesystem>
#include <memory>

#include "platform/login_items/login_items.hpp"
#include "platform/login_items/registry_login_items.hpp"

namespace virelant::desktop_shell {

struct DesktopLoginItems {
  std::shared_ptr<platform::login_items::LoginItems> layer;
  // Test builds: the same object as `layer`; otherwise null.
  std::shared_ptr<platform::login_items::RegistryLoginItems> registry;
};

// The registry file of test builds, in the per-user folder.
inline constexpr std::string_view kTestRegistryName = "login-items-test-registry.json";

DesktopLoginItems make_login_items(bool with_test_registry, const std::filesystem::path& per_user_folder);

}  // namespace virelant::desktop_shell

/*
 * Checks how the desktop finds its bundled pieces from its own executable path, and which access
 * variable each start profile yields. The fixture lays out a throwaway app bundle, and the path
 * tests add files to it step by step, so later expectations rest on what earlier lines created.
 * The profile test touches no files.
 */
#include "apps/desktop/supervision/bundle_paths.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace virelant::supervision {
namespace {

namespace fs = std::filesystem;

class BundlePaths : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(macos_); }
  testkit::TempDir tmp_{"virelant-bundle-paths"};
  // Members initialize in declaration order, so tmp_ must stay first and each path must follow the
  // one it is built from.
  fs::path contents_ = tmp_ / "Virelant.app/Contents";
  fs::path macos_ = contents_ / "MacOS";
  fs::path desktop_ = macos_ / "virelant-desktop";
  fs::path in_resources_ = contents_ / "Resources/bin/virelant-server";
  fs::path beside_ = macos_ / "virelant-server";
};

TEST_F(BundlePaths, AgentCandidatesInOrder) {
  using server_process::resolve_server_binary_path_from;
  // Nothing but the MacOS folder exists yet, so the error names both candidates in the order they
  // are tried.
  EXPECT_EQ(resolve_server_binary_path_from(desktop_).error(),
            "Bundled Agent not found at " + in_resources_.string() + " or " + beside_.string());
  ASSERT_TRUE(testkit::write_file(beside_, ""));
  EXPECT_EQ(resolve_server_binary_path_from(desktop_).value(), beside_);
  // A dangling link at the first candidate does not count.
  fs::create_directories(in_resources_.parent_path());
  fs::create_symlink(tmp_ / "nowhere", in_resources_);
  EXPECT_EQ(resolve_server_binary_path_from(desktop_).value(), beside_);
  // remove takes away the link itself, so a real file can stand there and win over the one beside
  // the desktop.
  fs::remove(in_resources_);
  ASSERT_TRUE(testkit::write_file(in_resources_, ""));
  EXPECT_EQ(resolve_server_binary_path_from(desktop_).value(), in_resources_);

  EXPECT_EQ(resolve_server_binary_path_from("/virelant-desktop").error(),
            "Cannot determine Resources directory");
  EXPECT_EQ(resolve_server_binary_path_from("/").error(), "Cannot determine app directory");
}

TEST_F(BundlePaths, WebFolderHasNoFallback) {
  using server_process::resource_dir_from;
  const fs::path web = contents_ / "Resources/web";
  EXPECT_EQ(resource_dir_from(desktop_).error(), "Bundled remote web assets not found at " + web.string());
  fs::create_directories(web);
  EXPECT_EQ(resource_dir_from(desktop_).value(), web);
}

TEST(AgentStartProfile, AccessVariables) {
  using Pair = std::pair<std::string, std::string>;
  const auto tailscale = AgentStartProfile::access_mode("tailscale");
  EXPECT_EQ(tailscale.legacy_access_environment().value(), Pair("VIRELANT_ALLOW_TAILSCALE", "1"));
  EXPECT_EQ(tailscale.access_mode_value(), "tailscale");
  EXPECT_EQ(AgentStartProfile::access_mode("same-network").legacy_access_environment().value(),
            Pair("VIRELANT_ALLOW_LAN", "1"));
  const auto loopback = AgentStartProfile::direct_access_loopback();
  // The outer value() succeeds and holds an empty optional: loopback needs no variable, which is
  // not an error.
  EXPECT_EQ(loopback.legacy_access_environment().value(), std::nullopt);
  EXPECT_EQ(loopback.access_mode_value(), "local");
  EXPECT_EQ(loopback.log_label(), "direct-access-loopback");
  // Mode names match by exact case, and the error comes from asking for the variable, not from
  // building the profile.
  EXPECT_EQ(AgentStartProfile::access_mode("Tailscale").legacy_access_environment().error(),
            "Unknown access mode \"Tailscale\". Allowed: tailscale, same-network");
}

}  // namespace
}  // namespace virelant::supervision

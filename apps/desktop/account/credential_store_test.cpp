#include "apps/desktop/account/credential_store.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::desktop_login {
namespace {

// The round trip with a real keyring (and secret-tool) runs end to end with
// the desktop; here only the absence of any Secret Service.
TEST(KeychainStore, WithoutASessionBusEveryOperationFailsAndNothingIsWritten) {
  const auto home = testkit::temp_dir();
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  testkit::ScopedEnv display("DISPLAY", std::nullopt);  // no autolaunch of a bus through X
  testkit::ScopedEnv home_env("HOME", home.path().string());
  testkit::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  KeychainStore store;
  EXPECT_FALSE(store.get("active-session"));
  EXPECT_FALSE(store.set("active-session", "token"));
  EXPECT_FALSE(store.remove("active-session"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "a secret must never land in a file";
}

}  // namespace
}  // namespace virelant::desktop_login

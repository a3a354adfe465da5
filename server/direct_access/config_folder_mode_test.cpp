// The agent's configuration folder is private whichever code makes it first,
// an existing folder keeps its mode, and the desktop bridge refuses a folder
// that others may write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "server/core/app_state.hpp"
#include "server/device/reconnect_store.hpp"
#include "server/direct_access/credential_socket.hpp"
#include "server/direct_access/desktop_bridge.hpp"
#include "server/direct_access/store_file.hpp"
#include "shared/downloads/download_permissions.hpp"
#include "shared/identity/target_identity.hpp"
#include "shared/log/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace virelant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky beside the permissions, so a mode
  // such as 01777 compares exactly.
  return st.st_mode & 07777;
}

// Every piece of code that may make the folder, each given the folder.
struct Creator {
  const char* name;
  std::function<void(const fs::path& folder)> make;
};

// Both mode tests run over this list, so code that gains the ability to make the folder needs an
// entry here. An ASSERT inside an entry returns from its lambda only; the calling test goes on.
std::vector<Creator> creators() {
  return {
      {"target identity",
       [](const fs::path& folder) {
         ASSERT_TRUE(identity::load_or_create_target_id(folder / "target-identity.json"));
       }},
      {"direct access store",
       [](const fs::path& folder) {
         ASSERT_TRUE(direct_access::write_store_file(folder / "probe.json", "{}"));
       }},
      {"bridge answer",
       [](const fs::path& folder) {
         ASSERT_TRUE(direct_access::desktop_bridge::atomic_write_json(
             folder / "desktop-response.json", {"r", "status", nlohmann::ordered_json::object()}));
       }},
      {"bridge thread",
       [](const fs::path& folder) {
         auto bridge = direct_access::desktop_bridge::spawn(folder, std::make_shared<AppState>());
         // The folder is made on the bridge's thread. Waiting here keeps the caller from restoring
         // the umask or reading the mode before the folder exists.
         ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(folder); }, 5s));
       }},
      {"credential socket",
       [](const fs::path& folder) {
         ASSERT_TRUE(direct_access::credential::CredentialServer::bind(folder, std::make_shared<AppState>()));
       }},
      {"download permissions",
       [](const fs::path& folder) {
         const auto store =
             download_permissions::PermissionStore::for_source(folder / "download-source-x.json");
         ASSERT_TRUE(store.lock(download_permissions::LockKind::Exclusive));
       }},
      {"reconnect store",
       [](const fs::path& folder) {
         ASSERT_TRUE(
             device::reboot_reconnect::ReconnectStore::persist_locked(folder / "reboot-reconnect.json", {}));
       }},
  };
}

TEST(ConfigFolderMode, EveryCreatorMakesItAndItsParentsPrivate) {
  // A plain mkdir with 0777 would give 0755 under 022 and 0775 under 002, so a result of 0700
  // under both masks shows that the mode was asked for and not inherited from the environment.
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    for (const auto& creator : creators()) {
      SCOPED_TRACE(std::string(creator.name) + " under umask 0" + std::to_string(mask));
      testkit::TempDir home("virelant-config-mode");
      const fs::path library = home / "Library";
      // Two missing levels lie above the folder, so the creators must make the parents too, and
      // each level is checked below.
      const fs::path folder = library / "Application Support" / "Virelant";
      // The umask belongs to the whole process, the bridge's thread included. It is put back right
      // after the creator returns, before the checks, so that it can't leak into later cases.
      const mode_t old = ::umask(mask);
      creator.make(folder);
      ::umask(old);
      for (const auto& made : {library, library / "Application Support", folder})
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }
  }
}

TEST(ConfigFolderMode, AnExistingFolderKeepsItsMode) {
  for (const auto& creator : creators()) {
    SCOPED_TRACE(creator.name);
    testkit::TempDir home("virelant-config-mode");
    const fs::path folder = home / "Virelant";
    ASSERT_TRUE(fs::create_directory(folder));
    // chmod is not subject to the umask, so the starting mode is exactly 0755 wherever the test
    // runs. It differs from the 0700 of a fresh folder, which makes a tightened mode visible.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    creator.make(folder);
    EXPECT_EQ(mode_of(folder), 0755u);
  }
}

TEST(ConfigFolderMode, TheBridgeRefusesAFolderOthersMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    bool answered;
  };
  // 0775 sets the group's write bit, 0757 that of others and 01777 both; the sticky bit does not
  // excuse them. 0755 lets others read but not write, and is accepted.
  const Case cases[] = {
      {"group may write", 0775, false},
      {"others may write", 0757, false},
      {"sticky and shared", 01777, false},
      {"only the owner writes", 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("virelant-config-mode");
    const fs::path folder = home / "Virelant";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // Capturing starts before the bridge does, so a refusal logged at once is not missed.
    logging::ScopedLogCapture logs;
    auto bridge = direct_access::desktop_bridge::spawn(folder, std::make_shared<AppState>());
    ASSERT_TRUE(testkit::write_file(folder / std::string(direct_access::desktop_bridge::kRequestFile),
                                    R"({"request_id":"r","operation":"get_status"})"));
    const fs::path response = folder / std::string(direct_access::desktop_bridge::kResponseFile);
    if (c.answered) {
      EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(response); }, 5s));
    } else {
      EXPECT_TRUE(
          testkit::wait_until([&] { return logs.contains("Desktop Direct Access bridge refused"); }, 5s));
      // That no answer comes can only be shown by leaving time for one.
      std::this_thread::sleep_for(400ms);  // more than two polling intervals
      EXPECT_FALSE(fs::exists(response));
      // The request must still lie there: a refusing bridge neither answers it nor consumes it.
      EXPECT_TRUE(fs::exists(folder / std::string(direct_access::desktop_bridge::kRequestFile)));
      EXPECT_EQ(mode_of(folder), c.mode) << "never changed";
    }
  }
  // Giving a folder to another user needs privileges, so this part runs only as root.
  if (::geteuid() == 0) {  // a folder of another user
    testkit::TempDir home("virelant-config-mode");
    const fs::path folder = home / "Virelant";
    ASSERT_TRUE(fs::create_directory(folder));
    // With 0700 nobody but the owner may write, so the mode alone would pass and the refusal must
    // come from the foreign owner.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    logging::ScopedLogCapture logs;
    auto bridge = direct_access::desktop_bridge::spawn(folder, std::make_shared<AppState>());
    EXPECT_TRUE(
        testkit::wait_until([&] { return logs.contains("Desktop Direct Access bridge refused"); }, 5s));
  }
}

}  // namespace
}  // namespace virelant

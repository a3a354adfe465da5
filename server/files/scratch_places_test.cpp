/*
 * Runs the scratch-folder list and its sweep against real temporary folders. While recording is
 * on, making scratch in a folder or calling note puts that folder on a JSON list; a later sweep
 * reads the list and deletes the scratch folders that were left behind. record_into returns no
 * handle, so recording is state outside the tests, and each test ends it with stop_recording
 * before it looks at the list.
 */
#include "server/files/scratch_places.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/files/safe_fs.hpp"
#include "shared/base/uuid.hpp"
#include "tests/support/files.hpp"

namespace virelant::files::scratch_places {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using safe_fs::platform::Directory;
using safe_fs::platform::kScratchPrefix;

std::vector<std::string> listed(const fs::path& list) {
  // A missing list reads as empty, so a caller cannot tell an emptied list from none; text that is
  // not JSON, or has no "folders", throws and fails the test.
  const auto text = testkit::read_file(list);
  if (!text) return {};
  return nlohmann::json::parse(*text).at("folders").get<std::vector<std::string>>();
}

// What a killed run leaves: a scratch folder with something in it.
fs::path leftover(const fs::path& folder, std::string name = {}) {
  // The default name is the prefix plus a fresh UUID, the form the sweep takes for its own; a
  // given name replaces it whole.
  if (name.empty()) name = std::string(kScratchPrefix) + base::uuid_v7();
  fs::create_directories(folder / name / "tree");
  EXPECT_TRUE(testkit::write_file(folder / name / "item", "half an upload"));
  EXPECT_TRUE(testkit::write_file(folder / name / "tree" / "file", "x"));
  return folder / name;
}

TEST(ScratchPlaces, ARunListsItsFoldersBeforeMakingScratchThere) {
  testkit::TempDir config, docs;
  // The "Virelant" folder is not created here, so recording has to create it for the list to be
  // found.
  const fs::path list = config / "Virelant" / std::string(kListFile);
  fs::create_directories(docs / "a" / "b");
  record_into(list);
  auto folder = Directory::open_absolute((docs / "a" / "b").string());
  ASSERT_TRUE(folder);
  for (int i = 0; i < 3; ++i) {
    auto scratch = folder->scratch();
    ASSERT_TRUE(scratch);
  }
  stop_recording();
  // The list holds the canonical path, because the temporary folder itself may be reached through
  // a link.
  EXPECT_EQ(listed(list), std::vector<std::string>{fs::canonical(docs / "a" / "b").string()})
      << "listed once";
}

TEST(ScratchPlaces, TheNextStartRemovesOnlyAbandonedScratchFoldersOfListedFolders) {
  testkit::TempDir config, docs;
  const fs::path list = config / std::string(kListFile);
  const fs::path listed_folder = fs::canonical(docs.path()) / "up";
  const fs::path moved = fs::canonical(docs.path()) / "moved";
  fs::create_directories(listed_folder);
  fs::create_directories(moved);
  record_into(list);
  for (const auto& f : {listed_folder, moved}) {
    auto dir = Directory::open_absolute(f.string());
    ASSERT_TRUE(dir);
    note(*dir);
  }
  stop_recording();

  // Made with plain file calls after recording ended, so these leftovers add nothing to the list.
  const fs::path abandoned = leftover(listed_folder);
  const fs::path abandoned_too = leftover(listed_folder);
  struct Kept {
    const char* why;
    fs::path path;
  };
  std::vector<Kept> kept = {
      {"not our exact name", leftover(listed_folder, std::string(kScratchPrefix) + "notauuid")},
      {"in a folder not listed", leftover(docs.path())},
      {"a listed folder now reached through a link", leftover(moved)},
  };
  const fs::path file_named_like_it = listed_folder / (std::string(kScratchPrefix) + base::uuid_v7());
  ASSERT_TRUE(testkit::write_file(file_named_like_it, "a file"));
  kept.push_back({"a file, not a folder", file_named_like_it});
  // The target has no scratch prefix, so only following the link placed in the listed folder could
  // lead a sweep to it.
  const fs::path elsewhere = leftover(docs.path(), "elsewhere");
  const fs::path link = listed_folder / (std::string(kScratchPrefix) + base::uuid_v7());
  fs::create_directory_symlink(elsewhere, link);
  kept.push_back({"a link", link});
  // Only root may give a folder to another user, so other runs leave this case out.
  if (::geteuid() == 0) {
    const fs::path foreign = leftover(listed_folder);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back({"another user's", foreign});
  }
  // The old path still leads to the leftover, now through a link, so a sweep that followed it
  // would delete the folder.
  fs::rename(moved, fs::canonical(docs.path()) / "moved-away");
  fs::create_directory_symlink("moved-away", moved);
  std::this_thread::sleep_for(20ms);  // file times are coarser than the clock
  const auto started = std::chrono::system_clock::now();
  std::this_thread::sleep_for(20ms);
  kept.push_back({"made after the start", leftover(listed_folder)});

  EXPECT_EQ(sweep(list, started), 2u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_too));
  // symlink_status looks at the last path element itself, so the link case checks the link and not
  // its target.
  for (const auto& k : kept) {
    std::error_code ec;
    EXPECT_NE(fs::symlink_status(k.path, ec).type(), fs::file_type::not_found) << k.why;
  }
  EXPECT_TRUE(fs::exists(elsewhere / "item")) << "a link's target is never touched";
  EXPECT_TRUE(listed(list).empty()) << "the list is emptied";
  EXPECT_EQ(sweep(list, started), 0u);
}

}  // namespace
}  // namespace virelant::files::scratch_places

/*
 * Tests the name parser and the sweep on real files with real process ids. Folder supplies a
 * scratch folder and ended_pid a writer that is gone; the tests create entries, wait, take the
 * start time and then sweep. The order of creating, sleeping and taking the time decides what
 * counts as old, so it must be kept.
 */
#include "shared/store/abandoned_temporaries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "shared/base/uuid.hpp"
#include "shared/store/atomic_write.hpp"

namespace virelant::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid that no process has any more: a child that already ended.
pid_t ended_pid() {
  // Until waitpid collects it, an ended child remains a zombie that kill still finds, so the wait
  // is what makes the pid count as gone. _exit keeps the child from running the exit handlers and
  // flushing the buffers it copied from the test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Owns a scratch folder for one test and deletes it with its contents at the end. file() creates a
// small file there and returns its full path.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "virelant-abandoned-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~Folder() {
    // With an error_code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name) const {
    // The unnamed stream closes at the end of this statement, so the file's last write is done
    // before the path is returned.
    std::ofstream(path_ / name) << "{}";
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(StoreTemporaryNames, OnlyOurExactPatterns) {
  const std::string uuid = base::uuid_v7();
  // An empty `base` marks a name the parser must refuse. An empty `pid` beside a filled `base` is
  // the form that does not name its writer.
  const struct {
    std::string name;
    std::optional<std::string> base;
    std::optional<pid_t> pid;
  } cases[] = {
      {"target-identity.tmp-4242-" + uuid, "target-identity", 4242},
      {"direct-access-desktop-response.json.tmp-17-1700000000123456789",
       "direct-access-desktop-response.json", 17},
      {"download-source-x-permissions." + uuid + ".tmp", "download-source-x-permissions", std::nullopt},
      {"a.b.tmp-1-" + uuid, "a.b", 1},
      {"config.json", std::nullopt, std::nullopt},
      {".tmp-12-" + uuid, std::nullopt, std::nullopt},
      {"x.tmp-12-abc", std::nullopt, std::nullopt},
      {"x.tmp-012-" + uuid, std::nullopt, std::nullopt},
      {"x.tmp--" + uuid, std::nullopt, std::nullopt},
      {"x.tmp-12-", std::nullopt, std::nullopt},
      {"x.tmp-12-0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", std::nullopt, std::nullopt},  // upper case
      {"x.tmp-12-0190a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", std::nullopt, std::nullopt},  // version 4
      {"x." + uuid + ".tmp.bak", std::nullopt, std::nullopt},
      {"." + uuid + ".tmp", std::nullopt, std::nullopt},
      {"notes.tmp", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_store_temporary(c.name);
    // The assertion stops the test before a missing base could be dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.base.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->base, *c.base) << c.name;
    EXPECT_EQ(parsed->pid, c.pid) << c.name;
  }
  // What the writers make is what the sweep knows.
  EXPECT_TRUE(parse_store_temporary(temp_sibling("/x/probe.json").filename().string()));
}

TEST(AbandonedTemporaries, OnlyOwnOldRegularFilesOfOurPatternsGo) {
  Folder dir;
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  const auto temp = [&](const std::string& base, const std::string& pid) {
    return base + ".tmp-" + pid + "-" + base::uuid_v7();
  };
  // Made before the start.
  const std::vector<std::string> removed = {
      temp("target-identity", dead),
      "direct-access-desktop-response.json.tmp-" + dead + "-1700000000123456789",
      "download-source-x-permissions." + base::uuid_v7() + ".tmp",
  };
  for (const auto& name : removed) dir.file(name);
  struct Kept {
    const char* why;
    std::string name;
  };
  // Each entry misses one condition for removal while meeting the others as far as possible, so a
  // check dropped from the sweep shows up under its own reason. The texts in `why` are printed on
  // failure.
  std::vector<Kept> kept = {
      {"another name", "config.json"},
      {"almost our pattern", "probe.tmp-" + dead + "-nope"},
      {"its writer still runs", temp("probe", alive)},
      {"a folder where a file is expected", temp("validator", dead)},
      {"a link", temp("direct-access", dead)},
  };
  dir.file(kept[0].name);
  dir.file(kept[1].name);
  dir.file(kept[2].name);
  fs::create_directory(dir.path() / kept[3].name);
  const auto target = dir.file("linked.json");
  fs::create_symlink(target, dir.path() / kept[4].name);
  // Only root can give a file to another user, so this case is left out in an ordinary run.
  if (::geteuid() == 0) {
    const auto foreign = dir.file(temp("reboot-reconnect", dead));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back({"another user's", foreign.filename().string()});
  }
  // Made before the start like the removable ones, then appended to after it, so its times move
  // past the start although its name fits.
  const auto touched = dir.file(temp("probe", dead));
  kept.push_back({"changed after the start", touched.filename().string()});
  std::this_thread::sleep_for(20ms);  // file times are coarser than the clock
  const auto started = std::chrono::system_clock::now();
  // The second pause puts the times of what follows clearly after the start, even where the file
  // system's clock lags.
  std::this_thread::sleep_for(20ms);
  kept.push_back({"newer than the start", dir.file(temp("target-identity", dead)).filename().string()});
  std::ofstream(touched, std::ios::app) << " ";

  EXPECT_EQ(remove_abandoned_files(dir.path(), started, store_temporaries()), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& k : kept) {
    std::error_code ec;
    // symlink_status looks at the link itself; exists() would follow it and report on the target
    // instead.
    EXPECT_NE(fs::symlink_status(dir.path() / k.name, ec).type(), fs::file_type::not_found) << k.why;
  }
  EXPECT_TRUE(fs::exists(target)) << "a link's target is never touched";
}

TEST(AbandonedTemporaries, ARecordsFolderElsewhereLosesOnlyThatRecordsTemporaries) {
  Folder dir;
  const std::string dead = std::to_string(ended_pid());
  const auto mine = dir.file("entrance.tmp-" + dead + "-" + base::uuid_v7());
  const auto other = dir.file("unrelated.tmp-" + dead + "-" + base::uuid_v7());
  std::this_thread::sleep_for(20ms);
  const auto started = std::chrono::system_clock::now();
  // The stem of entrance.json is "entrance", which matches the first file only. The other is just
  // as old and its writer just as dead, so the record filter alone saves it.
  EXPECT_EQ(remove_abandoned_files(dir.path(), started, store_temporaries(dir.path() / "entrance.json")), 1u);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
}

TEST(AbandonedTemporaries, AFolderReachedThroughALinkOrOfAnotherUserIsLeftAlone) {
  Folder dir;
  const std::string dead = std::to_string(ended_pid());
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  // This name would qualify for removal, so only the refusal to open the folder can explain that
  // the file survives.
  const auto name = "probe.tmp-" + dead + "-" + base::uuid_v7();
  std::ofstream(real / name) << "{}";
  fs::create_directory_symlink(real, dir.path() / "link");
  std::this_thread::sleep_for(20ms);
  const auto started = std::chrono::system_clock::now();
  EXPECT_EQ(remove_abandoned_files(dir.path() / "link", started, store_temporaries()), 0u);
  EXPECT_EQ(remove_abandoned_files(dir.path() / "missing", started, store_temporaries()), 0u);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    // The file still belongs to the effective user here; it is the folder's new owner that stops
    // the sweep.
    EXPECT_EQ(remove_abandoned_files(real, started, store_temporaries()), 0u);
  }
  EXPECT_TRUE(fs::exists(real / name));
}

}  // namespace
}  // namespace virelant::store

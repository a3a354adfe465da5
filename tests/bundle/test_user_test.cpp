// The created-user helper of the test kit, which the desktop's tests rely on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "shared/base/trusted_program.hpp"
#include "tests/support/files.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/test_user.hpp"
#include "tests/support/user_reachable.hpp"
#include "tests/support/wait.hpp"

namespace virelant::testkit {
namespace {

namespace fs = std::filesystem;

// Creates temporary system users and checks what the helpers around them provide: programs run
// under the user's ids and environment, runs inside a network namespace, removal of everything
// when the object goes, and staging of build files the user cannot reach. Each test makes its own
// user and is skipped, with the reason, where the machine cannot create one. Later steps of a test
// build on earlier ones, above all in the staging test, which changes the same build folder step
// by step.
TEST(TestUser, RunsProgramsAsTheUserWithOnlyTheGivenEnvironment) {
  std::string why;
  auto user = TestUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  ASSERT_NE(user->uid(), 0u);
  struct stat home {};
  ASSERT_EQ(::stat(user->home().c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, user->uid());
  EXPECT_EQ(home.st_mode & 0777, 0700u);
  struct stat runtime {};
  ASSERT_EQ(::stat(user->runtime_dir().c_str(), &runtime), 0);
  EXPECT_EQ(runtime.st_uid, user->uid());
  EXPECT_EQ(runtime.st_mode & 0777, 0700u);

  // Prints effective ids first, then real ones, so a program that switched only one pair is
  // caught.
  const auto ids = user->run({"sh", "-c", "id -u; id -g; id -ru; id -rg"});
  ASSERT_TRUE(ids && ids->ok()) << (ids ? ids->err : ids.error());
  const std::string uid = std::to_string(user->uid());
  const std::string gid = std::to_string(user->gid());
  EXPECT_EQ(ids->out, uid + "\n" + gid + "\n" + uid + "\n" + gid + "\n");

  // The given HOME replaces the user's own, while the variables not given keep the helper's
  // values. The comparison is of the whole output, so an extra variable inherited from the test
  // process fails it.
  const auto env = user->run({"env"}, {{"EXTRA", "a b"}, {"HOME", "/elsewhere"}});
  ASSERT_TRUE(env && env->ok());
  const std::string expected =
      "EXTRA=a b\nHOME=/elsewhere\nLOGNAME=" + user->name() +
      "\nPATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\nSHELL=/bin/sh\nUSER=" + user->name() +
      "\nXDG_RUNTIME_DIR=" + user->runtime_dir().string() + "\n";
  EXPECT_EQ(env->out, expected);

  // A child started with options() runs in the user's home.
  auto child = ChildProcess::start(user->options({"sh", "-c", "pwd; id -u"}));
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait_exit(10s), ExitStatus::exited(0));
  EXPECT_EQ(child->stdout_lines(),
            (std::vector<std::string>{user->home().string(), std::to_string(user->uid())}));
}

TEST(TestUser, RunsInsideANetworkNamespace) {
  std::string why;
  auto user = TestUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  auto ns = NetNamespace::create("vlusr", "10.203.0.2/24", &why);
  if (!ns) GTEST_SKIP() << why;
  const auto addresses = user->run({"ip", "-o", "-4", "addr", "show", "dev", "eth0"}, {}, ns->name());
  ASSERT_TRUE(addresses && addresses->ok()) << (addresses ? addresses->err : addresses.error());
  EXPECT_NE(addresses->out.find("10.203.0.2/24"), std::string::npos) << addresses->out;
  const auto uid = user->run({"id", "-u"}, {}, ns->name());
  ASSERT_TRUE(uid && uid->ok());
  EXPECT_EQ(uid->out, std::to_string(user->uid()) + "\n");
}

TEST(TestUser, RemovesTheUserItsHomeAndItsProcesses) {
  std::string why;
  auto user = TestUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  // Copied out now, because the user object is moved from and destroyed before these are looked up
  // again.
  const std::string name = user->name();
  const fs::path home = user->home();
  const fs::path runtime = user->runtime_dir();
  // A process that left the test's process group is still found.
  auto child = ChildProcess::start(user->options({"setsid", "-f", "sh", "-c", "sleep 300 & echo $!"}));
  ASSERT_TRUE(child) << child.error();
  // The shell prints the id of its background sleep, which now runs in a session of its own.
  const auto line = child->next_stdout_line(10s);
  ASSERT_TRUE(line);
  const std::string stat = "/proc/" + *line + "/stat";
  // The state letter stands two characters after the last closing parenthesis; searching from the
  // end copes with parentheses in the program's name. In "123 (sleep) S" the parenthesis is at 10
  // and the state at 12. A missing file gives an empty text and counts as dead, as does a zombie.
  const auto alive = [&] {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  ASSERT_TRUE(alive());
  { TestUser gone = std::move(*user); }
  EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(alive());
}

// A build folder in a private home, as a clone in /root has it.
TEST(ReachableBy, StagesWhatTheUserCannotReachOncePerBuildOfIt) {
  std::string why;
  auto user = TestUser::create(&why);
  if (!user) GTEST_SKIP() << why;
  TempDir build = temp_dir("virelant-private-build");
  // Mode 0700 on the build folder's root shuts the user out of everything below, whatever the
  // modes of the files inside.
  ASSERT_EQ(::chmod(build.path().c_str(), 0700), 0);
  ASSERT_TRUE(write_file(build / "App/Contents/MacOS/prog", "#!/bin/sh\necho ran\n"));
  ASSERT_EQ(::chmod((build / "App/Contents/MacOS/prog").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(build / "beside.supp", "leak:x\n"));
  ASSERT_TRUE(write_file(build / "bin/tool", "#!/bin/sh\necho tool\n"));
  ASSERT_EQ(::chmod((build / "bin/tool").c_str(), 0755), 0);
  // Not root's: staged as a copy that is.
  ASSERT_EQ(::chown((build / "bin/tool").c_str(), user->uid(), user->gid()), 0);
  const std::vector<fs::path> entries{"App", "beside.supp", "bin/tool"};

  const auto staged = reachable_by(*user, build.path(), entries);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->parent_path(), staging_folder());
  const auto ran = user->run({(*staged / "App/Contents/MacOS/prog").string()});
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->err : ran.error());
  EXPECT_EQ(ran->out, "ran\n");
  EXPECT_EQ(user->run({"cat", (*staged / "beside.supp").string()})->out, "leak:x\n");
  EXPECT_EQ(user->run({(*staged / "bin/tool").string()})->out, "tool\n");
  struct stat tool {};
  ASSERT_EQ(::stat((*staged / "bin/tool").c_str(), &tool), 0);
  EXPECT_EQ(tool.st_uid, 0u);
  // The wider mask includes the set-id and sticky bits, so a copy that gained one of them fails
  // here.
  EXPECT_EQ(tool.st_mode & 07777, 0755u);
  // The programs' own check passes for the staged folders and files.
  for (const char* program : {"App/Contents/MacOS/prog", "bin/tool"}) {
    const auto trusted = base::open_trusted_program(*staged / program);
    EXPECT_TRUE(trusted) << program << ": " << (trusted ? "" : trusted.error().where);
  }

  // Staged once: the next test process finds it.
  EXPECT_EQ(reachable_by(*user, build.path(), entries), staged);
  // A new build of a file is staged anew, and the older staging goes.
  ASSERT_TRUE(write_file(build / "beside.supp", "leak:y\n"));
  const auto restaged = reachable_by(*user, build.path(), entries);
  ASSERT_TRUE(restaged) << restaged.error();
  EXPECT_NE(restaged, staged);
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_EQ(user->run({"cat", (*restaged / "beside.supp").string()})->out, "leak:y\n");
  // The staging lies under staging_folder(), outside the temporary build folder, so it is removed
  // by hand.
  fs::remove_all(*restaged);

  // What the user reaches already is used in place.
  ASSERT_EQ(::chmod(build.path().c_str(), 0755), 0);
  // The returned path is the build folder itself, so no copy was made.
  EXPECT_EQ(reachable_by(*user, build.path(), entries), build.path());
  // The build folder is reachable by now, so a refusal comes from the entry itself: one that
  // climbs out, directly or through App, an absolute path, or the folder as a whole.
  for (const char* outside : {"../elsewhere", "App/../../elsewhere", "/etc", "."})
    EXPECT_FALSE(reachable_by(*user, build.path(), {outside})) << outside;
}

}  // namespace
}  // namespace virelant::testkit

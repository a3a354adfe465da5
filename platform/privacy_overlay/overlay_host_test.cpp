/*
 * Exercises the overlay host from its text parsing up to real child processes, with short shell
 * scripts playing the overlay program. A script usually echoes its handshake and then blocks in
 * read, so the order of echo and read in it mirrors the order of stage, show and stop in the test.
 * The fixture's scripts sit under /tmp, so tests that start them go through
 * ProcessOverlayFactory::at, which skips the path checks. The last test needs a path that passes
 * those checks and therefore builds its own trusted folder.
 */
#include "platform/privacy_overlay/overlay_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/scoped_env.hpp"

namespace virelant::platform::privacy_overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OverlayHandshake, ParsesReadyAndRefusesEveryMalformedLine) {
  auto ready = parse_handshake("READY 2 101,102,103,104");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->display_count, 2u);
  EXPECT_EQ(ready->window_ids, (std::vector<std::uint32_t>{101, 102, 103, 104}));
  // A leading plus sign is accepted in the count and in the ids: "+7" gives 7.
  auto plus = parse_handshake("READY +1 +7");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->window_ids, std::vector<std::uint32_t>{7});

  // The expected text shows which step refuses the line. "READY 2" has no id field and is quoted
  // whole, while "READY 0 5" splits well and fails on its count. 18446744073709551616 is 2^64, one
  // more than the 64-bit count holds, and 4294967296 is 2^32, one more than a 32-bit id holds. In
  // "5,,6" the middle id is empty, so nothing follows the colon and space.
  const struct {
    std::string_view line;
    std::string_view error;
  } refused[] = {
      {"READY", "unexpected Privacy Screen helper response: READY"},
      {"HELLO world", "unexpected Privacy Screen helper response: HELLO world"},
      {"ERROR no display", "Privacy Screen helper failed: no display"},
      {"READY 2", "invalid Privacy Screen READY response: READY 2"},
      {"READY 0 5", "Privacy Screen helper reported no displays"},
      {"READY x 5", "invalid display count: x"},
      {"READY + 5", "invalid display count: +"},
      {"READY 18446744073709551616 5", "invalid display count: 18446744073709551616"},
      {"READY 1 5,,6", "invalid overlay window ID: "},
      {"READY 1 5,4294967296", "invalid overlay window ID: 4294967296"},
      {"READY 1 -5", "invalid overlay window ID: -5"},
  };
  for (const auto& c : refused) {
    auto r = parse_handshake(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error) << c.line;
  }
  // Only the ends are trimmed; the two spaces inside the line stay.
  EXPECT_EQ(trim_line("  ERROR  why \r\n"), "ERROR  why");
  // The no-break space and the em space take two and three bytes in UTF-8, so each must be removed
  // as a whole sequence.
  EXPECT_EQ(trim_line("\xC2\xA0ON\xE2\x80\x83\n"), "ON");
}

// Gives each test a new folder for its scripts and removes it afterwards.
class OverlayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // dir_ is taken from it only after the call.
    char pattern[] = "/tmp/virelant-overlay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes a shell script and returns its path. The temporary stream closes at the end of its
  // statement, so the text is on file and no writer is left when the script is started; Linux
  // refuses to execute a file still open for writing. The mode is set by chmod because the umask
  // would alter one given at creation.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

TEST_F(OverlayProgram, LocatesTheProgramOnlyWhereItIsSafe) {
  // No file of this name is created; the lookup needs only the folder it names.
  const auto agent = std::expected<fs::path, std::string>(dir_ / "virelant-server");
  EXPECT_EQ(
      locate_overlay_program(std::nullopt, agent).error(),
      "Privacy Screen helper is not installed next to the Agent: " + (dir_ / kOverlayProgramName).string());
  // With the older name alone present it is found; once both exist, the newer name wins.
  const auto old_name = script(std::string(kOverlayProgramOldName), "");
  EXPECT_EQ(locate_overlay_program(std::nullopt, agent).value().path, old_name);
  const auto beside = script(std::string(kOverlayProgramName), "");
  EXPECT_EQ(locate_overlay_program(std::nullopt, agent).value().path, beside);

  // A usable program now lies beside the agent, yet a bad variable is an error and does not fall
  // back to it.
  EXPECT_EQ(locate_overlay_program(dir_.string(), agent).error(),
            "VIRELANT_PRIVACY_OVERLAY_HOST does not point to a file: " + dir_.string());
  // Beneath /tmp, which anyone may write (trusted folders: trusted_program_test).
  EXPECT_EQ(
      locate_overlay_program(beside.string(), agent).error(),
      "VIRELANT_PRIVACY_OVERLAY_HOST does not point to an executable file that only its owner may change: " +
          beside.string());
  // 0775 lets the group write, 0757 lets others write, and 0644 has no execute bit. The same file
  // is rewritten for each mode.
  for (const mode_t mode : {0775, 0757, 0644}) {
    const auto unsafe = script("unsafe", "", mode);
    EXPECT_FALSE(locate_overlay_program(unsafe.string(), agent)) << std::oct << mode;
  }
}

TEST_F(OverlayProgram, HandshakeShowAndStop) {
  // The first read takes SHOW, which is answered with ON. The second returns on STOP or on closed
  // input, and the script then exits by itself.
  const auto path =
      script("ok", "echo 'READY 2 11,12'\nread cmd\n[ \"$cmd\" = SHOW ] && echo ON\nread cmd\nexit 0\n");
  auto [factory, exits] = ProcessOverlayFactory::at(path);
  auto session = factory->stage();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->window_ids(), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ((*session)->display_count(), 2u);
  ASSERT_TRUE((*session)->show());
  ASSERT_TRUE((*session)->stop());
  ASSERT_TRUE((*session)->stop()) << "a second stop finds the program reaped";
}

// Privacy Screen is switched on from a pool thread, which runs lowered; the
// overlay program runs at the agent's own priority.
TEST_F(OverlayProgram, StagedFromAPoolThreadAtTheProgramsPriority) {
  const fs::path reported = dir_ / "stat";
  // $$ is the shell's own process id, so the saved line describes the overlay program and not the
  // cat it starts. It is written before READY, so the file is complete once stage() returns.
  const auto path =
      script("ok", "cat /proc/$$/stat > '" + reported.string() + "'\necho 'READY 1 11'\nread cmd\nexit 0\n");
  auto [factory, exits] = ProcessOverlayFactory::at(path);
  // Only stage() runs on the pool thread, since that is where the child is started and could
  // inherit the lowered priority.
  auto session = testkit::on_pool_thread([&factory] { return factory->stage(); });
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->stop());
  std::string stat;
  std::getline(std::ifstream(reported), stat);
  EXPECT_EQ(testkit::scheduling_in_stat(stat), testkit::program_scheduling()) << stat;
}

// Covers a reported error, an early exit and a malformed line, then a program that cannot be
// started.
TEST_F(OverlayProgram, FailedHandshakesKillTheProgram) {
  const struct {
    const char* body;
    std::string error;
  } cases[] = {
      {"echo '  ERROR no monitors  '\nexec sleep 30\n", "Privacy Screen helper failed: no monitors"},
      {"exit 0\n", "Privacy Screen helper exited before completing its handshake"},
      {"echo 'READY 1'\nexec sleep 30\n", "invalid Privacy Screen READY response: READY 1"},
  };
  // exec lets sleep take over the shell's process id, so ending that one process leaves no sleeper
  // behind. The 4 second bound lies below both the 30 second sleep and the 5 second read limit, so
  // a pass shows that stage() neither waited for the program to finish nor ran into its timeout.
  for (const auto& c : cases) {
    auto [factory, exits] = ProcessOverlayFactory::at(script("bad", c.body));
    const auto started = std::chrono::steady_clock::now();
    auto session = factory->stage();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
  // at() has no way to report an error, so a missing file shows up only when stage() tries to
  // start it.
  auto [factory, exits] = ProcessOverlayFactory::at(dir_ / "missing");
  EXPECT_TRUE(factory->stage().error().starts_with("could not launch virelant-privacy-overlay-host at "));
}

TEST_F(OverlayProgram, RejectedShowAndTheProgramsOwnEndAreReported) {
  {
    // The inner scope ends this session and its factory before the second program starts. After
    // NOPE the script waits in its last read, so it is still running when show() fails.
    auto [factory, exits] =
        ProcessOverlayFactory::at(script("no", "echo 'READY 1 5'\nread cmd\necho NOPE\nread cmd\n"));
    auto session = factory->stage();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->show().error(), "Privacy Screen helper rejected SHOW: NOPE");
  }
  const auto pid_file = dir_ / "pid";
  // The loop swallows further lines, STOP included, and ends only when its input closes. The
  // program therefore stays up until the test kills it.
  auto [factory, exits] = ProcessOverlayFactory::at(
      script("dies", "echo $$ > '" + pid_file.string() +
                         "'\necho 'READY 1 5'\nread cmd\necho ON\nwhile read cmd; do :; done\n"));
  auto session = factory->stage();
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->show());
  // The zero start value and the check below guard the kill: a process id of 0 would signal the
  // test's own process group.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // recv() blocks until the notification arrives, so no sleep is needed between the kill and this
  // check.
  EXPECT_TRUE(exits->recv()) << "the program's own end is noticed";
  EXPECT_TRUE((*session)->stop());
}

// Programs in a folder the trusted-program check accepts (its cases:
// shared/base/trusted_program_test).
TEST(OverlayProgramInTrustedFolder, RunsTheFileThatWasCheckedAndRefusesOneNotExecutable) {
  std::string why;
  // A machine may offer no folder that meets the ownership rules; the test is then skipped with
  // the reason.
  auto dir = testkit::TempDir::trusted("overlay-trust", &why);
  if (!dir) GTEST_SKIP() << why;
  const auto program = [&](const std::string& name, const std::string& body, mode_t mode) {
    const fs::path path = *dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const auto agent = std::expected<fs::path, std::string>(dir->path() / "virelant-server");
  // The folder passes the check, so the missing execute bit alone causes this refusal.
  const auto plain = program("plain", "", 0644);
  EXPECT_EQ(
      locate_overlay_program(plain.string(), agent).error(),
      "VIRELANT_PRIVACY_OVERLAY_HOST does not point to an executable file that only its owner may change: " +
          plain.string());

  const auto path = program("overlay", "echo 'READY 1 7'\nread cmd\n", 0755);
  // Must be set before create(), which reads the variable while looking for the program.
  testkit::ScopedEnv env("VIRELANT_PRIVACY_OVERLAY_HOST", path.string());
  auto created = ProcessOverlayFactory::create();
  ASSERT_TRUE(created) << created.error();
  // Replaced after the check: the new file is never run.
  const auto swapped = program("swapped", "echo 'READY 1 666'\nread cmd\n", 0755);
  // rename points the path at the new file, while the old one lives on through the descriptor the
  // factory holds. Window 7 therefore comes from the checked file; 666 would mean the path was
  // opened again.
  fs::rename(swapped, path);
  auto session = created->first->stage();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->window_ids(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE((*session)->stop());
}

}  // namespace
}  // namespace virelant::platform::privacy_overlay

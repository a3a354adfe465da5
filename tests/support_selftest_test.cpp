// Tests of the end-to-end kit itself: child processes against /bin/sh
// snippets, Xvfb, network namespaces and files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/testkit.hpp"

namespace virelant::testkit::VIRELANT_UNITY_ID {
namespace {

// ---------------------------------------------------------------- helpers

ChildProcess start_sh(const std::string& script, ChildOptions options = {}) {
  // Any program and args the caller set are overwritten here. The other options, such as
  // stdin_mode, working_dir or netns, pass through untouched, so a test configures only what it is
  // about.
  options.program = "/bin/sh";
  options.args = {"-c", script};
  auto child = ChildProcess::start(std::move(options));
  // ASSERT_* needs a function returning void, so a failed start is thrown instead. GoogleTest
  // reports the exception as a failure of the running test.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // A process that has been reaped has no stat file, so the failed read is itself the answer
  // "gone".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name sits in parentheses and may contain spaces or a ')' of its own, so only the
  // last ')' is a reliable mark. In "12 (sh) Z 1" it is at index 6 and the state letter at index
  // 8.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// ---------------------------------------------------------- ChildProcess

struct EnvCase {
  const char* label;
  // True starts the child from an empty environment instead of a copy of the test's own.
  bool clear_env;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::vector<std::string> present;  // NAME=value lines expected
  std::vector<std::string> absent;   // names expected missing
};

TEST(ChildProcessTest, BuildsTheRequestedEnvironment) {
  // Set in the test process itself, before any child starts, so that the inheriting cases have a
  // known variable to pass on and the other cases one to lose.
  ScopedEnv inherited("VIRELANT_SELFTEST_INHERITED", "yes");
  const std::vector<EnvCase> cases = {
      {"inherits and adds", false, {{"ADDED", "1"}}, {}, {"VIRELANT_SELFTEST_INHERITED=yes", "ADDED=1"}, {}},
      {"unset removes", false, {}, {"VIRELANT_SELFTEST_INHERITED"}, {}, {"VIRELANT_SELFTEST_INHERITED"}},
      {"empty start", true, {{"ONLY", "x"}}, {}, {"ONLY=x"}, {"VIRELANT_SELFTEST_INHERITED", "PATH"}},
      {"set wins over unset", false, {{"BOTH", "2"}}, {"BOTH"}, {"BOTH=2"}, {}},
      {"value with spaces and =", true, {{"ODD", "a b=c"}}, {}, {"ODD=a b=c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChildOptions options;
    // Run without arguments, env prints its environment as one NAME=value line per variable, which
    // is what the comparisons below rely on.
    options.program = "/usr/bin/env";
    options.clear_env = c.clear_env;
    options.set_env = c.set;
    options.unset_env = c.unset;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait_exit(5s), ExitStatus::exited(0));
    const auto lines = child->stdout_lines();
    for (const auto& p : c.present) EXPECT_TRUE(contains(lines, p)) << p;
    for (const auto& name : c.absent) {
      // The "=" is part of the prefix, so an expected absence of PATH is not upset by a longer
      // name such as PATH_EXTRA.
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(name + "=");
      })) << name;
    }
    // No case sets HOME, so even the one with a cleared environment must get the directory that
    // start() made for the child.
    EXPECT_TRUE(contains(lines, "HOME=" + child->home().string()));
  }
}

TEST(ChildProcessTest, FreshHomeIsPrivateAndRemovedUnlessKept) {
  // Declared outside the blocks because the path is checked after the child that owned the
  // directory is destroyed.
  std::filesystem::path home;
  {
    // The second line appears only if HOME is a directory and ls -A, which also shows dot files,
    // lists nothing in it.
    auto child =
        start_sh("echo \"$HOME\"; test -d \"$HOME\" && test -z \"$(ls -A \"$HOME\")\" && echo empty-dir");
    ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
    home = child.home();
    EXPECT_EQ(child.stdout_lines(), (std::vector<std::string>{home.string(), "empty-dir"}));
    // getenv() returns null when HOME is unset, and a string must not be compared with a null
    // pointer.
    EXPECT_NE(home.string(), std::getenv("HOME") ? std::getenv("HOME") : "");
  }
  EXPECT_FALSE(std::filesystem::exists(home));

  {
    // With this variable set the directory outlives its ChildProcess, so the test has to delete it
    // itself at the end of the block.
    ScopedEnv keep("VIRELANT_TEST_KEEP", "1");
    { home = start_sh("true").home(); }
    EXPECT_TRUE(std::filesystem::exists(home));
    std::filesystem::remove_all(home);
  }

  ChildOptions explicit_home;
  // A HOME given by the caller is passed on as it is, even though the path does not exist. No
  // private directory is made then, and home() stays empty.
  explicit_home.set_env = {{"HOME", "/nonexistent-home"}};
  auto child = start_sh("echo \"$HOME\"", explicit_home);
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_EQ(child.stdout_lines(), std::vector<std::string>{"/nonexistent-home"});
  EXPECT_TRUE(child.home().empty());
}

TEST(ChildProcessTest, ChildSeesStdinDataAndItsEnd) {
  // The loop ends only when read meets the end of input, so "eof" cannot be printed before the
  // pipe is closed.
  auto child = start_sh("while read -r l; do echo \"got $l\"; done; echo eof");
  ASSERT_TRUE(child.write_stdin("one\ntwo\n"));
  EXPECT_EQ(child.next_stdout_line(5s), "got one");
  EXPECT_EQ(child.next_stdout_line(5s), "got two");
  // Both lines are consumed, but the write end is still open, so the shell blocks in read and this
  // short wait has to run out.
  EXPECT_EQ(child.next_stdout_line(100ms), std::nullopt) << "still waiting for input";
  child.close_stdin();
  EXPECT_EQ(child.next_stdout_line(5s), "eof");
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_FALSE(child.write_stdin("late\n")) << "stdin is closed";

  ChildOptions null_stdin;
  // Without a pipe the shell meets the end of its input at once, so read returns 1 instead of
  // blocking.
  null_stdin.stdin_mode = StreamMode::null;
  auto reader = start_sh("read -r l; echo \"rc=$?\"", null_stdin);
  EXPECT_EQ(reader.next_stdout_line(5s), "rc=1");
  EXPECT_FALSE(reader.write_stdin("x")) << "no pipe to write to";
}

TEST(ChildProcessTest, WritingToAChildThatStoppedReadingFailsWithoutSigpipe) {
  // The shell closes its stdin before it prints, so once "closed" arrives the pipe has no reader
  // left. The sleep keeps the child alive, which ties the failed write to the closed pipe and not
  // to an exit. An unhandled SIGPIPE would kill the whole test process.
  auto child = start_sh("exec 0<&-; echo closed; sleep 5");
  ASSERT_EQ(child.next_stdout_line(5s), "closed");
  EXPECT_FALSE(child.write_stdin("nobody reads this\n"));
}

TEST(ChildProcessTest, ReadsLinesFromBothStreams) {
  auto child = start_sh("echo out1; echo err1 >&2; echo 'needle here'; echo out3; printf 'partial'");
  // A match skips lines for the reader but keeps them in the snapshot.
  EXPECT_EQ(child.wait_for_stdout_line("needle", 5s), "needle here");
  EXPECT_EQ(child.next_stdout_line(5s), "out3");
  // Each stream has its own read position: the stdout lines taken so far do not affect what is
  // found on stderr.
  EXPECT_EQ(child.wait_for_stderr_line([](std::string_view l) { return l.starts_with("err"); }, 5s), "err1");
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_EQ(child.next_stdout_line(5s), "partial") << "an unterminated last line still counts";
  EXPECT_EQ(child.next_stdout_line(5s), std::nullopt) << "end of stream";
  // The snapshot is independent of the read position. It holds lines already returned as well as
  // "out1", which the search for "needle" passed over.
  EXPECT_EQ(child.stdout_lines(), (std::vector<std::string>{"out1", "needle here", "out3", "partial"}));
  EXPECT_EQ(child.stderr_lines(), std::vector<std::string>{"err1"});
  EXPECT_TRUE(child.stdout_closed());
  // The stream has ended and all its lines are consumed, so a search reports no match; it does not
  // go back to earlier lines.
  EXPECT_EQ(child.wait_for_stdout_line("never", 100ms), std::nullopt);
}

TEST(ChildProcessTest, StreamsNotPipedYieldNoLines) {
  ChildOptions options;
  // Only stdout is discarded. A stream without a pipe reads as closed and empty, while stderr
  // still delivers its line.
  options.stdout_mode = StreamMode::null;
  auto child = start_sh("echo hidden; echo shown >&2", options);
  EXPECT_EQ(child.next_stderr_line(5s), "shown");
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  EXPECT_TRUE(child.stdout_closed());
  EXPECT_TRUE(child.stdout_lines().empty());
}

TEST(ChildProcessTest, ReportsExitCodesAndSignalsDistinctly) {
  // $$ is the shell's own pid, so the shell itself dies by the signal. That must come back as
  // killed(SIGTERM), not as the exit code 143 (128 + 15) a shell would report for a command that
  // died that way.
  const std::vector<std::pair<std::string, ExitStatus>> cases = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 78", ExitStatus::exited(78)},
      {"kill -TERM $$", ExitStatus::killed(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed(SIGKILL)},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    auto child = start_sh(script);
    EXPECT_EQ(child.wait_exit(5s), expected);
    EXPECT_FALSE(child.running());
    // Once a child is reaped the kernel may give its pid to an unrelated process, so sending must
    // be refused.
    EXPECT_FALSE(child.send_signal(SIGTERM)) << "a reaped child is never signalled";
  }
}

TEST(ChildProcessTest, DeliversSignalsToTheChild) {
  // "ready" follows the trap, because a SIGUSR1 that came earlier would kill the shell by default.
  // The shell runs a trap only between commands, so the short sleep bounds the delay.
  auto child = start_sh("trap 'echo usr1' USR1; echo ready; while :; do sleep 0.02; done");
  ASSERT_EQ(child.next_stdout_line(5s), "ready");
  ASSERT_TRUE(child.send_signal(SIGUSR1));
  EXPECT_EQ(child.next_stdout_line(5s), "usr1");
  ASSERT_TRUE(child.send_signal(SIGTERM));
  EXPECT_EQ(child.wait_exit(5s), ExitStatus::killed(SIGTERM));
}

TEST(ChildProcessTest, WaitsEndAtTheirDeadline) {
  // The child prints nothing and outlives all the waits below, so each of them can end only by its
  // own timeout.
  auto child = start_sh("sleep 30");
  EXPECT_EQ(child.wait_exit(50ms), std::nullopt);
  EXPECT_EQ(child.next_stdout_line(50ms), std::nullopt);
  EXPECT_EQ(child.next_stderr_line(50ms), std::nullopt);
  EXPECT_TRUE(child.running());
  // Nothing traps SIGTERM here, so kill() ends the child with its first signal and needs no
  // SIGKILL.
  EXPECT_EQ(child.kill(), ExitStatus::killed(SIGTERM));
}

TEST(ChildProcessTest, KillSendsOneTermThenEscalates) {
  // The trap swallows SIGTERM and the loop carries on, so only SIGKILL can end this child.
  auto child = start_sh("trap 'echo term' TERM; echo ready; while :; do sleep 0.02; done");
  ASSERT_EQ(child.next_stdout_line(5s), "ready");
  EXPECT_EQ(child.kill(300ms), ExitStatus::killed(SIGKILL));
  const auto lines = child.stdout_lines();
  // The trap prints one line per SIGTERM it handles, so the count shows whether the signal was
  // repeated during the 300 ms.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "term"), 1) << "one SIGTERM, then SIGKILL";
}

TEST(ChildProcessTest, DestructionStopsTheChildAndDescendantsHoldingItsPipes) {
  pid_t child_pid = 0;
  pid_t grandchild_pid = 0;
  {
    // The shell prints the pid of the background sleep and then stays in wait, so both processes
    // are alive when the block destroys the child.
    auto child = start_sh("sleep 30 & echo $!; wait");
    auto line = child.next_stdout_line(5s);
    ASSERT_TRUE(line);
    child_pid = child.pid();
    grandchild_pid = std::stoi(*line);
  }
  // Polled, because the grandchild is not the test's own child: whoever adopts it reaps it in its
  // own time. Until then it may show as a zombie, which process_gone() accepts.
  EXPECT_TRUE(wait_until([&] { return process_gone(child_pid) && process_gone(grandchild_pid); }, 5s));

  // The child is gone but a descendant still holds stdout: no hang.
  {
    auto child = start_sh("sleep 30 & echo $!; exit 4");
    auto line = child.next_stdout_line(5s);
    ASSERT_TRUE(line);
    grandchild_pid = std::stoi(*line);
    // The sleep inherited stdout and keeps the pipe open. The exit must be reported all the same,
    // so waiting for it cannot depend on the end of the stream.
    EXPECT_EQ(child.wait_exit(300ms), ExitStatus::exited(4));
    EXPECT_FALSE(child.stdout_closed());
  }
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild_pid); }, 5s));
}

TEST(ChildProcessTest, ReportsWhyAProgramCouldNotStart) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "not-executable", "#!/bin/sh\n"));
  const std::vector<std::tuple<std::string, std::optional<std::filesystem::path>, std::string>> cases = {
      {"/nonexistent/program", std::nullopt, "not found"},
      {"no-such-program-in-path", std::nullopt, "not found"},
      {(dir / "not-executable").string(), std::nullopt, "not found"},
      {"/bin/true", dir / "missing-dir", "chdir"},
  };
  // The expected text is only a fragment of the message, so the wording around it may change. The
  // last case uses a program that exists, so its error has to name the chdir step.
  for (const auto& [program, cwd, expected] : cases) {
    SCOPED_TRACE(program);
    ChildOptions options;
    options.program = program;
    options.working_dir = cwd;
    auto child = ChildProcess::start(options);
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find(expected), std::string::npos) << child.error();
  }
}

TEST(ChildProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  ChildOptions options;
  options.working_dir = dir.path();
  auto child = start_sh("pwd", options);
  // The path is resolved first, so a temporary directory reached through a symbolic link still
  // compares equal to what pwd prints.
  EXPECT_EQ(child.next_stdout_line(5s), std::filesystem::canonical(dir.path()).string());
}

TEST(ChildProcessTest, RunCommandCollectsOutput) {
  auto r = run_command({"/bin/sh", "-c", "echo a; echo b >&2; exit 2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, ExitStatus::exited(2));
  EXPECT_EQ(r->out, "a\n");
  EXPECT_EQ(r->err, "b\n");
  EXPECT_FALSE(r->ok());

  // A command that outlasts its limit is still a result, not an error: the status is left empty,
  // which sets it apart from a command that could not run.
  auto slow = run_command({"sleep", "30"}, 100ms);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->status, std::nullopt);
}

TEST(ProcessStatusTest, ReadsMemoryAndTheOpenFileLimit) {
  // prlimit takes the limits as soft:hard, hence 512 and 2048 in the checks below.
  auto child = ChildProcess::start({.program = "prlimit", .args = {"--nofile=512:2048", "sleep", "30"}});
  ASSERT_TRUE(child) << child.error();
  std::optional<testkit::FileLimit> limit;
  // prlimit sets the limit and then becomes sleep.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        // The pid is known before prlimit has done its work, so the first reads may show the
        // inherited limit. The exec into sleep keeps both pid and limit. The last value read stays
        // in `limit` for the check of the hard limit.
        limit = testkit::open_file_limit(child->pid());
        return limit && limit->soft == 512;
      },
      5s));
  EXPECT_EQ(limit->hard, 2048u);
  const auto rss = testkit::status_bytes(child->pid(), "VmRSS");
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  // The kernel gives VmRSS in kB, so a value converted to bytes is a multiple of 1024.
  EXPECT_EQ(*rss % 1024, 0u);
  EXPECT_FALSE(testkit::status_bytes(child->pid(), "NoSuchField"));
  // This raises the limit of the test process itself, and nothing here lowers it again. The next
  // line shows how far it goes: soft ends up equal to hard.
  EXPECT_GE(testkit::raise_own_open_file_limit(), testkit::open_file_limit(::getpid())->soft);
  EXPECT_EQ(testkit::open_file_limit(::getpid())->soft, testkit::open_file_limit(::getpid())->hard);
}

// ------------------------------------------------------------------ Xvfb

TEST(XvfbTest, StartsOnePrivateDisplayPerProcess) {
  auto display = Xvfb::shared();
  if (!display) GTEST_SKIP() << "no Xvfb: " << display.error();
  EXPECT_TRUE(xvfb_available());
  // A second call must hand back the same display and not start another server.
  EXPECT_EQ(Xvfb::shared().value(), *display);
  EXPECT_EQ((*display)->display(), ":" + std::to_string((*display)->number()));
  // An X server for display N listens on the socket XN in this directory, so :99 would have X99.
  EXPECT_TRUE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string((*display)->number())));
  auto info = run_command({"xdpyinfo", "-display", (*display)->display()});
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->ok()) << info->err;
  EXPECT_NE(info->out.find("1920x1080 pixels"), std::string::npos);
}

// -------------------------------------------------------- NetNamespace

TEST(NetNamespaceTest, GivesTheAgentItsOwnAddress) {
  std::string why;
  auto ns = NetNamespace::create("vlself", "10.1.2.3/24", &why);
  // Creating a namespace takes privileges that a test run may lack, so a refusal skips the test
  // instead of failing it.
  if (!ns) GTEST_SKIP() << "no network namespace: " << why;
  const std::string name = ns->name();
  // The pid in the name keeps test processes that run at the same time from colliding.
  EXPECT_NE(name.find(std::to_string(::getpid())), std::string::npos);
  // Addresses are listed without their prefix length, and loopback is left out.
  EXPECT_EQ(ns->addresses(), std::vector<std::string>{"10.1.2.3"});
  // Settled: no IPv6 address still awaits its duplicate check, whose end
  // would add a route a second or two later.
  const auto tentative = run_command({"ip", "-n", name, "-6", "addr", "show", "tentative"});
  ASSERT_TRUE(tentative) << tentative.error();
  EXPECT_EQ(tentative->out, "");

  // A program started in it sees the address and loopback up.
  ChildOptions options;
  options.netns = name;
  auto child = start_sh("ip -o -4 addr show", options);
  ASSERT_EQ(child.wait_exit(5s), ExitStatus::exited(0));
  std::string all;
  for (const auto& l : child.stdout_lines()) all += l + "\n";
  EXPECT_NE(all.find("inet 10.1.2.3/24"), std::string::npos) << all;
  EXPECT_NE(all.find("inet 127.0.0.1/8"), std::string::npos) << all;

  // Addresses come and go later; sockets opened inside reach them.
  ASSERT_TRUE(ns->add_address("100.64.1.2/24"));
  EXPECT_EQ(ns->addresses(), (std::vector<std::string>{"10.1.2.3", "100.64.1.2"}));
  // The port stays 0, so the kernel picks a free one and the result depends on the address: bind()
  // accepts only one that is local to the namespace the socket was created in.
  auto bind_to = [](const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  bool bound_inside = false;
  // The callable's result travels through the captured variable; the return value of run_inside()
  // is asserted separately.
  ASSERT_TRUE(ns->run_inside([&] { bound_inside = bind_to("100.64.1.2"); }));
  EXPECT_TRUE(bound_inside);
  EXPECT_FALSE(bind_to("100.64.1.2")) << "the address is not in the test's namespace";
  ASSERT_TRUE(ns->remove_address("100.64.1.2/24"));
  EXPECT_EQ(ns->addresses(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_FALSE(ns->remove_address("100.64.1.2/24"));

  auto second = NetNamespace::create("vlself", "", &why);
  ASSERT_TRUE(second) << why;
  // The prefix and the pid are the same as for the first namespace, so the name needs a further
  // part that differs.
  EXPECT_NE(second->name(), name);
  EXPECT_TRUE(second->addresses().empty());

  ns.reset();
  auto list = run_command({"ip", "netns", "list"});
  ASSERT_TRUE(list) << list.error();
  // ip prints a name either alone on its line or followed by a space and an id, so both endings
  // are searched. The bare name could also match a longer one that begins the same way.
  EXPECT_EQ(list->out.find(name + " "), std::string::npos) << list->out;
  EXPECT_EQ(list->out.find(name + "\n"), std::string::npos) << list->out;
}

// ---------------------------------------------------------------- files

TEST(FilesTest, TempDirAndFileHelpers) {
  std::filesystem::path kept;
  {
    auto dir = temp_dir("virelant-selftest");
    kept = dir.path();
    // Neither a nor a/b exists yet, so write_file() has to create the parent directories.
    ASSERT_TRUE(write_file(dir / "a/b/c.json", "{}"));
    EXPECT_EQ(read_file(dir / "a/b/c.json"), "{}");
    ASSERT_TRUE(write_file(dir / "a/b/c.json", "x"));
    EXPECT_EQ(read_file(dir / "a/b/c.json"), "x") << "replaced, not appended";
    EXPECT_FALSE(read_file(dir / "missing"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FilesTest, WaitUntilPollsToTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 5s, 1ms));
  // Exactly three calls: polling stops at the first true and does not evaluate the condition
  // again.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(wait_until([] { return false; }, 30ms, 5ms));
}

}  // namespace
}  // namespace virelant::testkit::VIRELANT_UNITY_ID

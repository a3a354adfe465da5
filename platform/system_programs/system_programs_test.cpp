/*
 * Checks HostSystemPrograms::output against small shell scripts in a temporary folder that serves
 * as the whole PATH. A table pairs each call with its expected answer: text for the one clean
 * success, nullopt for the rest.
 */
#include "platform/system_programs/system_programs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace virelant::platform::system_programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of small scripts that replaces PATH for the test's lifetime.
class ScriptPath {
 public:
  // The process id keeps test processes that run side by side out of each other's folder.
  ScriptPath() : dir_(fs::temp_directory_path() / ("virelant-programs-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // Copied at once, since setenv may invalidate the pointer from getenv. It stays empty when
    // PATH was unset, and the destructor then unsets it again.
    if (const char* old = ::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~ScriptPath() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ScriptPath(const ScriptPath&) = delete;
  ScriptPath& operator=(const ScriptPath&) = delete;

  void add(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the script
    // can be run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST(HostSystemPrograms, AnswersTrimmedOutputOnlyForACleanSuccess) {
  ScriptPath path;
  path.add("sw_vers", R"(test "$1" = "-productVersion" || exit 2; printf '  14.5\n\n')");
  path.add("scutil", "printf '   \\n'");                          // only white space
  path.add("system_profiler", "echo 'Model Name: Mac'; exit 1");  // fails after writing
  // Octal 351 is the byte 0xE9, which opens a three-byte UTF-8 sequence, but a line feed follows.
  path.add("hostname", "printf 'caf\\351\\n'");                   // not UTF-8
  // Five seconds against the 300 ms limit below; the absolute path is needed because PATH holds
  // only these scripts.
  path.add("slow", "/bin/sleep 5");

  const HostSystemPrograms programs(300ms);
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"sw_vers", {"-productVersion"}, "14.5"},
      {"sw_vers", {"-buildVersion"}, std::nullopt},
      {"scutil", {"--get", "ComputerName"}, std::nullopt},
      {"system_profiler", {"SPHardwareDataType"}, std::nullopt},
      {"hostname", {}, std::nullopt},
      {"slow", {}, std::nullopt},
      // Not on PATH: the same answer as a program that failed.
      {"virelant-absent-program", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(programs.output(c.program, c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace virelant::platform::system_programs

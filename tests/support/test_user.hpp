// A user made for one test: programs that refuse root (the desktop, the
// broker) run as it, with a home of their own. Needs root, useradd, userdel
// and setpriv; create() says nullopt otherwise, and the test skips.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace virelant::testkit {

class TestUser {
 public:
  // A new user "vlt<pid>u<n>" with its own group, a home (0700) made by
  // useradd and a runtime folder /run/user/<uid> (0700). Users left behind
  // by test processes that have ended are removed first.
  static std::optional<TestUser> create(std::string* why_not = nullptr);

  TestUser(TestUser&& other) noexcept;
  TestUser& operator=(TestUser&& other) noexcept;
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  // Kills every process of the user, then removes it, its home and its
  // runtime folder.
  ~TestUser();

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

  // HOME, USER, LOGNAME, SHELL, PATH and XDG_RUNTIME_DIR of the user, with
  // `extra` added or replacing them.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  // The argv that runs `argv` as the user: setpriv with the user's real and
  // effective ids and groups, and an environment of environment(env) only.
  std::vector<std::string> command(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env = {}) const;

  // Options for ChildProcess::start that run `argv` as the user, inside
  // network namespace `netns` when it is not empty.
  ChildOptions options(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& netns = {}) const;

  // `argv` inside a desktop session of its own: a session bus
  // (dbus-run-session), an unlocked keyring with the Secret Service
  // (gnome-keyring-daemon, a fixed password, which gives it its "login"
  // collection; without `login_collection` the password is empty and the
  // keyring has none) and, with `window_manager`, openbox on the display in
  // DISPLAY. The bus address is left in the runtime folder's
  // "session-bus-address" for other programs of the test to join.
  // Pass the result to command() or options().
  static std::vector<std::string> in_session(const std::vector<std::string>& argv, bool window_manager = true,
                                             bool login_collection = true);

  // Runs `argv` as the user to its end (see run_command).
  std::expected<CommandResult, std::string> run(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env = {},
                                                const std::string& netns = {},
                                                std::chrono::milliseconds timeout = 10s) const;

  // Starts `argv` as the user (see options) and waits up to `limit` for the
  // standard-output line `ready_line`; throws, with the program's standard
  // error, when it does not come.
  ChildProcess start_ready(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& netns,
                           std::string_view ready_line, std::chrono::milliseconds limit = 60s) const;

  // A copy of the folder `from` made by the user with cp -a, as `name` in its
  // home.
  std::filesystem::path copy_into_home(const std::filesystem::path& from, const std::string& name) const;

  // SIGKILL to every process whose real or effective user is this one, until
  // none is left (at most `limit`); false when some remain.
  bool kill_all_processes(std::chrono::milliseconds limit = 5s) const;

 private:
  TestUser(std::string name, uid_t uid, gid_t gid, std::filesystem::path home,
           std::filesystem::path runtime_dir)
      : name_(std::move(name)),
        uid_(uid),
        gid_(gid),
        home_(std::move(home)),
        runtime_dir_(std::move(runtime_dir)) {}
  void remove();

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_;
  std::filesystem::path runtime_dir_;
};

}  // namespace virelant::testkit

/*
 * Creates a throwaway system user, runs programs as it and deletes it again with its processes and
 * folders. create() sweeps leftovers, calls useradd and hands the account to a TestUser, whose
 * destructor undoes the work even when a later step of create() fails. Programs run as the user
 * through command(), which wraps an argv in setpriv and a rebuilt environment; run() and options()
 * build on it, and copy_into_home() and start_ready() on those. An empty name_ marks an object
 * that owns no user.
 */
#include "tests/support/test_user.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace virelant::testkit {

namespace fs = std::filesystem;

namespace {

// The first group is the pid of the creating process: "vlt4711u0" was made by process 4711.
// create() must build names of this form, or the sweep misses them.
constexpr const char* kNamePattern = "vlt([0-9]+)u[0-9]+";

// useradd and userdel refuse while another of them holds the user database
// lock: tests running side by side take turns.
std::expected<CommandResult, std::string> run_with_retries(const std::vector<std::string>& argv) {
  std::expected<CommandResult, std::string> result;
  for (int attempt = 0; attempt < 50; ++attempt) {
    result = run_command(argv, 20s);
    // Another attempt is made just for a command that ran, failed and mentions "lock" on standard
    // error; other outcomes go straight back to the caller.
    if (!result || result->ok() || result->err.find("lock") == std::string::npos) return result;
    // The pause grows from 100 ms to 1080 ms, about 29.5 s over all 50 attempts. After that the
    // last lock failure is returned as it stands.
    std::this_thread::sleep_for(100ms + 20ms * attempt);
  }
  return result;
}

std::vector<pid_t> processes_of(uid_t uid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips the entries of /proc that are not processes, such as "self" or "meminfo": the whole
    // name has to be a positive number.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    bool zombie = false;
    bool ours = false;
    // Relies on the kernel's order of State, Uid and Threads in this file, so both flags are set
    // when Threads is reached. A process that ended meanwhile gives no lines and is left out.
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("Uid:")) {
        std::istringstream ids(line.substr(4));
        uid_t real = 0;
        uid_t effective = 0;
        ours = ids >> real >> effective && (real == uid || effective == uid);
        if (!ours) break;
      }
      // A zombie waits for a parent that may never reap it and holds
      // nothing, unless it is a leader whose other threads still run.
      if (line.starts_with("Threads:")) {
        if (!zombie || std::atoi(line.c_str() + 8) > 1) found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

bool kill_processes_of(uid_t uid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Lists the processes anew each round, because one may fork between the listing and its kill.
  // Success means that a fresh listing came back empty, not that the signals were sent.
  while (true) {
    const auto pids = processes_of(uid);
    if (pids.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

// Everything of the user goes before its uid is freed: another test process
// may be given the same uid at once, and its runtime folder has the same name.
void delete_user(const std::string& name, uid_t uid, const fs::path& home, const fs::path& runtime_dir) {
  // The result is ignored: the folders and the account are removed even if some process outlives
  // the 5 s.
  kill_processes_of(uid, 5s);
  std::error_code ec;
  if (!runtime_dir.empty()) fs::remove_all(runtime_dir, ec);
  if (!home.empty()) fs::remove_all(home, ec);
  (void)run_with_retries({"userdel", "--remove", name});
}

// Users of test processes that ended without cleaning up.
void remove_stale_users() {
  std::ifstream users("/etc/passwd");
  const std::regex pattern(kNamePattern);
  for (std::string line; std::getline(users, line);) {
    const std::string name = line.substr(0, line.find(':'));
    std::smatch match;
    if (!std::regex_match(name, match, pattern)) continue;
    const auto creator = std::stol(match[1].str());
    // Signal 0 sends nothing and just tests whether the pid exists; EPERM means that it does,
    // under another user. A pid reused since then also counts as alive, and its user stays for a
    // later sweep.
    if (creator > 0 && (::kill(static_cast<pid_t>(creator), 0) == 0 || errno == EPERM)) continue;
    // The entry may be gone by now if another test process swept it first. The arguments copy what
    // they need out of getpwnam's static buffer, which later lookups may overwrite.
    if (const passwd* pw = ::getpwnam(name.c_str()))
      delete_user(name, pw->pw_uid, pw->pw_dir, "/run/user/" + std::to_string(pw->pw_uid));
  }
}

}  // namespace

std::optional<TestUser> TestUser::create(std::string* why_not) {
  auto refuse = [&](std::string why) -> std::optional<TestUser> {
    if (why_not != nullptr) *why_not = std::move(why);
    return std::nullopt;
  };
  if (::geteuid() != 0) return refuse("creating a user needs root");
  for (const char* tool : {"useradd", "userdel", "setpriv"}) {
    // The sbin folder is looked at as well, since it may be absent from PATH.
    if (!find_program(tool) && !fs::exists(std::string("/usr/sbin/") + tool))
      return refuse(std::string(tool) + " is not installed");
  }
  static std::atomic<unsigned> counter{0};
  static std::once_flag swept;
  // Runs once per process, before its first user is made; threads that call create() meanwhile
  // wait for the sweep to end.
  std::call_once(swept, remove_stale_users);

  // The pid keeps names apart between processes and the counter within one, so process 4711 makes
  // vlt4711u0, then vlt4711u1.
  const std::string name = "vlt" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
  const auto added =
      run_with_retries({"useradd", "--create-home", "--user-group", "--shell", "/bin/sh", name});
  if (!added) return refuse("useradd: " + added.error());
  if (!added->ok()) return refuse("useradd " + name + " failed: " + added->err);
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    (void)run_with_retries({"userdel", "--remove", name});
    return refuse("the new user " + name + " is not in the user database");
  }
  TestUser user(name, pw->pw_uid, pw->pw_gid, pw->pw_dir, "/run/user/" + std::to_string(pw->pw_uid));
  // Owned from here on: the destructor cleans up after every failure below.
  // The uid may have been another test process's user a moment ago: what
  // still runs or lies under that uid is not ours. A broker left running
  // would lock files in this user's home, and discovery would take its
  // processes for this user's own.
  if (!kill_processes_of(user.uid_, 10s))
    return refuse("processes of a former owner of uid " + std::to_string(user.uid_) + " do not end");
  std::error_code ec;
  fs::remove_all(user.runtime_dir_, ec);
  fs::permissions(user.home_, fs::perms(0700), ec);
  fs::create_directories(user.runtime_dir_.parent_path(), ec);
  // mkdir fails if the folder still exists, so a failed removal above shows up here. The folder
  // starts as root's with no access for others and is handed over afterwards.
  if (::mkdir(user.runtime_dir_.c_str(), 0700) != 0)
    return refuse("cannot make " + user.runtime_dir_.string());
  if (::chown(user.runtime_dir_.c_str(), user.uid_, user.gid_) != 0 ||
      ::chmod(user.runtime_dir_.c_str(), 0700) != 0)
    return refuse("cannot hand " + user.runtime_dir_.string() + " to " + name);
  return user;
}

// std::exchange leaves the source's name_ empty for certain, which a plain string move does not
// promise; its destructor then deletes nothing.
TestUser::TestUser(TestUser&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      uid_(other.uid_),
      gid_(other.gid_),
      home_(std::exchange(other.home_, {})),
      runtime_dir_(std::exchange(other.runtime_dir_, {})) {}

TestUser& TestUser::operator=(TestUser&& other) noexcept {
  if (this != &other) {
    // The user held so far is deleted before its fields are overwritten, as nothing else would
    // remember it.
    remove();
    name_ = std::exchange(other.name_, {});
    uid_ = other.uid_;
    gid_ = other.gid_;
    home_ = std::exchange(other.home_, {});
    runtime_dir_ = std::exchange(other.runtime_dir_, {});
  }
  return *this;
}

TestUser::~TestUser() { remove(); }

void TestUser::remove() {
  if (name_.empty()) return;
  delete_user(name_, uid_, home_, runtime_dir_);
  name_.clear();
}

std::map<std::string, std::string> TestUser::environment(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env{
      {"HOME", home_.string()},
      {"USER", name_},
      {"LOGNAME", name_},
      {"SHELL", "/bin/sh"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
  };
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

std::vector<std::string> TestUser::command(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env) const {
  // setpriv comes first because changing ids needs root. `env -i` then drops the test process's
  // own variables, so the program sees just the pairs appended below.
  std::vector<std::string> out{"setpriv",
                               "--reuid=" + std::to_string(uid_),
                               "--regid=" + std::to_string(gid_),
                               "--init-groups",
                               "--",
                               "env",
                               "-i"};
  for (const auto& [key, value] : environment(env)) out.push_back(key + "=" + value);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> TestUser::in_session(const std::vector<std::string>& argv, bool window_manager,
                                              bool login_collection) {
  // The keyring reads its unlock password on standard input and makes its
  // login collection only for a password that is not empty; the program
  // starts once the Secret Service answers on the bus.
  std::string script =
      std::string("printf '") + (login_collection ? "virelant-test" : "") +
      "' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
      "gdbus wait --session --timeout 30 org.freedesktop.secrets || exit 70\n"
      "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$XDG_RUNTIME_DIR/session-bus-address\"\n";
  if (window_manager) script += "openbox --sm-disable >/dev/null 2>&1 &\n";
  // exec puts the program in the shell's place, so its exit status becomes the script's.
  script += "exec \"$@\"\n";
  // "session" fills the script's $0, so "$@" starts at argv's first element; without it the
  // program's name would be lost.
  std::vector<std::string> out{"dbus-run-session", "--", "sh", "-c", script, "session"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

ChildOptions TestUser::options(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::string& netns) const {
  const auto full = command(argv, env);
  ChildOptions options;
  options.program = full.front();
  options.args.assign(full.begin() + 1, full.end());
  options.fresh_home = false;
  options.working_dir = home_;
  options.netns = netns;
  return options;
}

std::expected<CommandResult, std::string> TestUser::run(const std::vector<std::string>& argv,
                                                        const std::map<std::string, std::string>& env,
                                                        const std::string& netns,
                                                        std::chrono::milliseconds timeout) const {
  // The namespace prefix stands before setpriv, since entering a namespace needs the root rights
  // that setpriv gives up.
  std::vector<std::string> full = netns.empty() ? std::vector<std::string>{} : netns_exec_prefix(netns);
  const auto as_user = command(argv, env);
  full.insert(full.end(), as_user.begin(), as_user.end());
  return run_command(std::move(full), timeout);
}

bool TestUser::kill_all_processes(std::chrono::milliseconds limit) const {
  return kill_processes_of(uid_, limit);
}

ChildProcess TestUser::start_ready(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env, const std::string& netns,
                                   std::string_view ready_line, std::chrono::milliseconds limit) const {
  auto child = ChildProcess::start(options(argv, env, netns));
  if (!child) throw std::runtime_error(child.error());
  if (!child->wait_for_stdout_line(ready_line, limit)) {
    std::string err;
    for (const auto& line : child->stderr_lines()) err += line + "\n";
    // Carries the standard error gathered so far, whether the program ended or is just slow.
    throw std::runtime_error(argv.front() + " never became ready: " + err);
  }
  return std::move(*child);
}

std::filesystem::path TestUser::copy_into_home(const std::filesystem::path& from,
                                               const std::string& name) const {
  const std::filesystem::path copy = home_ / name;
  // Runs as the user so that the copy belongs to it, which means the user must be able to read
  // `from`. `name` should not exist yet: cp would put the folder inside an existing one.
  const auto copied = run({"cp", "-a", from.string(), copy.string()});
  if (!copied || !copied->ok()) throw std::runtime_error("cp -a failed");
  return copy;
}

}  // namespace virelant::testkit

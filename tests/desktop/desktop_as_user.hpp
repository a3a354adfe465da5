// The fixture of the desktop's end-to-end tests: virelant-desktop --headless
// run as a created user in a network namespace of the test's own (the agent
// port 19826 is fixed), with the shared private X display.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_signature/code_signature.hpp"
#include "shared/base/sha256.hpp"
#include "shared/base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/net_namespace.hpp"
#include "tests/support/test_user.hpp"
#include "tests/support/user_reachable.hpp"
#include "tests/support/xvfb.hpp"

namespace virelant::desktop_e2e {

namespace fs = std::filesystem;
using namespace testkit;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

inline constexpr std::string_view kAgentUrl = "http://127.0.0.1:19826";

inline std::string unverified(std::string_view reason) {
  return "An Agent process or listener already exists but could not be verified [" + std::string(reason) +
         "]. Wait for startup, or stop it in the app that launched it, then Retry. No duplicate Agent was "
         "launched.";
}

inline std::vector<std::string> log_lines(const ordered& payload) {
  std::vector<std::string> out;
  for (const auto& e : payload["logs"]) out.push_back(e["message"].get<std::string>());
  return out;
}

inline bool has_line(const ordered& payload, std::string_view line) {
  const auto all = log_lines(payload);
  return std::find(all.begin(), all.end(), line) != all.end();
}

inline bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

// Waits at most `limit` for process `pid` (not necessarily a child) to end;
// true once it has, also as a zombie.
inline bool wait_gone(int pid, std::chrono::milliseconds limit) {
  const base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return !process_alive(pid);
  pollfd ended{fd.get(), POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

// A get_config request whose arguments nest `depth` lists, closed or left open.
inline std::string deep_request(std::size_t depth, bool closed = true) {
  return R"({"id":1,"cmd":"get_config","args":{"x":)" + std::string(depth, '[') +
         (closed ? std::string(depth, ']') + "}}" : std::string()) + "\n";
}

// What the front ends answer to a line that is not a request, and to one
// longer than a request may be.
inline constexpr std::string_view kMalformedLine =
    R"({"id":null,"err":"Malformed request: expected a JSON object."})";
inline constexpr std::string_view kTooLongLine =
    R"({"id":null,"err":"Malformed request: the line is too long."})";

// The pids that execute `program`, as the kernel queues them: a child that
// lives only a few milliseconds, which a look at /proc can miss on a loaded
// machine, is counted too, and so is a start from a descriptor. Nothing
// where fanotify is not available.
class ExecWatch {
 public:
  explicit ExecWatch(const fs::path& program)
      : fd_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)) {
    if (fd_.valid() &&
        ::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC, AT_FDCWD, program.c_str()) != 0) {
      fd_.reset();
    }
  }

  bool available() const { return fd_.valid(); }

  struct Exec {
    int pid = 0;
    std::chrono::steady_clock::time_point at;  // when the watch learnt of it
  };
  // The next execution, waiting at most `limit` for it.
  std::optional<Exec> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (queued_.empty() && fd_.valid()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto at = std::chrono::steady_clock::now();
      for (const int pid : take()) queued_.push_back({pid, at});
    }
    if (queued_.empty()) return std::nullopt;
    const Exec exec = queued_.front();
    queued_.pop_front();
    return exec;
  }

  std::vector<int> take() {
    std::vector<int> pids;
    if (!fd_.valid()) return pids;
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
        if (event->fd >= 0) ::close(event->fd);
        if ((event->mask & FAN_OPEN_EXEC) != 0) pids.push_back(event->pid);
      }
    }
    return pids;
  }

 private:
  base::UniqueFd fd_;
  std::deque<Exec> queued_;
};

// One running `virelant-desktop --headless`: a request per line in, an
// answer per line out.
class Desktop {
 public:
  explicit Desktop(ChildProcess child) : child_(std::move(child)) {}

  // The whole answer object ({"id", "ok"} or {"id", "err"}), keys in the order sent.
  ordered call(const std::string& cmd, const json& args = json::object(),
               std::chrono::milliseconds timeout = 30s) {
    const int id = send(cmd, args);
    if (id < 0) return ordered{{"failure", "the desktop does not read"}};
    return answer(id, cmd, timeout);
  }
  // Sends a call without waiting for its answer: its id, or -1.
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = ++next_id_;
    const json request{{"id", id}, {"cmd", cmd}, {"args", args}};
    return child_.write_stdin(request.dump() + "\n") ? id : -1;
  }
  // The answer to call `id`; answers to other calls that come first are kept.
  ordered answer(int id, const std::string& cmd, std::chrono::milliseconds timeout = 30s) {
    if (auto kept = early_.extract(id)) return std::move(kept.mapped());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = child_.next_stdout_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      ordered answer = ordered::parse(*line, nullptr, false);
      if (!answer.is_object()) continue;
      const int got = answer.value("id", -1);
      if (got == id) return answer;
      if (got > 0) early_[got] = std::move(answer);
    }
    std::string err;
    for (const auto& l : child_.stderr_lines()) err += l + "\n";
    return ordered{{"failure", "no answer to " + cmd + "; stderr: " + err}};
  }
  ordered ok(const std::string& cmd, const json& args = json::object()) {
    ordered answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", ordered());
  }
  ordered err(const std::string& cmd, const json& args = json::object()) {
    ordered answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    return answer.value("err", ordered());
  }

  ChildProcess& process() { return child_; }
  // Ends it by the end of its input; its exit status.
  std::optional<ExitStatus> finish() {
    child_.close_stdin();
    const auto status = child_.wait_exit(30s);
    // A failed end shows why (a sanitizer's report, a message).
    if (status != ExitStatus::exited(0)) {
      for (const auto& line : child_.stderr_lines()) std::cerr << line << "\n";
    }
    return status;
  }

 private:
  ChildProcess child_;
  int next_id_ = 0;
  std::map<int, ordered> early_;
};

// Sends requests nested far past any reader's limit: each is answered as a
// malformed line, and the next request as ever.
inline void expect_deep_lines_refused(Desktop& d) {
  const struct {
    std::size_t depth;
    bool closed;
    std::string_view answer;
  } cases[] = {
      {129, true, kMalformedLine},        {40'000, true, kMalformedLine},
      {500'000, true, kMalformedLine},  // just within the line limit
      {1'000'000, false, kMalformedLine}, {1'000'000, true, kTooLongLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << (c.closed ? " closed" : " open"));
    ASSERT_TRUE(d.process().write_stdin(deep_request(c.depth, c.closed)));
    EXPECT_EQ(d.process().next_stdout_line(60s).value_or("(no answer)"), c.answer);
    EXPECT_TRUE(d.ok("get_config").is_object());
  }
}

// The desktop's input ends while the commands `ids` are still in flight:
// it exits 0 with no sanitizer report, and each of them is answered once
// (with its outcome, or refused because the desktop quits).
inline void expect_quit_answers_each(Desktop& d, const std::vector<int>& ids) {
  d.process().close_stdin();
  const auto status = d.process().wait_exit(120s);
  std::string err;
  for (const auto& line : d.process().stderr_lines()) err += line + "\n";
  EXPECT_EQ(status, ExitStatus::exited(0)) << err;
  for (const std::string_view report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
  std::map<int, int> answers;
  for (const auto& line : d.process().stdout_lines()) {
    const ordered answer = ordered::parse(line, nullptr, false);
    if (answer.is_object() && answer["id"].is_number_integer()) ++answers[answer["id"].get<int>()];
  }
  for (const int id : ids) EXPECT_EQ(answers[id], 1) << "answers to call " << id;
}

class DesktopAsUser : public ::testing::Test {
 protected:
  fs::path app_ = bundle_dir().value_or(fs::path());
  std::optional<TestUser> user_;
  std::optional<NetNamespace> ns_;
  std::string display_;

  fs::path program(const fs::path& app, const char* name) const { return app / "Contents/MacOS" / name; }
  fs::path desktop() const { return program(app_, "virelant-desktop"); }
  fs::path agent() const { return program(app_, "virelant-server"); }
  fs::path folder() const { return user_->home() / "Library/Application Support/Virelant"; }
  fs::path lock_folder() const { return folder() / "background-broker"; }

  // The pid of the desktop started with `mode` ("--headless", "--runner"),
  // not of the session programs whose arguments name it.
  std::optional<int> desktop_pid(std::string_view mode) const {
    const auto found = run_command(
        {"pgrep", "-u", user_->name(), "-f", "^" + desktop().string() + " " + std::string(mode) + "$"});
    if (!found || !found->ok()) return std::nullopt;
    return std::stoi(found->out);
  }

  void SetUp() override {
    std::string why;
    user_ = TestUser::create(&why);
    if (!user_) GTEST_SKIP() << why;
    ns_ = NetNamespace::create("vldsk", "", &why);
    if (!ns_) GTEST_SKIP() << why;
    auto xvfb = Xvfb::shared();
    if (!xvfb) GTEST_SKIP() << xvfb.error();
    display_ = (*xvfb)->display();
    ASSERT_FALSE(app_.empty()) << "VIRELANT_BUNDLE_DIR is not set";
    // What the user runs from the build folder: the bundle, the sanitizer
    // suppressions beside it and the desktop as builds without the test
    // front end make it. A clone in a private home has them staged.
    const fs::path build = app_.parent_path();
    std::vector<fs::path> entries{app_.filename()};
    for (const fs::path extra : {"desktop-lsan.supp", "bin/virelant-desktop-without-test-front-end"}) {
      if (fs::exists(build / extra)) entries.push_back(extra);
    }
    const auto reachable = reachable_by(*user_, build, entries);
    ASSERT_TRUE(reachable) << reachable.error();
    app_ = *reachable / app_.filename();
    const auto reach = user_->run({"test", "-x", desktop().string(), "-a", "-x", agent().string()});
    ASSERT_TRUE(reach && reach->ok()) << "the test user cannot run the bundle's programs in " << app_;
  }

  // The desktop with the display and `env` in its environment, which its
  // agents inherit.
  Desktop start_desktop(const fs::path& program, std::map<std::string, std::string> env = {}) {
    env.emplace("DISPLAY", display_);
    env.emplace("NO_COLOR", "1");
    add_sanitizer_options(env);
    const bool account_service = env.contains("VIRELANT_ACCOUNT_ORIGIN");
    auto child = ChildProcess::start(user_->options({program.string(), "--headless"}, env, ns_->name()));
    if (!child) throw std::runtime_error(child.error());
    Desktop d(std::move(*child));
    // Without an account service nobody is signed in, and every agent start
    // would be refused: the account check answers "unavailable" instead.
    if (!account_service) d.ok("test_revalidation", {{"status", "unavailable"}});
    return d;
  }
  Desktop start_desktop() { return start_desktop(desktop()); }

  // The environment of a desktop with a window in a session of its own:
  // `env`, the display, no colours, no DMA-BUF renderer for its web view
  // (Xvfb has no GPU) and the sanitizer options.
  std::map<std::string, std::string> session_env(std::map<std::string, std::string> env = {}) const {
    env.emplace("DISPLAY", display_);
    env.emplace("NO_COLOR", "1");
    env.emplace("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    add_sanitizer_options(env);
    return env;
  }

  // Sanitizer builds: the toolkits' lasting allocations are not leaks of ours.
  // The suppressions lie beside the bundle; a build without them (or without
  // sanitizers) needs none.
  void add_sanitizer_options(std::map<std::string, std::string>& env) const {
    const fs::path supp = app_.parent_path() / "desktop-lsan.supp";
    if (!app_.empty() && fs::exists(supp)) env.emplace("LSAN_OPTIONS", "suppressions=" + supp.string());
  }

  // Runs a shell command as the user; fails the test when it fails.
  void as_user(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = user_->run(argv);
    ASSERT_TRUE(ran && ran->ok()) << script << ": " << (ran ? ran->err : ran.error());
  }
  void write_settings(const std::optional<std::string>& text) {
    if (text) {
      as_user("mkdir -p -m 700 \"$1\" && printf %s \"$2\" > \"$1/config.json\"", {folder().string(), *text});
    } else {
      as_user("rm -f \"$1/config.json\"", {folder().string()});
    }
  }

  ChildProcess start_as_user(const std::vector<std::string>& argv, std::string_view ready_line) {
    return user_->start_ready(argv,
                              {{"VIRELANT_ACCESS_MODE", "local"}, {"DISPLAY", display_}, {"NO_COLOR", "1"}},
                              ns_->name(), ready_line);
  }
  ChildProcess start_agent(const fs::path& program) { return start_as_user({program.string()}, ":19826"); }

  // get_server_status until `done` holds, at most `limit`; the last payload.
  ordered await_status(Desktop& d, const std::function<bool(const ordered&)>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ordered payload;
    while (std::chrono::steady_clock::now() < deadline) {
      payload = d.ok("get_server_status");
      if (done(payload)) return payload;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "status never reached the expected state: " << payload.dump();
    return payload;
  }
  static bool in_state(const ordered& p, std::string_view word) { return p.value("state", "") == word; }

  // A copy of the whole bundle in the user's home, made by the user.
  fs::path copy_bundle(const std::string& name) {
    const fs::path copy = user_->copy_into_home(app_, name);
    return copy;
  }

  // Signs the copy's programs as they are now with this build folder's key,
  // as the build signs its bundle: stand-ins for the agent then pass the
  // checks that any program changed after the build fails.
  void sign_copy(const fs::path& copy) {
    namespace cs = platform::code_signature;
    const fs::path manifest_path = copy / cs::kManifestPath;
    auto manifest = cs::parse_manifest(read_file(manifest_path).value_or(""));
    ASSERT_TRUE(manifest) << manifest.error();
    for (auto& p : manifest->programs) {
      const auto bytes = read_file(copy / p.path);
      ASSERT_TRUE(bytes) << bytes.error();
      p.sha256 = base::sha256_hex(*bytes);
    }
    ASSERT_TRUE(write_file(manifest_path, cs::manifest_text(*manifest)));
    const fs::path key = bundle_dir().value_or(app_).parent_path() / "bundle-signing/private.pem";
    const auto signed_ = run_command({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in",
                                      manifest_path.string(), "-out", (copy / cs::kSignaturePath).string()});
    ASSERT_TRUE(signed_ && signed_->ok()) << (signed_ ? signed_->err : signed_.error());
  }
};

}  // namespace virelant::desktop_e2e

#include "server/media/legacy_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/log/log.hpp"
#include "shared/store/abandoned_temporaries.hpp"

extern char** environ;

namespace virelant::media {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string trim(std::string_view text) {
  const auto is_space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Invalid UTF-8 sequences become U+FFFD, like a lossy decode.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

struct ChildOutcome {
  bool success = false;
  std::string out;
  std::string err;
};

// A screenshot run that hangs must not hold the capture thread for ever.
constexpr auto kChildTimeLimit = std::chrono::seconds(20);

// `program` as execve wants it: itself when it names a path, else the first
// executable of that name in PATH; none when there is none.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child needs, prepared before it exists: between vfork and
// exec it makes system calls only.
struct ChildPlan {
  const char* program;
  char** argv;
  pid_t parent;
  int null_fd;
  int out_fd;
  int err_fd;
  int report_fd;     // the exec error goes here; closed by a successful exec
  int inherited_fd;  // kept open across exec; -1 for none
};

// Uninstrumented: it runs on the parent's stack (vfork) and never returns,
// so it must leave no sanitizer marks there.
[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void exec_child(
    const ChildPlan& plan) {
  // The child goes with the agent, even when the agent is killed; and if the
  // agent already went before this took effect, it stops here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (const int sig : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(plan.null_fd, 0) < 0 || ::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) ::_exit(127);
  if (plan.inherited_fd >= 0 && ::fcntl(plan.inherited_fd, F_SETFD, 0) != 0) ::_exit(127);
  ::execve(plan.program, plan.argv, environ);
  const int error = errno;
  (void)!::write(plan.report_fd, &error, sizeof error);
  ::_exit(127);
}

// The child, started without copying the agent's memory; -1 with errno set
// when it cannot be.
__attribute__((noinline)) pid_t spawn_child(const ChildPlan* plan) {
  const pid_t pid = vfork();
  if (pid == 0) exec_child(*plan);
  return pid;
}

// Runs a program (PATH lookup without a slash) with standard input on
// /dev/null and both outputs captured; `inherited_fd`, when not -1, stays
// open in the program under its number. The error is the system's text when
// it cannot be started.
std::expected<ChildOutcome, std::string> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::function<bool()>& cancelled,
                                                   int inherited_fd = -1) {
  const auto resolved = resolve_program(program);
  if (!resolved) return std::unexpected(errno_text(ENOENT));
  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(errno_text(e));
  }
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return std::unexpected(errno_text(e));
  }
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildPlan plan{resolved->c_str(), argv.data(), getpid(),       null_fd,
                       out_pipe[1],       err_pipe[1], report_pipe[1], inherited_fd};
  const pid_t pid = null_fd < 0 ? -1 : async::at_program_priority([&plan] { return spawn_child(&plan); });
  const int spawn_error = pid < 0 ? errno : 0;
  for (const int fd : {out_pipe[1], err_pipe[1], report_pipe[1]}) close(fd);
  if (null_fd >= 0) close(null_fd);
  int exec_error = 0;
  if (pid > 0) {
    while (read(report_pipe[0], &exec_error, sizeof exec_error) < 0 && errno == EINTR) {
    }
  }
  close(report_pipe[0]);
  if (pid < 0 || exec_error != 0) {
    if (pid > 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(errno_text(pid < 0 ? spawn_error : exec_error));
  }
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  ChildOutcome outcome;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  const auto deadline = Clock::now() + kChildTimeLimit;
  bool killed = false;
  int status = 0;
  bool reaped = false;
  const auto drain = [&](int idx) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds[idx], buf, sizeof buf);
      if (n > 0) {
        if (sinks[idx]->size() < (1u << 20)) sinks[idx]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[idx]);
        fds[idx] = -1;
      }
      return;
    }
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[2];
    nfds_t count = 0;
    int map[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfd[count] = {fds[i], POLLIN, 0};
        map[count++] = i;
      }
    }
    const int ready = poll(pfd, count, 100);
    if (ready > 0) {
      for (nfds_t k = 0; k < count; ++k) {
        if (pfd[k].revents) drain(map[k]);
      }
    }
    if (!killed && ((cancelled && cancelled()) || Clock::now() >= deadline)) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      // A grandchild may keep the pipes open: take what is there and stop.
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) drain(i);
        if (fds[i] >= 0) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  outcome.success = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

class SystemLegacyClock final : public LegacyCaptureClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  std::uint64_t wall_ms() override { return wall_clock_ms(); }
  void sleep_until(Clock::time_point deadline, std::function<bool()> wake) override {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return wake(); });
  }
  void interrupt() override {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (b[p] != 0xFF) {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < n && b[q] == 0xFF) ++q;
    if (q >= n) return std::nullopt;
    const std::uint8_t m = b[q];
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p = q + 1;
      continue;
    }
    if (q + 2 >= n) return std::nullopt;
    const std::size_t seg = be16(b, q + 1);
    if (seg < 2 || q + seg + 1 > n) return std::nullopt;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (seg < 7) return std::nullopt;
      const std::uint32_t height = be16(b, q + 4);
      const std::uint32_t width = be16(b, q + 6);
      if (width == 0 || height == 0) return std::nullopt;
      return std::pair{width, height};
    }
    p = q + seg + 1;
  }
  return std::nullopt;
}

std::string screencapture_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "screencapture";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "screencapture";
}

namespace {

constexpr std::string_view kFolderPrefix = "virelant-capture-";

// The pid in "virelant-capture-<pid>-XXXXXX", or none for any other name.
std::optional<pid_t> folder_pid(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 6)
    return std::nullopt;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  for (const char c : name.substr(dash + 1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Larger than any screen's JPEG.
constexpr std::size_t kMaxJpegBytes = 256u << 20;

// The whole content of the anonymous file.
std::expected<std::vector<std::uint8_t>, std::string> read_anonymous(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxJpegBytes) return std::unexpected(errno_text(EFBIG));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::filesystem::path capture_folder_base() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

std::size_t remove_stale_capture_folders(const std::filesystem::path& base) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = folder_pid(it->path().filename().string());
    if (!pid || (*pid != getpid() && !store::process_gone(*pid))) continue;
    virelant::base::UniqueFd fd(store::open_own_folder(it->path()));
    // A folder still locked belongs to a running capture of an older agent.
    if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
  }
  return removed;
}

std::expected<std::vector<std::uint8_t>, std::string> capture_active_desktop_jpeg(
    const std::string& program, const std::function<bool()>& cancelled) {
  // A file without a name anywhere: it goes with the last descriptor, so no
  // image of the screen stays behind, whoever is killed when.
  base::UniqueFd image(memfd_create("screen_capture", MFD_CLOEXEC));
  if (!image.valid()) return std::unexpected("launch screencapture: " + errno_text(errno));
  const std::string target = "/dev/fd/" + std::to_string(image.get());
  const std::vector<std::string> tool_args = {"-x", "-t", "jpg", target};
  auto first = run_child(program, tool_args, cancelled, image.get());
  if (!first) return std::unexpected("launch screencapture: " + first.error());
  if (first->success) {
    auto bytes = read_anonymous(image.get());
    if (!bytes) return std::unexpected("read screencapture JPEG: " + bytes.error());
    return bytes;
  }
  const std::string first_error = trim(lossy_utf8(first->err));
  const bool stopping = cancelled && cancelled();
  if (!stopping) {
    auto pgrep = run_child("pgrep", {"-x", "loginwindow"}, cancelled);
    const std::string pid = pgrep && pgrep->success ? trim(lossy_utf8(pgrep->out)) : std::string();
    if (!pid.empty()) {
      std::vector<std::string> fallback_args = {"bsexec", pid, "screencapture"};
      fallback_args.insert(fallback_args.end(), tool_args.begin(), tool_args.end());
      // Nothing of the failed run may pass for the fallback's image.
      if (ftruncate(image.get(), 0) != 0)
        return std::unexpected("read fallback screencapture JPEG: " + errno_text(errno));
      auto fallback = run_child("launchctl", fallback_args, cancelled, image.get());
      if (!fallback) return std::unexpected("launch loginwindow screencapture fallback: " + fallback.error());
      if (fallback->success) {
        auto bytes = read_anonymous(image.get());
        if (!bytes) return std::unexpected("read fallback screencapture JPEG: " + bytes.error());
        return bytes;
      }
    }
  }
  return std::unexpected(first_error.empty() ? std::string("screencapture exited unsuccessfully")
                                             : first_error);
}

std::shared_ptr<LegacyCaptureClock> system_legacy_capture_clock() {
  return std::make_shared<SystemLegacyClock>();
}

struct LegacyScreenCaptureBackend::ThreadState {
  std::atomic<bool> panicked{false};
};

namespace {

void legacy_capture_thread(std::uint32_t fps, std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<LatestFrameSlot> slot, std::shared_ptr<SharedCaptureStatus> status,
                           LegacyCaptureOptions options) {
  LegacyCaptureClock& clock = *options.clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  const auto stopped = [&] { return !running->load(std::memory_order_acquire); };
  auto& stats = *slot->stats();
  std::optional<Clock::time_point> last_warning;
  auto next = clock.now();
  while (!stopped()) {
    if (clock.now() < next) {
      clock.sleep_until(next, stopped);
      if (stopped()) break;
    }
    next += interval;
    const std::uint64_t wall = clock.wall_ms();
    const auto t0 = clock.now();
    auto result = options.capture(stopped);
    if (stopped()) break;
    if (!result) {
      stats.callback_failures.fetch_add(1, std::memory_order_relaxed);
      set_status_error(*status, result.error());
      const auto now = clock.now();
      if (!last_warning || now - *last_warning >= std::chrono::seconds(5)) {
        logging::log_warn("legacy screen capture failed: " + result.error());
        last_warning = now;
      }
    } else if (result->size() <= kIncompleteJpegBytes) {
      stats.callback_failures.fetch_add(1, std::memory_order_relaxed);
      set_status_error(*status, "screencapture returned an incomplete JPEG");
    } else {
      const auto capture_duration = clock.now() - t0;
      const auto size = jpeg_dimensions(*result);
      if (!size) {
        stats.callback_failures.fetch_add(1, std::memory_order_relaxed);
        set_status_error(*status, "screencapture returned JPEG without valid dimensions");
      } else {
        status->update([](CaptureBackendStatus& s) { s.last_error.reset(); });
        stats.frames_delivered.fetch_add(1, std::memory_order_relaxed);
        stats.callback_samples.fetch_add(1, std::memory_order_relaxed);
        CapturedFrame frame;
        frame.damage_valid = false;
        frame.data = JpegData{std::move(*result)};
        frame.callback_at = clock.now();
        frame.capture_duration = capture_duration;
        frame.wall_ms = wall;
        frame.width = size->first;
        frame.height = size->second;
        slot->publish(std::move(frame));
      }
    }
    // Missed ticks are skipped, never run back to back.
    const auto now = clock.now();
    while (next <= now) next += interval;
  }
}

}  // namespace

LegacyScreenCaptureBackend::LegacyScreenCaptureBackend(std::uint32_t target_fps,
                                                       std::shared_ptr<SharedCaptureStatus> status,
                                                       LegacyCaptureOptions options)
    : target_fps_(std::max<std::uint32_t>(target_fps, 1)),
      status_(std::move(status)),
      options_(std::move(options)),
      running_(std::make_shared<std::atomic<bool>>(false)) {
  if (!options_.capture) {
    options_.capture = [program = screencapture_program()](const std::function<bool()>& cancelled) {
      return capture_active_desktop_jpeg(program, cancelled);
    };
  }
  if (!options_.clock) options_.clock = system_legacy_capture_clock();
}

LegacyScreenCaptureBackend::~LegacyScreenCaptureBackend() { (void)stop(); }

VoidResult LegacyScreenCaptureBackend::start(std::shared_ptr<LatestFrameSlot> slot) {
  if (thread_) return {};
  if (!swept_) {
    // Screenshot folders that earlier builds of the agent left when killed.
    remove_stale_capture_folders(capture_folder_base());
    swept_ = true;
  }
  running_->store(true);
  status_->update([](CaptureBackendStatus& s) { s.running = true; });
  auto state = std::make_shared<ThreadState>();
  try {
    thread_.emplace([fps = target_fps_, running = running_, slot = std::move(slot), status = status_,
                     options = options_, state] {
      // The kernel keeps at most 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "virelant-legacy");
      try {
        legacy_capture_thread(fps, running, slot, status, options);
      } catch (...) {
        state->panicked.store(true);
      }
    });
  } catch (const std::system_error& e) {
    running_->store(false);
    return std::unexpected("start legacy capture thread: " + e.code().message());
  }
  thread_state_ = std::move(state);
  return {};
}

VoidResult LegacyScreenCaptureBackend::stop() {
  running_->store(false);
  options_.clock->interrupt();
  if (thread_) {
    std::thread t = std::move(*thread_);
    thread_.reset();
    if (t.joinable()) t.join();
    if (thread_state_ && thread_state_->panicked.load()) {
      thread_state_.reset();
      return std::unexpected(std::string("legacy capture thread panicked during shutdown"));
    }
    thread_state_.reset();
  }
  status_->update([](CaptureBackendStatus& s) { s.running = false; });
  return {};
}

VoidResult LegacyScreenCaptureBackend::set_privacy_excluded_window_ids(
    const std::vector<std::uint32_t>& window_ids) {
  if (window_ids.empty()) return {};
  return std::unexpected(std::string("Privacy Screen requires the ScreenCaptureKit backend"));
}

}  // namespace virelant::media

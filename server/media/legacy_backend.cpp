#include "server/media/legacy_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "shared/log/log.hpp"

extern char** environ;

namespace virelant::screen_capture {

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

// Runs a program (PATH lookup without a slash) with standard input on
// /dev/null and both outputs captured. The error is the system's text when
// it cannot be started.
std::expected<ChildOutcome, std::string> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::function<bool()>& cancelled) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(errno_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(errno_text(rc));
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

std::expected<std::vector<std::uint8_t>, std::string> read_private_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return std::unexpected(errno_text(e));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return std::unexpected(std::string("not a regular file of this user"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      close(fd);
      return std::unexpected(errno_text(e));
    }
  }
  close(fd);
  return bytes;
}

namespace {

constexpr std::string_view kFolderPrefix = "virelant-capture-";

// Creating a folder and locking it is one step for the sweep of this process.
std::mutex& folder_mutex() {
  static std::mutex mutex;
  return mutex;
}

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

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A real folder owned by us, opened without following a link.
int open_own_folder(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path capture_folder_base() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base;
}

std::expected<PrivateCaptureFolder, std::string> PrivateCaptureFolder::create(
    const std::filesystem::path& base) {
  std::lock_guard lock(folder_mutex());
  std::string pattern = (base / (std::string(kFolderPrefix) + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::unexpected(errno_text(errno));
  const int fd = open_own_folder(pattern);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    return std::unexpected(std::string("private capture folder is not private"));
  }
  return PrivateCaptureFolder(std::filesystem::path(pattern), fd);
}

PrivateCaptureFolder::PrivateCaptureFolder(PrivateCaptureFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

PrivateCaptureFolder& PrivateCaptureFolder::operator=(PrivateCaptureFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateCaptureFolder::~PrivateCaptureFolder() { release(); }

void PrivateCaptureFolder::release() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  // Unlocked only once the folder is gone.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::expected<PrivateCaptureFolder, std::string> make_private_capture_folder() {
  return PrivateCaptureFolder::create(capture_folder_base());
}

std::size_t remove_stale_capture_folders(const std::filesystem::path& base) {
  std::lock_guard lock(folder_mutex());
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = folder_pid(it->path().filename().string());
    if (!pid || (*pid != getpid() && !process_gone(*pid))) continue;
    const int fd = open_own_folder(it->path());
    if (fd < 0) continue;
    // A folder still locked belongs to a running capture.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      if (std::filesystem::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
    }
    close(fd);
  }
  return removed;
}

std::expected<std::vector<std::uint8_t>, std::string> capture_active_desktop_jpeg(
    const std::filesystem::path& path, const std::string& program, const std::function<bool()>& cancelled) {
  // Whatever happens, no screenshot outlives this call.
  struct RemoveFile {
    const std::filesystem::path& path;
    ~RemoveFile() { unlink(path.c_str()); }
  } remove_file{path};
  const std::vector<std::string> tool_args = {"-x", "-t", "jpg", path.string()};
  auto first = run_child(program, tool_args, cancelled);
  if (!first) return std::unexpected("launch screencapture: " + first.error());
  if (first->success) {
    auto bytes = read_private_file(path);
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
      auto fallback = run_child("launchctl", fallback_args, cancelled);
      if (!fallback) return std::unexpected("launch loginwindow screencapture fallback: " + fallback.error());
      if (fallback->success) {
        auto bytes = read_private_file(path);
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
                           LegacyCaptureOptions options, std::filesystem::path file) {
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
    auto result = options.capture(file, stopped);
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
    options_.capture = [program = screencapture_program()](const std::filesystem::path& path,
                                                           const std::function<bool()>& cancelled) {
      return capture_active_desktop_jpeg(path, program, cancelled);
    };
  }
  if (!options_.clock) options_.clock = system_legacy_capture_clock();
}

LegacyScreenCaptureBackend::~LegacyScreenCaptureBackend() { (void)stop(); }

VoidResult LegacyScreenCaptureBackend::start(std::shared_ptr<LatestFrameSlot> slot) {
  if (thread_) return {};
  if (!folder_) {
    // Screenshots a killed agent left behind go first.
    remove_stale_capture_folders(capture_folder_base());
    auto folder = make_private_capture_folder();
    if (!folder) return std::unexpected("create private capture folder: " + folder.error());
    folder_.emplace(std::move(*folder));
  }
  running_->store(true);
  status_->update([](CaptureBackendStatus& s) { s.running = true; });
  auto state = std::make_shared<ThreadState>();
  try {
    thread_.emplace([fps = target_fps_, running = running_, slot = std::move(slot), status = status_,
                     options = options_, file = folder_->path() / kScreenshotFileName, state] {
      // The kernel keeps at most 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "virelant-legacy");
      try {
        legacy_capture_thread(fps, running, slot, status, options, file);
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
  folder_.reset();
  return {};
}

VoidResult LegacyScreenCaptureBackend::set_privacy_excluded_window_ids(
    const std::vector<std::uint32_t>& window_ids) {
  if (window_ids.empty()) return {};
  return std::unexpected(std::string("Privacy Screen requires the ScreenCaptureKit backend"));
}

}  // namespace virelant::screen_capture

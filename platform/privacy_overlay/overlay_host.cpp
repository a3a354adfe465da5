/*
 * Starts the overlay program as a child process and drives it with text lines: commands go to its
 * standard input, answers come back on its standard output. A factory opens the program once;
 * stage() then spawns it, waits for its handshake and returns a session that owns the process.
 * show() sends SHOW, waits for ON and hands the output to a detached monitor thread, which reports
 * an unrequested exit through the shared ExitNotifications. stop() ends the process, and the
 * session's destructor calls it too. The waits for the handshake and for ON are bounded in time.
 */
#include "platform/privacy_overlay/overlay_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "shared/async/blocking_pool.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/settings.hpp"
#include "shared/base/trusted_program.hpp"
#include "shared/log/log.hpp"

extern char** environ;

namespace virelant::platform::privacy_overlay {
namespace fs = std::filesystem;
using base::descriptor_path;
using base::open_trusted_program;
using base::ProgramRefused;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr std::size_t kReaderBuffer = 8192;

std::string errno_text(int error) { return std::strerror(error); }

// Buffered lines from the program's standard output; owns the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line with its line feed; "" at the end of the output.
  std::expected<std::string, std::string> read_line() {
    std::string line;
    for (;;) {
      // Bytes left over from the last read are used first. If one read returned "READY 1 7\nON",
      // the first call yields "READY 1 7\n" and keeps "ON" for the next, so the reader itself must
      // be handed on, not just its descriptor.
      if (pos_ < len_) {
        const char* start = buffer_ + pos_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return line;
      }
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_text(errno));
      // The end of the output returns what has gathered so far, so an unterminated last line is
      // still delivered; the call after it yields the empty text that means the end.
      if (n == 0) return line;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  char buffer_[kReaderBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

using ReadOutcome = std::pair<std::unique_ptr<LineReader>, std::expected<std::string, std::string>>;

// One line, read on its own thread so that a silent program holds the
// caller 5 seconds at most; after a time-out the thread ends once the
// program's output closes (the caller kills the program).
std::expected<std::pair<std::unique_ptr<LineReader>, std::string>, std::string> read_protocol_line(
    std::unique_ptr<LineReader> reader) {
  std::promise<ReadOutcome> promise;
  auto answer = promise.get_future();
  try {
    // The thread owns both reader and promise, so they stay valid after this function has given up
    // waiting. The reader travels back with the line; after a time-out it stays behind and is
    // closed when the thread finishes.
    std::thread([reader = std::move(reader), promise = std::move(promise)]() mutable {
      pthread_setname_np(pthread_self(), "privacy-ovl-hs");
      auto line = reader->read_line();
      promise.set_value(ReadOutcome{std::move(reader), std::move(line)});
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not read Privacy Screen helper protocol: ") + e.what());
  }
  if (answer.wait_for(kReadLimit) != std::future_status::ready) {
    return std::unexpected(std::string("Privacy Screen helper handshake timed out"));
  }
  auto outcome = answer.get();
  if (!outcome.second)
    return std::unexpected("Privacy Screen helper protocol failed: " + outcome.second.error());
  if (outcome.second->empty()) {
    return std::unexpected(std::string("Privacy Screen helper exited before completing its handshake"));
  }
  return std::pair{std::move(outcome.first), std::move(*outcome.second)};
}

// A decimal with an optional leading "+", no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + digit can neither wrap nor pass max. With max
    // 4294967295 and value 429496729, digit 5 passes because (max - 5) / 10 is 429496729, while
    // digit 6 gives 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void kill_and_reap(pid_t pid) {
  // Waits without a limit only when SIGKILL was accepted, since the child must then end; if kill
  // failed, a single poll tries to collect it without blocking.
  if (::kill(pid, SIGKILL) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}

// A started program not yet handed to a session: killed and reaped unless
// released.
struct PendingChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  ~PendingChild() {
    if (pid > 0) kill_and_reap(pid);
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdout_fd >= 0) ::close(stdout_fd);
  }
};

// Owns one started program from handshake to end. The reader serves a single show(): it moves into
// the protocol read and then into the monitor thread, so a second show() finds reader_ empty and
// fails. That thread may outlive the session and therefore shares ownership of the exit
// notifications and the stopping flag.
class ProcessOverlaySession final : public OverlaySession {
 public:
  ProcessOverlaySession(pid_t pid, int stdin_fd, std::unique_ptr<LineReader> reader, ReadyLine ready,
                        std::shared_ptr<ExitNotifications> exits)
      : pid_(pid),
        stdin_fd_(stdin_fd),
        reader_(std::move(reader)),
        ready_(std::move(ready)),
        exits_(std::move(exits)) {}

  ~ProcessOverlaySession() override { (void)stop(); }

  std::vector<std::uint32_t> window_ids() const override { return ready_.window_ids; }
  std::uint64_t display_count() const override { return ready_.display_count; }

  VoidResult show() override {
    if (auto sent = send("SHOW\n"); !sent) return sent;
    if (!reader_) return std::unexpected(std::string("Privacy Screen helper protocol was already closed"));
    auto read = read_protocol_line(std::move(reader_));
    if (!read) return std::unexpected(read.error());
    const std::string answer(trim_line(read->second));
    if (answer != "ON") return std::unexpected("Privacy Screen helper rejected SHOW: " + answer);
    try {
      std::thread([reader = std::move(read->first), exits = exits_, stopping = stopping_] {
        pthread_setname_np(pthread_self(), "privacy-ovl-mon");
        monitor(*reader, *exits, *stopping);
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("could not monitor Privacy Screen helper: ") + e.what());
    }
    return {};
  }

  VoidResult stop() override {
    // Set before STOP is sent, so that when the program's output closes the monitor already sees
    // the flag and does not report a requested stop as an unexpected exit.
    stopping_->store(true, std::memory_order_seq_cst);
    (void)send("STOP\n");
    // A failed STOP is ignored, as the program may have gone already; the wait below settles the
    // outcome. Closing the input also gives a program that is still reading an end of file.
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ <= 0) return {};
    // Up to 20 polls with 10 ms pauses give the program about 200 ms to leave by itself before
    // SIGKILL. An interrupted poll counts as one of the tries.
    for (int i = 0; i < 20; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return {};
      }
      if (done < 0 && errno != EINTR) {
        const int error = errno;
        pid_ = -1;
        return std::unexpected("could not wait for overlay helper: " + errno_text(error));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared before the kill, so neither a repeated stop() nor the destructor can signal a pid
    // that the system may have given to another process.
    const pid_t pid = std::exchange(pid_, -1);
    if (::kill(pid, SIGKILL) != 0)
      return std::unexpected("could not stop overlay helper: " + errno_text(errno));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }

 private:
  VoidResult send(std::string_view command) {
    // Once stop() has closed the input, commands are dropped and count as sent; this lets stop()
    // run again from the destructor after an explicit call.
    if (stdin_fd_ < 0) return {};
    while (!command.empty()) {
      // A socket, so a program that has gone raises no SIGPIPE.
      const ssize_t n = ::send(stdin_fd_, command.data(), command.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("Privacy Screen helper command failed: " + errno_text(errno));
      command.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  static void monitor(LineReader& reader, ExitNotifications& exits, const std::atomic<bool>& stopping) {
    for (;;) {
      auto line = reader.read_line();
      if (!line) {
        logging::log_warn("[privacy-screen] overlay host protocol error: " + line.error());
        break;
      }
      if (line->empty()) break;
      logging::log_info("[privacy-screen] overlay_host_event=" + std::string(trim_line(*line)));
    }
    if (!stopping.load(std::memory_order_acquire)) exits.notify();
  }

  pid_t pid_;
  int stdin_fd_;
  std::unique_ptr<LineReader> reader_;
  ReadyLine ready_;
  std::shared_ptr<ExitNotifications> exits_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

void ExitNotifications::notify() {
  {
    std::lock_guard lock(mutex_);
    // After close() nothing more is queued. Before it, each call adds one to a count, so exits
    // that occur while no one is waiting are not lost.
    if (closed_) return;
    ++pending_;
  }
  cv_.notify_one();
}

bool ExitNotifications::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || pending_ > 0; });
  // Looks at the count, not at closed_, so notifications queued before close() are still handed
  // out one by one; false comes once they are used up and the object is closed.
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void ExitNotifications::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {

// Length of the white-space character that `s` starts with (ASCII, NEL,
// NBSP, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  // Bytes past the end read as 0, so a sequence cut short, such as a lone 0xE2, matches none of
  // the cases.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::string_view trim_line(std::string_view line) {
  while (const std::size_t n = space_at(line)) line.remove_prefix(n);
  for (;;) {
    // The last character starts at most 3 bytes from the end.
    std::size_t cut = 0;
    // Tries the last 1, 2 and 3 bytes until they form exactly one space. For "ON\r\n" the first
    // round cuts the line feed and the second the carriage return; a trailing NBSP (C2 A0) fails
    // at length 1 and is cut at length 2.
    for (std::size_t len = 1; len <= 3 && len <= line.size() && !cut; ++len) {
      if (space_at(line.substr(line.size() - len)) == len) cut = len;
    }
    if (!cut) return line;
    line.remove_suffix(cut);
  }
}

// Expects a line already trimmed, as a line feed left on the last ID would make it invalid. "READY
// 2 41,42" gives a display count of 2 and window IDs 41 and 42; the count is not compared with the
// number of IDs. After "ERROR " the program's own text becomes the failure message.
std::expected<ReadyLine, std::string> parse_handshake(std::string_view line) {
  if (line.size() < 6 || (!line.starts_with("ERROR ") && !line.starts_with("READY "))) {
    return std::unexpected("unexpected Privacy Screen helper response: " + std::string(line));
  }
  if (line.starts_with("ERROR ")) {
    return std::unexpected("Privacy Screen helper failed: " + std::string(line.substr(6)));
  }
  const std::string_view rest = line.substr(6);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) {
    return std::unexpected("invalid Privacy Screen READY response: " + std::string(line));
  }
  const std::string_view count_text = rest.substr(0, space);
  const auto count = parse_decimal(count_text, UINT64_MAX);
  if (!count) return std::unexpected("invalid display count: " + std::string(count_text));
  ReadyLine ready;
  ready.display_count = *count;
  std::string_view ids = rest.substr(space + 1);
  for (;;) {
    const auto comma = ids.find(',');
    // Without a comma, substr takes the whole rest, which is then the last ID. An empty piece does
    // not parse, so "41," and "41,,42" are refused.
    const std::string_view piece = ids.substr(0, comma);
    const auto id = parse_decimal(piece, UINT32_MAX);
    if (!id) return std::unexpected("invalid overlay window ID: " + std::string(piece));
    ready.window_ids.push_back(static_cast<std::uint32_t>(*id));
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  if (ready.display_count == 0)
    return std::unexpected(std::string("Privacy Screen helper reported no displays"));
  return ready;
}

// A path given through the setting is final: if it fails its checks the result is an error, with
// no fall back to the program beside the agent. On success the open descriptor is returned with
// the path, so that later starts use the file found here.
std::expected<LocatedProgram, std::string> locate_overlay_program(
    const std::optional<std::string>& env_value, const std::expected<fs::path, std::string>& agent) {
  if (env_value) {
    const fs::path path(*env_value);
    const auto not_a_file = [&] {
      return std::unexpected(std::string(kOverlayHostVariable) +
                             " does not point to a file: " + base::bound_text(*env_value));
    };
    if (!regular_file(path)) return not_a_file();
    // A program that anyone else could replace, or a folder on its way that
    // anyone else could change, would run with our rights.
    auto opened = open_trusted_program(path);
    if (!opened && opened.error().kind == ProgramRefused::Kind::NotAFile) return not_a_file();
    // Asks about the opened file through its descriptor rather than by name, so the answer
    // concerns the very file that will be run; AT_EACCESS checks with the effective user and
    // group.
    if (!opened || ::faccessat(AT_FDCWD, descriptor_path(opened->get()).c_str(), X_OK, AT_EACCESS) != 0) {
      return std::unexpected(std::string(kOverlayHostVariable) +
                             " does not point to an executable file that only its owner may change: " +
                             base::bound_text(*env_value));
    }
    return LocatedProgram{path, std::move(*opened)};
  }
  if (!agent) return std::unexpected("could not locate the Agent executable: " + agent.error());
  if (!agent->has_parent_path())
    return std::unexpected(std::string("Agent executable has no parent directory"));
  const fs::path folder = agent->parent_path();
  for (const auto name : {kOverlayProgramName, kOverlayProgramOldName}) {
    const fs::path beside = folder / name;
    if (!regular_file(beside)) continue;
    base::UniqueFd fd(::open(beside.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid()) return LocatedProgram{beside, std::move(fd)};
  }
  return std::unexpected("Privacy Screen helper is not installed next to the Agent: " +
                         (folder / kOverlayProgramName).string());
}

std::expected<std::pair<std::unique_ptr<ProcessOverlayFactory>, std::shared_ptr<ExitNotifications>>,
              std::string>
ProcessOverlayFactory::create() {
  const auto env_value = base::read(base::setting::privacy_overlay_host);
  std::error_code ec;
  // A failure here is carried along instead of returned at once, because the agent's path matters
  // only when the setting is absent.
  std::expected<fs::path, std::string> agent = fs::read_symlink("/proc/self/exe", ec);
  if (ec) agent = std::unexpected(ec.message());
  auto located = locate_overlay_program(env_value, agent);
  if (!located) return std::unexpected(located.error());
  logging::log_info("[privacy-screen] overlay_host=" + located->path.string());
  auto exits = std::make_shared<ExitNotifications>();
  return std::pair{
      std::unique_ptr<ProcessOverlayFactory>(new ProcessOverlayFactory(std::move(*located), 0, exits)),
      exits};
}

// Opens the given path directly. An open error does not fail this call: it is kept, and stage()
// reports it as a launch error.
std::pair<std::unique_ptr<ProcessOverlayFactory>, std::shared_ptr<ExitNotifications>>
ProcessOverlayFactory::at(fs::path path) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  const int error = fd.valid() ? 0 : errno;
  auto exits = std::make_shared<ExitNotifications>();
  return {std::unique_ptr<ProcessOverlayFactory>(
              new ProcessOverlayFactory(LocatedProgram{std::move(path), std::move(fd)}, error, exits)),
          exits};
}

// Lets a thread blocked in recv() finish even though sessions and monitors may still hold the
// shared object; their later notify() calls are ignored.
ProcessOverlayFactory::~ProcessOverlayFactory() { exits_->close(); }

// Spawns the program, reads its handshake and only then hands the process to a session. Until then
// a PendingChild holds it, so a failed handshake kills and reaps it.
std::expected<std::unique_ptr<OverlaySession>, std::string> ProcessOverlayFactory::stage() {
  const auto launch_error = [&](int error) {
    return std::unexpected("could not launch " + std::string(kOverlayProgramName) + " at " +
                           host_path_.string() + ": " + errno_text(error));
  };
  if (!program_.valid()) return launch_error(open_error_);
  // Standard input is a socket: writing to a program that has gone fails
  // instead of raising SIGPIPE.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // All four ends are close-on-exec; the child keeps just the copies that dup2 makes as
  // descriptors 0 and 1. If it also held the parent's end of the socket, closing the input in
  // stop() would not reach it as an end of file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return launch_error(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(in[0]);
    ::close(in[1]);
    return launch_error(error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Run the file opened when it was checked, never the name again; the child
  // keeps the descriptor, so that a script's interpreter can open it too.
  posix_spawn_file_actions_adddup2(&actions, program_.get(), program_.get());
  // The agent ignores SIGPIPE and holds the signals it answers blocked in
  // every thread; the host starts with neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const std::string program = descriptor_path(program_.get());
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(host_path_.c_str()), nullptr};
  const int spawned = async::at_program_priority(
      [&] { return ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ); });
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[0]);
    ::close(out[0]);
    return launch_error(spawned);
  }
  PendingChild child{pid, in[0], out[0]};
  auto reader = std::make_unique<LineReader>(std::exchange(child.stdout_fd, -1));
  auto read = read_protocol_line(std::move(reader));
  // Returning here destroys child, which kills the program; once its output closes, a reader
  // thread left over from a time-out can end.
  if (!read) return std::unexpected(read.error());
  auto ready = parse_handshake(trim_line(read->second));
  if (!ready) return std::unexpected(ready.error());
  const pid_t owned = std::exchange(child.pid, -1);
  const int stdin_fd = std::exchange(child.stdin_fd, -1);
  return std::make_unique<ProcessOverlaySession>(owned, stdin_fd, std::move(read->first), std::move(*ready),
                                                 exits_);
}

}  // namespace virelant::platform::privacy_overlay

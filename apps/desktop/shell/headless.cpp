#include "apps/desktop/shell/headless.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "apps/desktop/shell/exit_budget.hpp"
#include "apps/desktop/supervision/server_process_state.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::desktop_shell {
namespace {

constexpr std::size_t kMaxLineBytes = 1024 * 1024;

using Json = nlohmann::json;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; answers have nowhere to go
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Input lines, read on a thread of their own so that any kind of standard
// input works (pipe, file, terminal), and handed to `sink` there, then the
// end of input. A line too long to be a request is handed on as none. The
// thread is detached, as a read that never returns must not hold up the
// exit; it owns the sink until the input ends.
using LineSink = std::function<void(std::optional<std::string> line, bool ended)>;

// The readers read and hand on under this lock, and the process's end
// takes it (end_reading), so that a line read is never lost with the
// process: it is answered first, or left unread. A plain mutex taken by
// try_lock, which the thread sanitizer sees (it does not see a timed lock).
struct ReadGate {
  std::mutex mutex;
  bool ending = false;
};

ReadGate& read_gate() {
  static ReadGate* const gate = new ReadGate;  // never destroyed: readers outlive main
  return *gate;
}

void read_lines(int fd, const LineSink& sink) {
  ReadGate& gate = read_gate();
  std::string pending;
  bool too_long = false;
  char buf[65536];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Hung up with nothing left: the end, without another read of `fd`.
    if ((ready.revents & POLLIN) == 0) break;
    std::lock_guard lock(gate.mutex);
    if (gate.ending) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!too_long) {
        pending.append(part);
        if (pending.size() > kMaxLineBytes) {
          too_long = true;
          pending.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      sink(too_long ? std::nullopt : std::optional<std::string>(std::move(pending)), false);
      pending.clear();
      too_long = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  std::lock_guard lock(gate.mutex);
  if (gate.ending) return;
  if (too_long) {
    sink(std::nullopt, false);
  } else if (!pending.empty()) {
    sink(std::move(pending), false);
  }
  sink(std::nullopt, true);
}

void start_reader(int fd, LineSink sink) {
  static const bool at_exit = (std::atexit(end_reading), true);
  (void)at_exit;
  std::thread([fd, sink = std::move(sink)] { read_lines(fd, sink); }).detach();
}

struct Request {
  Value id;
  std::string cmd;
  Json args;
};

std::expected<Request, std::pair<Value, std::string>> parse_request(const std::string& line) {
  const auto parsed = base::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        std::pair(Value(nullptr), std::string("Malformed request: expected a JSON object.")));
  }
  const Json& doc = *parsed;
  const auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer()) {
    return std::unexpected(
        std::pair(Value(nullptr), std::string("Malformed request: `id` must be an integer.")));
  }
  Request r;
  r.id = id->is_number_unsigned() ? Value(id->get<std::uint64_t>()) : Value(id->get<std::int64_t>());
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) {
    return std::unexpected(std::pair(r.id, std::string("Malformed request: `cmd` must be a string.")));
  }
  r.cmd = cmd->get<std::string>();
  const auto args = doc.find("args");
  r.args = args == doc.end() ? Json::object() : *args;
  return r;
}

// What a line of input is: a request, or the answer it gets without one
// (none for a blank line).
using Answer = std::pair<Value, CommandResult>;
using Line = std::variant<std::monostate, Answer, Request>;

Line parse_line(const std::optional<std::string>& line) {
  if (!line)
    return Answer(Value(nullptr), std::unexpected(Value("Malformed request: the line is too long.")));
  if (line->find_first_not_of(" \t\r") == std::string::npos) return std::monostate();
  auto request = parse_request(*line);
  if (!request) return Answer(request.error().first, std::unexpected(Value(request.error().second)));
  return std::move(*request);
}

}  // namespace

void end_reading() {
  // A reader stuck on a full output is waited for only for the exit
  // budget's last part, which the exit's steps leave for this.
  ReadGate& gate = read_gate();
  const auto until = ExitClock::now() + kLastLineShare;
  while (!gate.mutex.try_lock()) {
    if (ExitClock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate.ending = true;
  gate.mutex.unlock();
}

std::string answer_line(const Value& id, const CommandResult& result) {
  Value answer = Value::object();
  answer["id"] = id;
  if (result) {
    answer["ok"] = *result;
  } else {
    answer["err"] = result.error();
  }
  return answer.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Shared by the front end, the reader's thread and every resolver of a
// command taken: an answer that comes after the front end has gone is still
// written, and never through freed memory. Lines wait in `queue` until the
// main thread takes them; once closed, the queue and every later line are
// answered here, by the reader itself, without the dispatcher or the main
// thread, which may both have gone.
struct RunnerFrontEnd::Inner : std::enable_shared_from_this<Inner> {
  Inner(CommandDispatcher& d, int out, std::function<void(std::function<void()>)> post,
        std::function<void()> end)
      : dispatcher(d), output_fd(out), post_main(std::move(post)), ended(std::move(end)) {}

  struct Item {
    std::optional<std::string> line;  // none: too long
    bool end = false;                 // the end of input
  };

  CommandDispatcher& dispatcher;
  int output_fd;
  std::function<void(std::function<void()>)> post_main;
  std::function<void()> ended;
  std::mutex out_mutex;
  // Held across a hand-over to the main thread, so that once close() has
  // returned none is under way (the main loop may be gone). Recursive: a
  // post that runs at once may end in close().
  std::recursive_mutex post_mutex;
  std::mutex mutex;  // guards `closed` and `queue`
  bool closed = false;
  std::deque<Item> queue;

  void send(const Value& id, const CommandResult& result) {
    const std::string line = answer_line(id, result) + "\n";
    std::lock_guard lock(out_mutex);
    write_all(output_fd, line);
  }

  void handle(const std::optional<std::string>& line) {
    auto parsed = parse_line(line);
    if (auto* answer = std::get_if<Answer>(&parsed)) return send(answer->first, answer->second);
    auto* request = std::get_if<Request>(&parsed);
    if (request == nullptr) return;
    auto resolve = [self = shared_from_this(), id = request->id](CommandResult result) {
      self->send(id, result);
    };
    if (!dispatcher.dispatch(request->cmd, request->args, resolve)) {
      resolve(std::unexpected(Value(unknown_command_error(request->cmd))));
    }
  }

  // Once closed: a request is refused, whatever it asks.
  void refuse(const std::optional<std::string>& line) {
    auto parsed = parse_line(line);
    if (auto* answer = std::get_if<Answer>(&parsed)) return send(answer->first, answer->second);
    if (auto* request = std::get_if<Request>(&parsed))
      send(request->id, std::unexpected(Value(supervision::CommitPoint::refusal().error())));
  }

  // Reader thread.
  void take(std::optional<std::string> line, bool at_end) {
    std::lock_guard posting(post_mutex);
    bool queued = false;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        queue.push_back({std::move(line), at_end});
        queued = true;
      }
    }
    if (queued) {
      post_main([self = shared_from_this()] { self->drain(); });
    } else if (!at_end) {
      refuse(line);
    }
  }

  // Main thread: the lines queued so far, in order, then the end of input.
  void drain() {
    while (true) {
      Item item;
      {
        std::lock_guard lock(mutex);
        if (closed || queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      if (!item.end) {
        handle(item.line);
      } else if (ended) {
        ended();
      }
    }
  }

  void close() {
    std::lock_guard posting(post_mutex);
    std::deque<Item> left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left.swap(queue);
    }
    for (const Item& item : left) {
      if (!item.end) refuse(item.line);
    }
  }
};

RunnerFrontEnd::RunnerFrontEnd(CommandDispatcher& dispatcher, int input_fd, int output_fd,
                               std::function<void(std::function<void()>)> post_main,
                               std::function<void()> ended)
    : inner_(std::make_shared<Inner>(dispatcher, output_fd, std::move(post_main), std::move(ended))) {
  start_reader(input_fd, [inner = inner_](std::optional<std::string> line, bool at_end) {
    inner->take(std::move(line), at_end);
  });
}

RunnerFrontEnd::~RunnerFrontEnd() { inner_->close(); }

void RunnerFrontEnd::close() { inner_->close(); }

int run_headless(CommandDispatcher& dispatcher, int input_fd, int output_fd,
                 std::function<void(std::function<void()> close)> started) {
  // The main thread: requests are dispatched here, one after the other.
  boost::asio::io_context main_loop;
  auto work = boost::asio::make_work_guard(main_loop);
  bool closing = false;
  std::optional<RunnerFrontEnd> front;
  auto close = [&] {
    if (closing) return;
    closing = true;
    front->close();
    work.reset();
    main_loop.stop();
  };

  boost::asio::signal_set terminate(main_loop, SIGTERM);
  terminate.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) close();
  });
  // A SIGTERM that came before the handler was in place is delivered now.
  sigset_t terminate_only;
  sigemptyset(&terminate_only);
  sigaddset(&terminate_only, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &terminate_only, nullptr);
  front.emplace(
      dispatcher, input_fd, output_fd,
      [&](std::function<void()> fn) { boost::asio::post(main_loop, std::move(fn)); }, close);
  if (started) started([&] { boost::asio::post(main_loop, close); });
  main_loop.run();
  front.reset();
  return 0;
}

}  // namespace virelant::desktop_shell

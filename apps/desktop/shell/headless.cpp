#include "apps/desktop/shell/headless.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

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
// input works (pipe, file, terminal). A line too long to be a request is
// handed on as none. The thread is detached, as a read that never returns
// must not hold up the exit; once the reader is destroyed it hands on nothing
// and lets go of its sink.
class LineReader {
 public:
  using Sink = std::function<void(std::optional<std::string> line, bool ended)>;

  LineReader(int fd, Sink sink) : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    std::thread([fd, shared = shared_] { run(fd, *shared); }).detach();
  }
  ~LineReader() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->sink = nullptr;
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    bool closed = false;
    Sink sink;
    void give(std::optional<std::string> line, bool ended) {
      std::lock_guard lock(mutex);
      if (!closed) sink(std::move(line), ended);
    }
  };

  static void run(int fd, Shared& shared) {
    std::string pending;
    bool too_long = false;
    char buf[65536];
    while (true) {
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
        shared.give(too_long ? std::nullopt : std::optional<std::string>(std::move(pending)), false);
        pending.clear();
        too_long = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    if (too_long) {
      shared.give(std::nullopt, false);
    } else if (!pending.empty()) {
      shared.give(std::move(pending), false);
    }
    shared.give(std::nullopt, true);
  }

  std::shared_ptr<Shared> shared_;
};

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

}  // namespace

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

// Shared by the front end, the reader's posts and every resolver of a
// command taken: an answer that comes after the front end has gone is still
// written, and never through freed memory.
struct RunnerFrontEnd::Inner : std::enable_shared_from_this<Inner> {
  Inner(CommandDispatcher& d, int out, std::function<void(std::function<void()>)> post,
        std::function<void()> end)
      : dispatcher(d), output_fd(out), post_main(std::move(post)), ended(std::move(end)) {}

  CommandDispatcher& dispatcher;
  int output_fd;
  std::function<void(std::function<void()>)> post_main;
  std::function<void()> ended;
  std::mutex out_mutex;
  bool closing = false;  // main thread only
  std::optional<LineReader> reader;

  void send(const Value& id, const CommandResult& result) {
    const std::string line = answer_line(id, result) + "\n";
    std::lock_guard lock(out_mutex);
    write_all(output_fd, line);
  }

  void handle(std::optional<std::string> line) {
    if (closing) return;
    if (!line) {
      send(Value(nullptr), std::unexpected(Value("Malformed request: the line is too long.")));
      return;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) return;
    auto request = parse_request(*line);
    if (!request) {
      send(request.error().first, std::unexpected(Value(request.error().second)));
      return;
    }
    Value id = request->id;
    auto resolve = [self = shared_from_this(), id](CommandResult result) { self->send(id, result); };
    if (!dispatcher.dispatch(request->cmd, request->args, resolve)) {
      resolve(std::unexpected(Value(unknown_command_error(request->cmd))));
    }
  }
};

RunnerFrontEnd::RunnerFrontEnd(CommandDispatcher& dispatcher, int input_fd, int output_fd,
                               std::function<void(std::function<void()>)> post_main,
                               std::function<void()> ended)
    : inner_(std::make_shared<Inner>(dispatcher, output_fd, std::move(post_main), std::move(ended))) {
  inner_->reader.emplace(input_fd, [inner = inner_](std::optional<std::string> line, bool at_end) {
    inner->post_main([inner, line = std::move(line), at_end]() mutable {
      if (!at_end) {
        inner->handle(std::move(line));
      } else if (!inner->closing && inner->ended) {
        inner->ended();
      }
    });
  });
}

RunnerFrontEnd::~RunnerFrontEnd() { inner_->reader.reset(); }

void RunnerFrontEnd::close() { inner_->closing = true; }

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

#pragma once
// The headless front end of the command dispatcher, for tests: one request
// per line on standard input, {"id":N,"cmd":"name","args":{…}}, and one
// answer per line on standard output, {"id":N,"ok":value} or
// {"id":N,"err":value}. Task answers come in the order their tasks end. A
// line that is not such a request, an unknown name or unfitting arguments
// get an "err" answer (with "id" null when the line has no usable id).
// At the end of input or on SIGTERM it takes no more requests and returns
// 0; the exit (exit_sequence.hpp) then answers the commands still in flight.
#include <functional>
#include <memory>

#include "apps/desktop/shell/command_dispatcher.hpp"

namespace virelant::desktop_shell {

// The request lines of `input_fd`, dispatched on the main thread (reached
// through `post_main`), their answers on `output_fd`. `ended` runs on the
// main thread at the end of input, unless close() came first. It may go
// while commands it took still run: their answers are written when they
// come, whatever the front end. Once it is closed, every request line read
// after (or read and not yet taken) is answered "Virelant is quitting." by
// the reading thread itself, also once the front end has gone, until the
// input ends; `output_fd` must stay open until the process ends.
class RunnerFrontEnd {
 public:
  RunnerFrontEnd(CommandDispatcher& dispatcher, int input_fd, int output_fd,
                 std::function<void(std::function<void()>)> post_main, std::function<void()> ended);
  ~RunnerFrontEnd();
  RunnerFrontEnd(const RunnerFrontEnd&) = delete;
  RunnerFrontEnd& operator=(const RunnerFrontEnd&) = delete;

  // Main thread: no more requests are taken. Also done by the destructor.
  void close();

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// Runs the front end on the calling thread until the end of input or
// SIGTERM. `started`, when given, receives a function that closes the
// front end as the end of input does, from any thread.
int run_headless(CommandDispatcher& dispatcher, int input_fd, int output_fd,
                 std::function<void(std::function<void()> close)> started = {});

// Called where the process ends (at exit() by itself; before an _Exit by
// hand): waits at most kLastLineShare, the exit budget's last part, for a
// line that a front end has read to be answered, then no front end reads
// any more.
void end_reading();

// The answer line for one outcome (without the line feed).
std::string answer_line(const Value& id, const CommandResult& result);

}  // namespace virelant::desktop_shell

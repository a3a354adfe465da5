#include "apps/desktop/shell/command_dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/desktop/shell/headless.hpp"
#include "shared/async/blocking_pool.hpp"
#include "shared/async/oneshot.hpp"

namespace virelant::desktop_shell {
namespace {

using Json = nlohmann::json;
using boost::asio::awaitable;

// Answers after `ms` with {"slept": ms}.
awaitable<CommandResult> sleeper(Json args) {
  const int ms = args.at("ms").get<int>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  Value out = Value::object();
  out["slept"] = ms;
  co_return out;
}

void add_test_table(CommandDispatcher& d) {
  d.add({"echo",
         Thread::Main,
         {{"flag", ArgType::Boolean}, {"text", ArgType::TextOrNull, false}},
         [](const Json& args) -> CommandResult {
           Value out = Value::object();
           out["z"] = args.at("flag");
           out["a"] = args.value("text", Json());
           return out;
         },
         nullptr});
  d.add({"sleep", Thread::Task, {{"ms", ArgType::Integer}}, nullptr, sleeper});
  d.add({"refuse", Thread::Task, {}, nullptr, [](Json) -> awaitable<CommandResult> {
           Value err = Value::object();
           err["category"] = "busy";
           err["message"] = "Try later.";
           co_return std::unexpected(err);
         }});
}

TEST(CommandDispatcher, ArgumentsAreCheckedBeforeTheBody) {
  boost::asio::io_context io;
  CommandDispatcher d(io.get_executor());
  add_test_table(d);
  const struct {
    Json args;
    std::string refusal;
  } cases[] = {
      {Json::object(), "Missing argument `flag` for command `echo`."},
      {{{"flag", 1}}, "Invalid argument `flag` for command `echo`: expected a boolean."},
      {{{"flag", true}, {"text", 5}},
       "Invalid argument `text` for command `echo`: expected a string or null."},
      {Json::array(), "Invalid arguments for command `echo`: expected an object."},
  };
  for (const auto& c : cases) {
    std::optional<CommandResult> got;
    EXPECT_TRUE(d.dispatch("echo", c.args, [&](CommandResult r) { got = std::move(r); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), Value(c.refusal));
  }
  bool called = false;
  EXPECT_FALSE(d.dispatch("", Json::object(), [&](CommandResult) { called = true; }));
  EXPECT_FALSE(d.dispatch("ech", Json::object(), [&](CommandResult) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(CommandDispatcher, IntegerTypes) {
  const Command c{
      "c", Thread::Task, {{"i", ArgType::Integer}, {"u", ArgType::UnsignedInt32}}, nullptr, nullptr};
  EXPECT_EQ(check_arguments(c, {{"i", -5}, {"u", 4294967295u}}), std::nullopt);
  for (const Json& args :
       {Json{{"i", 1.5}, {"u", 1}}, Json{{"i", 18446744073709551615u}, {"u", 1}}, Json{{"i", 1}, {"u", -1}},
        Json{{"i", 1}, {"u", 4294967296u}}, Json{{"i", "1"}, {"u", 1}}}) {
    EXPECT_NE(check_arguments(c, args), std::nullopt) << args.dump();
  }
}

TEST(CommandDispatcher, MainRunsInlineAndTasksAnswerIndependently) {
  boost::asio::io_context io;
  CommandDispatcher d(io.get_executor());
  add_test_table(d);
  std::optional<CommandResult> main_result;
  d.dispatch("echo", {{"flag", true}}, [&](CommandResult r) { main_result = std::move(r); });
  ASSERT_TRUE(main_result) << "a main body answers before dispatch returns";
  EXPECT_EQ(main_result->value().dump(), R"({"z":true,"a":null})");

  std::vector<std::string> order;
  d.dispatch("sleep", {{"ms", 60}}, [&](CommandResult r) { order.push_back(r->dump()); });
  d.dispatch("sleep", {{"ms", 5}}, [&](CommandResult r) { order.push_back(r->dump()); });
  d.dispatch("refuse", Json::object(), [&](CommandResult r) { order.push_back("err " + r.error().dump()); });
  EXPECT_TRUE(order.empty()) << "tasks answer when they end";
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{R"(err {"category":"busy","message":"Try later."})",
                                             R"({"slept":5})", R"({"slept":60})"}));
}

// The headless front end over pipes, with the test table and a run time
// of its own.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
    add_test_table(dispatcher_);
  }
  void TearDown() override {
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    for (int fd : {in_[1], out_[0]}) ::close(fd);
  }
  // Runs the front end on `input`, ends the input once `before_end` answers
  // have come, then closes the dispatcher as the exit does; the answer lines.
  std::vector<std::string> session(std::string_view input, std::size_t before_end) {
    std::thread front([&] {
      status_ = run_headless(dispatcher_, in_[0], out_[1]);
      EXPECT_TRUE(dispatcher_.close(ExitClock::now() + std::chrono::seconds(30)));
      ::close(in_[0]);
      ::close(out_[1]);
    });
    EXPECT_EQ(::write(in_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::vector<std::string> lines;
    std::string pending;
    char c = 0;
    while (::read(out_[0], &c, 1) == 1) {
      if (c != '\n') {
        pending.push_back(c);
        continue;
      }
      lines.push_back(std::exchange(pending, {}));
      if (lines.size() == before_end) {
        ::close(in_[1]);
        in_[1] = -1;
      }
    }
    front.join();
    return lines;
  }

  int in_[2]{-1, -1};
  int out_[2]{-1, -1};
  int status_ = -1;
  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::vector<std::thread> threads_;
  CommandDispatcher dispatcher_{runtime_.get_executor()};
};

TEST_F(Headless, OneAnswerPerRequestLine) {
  auto lines = session(
      "{\"id\":1,\"cmd\":\"sleep\",\"args\":{\"ms\":3600000}}\n"
      "{\"id\":2,\"cmd\":\"echo\",\"args\":{\"flag\":false,\"text\":\"caf\xC3\xA9\"}}\n"
      "\n"
      "not json\n"
      "{\"cmd\":\"echo\"}\n"
      "{\"id\":3,\"cmd\":\"nope\",\"args\":{}}\n"
      "{\"id\":4,\"cmd\":\"echo\",\"args\":{}}\n"
      "{\"id\":5,\"cmd\":\"refuse\"}\n"
      "{\"id\":6,\"cmd\":7}",
      6);
  EXPECT_EQ(status_, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":1,"err":"Virelant is quitting."})")
      << "the task still in flight at the end of input is answered by the exit, not waited for";
  // Task answers come when their tasks end, so only the set is fixed.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{
      "{\"id\":2,\"ok\":{\"z\":false,\"a\":\"caf\xC3\xA9\"}}",
      R"({"id":null,"err":"Malformed request: expected a JSON object."})",
      R"({"id":null,"err":"Malformed request: `id` must be an integer."})",
      R"({"id":3,"err":"Unknown command `nope`."})",
      R"({"id":4,"err":"Missing argument `flag` for command `echo`."})",
      R"({"id":5,"err":{"category":"busy","message":"Try later."}})",
      R"({"id":6,"err":"Malformed request: `cmd` must be a string."})",
      R"({"id":1,"err":"Virelant is quitting."})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// A task command that waits until the test lets it go, and a run time of
// two threads for it; the command's start is signalled on `started`.
class InFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.add({"gate", Thread::Task, {}, nullptr, [this](Json) -> awaitable<CommandResult> {
                       auto [sender, receiver] = async::oneshot<int>();
                       {
                         std::lock_guard lock(mutex_);
                         release_.emplace(std::move(sender));
                       }
                       started_.notify_all();
                       const auto let_go = co_await receiver.recv();
                       co_return Value(let_go.value_or(-1));
                     }});
    add_test_table(dispatcher_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  void TearDown() override {
    // A blocking call hands its result to the run time even after its body
    // was answered: the run time goes only once that is done.
    EXPECT_TRUE(async::default_blocking_pool().wait_idle(std::chrono::seconds(30)));
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
  }
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(30), [this] { return release_.has_value(); });
  }
  void let_go(int value) {
    std::lock_guard lock(mutex_);
    release_->send(value);
  }

  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::vector<std::thread> threads_;
  CommandDispatcher dispatcher_{runtime_.get_executor()};
  std::mutex mutex_;
  std::condition_variable started_;
  std::optional<async::OneshotSender<int>> release_;
};

TEST_F(InFlight, CloseStopsTheCommandsStillRunningAnswersEachAndRefusesLaterCalls) {
  std::mutex answers_mutex;
  std::vector<std::string> answers;
  const auto keep = [&](CommandResult r) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(r ? r->dump() : "err " + r.error().dump());
  };
  ASSERT_TRUE(dispatcher_.dispatch("gate", Json::object(), keep));
  ASSERT_TRUE(dispatcher_.dispatch("sleep", {{"ms", 3'600'000}}, keep));
  ASSERT_TRUE(wait_started());
  EXPECT_TRUE(dispatcher_.close(ExitClock::now() + std::chrono::seconds(10)));
  {
    std::lock_guard lock(answers_mutex);
    EXPECT_EQ(answers,
              (std::vector<std::string>{R"(err "Virelant is quitting.")", R"(err "Virelant is quitting.")"}));
    answers.clear();
  }
  EXPECT_TRUE(dispatcher_.dispatch("echo", {{"flag", true}}, keep));
  EXPECT_TRUE(dispatcher_.dispatch("sleep", {{"ms", 1}}, keep));
  EXPECT_FALSE(dispatcher_.dispatch("nope", Json::object(), keep));
  std::lock_guard lock(answers_mutex);
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"(err "Virelant is quitting.")", R"(err "Virelant is quitting.")"}));
}

// The quit answers the bodies in flight at once and lets them run on; what
// they come to is dropped. Calls are refused until the quit is abandoned.
TEST_F(InFlight, TheQuitAnswersTheCommandsInFlightAtOnceAndRefusesLaterOnesUntilAbandoned) {
  std::mutex answers_mutex;
  std::vector<std::string> answers;
  const auto keep = [&](CommandResult r) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(r ? r->dump() : "err " + r.error().dump());
  };
  const auto taken = [&] {
    std::lock_guard lock(answers_mutex);
    return std::exchange(answers, {});
  };
  const std::vector<std::string> refused{R"(err "Virelant is quitting.")"};
  ASSERT_TRUE(dispatcher_.dispatch("gate", Json::object(), keep));
  ASSERT_TRUE(wait_started());
  dispatcher_.begin_quit();
  EXPECT_EQ(taken(), refused) << "answered before the body ends";
  for (const auto& [name, args] : {std::pair<std::string, Json>{"echo", {{"flag", true}}},
                                   std::pair<std::string, Json>{"sleep", {{"ms", 1}}}}) {
    EXPECT_TRUE(dispatcher_.dispatch(name, args, keep));
    EXPECT_EQ(taken(), refused) << name;
  }
  let_go(5);
  dispatcher_.end_quit();
  EXPECT_TRUE(dispatcher_.dispatch("echo", {{"flag", true}}, keep));
  EXPECT_EQ(taken(), std::vector<std::string>{R"({"z":true,"a":null})"}) << "the gate's 5 was dropped";
  EXPECT_TRUE(dispatcher_.close(ExitClock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(taken().empty());
}

// A body that changes something meets the quit at its commit point, under
// the quit's lock. Past it, neither the quit nor the exit answers or stops
// it: it makes its change and answers for itself, and the exit waits for
// that. Short of it, the quit answers at once and the body, let go, changes
// nothing and is not answered again. Driven step by step.
TEST_F(InFlight, ABodyPastItsCommitPointAnswersForItselfAndOneShortOfItChangesNothing) {
  const struct {
    const char* what;
    bool past_the_point;
    bool by_close;           // the exit's close, or the quit's begin_quit
    bool abandoned = false;  // the quit ends before the body reaches its point
  } cases[] = {
      {"past the point, then the quit", true, false},
      {"past the point, then the exit", true, true},
      {"the quit, then the point", false, false},
      {"the exit, short of the point", false, true},
      // Answered "quitting", it must not change after all.
      {"the quit, abandoned, then the point", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandDispatcher d(runtime_.get_executor());
    add_test_table(d);
    auto [to_point, at_point] = async::oneshot<int>();
    auto [to_change, at_change] = async::oneshot<int>();
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> passed;
    bool written = false;
    std::vector<std::string> answers;
    d.add({"write",
           Thread::Task,
           {},
           nullptr,
           [&, at_point = &at_point, at_change = &at_change](Json,
                                                             CommitPoint commit) -> awaitable<CommandResult> {
             (void)co_await at_point->recv();
             const bool pass = commit.pass().has_value();
             {
               std::lock_guard lock(mutex);
               passed = pass;
             }
             changed.notify_all();
             if (!pass) co_return std::unexpected(Value("Virelant is quitting."));
             (void)co_await at_change->recv();
             std::lock_guard lock(mutex);
             written = true;
             co_return Value("written");
           }});
    ASSERT_TRUE(d.dispatch("write", Json::object(), [&](CommandResult r) {
      std::lock_guard lock(mutex);
      answers.push_back(r ? r->dump() : "err " + r.error().dump());
    }));
    const auto wait_passed = [&] {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [&] { return passed.has_value(); });
    };
    const auto taken = [&] {
      std::lock_guard lock(mutex);
      return answers;
    };
    const std::vector<std::string> quitting{R"(err "Virelant is quitting.")"};
    std::future<bool> closed;
    const auto quit = [&] {
      if (!c.by_close) {
        (void)d.begin_quit();
        if (c.abandoned) d.end_quit();
        return;
      }
      closed = std::async(std::launch::async,
                          [&d] { return d.close(ExitClock::now() + std::chrono::seconds(30)); });
      // Closed once a call is refused.
      const auto refuses = [&d] {
        std::optional<CommandResult> got;
        d.dispatch("echo", {{"flag", true}}, [&](CommandResult r) { got = std::move(r); });
        return got && !*got;
      };
      while (!refuses()) std::this_thread::yield();
    };
    if (c.past_the_point) {
      to_point.send(1);
      ASSERT_TRUE(wait_passed());
      quit();
      EXPECT_TRUE(taken().empty()) << "not answered by the quit";
      to_change.send(1);
    } else {
      quit();
      if (!c.by_close) {
        EXPECT_EQ(taken(), quitting) << "answered at once";
      }
      to_point.send(1);
      if (c.abandoned) {
        ASSERT_TRUE(wait_passed());
      }
    }
    if (closed.valid()) {
      EXPECT_TRUE(closed.get());
    } else {
      EXPECT_TRUE(d.close(ExitClock::now() + std::chrono::seconds(30)));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(written, c.past_the_point);
    EXPECT_EQ(answers, c.past_the_point ? std::vector<std::string>{R"("written")"} : quitting);
    if (!c.past_the_point && !c.by_close) {
      EXPECT_EQ(passed, false) << "the quit came first";
    }
  }
}

// A body declared to change before any wait has its point passed by the
// dispatcher: one dispatched after the quit began never runs and is
// refused; one dispatched before makes its change and answers for itself,
// whatever the quit does meanwhile.
TEST_F(InFlight, ABodyThatChangesBeforeAnyWaitIsRefusedAfterTheQuitAndAnswersItselfBefore) {
  for (const bool quit_first : {true, false}) {
    SCOPED_TRACE(quit_first ? "the quit first" : "the body first");
    CommandDispatcher d(runtime_.get_executor());
    auto [to_body, at_body] = async::oneshot<int>();
    std::atomic<bool> ran{false};
    std::mutex mutex;
    std::vector<std::string> answers;
    d.add({"change",
           Thread::Task,
           {},
           nullptr,
           [&, at_body = &at_body](Json, const Committed&) -> awaitable<CommandResult> {
             ran = true;
             (void)co_await at_body->recv();
             co_return Value("changed");
           }});
    if (quit_first) (void)d.begin_quit();
    ASSERT_TRUE(d.dispatch("change", Json::object(), [&](CommandResult r) {
      std::lock_guard lock(mutex);
      answers.push_back(r ? r->dump() : "err " + r.error().dump());
    }));
    if (!quit_first) (void)d.begin_quit();
    to_body.send(1);
    EXPECT_TRUE(d.close(ExitClock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(ran.load(), !quit_first);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers,
              std::vector<std::string>{quit_first ? R"(err "Virelant is quitting.")" : R"("changed")"});
  }
}

// A body's signature is its declaration: one that takes no point changes
// nothing, and only one declared to change before any wait is handed the
// proof before it runs.
TEST(CommandDeclarations, TheBodysSignatureIsItsDeclaration) {
  const Command reads{
      "r", Thread::Task, {}, nullptr, [](Json) -> awaitable<CommandResult> { co_return Value(1); }};
  const Command at_point{"p", Thread::Task, {}, nullptr, [](Json, CommitPoint) -> awaitable<CommandResult> {
                           co_return Value(1);
                         }};
  const Command before_wait{
      "w", Thread::Task, {}, nullptr, [](Json, const Committed&) -> awaitable<CommandResult> {
        co_return Value(1);
      }};
  const Command main{"m", Thread::Main, {}, [](const Json&) -> CommandResult { return Value(1); }, nullptr};
  const Command main_changes{"c",
                             Thread::Main,
                             {},
                             [](const Json&, const Committed&) -> CommandResult { return Value(1); },
                             nullptr};
  EXPECT_EQ(reads.changes(), Changes::Nothing);
  EXPECT_EQ(at_point.changes(), Changes::AtCommitPoint);
  EXPECT_EQ(before_wait.changes(), Changes::BeforeAnyWait);
  EXPECT_EQ(main.changes(), Changes::Nothing);
  EXPECT_EQ(main_changes.changes(), Changes::BeforeAnyWait);
}

// A body declared to change something may answer a done that changed
// nothing without its point: answered, unless the quit answered first.
TEST(CommandDeclarations, ADoneThatChangedNothingNeedsNoPoint) {
  for (const bool quit_first : {false, true}) {
    SCOPED_TRACE(quit_first ? "the quit first" : "no quit");
    boost::asio::io_context runtime;
    CommandDispatcher d(runtime.get_executor());
    d.add({"unchanged", Thread::Task, {}, nullptr, [](Json, CommitPoint) -> awaitable<CommandResult> {
             co_return Value("as it was");
           }});
    std::vector<std::string> answers;
    d.dispatch("unchanged", Json::object(),
               [&](CommandResult r) { answers.push_back(r ? r->dump() : "err " + r.error().dump()); });
    if (quit_first) (void)d.begin_quit();
    runtime.run();
    EXPECT_EQ(answers,
              std::vector<std::string>{quit_first ? R"(err "Virelant is quitting.")" : R"("as it was")"});
  }
}

// A body told at its point that the quit came first answers that refusal;
// answering done instead is a fault a debug build stops at.
TEST(CommandDeclarations, ABodyRefusedAtItsPointThatAnswersDoneIsAFaultInADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    boost::asio::io_context runtime;
    CommandDispatcher d(runtime.get_executor());
    d.add({"body", Thread::Task, {}, nullptr, [](Json, CommitPoint commit) -> awaitable<CommandResult> {
             (void)commit.pass();
             co_return Value("done");
           }});
    d.dispatch("body", Json::object(), [](CommandResult) {});
    (void)d.begin_quit();
    runtime.run();
  };
  EXPECT_DEBUG_DEATH(run(), "commit point");
}

// A body inside a blocking call stops only when the call ends: the exit
// answers it at once all the same, and what the body comes to later is
// not answered again.
TEST_F(InFlight, CloseAnswersABodyStillInsideABlockingCall) {
  std::mutex gate;
  std::condition_variable changed;
  bool inside = false;
  bool let_out = false;
  dispatcher_.add({"blocked", Thread::Task, {}, nullptr, [&](Json) -> awaitable<CommandResult> {
                     auto job = [&] {
                       std::unique_lock lock(gate);
                       inside = true;
                       changed.notify_all();
                       changed.wait(lock, [&] { return let_out; });
                       return 5;
                     };
                     const int got = co_await async::run_blocking(std::move(job));
                     co_return Value(got);
                   }});
  std::mutex answers_mutex;
  std::vector<std::string> answers;
  ASSERT_TRUE(dispatcher_.dispatch("blocked", Json::object(), [&](CommandResult r) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(r ? r->dump() : "err " + r.error().dump());
  }));
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  EXPECT_FALSE(dispatcher_.close(ExitClock::now() + std::chrono::milliseconds(50)))
      << "the body is still out";
  {
    std::lock_guard lock(answers_mutex);
    EXPECT_EQ(answers, std::vector<std::string>{R"(err "Virelant is quitting.")"});
  }
  {
    std::lock_guard lock(gate);
    let_out = true;
  }
  changed.notify_all();
  EXPECT_TRUE(dispatcher_.close(ExitClock::now() + std::chrono::seconds(30)))
      << "the body ends with its call";
  std::lock_guard lock(answers_mutex);
  EXPECT_EQ(answers.size(), 1u);
}

// The runner front end goes while a command it took still runs: the answer
// that comes later is still written whole, and nothing it touches was freed.
TEST_F(InFlight, AnAnswerThatComesAfterTheRunnerFrontEndHasGoneIsStillWritten) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::optional<RunnerFrontEnd> front;
  front.emplace(
      dispatcher_, in[0], out[1], [](std::function<void()> fn) { fn(); }, [] {});
  const std::string request = R"({"id":7,"cmd":"gate"})"
                              "\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(wait_started());
  front->close();
  front.reset();
  let_go(5);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_EQ(line, R"({"id":7,"ok":5})");
  // The reader ends at the end of input; the ends it uses stay open, or a
  // later test's pipe could take their numbers while it still reads.
  for (const int fd : {in[1], out[0]}) ::close(fd);
}

// Once the front end is closed, the lines it had read but not yet handed
// to the main thread, and every line read after, are answered by the front
// end itself, also once it has gone.
TEST_F(InFlight, AClosedRunnerFrontEndRefusesEveryLineItStillReads) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The main loop has stopped: what the reader hands to it never runs.
  std::mutex posted_mutex;
  std::condition_variable posted_changed;
  int posted = 0;
  bool ended = false;
  std::optional<RunnerFrontEnd> front;
  front.emplace(
      dispatcher_, in[0], out[1],
      [&](std::function<void()>) {
        std::lock_guard lock(posted_mutex);
        ++posted;
        posted_changed.notify_all();
      },
      [&] { ended = true; });
  const auto send = [&](std::string_view line) {
    ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  const auto next_line = [&] {
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  send("{\"id\":1,\"cmd\":\"echo\",\"args\":{\"flag\":true}}\n");
  {
    std::unique_lock lock(posted_mutex);
    ASSERT_TRUE(posted_changed.wait_for(lock, std::chrono::seconds(30), [&] { return posted == 1; }));
  }
  front->close();
  EXPECT_EQ(next_line(), R"({"id":1,"err":"Virelant is quitting."})") << "read before the close";
  send("{\"id\":2,\"cmd\":\"no_such_command\"}\nnot json\n");
  EXPECT_EQ(next_line(), R"({"id":2,"err":"Virelant is quitting."})");
  EXPECT_EQ(next_line(), R"({"id":null,"err":"Malformed request: expected a JSON object."})");
  front.reset();
  send("{\"id\":3,\"cmd\":\"echo\"}\n");
  EXPECT_EQ(next_line(), R"({"id":3,"err":"Virelant is quitting."})") << "after the front end has gone";
  EXPECT_FALSE(ended);
  {
    std::lock_guard lock(posted_mutex);
    EXPECT_EQ(posted, 1) << "nothing more was handed to the main thread";
  }
  // The reader ends at the end of input; the ends it uses stay open, or a
  // later test's pipe could take their numbers while it still reads.
  for (const int fd : {in[1], out[0]}) ::close(fd);
}

}  // namespace
}  // namespace virelant::desktop_shell

/*
 * Tests logging from the text helpers up to log() with its three destinations: a capture, an
 * installed sink and stderr. The dispatcher is shared by the whole process, so a test that
 * installs a sink keeps the previous one and puts it back, while a capture does so in its
 * destructor. A capture takes events ahead of the sink, so tests of the sink or of stderr must log
 * while none is alive.
 */
#include "shared/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "shared/log/format.hpp"

namespace virelant::logging {
namespace {

using namespace std::chrono;

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control
      {"\xE2\x80\xAE\xFF", R"("\u{202e}\xff")"},
      {"caf\xC3\xA9 'x'", "\"caf\xC3\xA9 'x'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Format, TimestampIsUtcWithMicroseconds) {
  // The extra 999 ns must be dropped, not rounded up to .123457.
  const auto t = sys_days{year{2026} / 12 / 16} + hours{22} + minutes{56} + seconds{15} +
                 microseconds{123456} + nanoseconds{999};
  EXPECT_EQ(format_timestamp(t), "2026-12-16T22:56:15.123456Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / 1 / 2}), "2024-01-02T00:00:00.000000Z");
}

TEST(Format, LinePadsLevelAndAppendsFields) {
  const auto t = sys_days{year{2026} / 12 / 16} + hours{1};
  const struct {
    Level level;
    std::string_view shown;
  } cases[] = {{Level::Error, "ERROR"},
               {Level::Warn, " WARN"},
               {Level::Info, " INFO"},
               {Level::Debug, "DEBUG"},
               {Level::Trace, "TRACE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(t, c.level, "virelant_server::pairing", "hello", " a=1 b=\"x\"", false),
              "2026-12-16T01:00:00.000000Z " + std::string(c.shown) +
                  " virelant_server::pairing: hello a=1 b=\"x\"\n");
  }
  // The last colour reset stands before the message, so "hello" and the newline stay adjacent even
  // with colour on.
  const auto coloured = format_line(t, Level::Warn, "virelant_server", "hello", "", true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("hello\n"), std::string::npos);
}

TEST(Format, RenderFields) {
  EXPECT_EQ(render_fields({}), "");
  EXPECT_EQ(render_fields({{"event", quote("da_ws_upgrade")}, {"http_status", "101"}}),
            " event=\"da_ws_upgrade\" http_status=101");
}

TEST(Privacy, DropsInputSynthesisAndWebSocketEvents) {
  const struct {
    std::string_view target;
    std::initializer_list<Field> fields;
    bool kept;
  } cases[] = {
      {"virelant_input_synthesis", {}, false},
      {"virelant_input_synthesis::keyboard", {}, false},
      {"virelant_websocket", {}, false},
      {"virelant_websocket::frame", {}, false},
      {"virelant_server", {{"log.target", "virelant_websocket::protocol"}}, false},
      {"virelant_server", {{"log.target", "virelant_input_synthesis"}}, false},
      {"virelant_input_synthesisx", {}, true},  // merely shares the first letters
      {"virelant_websockets", {}, true},
      {"virelant_server", {{"log.target", "virelant_server::live"}}, true},
      {"virelant_server::input::lifecycle", {}, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count below covers that case alone.
    ScopedLogCapture capture;
    log(Level::Info, c.target, "typed text", c.fields);
    EXPECT_EQ(capture.lines().size(), c.kept ? 1u : 0u) << c.target;
    // enabled() sees the target but not the fields, so a "virelant_server" event with a private
    // "log.target" counts as enabled here although log() drops it. With a capture active the level
    // plays no part.
    EXPECT_EQ(enabled(Level::Info, c.target), !is_private_target(c.target)) << c.target;
  }
}

// Keeps each event as "LEVEL|target|message fields". The vector has no lock, which fits tests that
// log from one thread.
class RecordingSink : public Sink {
 public:
  // Stricter than the Info limit of the stderr fallback, so a missing Info line shows that the
  // sink's own filter was asked.
  bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
  void write(Level level, std::string_view target, std::string_view message, std::string_view fields,
             Origin) override {
    // No separator before the fields: when there are any, their text starts with a space.
    lines.push_back(std::string(level_name(level)) + "|" + std::string(target) + "|" + std::string(message) +
                    std::string(fields));
  }
  void flush(int) override { ++flushes; }
  std::vector<std::string> lines;
  int flushes = 0;
};

TEST(Dispatch, InstalledSinkFiltersAndReceivesRenderedFields) {
  auto sink = std::make_shared<RecordingSink>();
  auto previous = install_sink(sink);
  log_warn("disk low", {{"free", "3"}});
  log_info("not enabled");
  log_at(Level::Error, "virelant_server::files", "failed");
  // Error passes the sink's filter, so only the privacy rule can keep this event out.
  log(Level::Error, "virelant_websocket", "frame");
  // Must run before the previous sink is put back, or the flush would go to that one and the count
  // would stay 0.
  flush(10);
  install_sink(previous);

  EXPECT_EQ(sink->lines, (std::vector<std::string>{"WARN|virelant_server|disk low free=3",
                                                   "ERROR|virelant_server::files|failed"}));
  EXPECT_EQ(sink->flushes, 1);
}

TEST(Dispatch, WithoutSinkInfoAndAboveGoToStderr) {
  // Without a sink, log() falls back to stderr, which is captured only until the text is read
  // back.
  auto previous = install_sink(nullptr);
  testing::internal::CaptureStderr();
  log_info("early line", {{"k", "v"}});
  log_debug("early detail");
  const auto err = testing::internal::GetCapturedStderr();
  install_sink(previous);

  // The space before INFO is there in any case: one separates the timestamp and another pads the
  // level to five.
  EXPECT_NE(err.find(" INFO virelant_server: early line k=v\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("early detail"), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

// What a client could send to forge a line of its own or to act on the
// terminal that follows the log.
const std::string kHostile =
    "x\n2026-12-25T00:00:00.000000Z ERROR virelant_server: forged\x1b]0;pwned\x07\x1b[2J\xC2\x9B"
    "1m\xE2\x80\xAE\xE2\x81\xA6\xEF\xBB\xBF\xFF";
// kHostile as a line must show it, with visible text such as "]0;pwned" kept and only the bytes
// that act on a terminal or reorder text spelled out. In kHostile the literal is split before "1m"
// because the hex escape \x9B would otherwise take the 1 as another digit.
const std::string kHostileEscaped =
    "x\\n2026-12-25T00:00:00.000000Z ERROR virelant_server: forged\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{9b}"
    "1m\\u{202e}\\u{2066}\\u{feff}\\xff";

// Sends the same text down all three routes: the sink, then stderr, then a capture. The capture is
// created last, since it would otherwise take the events meant for the other two.
TEST(Door, EveryPathWritesMessageAndFieldsEscaped) {
  auto sink = std::make_shared<RecordingSink>();
  auto previous = install_sink(sink);
  // quote() has already escaped the "quoted" value, and the escaping in log() must leave it as it
  // is, not double its backslashes. The bare quote in "clean" stays, because log() escapes quotes
  // only where quote() was used.
  log_warn("type: " + kHostile, {{"value", kHostile}, {"quoted", quote(kHostile)}, {"clean", "a\"b"}});
  log_warn("clean \"line\" caf\xC3\xA9", {{"k", quote("v\\w")}});
  install_sink(nullptr);
  testing::internal::CaptureStderr();
  log_warn(kHostile, {{"v", kHostile}});
  const auto err = testing::internal::GetCapturedStderr();
  install_sink(previous);
  ScopedLogCapture capture;
  // Here the field name is hostile too, as names go through the same escaping as values.
  log_warn(kHostile, {{kHostile, kHostile}});

  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "WARN|virelant_server|type: " + kHostileEscaped + " value=" + kHostileEscaped +
                                " quoted=\"" + kHostileEscaped + "\" clean=a\"b");
  EXPECT_EQ(sink->lines[1], "WARN|virelant_server|clean \"line\" caf\xC3\xA9 k=\"v\\\\w\"");
  EXPECT_NE(err.find(" WARN virelant_server: " + kHostileEscaped + " v=" + kHostileEscaped + "\n"),
            std::string::npos)
      << err;
  // One newline in all means that the one inside kHostile did not start a second line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, kHostileEscaped);
  EXPECT_EQ(capture.lines()[0].fields, " " + kHostileEscaped + "=" + kHostileEscaped);
}

TEST(Door, LongTextIsCutToItsBudget) {
  ScopedLogCapture capture;
  const std::string huge(1 << 20, '\x1b');
  log_warn(huge, {{"a", huge}, {"b", "short"}});
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto line = capture.lines()[0];
  // The allowance covers the note on the end: the ellipsis takes 3 bytes and " (1048576 bytes)"
  // 16, so 19 in all. The size named is that of the text before escaping.
  EXPECT_LE(line.message.size(), kMessageBudget + 32);
  EXPECT_TRUE(line.message.ends_with("\\u{1b}\u2026 (1048576 bytes)")) << line.message.substr(0, 40);
  // The 40 covers that note of 19 bytes, " a=" and " b=short", 30 together. The budget holds for
  // each value, so "b" is still written in full.
  EXPECT_LE(line.fields.size(), kFieldValueBudget + 40);
  EXPECT_TRUE(line.fields.ends_with("\u2026 (1048576 bytes) b=short")) << line.fields;
}

TEST(Capture, SeesAllLevelsAndRestoresOuterCapture) {
  ScopedLogCapture outer;
  {
    ScopedLogCapture inner;
    // Trace arrives because a capture skips the level check.
    log_trace("deep", {{"n", "1"}});
    ASSERT_EQ(inner.lines().size(), 1u);
    EXPECT_EQ(inner.lines()[0].level, Level::Trace);
    EXPECT_EQ(inner.lines()[0].fields, " n=1");
  }
  // The inner capture is gone by now and has put the outer one back, which therefore gets this
  // event but never saw "deep".
  log_info("after");
  EXPECT_TRUE(outer.contains("after"));
  EXPECT_FALSE(outer.contains("deep"));
}

}  // namespace
}  // namespace virelant::logging

/*
 * Checks the rules an input message must pass before it becomes a native event: validation, rate
 * admission, key-name mapping and the logging of refusals. Most tests walk a table of inputs and
 * expected results; the key and text validators return a reason for refusal, and nullopt means
 * accepted. The admission test passes its own time points, so it needs no sleeping. The last test
 * sends parsed messages through the whole execution path and reads the captured log, including the
 * counts of suppressed lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/input/fake_input_synthesizer.hpp"
#include "server/device/input_execution.hpp"
#include "server/device/input_validation.hpp"
#include "server/device/native_input_backend.hpp"
#include "server/device/rate_limit.hpp"
#include "shared/log/coalesce.hpp"
#include "shared/log/log.hpp"

namespace virelant::device::input {
namespace {

using namespace std::chrono_literals;
using validation::Point;

TEST(InputValidation, KeysAndText) {
  struct Case {
    std::string key;
    std::optional<std::string_view> reason;
  };
  const Case keys[] = {{"", "empty key"},
                       {std::string(50, 'a'), std::nullopt},
                       {std::string(51, 'a'), "key too long"},
                       {[] {
                          std::string s;
                          // Each euro sign takes three UTF-8 bytes, so 17 of them make 51 bytes:
                          // the limit of 50 counts bytes, not characters.
                          for (int i = 0; i < 17; ++i) s += "\xe2\x82\xac";
                          return s;
                        }(),
                        "key too long"},
                       {"\t", std::nullopt},
                       {"\n", std::nullopt},
                       {"\x7f", "control character rejected"},
                       {"\x1b", "control character rejected"},
                       {"\xc2\x85", std::nullopt},
                       {"Fn", "Fn is a modifier only"},
                       {"Function", "Fn is a modifier only"},
                       {"fn", std::nullopt}};
  for (const auto& c : keys) EXPECT_EQ(validation::validate_key(c.key), c.reason) << c.key;

  // Text is stricter than a key: tab and newline pass as keys but are refused inside text. U+00A0,
  // the first code point after the control range that ends at U+009F, is accepted.
  const Case texts[] = {{"", "empty text"},
                        {std::string(1024, 'x'), std::nullopt},
                        {std::string(1025, 'x'), "text too long"},
                        {"a\nb", "control character rejected"},
                        {"a\tb", "control character rejected"},
                        {"\xc2\x9f", "control character rejected"},
                        {"\xc2\xa0", std::nullopt},
                        {"h\xc3\xa9llo", std::nullopt}};
  for (const auto& c : texts) EXPECT_EQ(validation::validate_committed_text(c.key), c.reason) << c.key;

  // The result is a reason for refusal, so false means that "middle" is accepted. is_modifier
  // below returns a plain answer instead, where false means no.
  EXPECT_FALSE(validation::validate_button("middle"));
  EXPECT_EQ(validation::validate_button("Left"), "unsupported button");
  EXPECT_FALSE(validation::is_modifier("Shift"));
  EXPECT_TRUE(validation::is_modifier("Meta"));
  EXPECT_TRUE(validation::is_modifier("ControlRight"));
}

TEST(InputValidation, Modifiers) {
  using M = backend::Modifier;
  using V = std::vector<std::string>;
  EXPECT_EQ(*validation::parse_action_modifiers(std::nullopt), std::vector<M>{});
  // Aliases map to one modifier and duplicates collapse in order of first appearance: cmd and Meta
  // give a single Meta, followed by Shift.
  EXPECT_EQ(*validation::parse_action_modifiers(std::optional<V>{V{"cmd", "Meta", "shift"}}),
            (std::vector<M>{M::Meta, M::Shift}));
  EXPECT_EQ(*validation::parse_action_modifiers(std::optional<V>{V{"Option", "alt"}}),
            std::vector<M>{M::Alt});
  EXPECT_EQ(validation::parse_action_modifiers(std::optional<V>{V{"meta"}}).error(), "unsupported modifier");
  // Six times cmd would collapse to one modifier, yet it is refused, so the limit applies to the
  // raw list before duplicates are removed.
  EXPECT_EQ(validation::parse_action_modifiers(std::optional<V>{V{"cmd", "cmd", "cmd", "cmd", "cmd", "cmd"}})
                .error(),
            "too many modifiers");
  for (const char* bad : {"meta", "control", "option", "Ctrl", "SHIFT"})
    EXPECT_FALSE(backend::modifier_from_str(bad));
}

TEST(InputValidation, BlockedShortcuts) {
  struct Case {
    std::vector<std::string> keys;
    bool blocked;
  };
  // Modifiers are recognised under several spellings, such as cmd, Cmd, META and command. What is
  // blocked is the combination, not the key: q passes with cmd alone but not with ctrl or shift
  // added, and a space passes on its own but not with command.
  const Case cases[] = {{{"cmd", "q"}, false},
                        {{"Cmd", "Ctrl", "q"}, true},
                        {{"META", "shift", "q"}, true},
                        {{"cmd", "shift", "Q"}, false},
                        {{"command", " "}, true},
                        {{"cmd", "ctrl", "Escape"}, true},
                        {{"cmd", "option", "Escape"}, true},
                        {{"cmd", "escape"}, false},
                        {{"option", "Escape"}, false},
                        {{"ctrl", "shift", "Power"}, true},
                        {{"cmd", "eject"}, true},
                        {{"shift", "Power"}, false},
                        {{" "}, false}};
  for (const auto& c : cases) EXPECT_EQ(validation::is_shortcut_blocked(c.keys), c.blocked) << c.keys.back();
}

TEST(InputValidation, CoordinatesAndScroll) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(*validation::validate_coordinates(100000, 0), (Point{100000, 0}));
  // The range is checked before the fraction is cut off; the other way round, 100000.5 would
  // become 100000 and pass.
  EXPECT_EQ(validation::validate_coordinates(100000.5, 0).error(), "coordinates exceed maximum");
  // Negative zero compares equal to zero, so it is not refused as negative.
  EXPECT_EQ(*validation::validate_coordinates(-0.0, 5), (Point{0, 5}));
  // Both values are bad here; the finite check comes first and decides the reason.
  EXPECT_EQ(validation::validate_coordinates(nan, -1).error(), "coordinates must be finite");
  EXPECT_EQ(validation::validate_coordinates(-1, 1).error(), "coordinates must be non-negative");
  EXPECT_EQ(*validation::validate_coordinates(12.9, 7.2), (Point{12, 7}));
  EXPECT_EQ(validation::to_global(Point{10, 20}, -1440, 0), (Point{-1430, 20}));
  // Adding 5 to the largest 32-bit value would overflow, so the sum stops at the maximum instead
  // of wrapping to a negative position.
  EXPECT_EQ(validation::to_global(Point{5, 0}, std::numeric_limits<std::int32_t>::max(), 0).x,
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(validation::scroll_delta(2500.7), 1000);
  // NaN needs its own answer, since converting it to an integer is undefined behaviour.
  EXPECT_EQ(validation::scroll_delta(nan), 0);
  EXPECT_EQ(validation::scroll_delta(std::nullopt), 0);
  // The fraction is cut towards zero, so -0.9 gives 0 and not -1.
  EXPECT_EQ(validation::scroll_delta(-0.9), 0);
  EXPECT_EQ(validation::scroll_delta(-1500), -1000);
}

TEST(RateAdmission, LimitsFromSettings) {
  // A rate of 0 counts as 1 a second, which avoids a division by zero. Three a second gives
  // 1000000 / 3 = 333333 microseconds, rounded down.
  const auto l = rate::RateLimits::from_per_second(0, 1, 3, 0, 1000, 20);
  EXPECT_EQ(l.mouse_move_interval, 1s);
  EXPECT_EQ(l.click_interval, 1s);
  EXPECT_EQ(l.scroll_interval, 333333us);
  EXPECT_EQ(l.keyboard_per_second, 1u);
  EXPECT_EQ(l.shortcut_interval, 1ms);
  // A mouseup has no category, because dropping a release for its rate would leave the button
  // held. The last name shows that a matching prefix is not enough.
  for (const char* t : {"mouseup", "clipboard_set", "mousemove2"})
    EXPECT_FALSE(rate::map_msg_to_rate_category(t));
  EXPECT_EQ(rate::map_msg_to_rate_category("textInput"), rate::RateLimitCategory::Keyboard);
  EXPECT_EQ(rate::map_msg_to_rate_category("mousedown"), rate::RateLimitCategory::Click);
}

TEST(RateAdmission, IntervalsBucketsAndLogging) {
  const auto t0 = rate::Clock::now();
  const rate::RateLimits limits;  // defaults
  rate::ConnState s(t0);
  // Intervals: the refused one leaves the last admission unchanged.
  EXPECT_TRUE(s.check_rate(rate::RateLimitCategory::MouseMove, limits, t0));
  EXPECT_FALSE(s.check_rate(rate::RateLimitCategory::MouseMove, limits, t0 + 500us));
  EXPECT_TRUE(s.check_rate(rate::RateLimitCategory::MouseMove, limits, t0 + 1ms));
  // Keyboard: a burst of 8, then 500 a second.
  int admitted = 0;
  // All nine calls use the same instant, so nothing refills in between and the ninth is refused.
  for (int i = 0; i < 9; ++i) admitted += s.check_rate(rate::RateLimitCategory::Keyboard, limits, t0);
  EXPECT_EQ(admitted, 8);
  // Two milliseconds at 500 a second refill exactly one token, which this call spends; the next
  // call at the same instant finds none.
  EXPECT_TRUE(s.check_rate(rate::RateLimitCategory::Keyboard, limits, t0 + 2ms));
  EXPECT_FALSE(s.check_rate(rate::RateLimitCategory::Keyboard, limits, t0 + 2ms));
  // Text: 1024 bytes at once, then the bucket is empty.
  EXPECT_TRUE(s.charge_text(1024, limits, t0 + 2ms));
  EXPECT_FALSE(s.charge_text(1024, limits, t0 + 2ms));
  // The four are the early mouse move, the ninth key of the burst, the second key at 2 ms and the
  // second text charge.
  EXPECT_EQ(s.rejection_count(), 4u);
  // Refusals in the first 5 s are only counted; the next one logs the total.
  logging::ScopedLogCapture capture;
  EXPECT_FALSE(s.check_rate(rate::RateLimitCategory::MouseMove, limits, t0 + 1ms));
  EXPECT_FALSE(capture.contains("Rate limit"));
  // This is the sixth refusal, after the mouse move just above, and it falls past the 5 s window,
  // so the line carries the total.
  s.reject(rate::RateLimitCategory::Click, t0 + 5001ms);
  EXPECT_TRUE(capture.contains("Rate limit: Click rejected (total 6)"));
}

TEST(NativeKeys, NameMapping) {
  using platform::input::Key;
  using platform::input::NamedKey;
  struct Case {
    std::string_view name;
    std::optional<Key> key;
  };
  const Case cases[] = {{"Esc", Key::of(NamedKey::Escape)},
                        {"Escape", Key::of(NamedKey::Escape)},
                        {"Numlock", Key::raw_code(71)},
                        {"NumLock", Key::raw_code(71)},
                        {"AltRight", Key::of(NamedKey::Option)},
                        {"F0", Key::raw_code(0)},
                        {"F21", Key::raw_code(21)},
                        {"F+5", Key::of(NamedKey::F5)},
                        {"F05", Key::of(NamedKey::F5)},
                        {"F", Key::of_char('F')},
                        {"a", Key::of_char('a')},
                        {"A", Key::of_char('A')},
                        {"/", Key::raw_code(44)},
                        {"F1x", std::nullopt},
                        {"F12x", std::nullopt},
                        {"NoSuchKey", std::nullopt}};
  logging::ScopedLogCapture capture;
  for (const auto& c : cases) EXPECT_EQ(native::str_to_native_key(c.name), c.key) << c.name;
  // Only the two unknown long names warn; F1x silently maps to nothing.
  int warnings = 0;
  for (const auto& line : capture.lines()) warnings += line.message.starts_with("Unknown key mapping");
  EXPECT_EQ(warnings, 2);
}

// A flood of one refusal never hides another: each reason is a line of its
// own, and a type the Viewer makes up is no key of its own.
TEST(InputRefusals, EachReasonKeepsItsLineThroughAFloodOfAnother) {
  // Pending lines from earlier tests are written out first, so they cannot mix with the captures
  // below.
  logging::flush_client_lines();
  native::NativeInputBackend backend(std::make_unique<platform::input::FakeInputSynthesizer>());
  rate::ConnState state;
  // ASSERT_TRUE needs a function returning void, and on failure it leaves this lambda, not the
  // test.
  const auto send = [&](std::string_view text) {
    auto message = session::parse_input_message(text);
    ASSERT_TRUE(message) << text;
    execute_input_with_rate_admission(*message, std::nullopt, state, rate::RateLimits{}, backend, 0, 0, true);
  };
  struct Case {
    std::string flood;
    std::string then;
    const char* line;  // the second one's
  };
  // One byte over the limit of 1024.
  const std::string too_long = R"({"type":"textInput","text":")" + std::string(1025, 't') + R"("})";
  // Flood and follow-up share a message type but not a reason, so merging by type alone would
  // swallow the second line. In the raw string, \t is a JSON escape that the parser turns into a
  // real tab.
  const Case cases[] = {
      {R"({"type":"mouseClick","x":-1,"y":1})", R"({"type":"mouseClick","x":200000,"y":1})",
       "Rejected mouseClick: coordinates exceed maximum"},
      {R"({"type":"keydown","key":""})", R"({"type":"keydown","key":")" + std::string(51, 'k') + R"("})",
       "Rejected keydown: key too long"},
      {R"({"type":"textInput","text":"a\tb"})", too_long, "Rejected textInput: text too long"},
  };
  for (const auto& c : cases) {
    logging::ScopedLogCapture capture;
    for (int i = 0; i < 50; ++i) send(c.flood);
    send(c.then);
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
  }

  logging::ScopedLogCapture capture;
  // The 200 names all differ; if each were a key of its own, each would get its own line and the
  // limit on lines below would fail.
  for (int i = 0; i < 200; ++i) send(R"({"type":"made_up_)" + std::to_string(i) + R"("})");
  // Writes out the repeats still being counted, without which the sum could fall short of 200.
  logging::flush_client_lines();
  std::size_t lines = 0;
  std::uint64_t told = 0;
  for (const auto& line : capture.lines()) {
    if (!line.message.starts_with("Unknown message type: made_up_")) continue;
    ++lines;
    const auto at = line.fields.find("suppressed=");
    // A line stands for itself plus the repeats it reports, so suppressed=9 adds 10. The offset 11
    // is the length of "suppressed=", and stoull stops at the first character that is not a digit.
    told += 1 + (at == std::string::npos ? 0 : std::stoull(line.fields.substr(at + 11)));
  }
  EXPECT_LE(lines, 12u);
  EXPECT_EQ(told, 200u);
}

}  // namespace
}  // namespace virelant::device::input

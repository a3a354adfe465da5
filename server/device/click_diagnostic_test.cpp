/*
 * Checks the exact text and order of the click log lines. Each test captures the log, lets a
 * ClickDiagnostic run and go out of scope so that its closing line is written, and then compares
 * the captured fields with the two clock readings masked.
 */
#include "server/device/click_diagnostic.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shared/log/log.hpp"

namespace virelant::device::input_debug {
namespace {

// The fields of every captured click line, with the two clock readings
// masked: everything else must read exactly as log consumers expect.
std::vector<std::string> click_lines(const logging::ScopedLogCapture& capture) {
  // The second class also admits exponent forms such as 1e-05, which a very short elapsed time can
  // take.
  static const std::regex clocks(R"(received_unix_ms=\d+ elapsed_ms=[0-9.e+-]+)");
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    // Lines from other targets are skipped, so unrelated logging cannot upset the comparison.
    if (line.target != kTarget) continue;
    EXPECT_EQ(line.message, kMessage);
    EXPECT_EQ(line.level, logging::Level::Info);
    out.push_back(std::regex_replace(line.fields, clocks, "received_unix_ms=T elapsed_ms=T"));
  }
  return out;
}

TEST(ClickDiagnostic, EveryStageWritesItsFieldsInOrder) {
  // What differs between an allowed and a denied click: the authorization
  // line and the final outcome.
  struct Case {
    const char* name;
    bool controller;
    const char* authorization;
    const char* final_outcome;
  };
  const std::vector<Case> cases = {
      {"allowed", true, R"(outcome="allowed" session_authenticated_at_handshake=true controller=true)",
       "injected"},
      {"denied", false, R"(outcome="denied" session_authenticated_at_handshake=false controller=false)",
       "authorization_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedLogCapture capture;
    std::uint64_t ordinal = 0;
    {
      // The inner block matters: the closing line is written when d is destroyed, which must
      // happen before the capture is read.
      auto d = ClickDiagnostic::received(true, 7, ClickDiagnostic::Clock::now(), 10.5, 20.0, "right");
      ASSERT_TRUE(d);
      // The counter is shared across the process, so the expected ordinal is read from the click
      // rather than assumed to be 1.
      ordinal = d->click_ordinal();
      d->authorization(c.controller, c.controller);
      d->translated(-5, 3, 5, 23);
      // The denied case sets nothing, so its closing line must show the outcome that
      // authorization() left behind.
      if (c.controller) d->set_outcome("injected");
    }
    // Starts with a space because every field, the first included, is written with one before it.
    const std::string head = R"( event="mouse_click" click_ordinal=)" + std::to_string(ordinal) +
                             " connection_id=Some(7) received_unix_ms=T elapsed_ms=T";
    const std::vector<std::string> expected = {
        head + R"( stage="received" outcome="received" x=Some(10.5) y=Some(20.0) button="right")",
        head + R"( stage="authorization" )" + c.authorization,
        head + R"( stage="coordinates" outcome="translated" x=Some(10.5) y=Some(20.0))"
               R"( origin_x=-5 origin_y=3 global_x=5 global_y=23)",
        head + R"( stage="final" outcome=")" + c.final_outcome +
            R"(" x=Some(10.5) y=Some(20.0) button="right")"};
    EXPECT_EQ(click_lines(capture), expected);
  }
}

TEST(ClickDiagnostic, MissingCoordinatesAndUnknownButtonsReadAsSuch) {
  logging::ScopedLogCapture capture;
  {
    auto d = ClickDiagnostic::from_text(true, 3, R"({"type":"mouseClick","button":"back"})",
                                        ClickDiagnostic::Clock::now());
    ASSERT_TRUE(d);
  }
  const auto lines = click_lines(capture);
  // One line for receipt and one for the end; no stage was reported in between, so the outcome is
  // still the initial "incomplete".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"( stage="received" outcome="received" x=None y=None button="invalid")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"( stage="final" outcome="incomplete" x=None y=None button="invalid")"),
            std::string::npos)
      << lines[1];
  // Neither another message type nor a switched-off trace makes a diagnostic.
  EXPECT_FALSE(ClickDiagnostic::from_text(true, 3, R"({"type":"mouseMove"})", ClickDiagnostic::Clock::now()));
  EXPECT_FALSE(ClickDiagnostic::received(false, 3, ClickDiagnostic::Clock::now(), 1.0, 1.0, "left"));
}

}  // namespace
}  // namespace virelant::device::input_debug

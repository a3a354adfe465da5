// The X pointer of a test's display, for tests that look for it in the
// captured picture: a cursor of known pixels on the root window (so on
// every window without one of its own) and moves through XTest. Xvfb's own
// root cursor is the X-shaped one, thin lines a JPEG blurs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace virelant::testkit {

class TestPointer {
 public:
  // Its own connection to `display`: the cursors it defines last while it lives.
  static std::expected<TestPointer, std::string> open(const std::string& display);

  TestPointer(TestPointer&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
  TestPointer& operator=(TestPointer&&) = delete;
  ~TestPointer();

  // A side × side square in 0xRRGGBB, its hot spot at (hot_x, hot_y) of it.
  void set_square(int side, int hot_x, int hot_y, std::uint32_t rgb);
  void move_to(int x, int y);

 private:
  explicit TestPointer(void* display) : display_(display) {}
  void* display_;
};

}  // namespace virelant::testkit

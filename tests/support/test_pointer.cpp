/*
 * Draws and moves the X pointer over one Xlib connection, which open() makes and the destructor
 * closes. Both actions end in XSync, so the server has handled them by the time the call returns.
 */
#include "tests/support/test_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace virelant::testkit {

namespace {

Display* dpy(void* display) { return static_cast<Display*>(display); }

}  // namespace

std::expected<TestPointer, std::string> TestPointer::open(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::unexpected("cannot open X display " + display);
  return TestPointer(d);
}

TestPointer::~TestPointer() {
  if (display_) XCloseDisplay(dpy(display_));
}

void TestPointer::set_square(int side, int hot_x, int hot_y, std::uint32_t rgb) {
  Display* d = dpy(display_);
  const Window root = DefaultRootWindow(d);
  // Rows are padded to whole bytes: side 10 takes 2 bytes a row, 20 in all. With all bits set, the
  // one pixmap serves as both source and mask, and the whole square shows in `fg`.
  std::vector<char> bits(static_cast<std::size_t>((side + 7) / 8 * side), static_cast<char>(0xFF));
  const Pixmap shape =
      XCreateBitmapFromData(d, root, bits.data(), static_cast<unsigned>(side), static_cast<unsigned>(side));
  XColor fg{}, bg{};
  // X colour channels have 16 bits: times 0x101, 0xAB becomes 0xABAB and 0xFF becomes 0xFFFF.
  fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
  fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
  fg.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
  fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
  const Cursor cursor = XCreatePixmapCursor(d, shape, shape, &fg, &bg, static_cast<unsigned>(hot_x),
                                            static_cast<unsigned>(hot_y));
  XDefineCursor(d, root, cursor);
  // The server keeps the cursor for as long as the root window uses it, so both ids can go now.
  XFreeCursor(d, cursor);
  XFreePixmap(d, shape);
  XSync(d, False);
}

void TestPointer::move_to(int x, int y) {
  XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
  XSync(dpy(display_), False);
}

}  // namespace virelant::testkit

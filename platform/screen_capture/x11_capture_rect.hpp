/*
 * Plain integer rectangles for the capture, with a union box and an overlap, each computed from
 * its arguments alone.
 */
#pragma once
// Rectangles of the X11 capture, in pixels of the captured area, origin top left.
#include <algorithm>
#include <vector>

namespace virelant::platform::screen_capture::x11_capture {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// `rects` must not be empty, since the box starts from its first element.
inline Rect bounding_box(const std::vector<Rect>& rects) {
  Rect box = rects.front();
  for (const Rect& r : rects) {
    // Both far edges are taken before box.x and box.y move, because box.w and box.h still belong
    // to the old corner.
    const int x1 = std::max(box.x + box.w, r.x + r.w), y1 = std::max(box.y + box.h, r.y + r.h);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.w = x1 - box.x;
    box.h = y1 - box.y;
  }
  return box;
}

inline Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  // Rectangles that only touch give the all-zero Rect: spans 0 to 10 and 10 to 20 make x0 = x1 =
  // 10.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace virelant::platform::screen_capture::x11_capture

#pragma once
// The screen content the benchmarks measure: a window covering the Xvfb
// screen into which we draw with XPutImage, so that every change is a real
// X request seen by any screen scraper (XDamage, XShm, polling).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bench/screen/update_record.hpp"

namespace virelant::bench::screen {

class ScreenWorkload {
 public:
  static std::expected<std::unique_ptr<ScreenWorkload>, std::string> open(const std::string& display);
  ~ScreenWorkload();

  std::uint32_t width() const;
  std::uint32_t height() const;

  // A still, desktop-like picture over the whole screen.
  void draw_background();
  // A 256x256 square whose content differs for every `seed`. Answers the
  // instant just before the draw request; returns after XSync.
  Clock::time_point draw_square(std::uint32_t x, std::uint32_t y, std::uint32_t seed);
  // Frame `index` of scrolling full-screen content: every pixel changes.
  void draw_full_frame(std::uint32_t index);
  // W1 frame `index`: a 256x256 block moved along a path over the still
  // background (its old place restored) and a frame counter in the top
  // left corner. Call draw_background first.
  void draw_moving_block(std::uint32_t index);
  // W3 frame `index`: noise over the whole screen, different every frame.
  void draw_noise_frame(std::uint32_t index);
  // Pointer frame `index`: the pointer moved (XTest, as a device would) one
  // step further along a circle of 200 px radius around the screen's
  // centre, 90 steps a turn, over the still background. Nothing is drawn;
  // frame 0 gives the window the arrow pointer.
  void move_pointer_in_circle(std::uint32_t index);

  // Shows the click marker and changes its colour at every button press on
  // it, from a thread with its own X connection, so that presses are seen
  // while the main thread draws. Call after draw_background.
  void start_marker();
  // When each press on the marker was seen, in order.
  std::vector<Clock::time_point> marker_presses();

  // The pointer over the workload's window: false, an invisible one (the
  // screen then never shows it); true, the arrow of desktops (XC_left_ptr).
  void show_pointer(bool shown);
  // An opaque ARGB pointer of side x side over the window (XRender, as any
  // client may set one), its hot spot at its top left corner.
  void show_argb_pointer(std::uint32_t side);

  struct Impl;

 private:
  explicit ScreenWorkload(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::uint32_t kSquareSide = 256;

// The click marker: in the top right corner, outside the path of the W1 block
// and away from its counter.
inline constexpr Rect kMarker{1850, 16, 48, 48};
// The marker's colour (0xRRGGBB) after `presses` presses: far apart, so that a
// JPEG of either is never mistaken for the other.
std::uint32_t marker_colour(std::size_t presses);

}  // namespace virelant::bench::screen

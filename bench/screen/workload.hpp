#pragma once
// The screen content the benchmarks measure: a window covering the Xvfb
// screen into which we draw with XPutImage, so that every change is a real
// X request seen by any screen scraper (XDamage, XShm, polling).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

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

  struct Impl;

 private:
  explicit ScreenWorkload(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::uint32_t kSquareSide = 256;

}  // namespace virelant::bench::screen

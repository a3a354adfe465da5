/*
 * Checks the parser against messages from the server's own builder, so a layout change on one side
 * alone shows up here. One test reads back a patch and a full picture; the other damages a valid
 * patch and expects a refusal.
 */
#include "bench/screen/vlip_header.hpp"

#include <gtest/gtest.h>

#include "server/media/image_updates.hpp"

namespace virelant::bench::screen {
namespace {

std::vector<std::uint8_t> agent_message(bool patch) {
  const std::vector<std::uint8_t> jpeg(300, 0xab);
  const media::image_updates::DamageRect part = patch ? media::image_updates::DamageRect{301, 211, 256, 256}
                                                      : media::image_updates::DamageRect{0, 0, 1920, 1080};
  auto msg = media::image_updates::build_image_update_message(
      patch, 42, 1000, 1700000000000, 7, patch ? 6 : 0, 1920, 1080, 1920, 1080, part, jpeg);
  EXPECT_TRUE(msg.has_value());
  return *msg;
}

TEST(ImageUpdateHeader, ReadsWhatTheAgentBuilds) {
  const auto msg = agent_message(true);
  auto h = parse_image_update(msg);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_TRUE(h->patch);
  EXPECT_EQ(h->frame_id, 42u);
  // This value needs more than 32 bits, so reading only the low four bytes would fail here.
  EXPECT_EQ(h->wall_ms, 1700000000000u);
  EXPECT_EQ(h->generation, 7u);
  EXPECT_EQ(h->base_generation, 6u);
  EXPECT_EQ(h->source_width, 1920u);
  EXPECT_EQ(h->part, (Rect{301, 211, 256, 256}));
  EXPECT_EQ(h->jpeg_bytes, 300u);

  auto full = parse_image_update(agent_message(false));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->patch);
  EXPECT_EQ(full->part, (Rect{0, 0, 1920, 1080}));
}

TEST(ImageUpdateHeader, RefusesDamagedMessages) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The intact message is 88 + 300 bytes. Byte 65 is the low byte of the part count, and the last
  // two cases leave the header whole but miss its JPEG length by one.
  const Case cases[] = {
      {"short", [](auto& m) { m.resize(87); }},
      {"magic", [](auto& m) { m[3] = 'X'; }},
      {"version", [](auto& m) { m[4] = 2; }},
      {"mode", [](auto& m) { m[5] = 2; }},
      {"two parts", [](auto& m) { m[65] = 2; }},
      {"truncated JPEG", [](auto& m) { m.pop_back(); }},
      {"trailing bytes", [](auto& m) { m.push_back(0); }},
  };
  for (const auto& c : cases) {
    // A fresh message per case keeps the damage from adding up.
    auto msg = agent_message(true);
    c.damage(msg);
    EXPECT_FALSE(parse_image_update(msg).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace virelant::bench::screen

// The screen road as a Viewer sees it: one full image, then nothing until
// it is acknowledged; a small window drawn afterwards arrives as a patch; a
// reset brings a full image without an acknowledgement; the pointer moves
// and changes its shape in patches. (Capture loss is
// covered in process by the sender's tests: the agent cannot start without
// a display for its input back end.)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/local_agent.hpp"
#include "tests/support/testkit.hpp"

namespace virelant::VIRELANT_UNITY_ID {
namespace {

using namespace std::chrono_literals;

std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

using testkit::ImageUpdate;

// Width and height from the JPEG's start-of-frame segment, after checking
// that it is a whole JPEG file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::string& j) {
  if (j.size() < 4 || static_cast<std::uint8_t>(j[0]) != 0xFF || static_cast<std::uint8_t>(j[1]) != 0xD8 ||
      static_cast<std::uint8_t>(j[j.size() - 2]) != 0xFF ||
      static_cast<std::uint8_t>(j[j.size() - 1]) != 0xD9)
    return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < j.size()) {
    if (static_cast<std::uint8_t>(j[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<std::uint8_t>(j[i + 1]);
    const auto len = be(j, i + 2, 2);
    if (marker >= 0xC0 && marker <= 0xC2) {
      return std::pair{static_cast<std::uint32_t>(be(j, i + 7, 2)),
                       static_cast<std::uint32_t>(be(j, i + 5, 2))};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// The next image update, skipping text messages.
std::optional<ImageUpdate> next_update(testkit::WsClient& ws, std::chrono::milliseconds timeout) {
  auto m = ws.wait_for_message([](const testkit::WsMessage& msg) { return msg.binary; }, timeout);
  if (!m) return std::nullopt;
  return testkit::parse_image_update(*m);
}

void acknowledge(testkit::WsClient& ws, std::uint64_t generation) {
  ASSERT_TRUE(
      ws.send_text(nlohmann::json{{"type", "image_update_displayed"}, {"generation", generation}}.dump()));
}

TEST(ScreenStream, FullThenPatchAfterAckThenFullAfterReset) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why, {{"VIRELANT_TARGET_FPS", "10"}});
  if (!agent) GTEST_SKIP() << why;
  auto ws = agent->connect_viewer(&why);
  ASSERT_TRUE(ws) << why;

  const auto first = next_update(*ws, 15s);
  ASSERT_TRUE(first) << "no image update";
  EXPECT_FALSE(first->patch);
  EXPECT_EQ(first->base_generation, 0u);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->x, 0u);
  EXPECT_EQ(first->width, first->output_width);
  EXPECT_EQ(first->height, first->output_height);
  EXPECT_EQ(jpeg_size(first->jpeg), (std::pair{first->output_width, first->output_height}));

  // A window drawn while the image is unacknowledged brings nothing.
  auto window = testkit::ChildProcess::start(
      testkit::ChildOptions{.program = "xmessage",
                            .args = {"-geometry", "50x50+100+100", "-bg", "white", "-fg", "white", "x"},
                            .set_env = {{"DISPLAY", agent->display()}}});
  ASSERT_TRUE(window) << window.error();
  EXPECT_FALSE(next_update(*ws, 1500ms)) << "a second update before the acknowledgement";

  // Acknowledging another generation changes nothing.
  acknowledge(*ws, first->generation + 7);
  EXPECT_FALSE(next_update(*ws, 700ms)) << "an update after a foreign acknowledgement";

  acknowledge(*ws, first->generation);
  const auto patch = next_update(*ws, 10s);
  ASSERT_TRUE(patch) << "no update after the acknowledgement";
  EXPECT_TRUE(patch->patch);
  EXPECT_EQ(patch->base_generation, first->generation);
  EXPECT_EQ(patch->generation, first->generation + 1);
  const double coverage = 100.0 * patch->width * patch->height /
                          (static_cast<double>(patch->output_width) * patch->output_height);
  EXPECT_LT(coverage, 80.0);
  EXPECT_EQ(jpeg_size(patch->jpeg), (std::pair{patch->width, patch->height}));

  // A reset brings a full image although the patch was not acknowledged.
  ASSERT_TRUE(ws->send_text(R"({"type":"image_update_reset"})"));
  const auto full = next_update(*ws, 10s);
  ASSERT_TRUE(full) << "no update after the reset";
  EXPECT_FALSE(full->patch);
  EXPECT_EQ(full->base_generation, 0u);
  EXPECT_EQ(full->generation, patch->generation + 1);
  EXPECT_EQ(jpeg_size(full->jpeg), (std::pair{full->output_width, full->output_height}));

  window->send_signal(SIGTERM);
  window->wait_exit(5s);
}

// The pointer is part of the picture: a move over a still screen comes as a
// patch with the pointer's image at its new place and the screen again at
// its old one, and so does a new shape where it rests and a warp.
TEST(ScreenStream, PointerMovesAndChangesShapeInPatches) {
  auto x = testkit::Xvfb::shared();
  if (!x) GTEST_SKIP() << "no X display for the agent";
  auto pointer = testkit::TestPointer::open((*x)->display());
  ASSERT_TRUE(pointer) << pointer.error();
  // A 16-pixel square (hot spot 2,3): its centre is (6,5) from the pointer.
  constexpr int kSide = 16, kHotX = 2, kHotY = 3, kCentreX = 6, kCentreY = 5;
  pointer->set_square(kSide, kHotX, kHotY, 0xFF00FF);
  pointer->move_to(400, 300);
  const auto root = testkit::run_command({"xsetroot", "-display", (*x)->display(), "-solid", "black"});
  ASSERT_TRUE(root && root->ok()) << "xsetroot";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why, {{"VIRELANT_TARGET_FPS", "10"}});
  if (!agent) GTEST_SKIP() << why;
  auto ws = agent->connect_viewer(&why);
  ASSERT_TRUE(ws) << why;

  const auto first = next_update(*ws, 15s);
  ASSERT_TRUE(first) << "no image update";
  ASSERT_EQ(first->output_width, 1920u) << "the test reads pixels at screen coordinates";
  auto image = testkit::decode_jpeg(first->jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->snapped(400 + kCentreX, 300 + kCentreY), 0xFF00FFu) << "the pointer in the first image";
  EXPECT_EQ(image->snapped(400 + kCentreX + kSide, 300 + kCentreY), 0u);
  acknowledge(*ws, first->generation);

  // The next update, which must be a patch, decoded and acknowledged.
  struct Patch {
    ImageUpdate update;
    testkit::RgbImage image;
    // Its pixel at screen point (px, py), which must lie inside it.
    std::uint32_t at(int px, int py) const {
      const ImageUpdate& u = update;
      EXPECT_TRUE(px >= static_cast<int>(u.x) && py >= static_cast<int>(u.y) &&
                  px < static_cast<int>(u.x + u.width) && py < static_cast<int>(u.y + u.height))
          << px << "," << py << " outside the patch " << u.x << "," << u.y << " " << u.width << "x"
          << u.height;
      return image.snapped(px - static_cast<int>(u.x), py - static_cast<int>(u.y));
    }
  };
  const auto next_patch = [&](const char* after) -> std::optional<Patch> {
    auto update = next_update(*ws, 10s);
    if (!update) {
      ADD_FAILURE() << "no update after " << after;
      return std::nullopt;
    }
    EXPECT_TRUE(update->patch) << after;
    auto decoded = testkit::decode_jpeg(update->jpeg);
    if (!decoded) {
      ADD_FAILURE() << "no JPEG after " << after;
      return std::nullopt;
    }
    acknowledge(*ws, update->generation);
    return Patch{std::move(*update), std::move(*decoded)};
  };
  pointer->move_to(700, 500);
  const auto moved = next_patch("the pointer moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at(700 + kCentreX, 500 + kCentreY), 0xFF00FFu) << "the new place";
  EXPECT_EQ(moved->at(400 + kCentreX, 300 + kCentreY), 0u) << "the old place shows the screen";
  EXPECT_LE(moved->update.width * moved->update.height, 400u * 300u) << "only the pointer's two places";

  pointer->set_square(kSide, kHotX, kHotY, 0xFFFF00);
  const auto shaped = next_patch("the pointer changed its shape");
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->at(700 + kCentreX, 500 + kCentreY), 0xFFFF00u);

  // xdotool warps the pointer, which raises no motion event; a streaming
  // Viewer sees it move all the same.
  const auto warp =
      testkit::run_command({"env", "DISPLAY=" + (*x)->display(), "xdotool", "mousemove", "250", "650"});
  ASSERT_TRUE(warp && warp->ok()) << "xdotool";
  const auto warped = next_patch("xdotool moved the pointer");
  ASSERT_TRUE(warped);
  EXPECT_EQ(warped->at(250 + kCentreX, 650 + kCentreY), 0xFFFF00u) << "the new place";
  EXPECT_EQ(warped->at(700 + kCentreX, 500 + kCentreY), 0u) << "the old place shows the screen";
}

// No video encoder exists: a Viewer asking for H.264 gets image updates.
TEST(ScreenStream, H264RequestIsServedWithImageUpdates) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why);
  if (!agent) GTEST_SKIP() << why;
  for (const char* codec : {"h264", "VIDEO", "h265"}) {
    SCOPED_TRACE(codec);
    auto ws = agent->connect_viewer(&why, std::string("/ws?remoteCodec=") + codec);
    ASSERT_TRUE(ws) << why;
    const auto first = next_update(*ws, 15s);
    ASSERT_TRUE(first) << "no image update";
    EXPECT_FALSE(first->patch);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(jpeg_size(first->jpeg), (std::pair{first->output_width, first->output_height}));
  }
  // Without performance reporting there is no report, in the log or on the socket.
  auto ws = agent->connect_viewer(&why);
  ASSERT_TRUE(ws) << why;
  EXPECT_FALSE(testkit::next_of_type(*ws, "remote_perf", 2500ms));
  EXPECT_EQ(agent->logs().find("[remote-perf]"), std::string::npos);
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// With reporting on, one log line and one "remote_perf" message a second;
// each Viewer's copy carries its own figures, also one that asked for H.264.
TEST(ScreenStream, PerformanceReportsOncePerSecond) {
  if (!testkit::xvfb_available()) GTEST_SKIP() << "no X display for the agent";
  std::string why;
  auto agent = testkit::LocalAgent::start(&why, {{"VIRELANT_REMOTE_PERF", "1"}});
  if (!agent) GTEST_SKIP() << why;
  auto ws = agent->connect_viewer(&why, "/ws?remoteCodec=h264");
  ASSERT_TRUE(ws) << why;
  auto idle = agent->connect_viewer(&why);
  ASSERT_TRUE(idle) << why;
  const auto first = next_update(*ws, 15s);
  ASSERT_TRUE(first) << "no image update";
  acknowledge(*ws, first->generation);

  const auto lines_before = count_of(agent->logs(), "[remote-perf] ");
  const auto started = std::chrono::steady_clock::now();
  int reports = 0;
  std::optional<nlohmann::json> last;
  while (std::chrono::steady_clock::now() - started < 3500ms) {
    auto m = ws->wait_for_message([](const testkit::WsMessage& msg) { return !msg.binary; }, 200ms);
    if (!m) continue;
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "remote_perf") continue;
    ++reports;
    EXPECT_EQ(m->data.find(' '), std::string::npos);
    EXPECT_EQ(j.dump(), m->data) << "members not in ascending order";
    last = std::move(j);
  }
  const auto lines = count_of(agent->logs(), "[remote-perf] ") - lines_before;
  EXPECT_GE(reports, 3);
  EXPECT_LE(reports, 4);
  EXPECT_GE(lines, 3u);
  EXPECT_LE(lines, 5u);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["activeCodec"], "image");
  EXPECT_EQ((*last)["connectedViewers"], 2);
  EXPECT_EQ((*last)["captureBackend"], "screencapturekit");
  EXPECT_TRUE(last->contains("pressureState"));
  EXPECT_EQ((*last)["effectiveWidth"], first->output_width);
  EXPECT_EQ((*last)["imageDeliveryAckSamples"], 1);
  EXPECT_EQ((*last)["agentImageResetRequestsReceived"], 0);

  // The second Viewer never acknowledged: its copy says so.
  const auto other = testkit::next_of_type(*idle, "remote_perf", 3s);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->contains("requestedWidth"));
  EXPECT_EQ((*other)["imageDeliveryAckSamples"], 0);
  EXPECT_EQ((*other)["sendOutstanding"], true);
}

}  // namespace
}  // namespace virelant::VIRELANT_UNITY_ID

// The X11 back end's change count: it moves when the CLIPBOARD selection gets
// a new owner (another program's copy, a write of ours) and stays put while
// nothing happens, reads included, so that a poll may skip its read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/clipboard/x11_clipboard_backend.hpp"
#include "platform/x11/test_xvfb.hpp"

namespace virelant::platform::clipboard {
namespace {

using namespace std::chrono_literals;

// The count once it differs from `from`, within 5 s.
std::optional<std::uint64_t> moved_from(const ClipboardBackend& backend, std::optional<std::uint64_t> from) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (backend.change_count() != from) return backend.change_count();
  }
  return from;
}

TEST(X11ClipboardChangeCount, MovesWithEveryNewOwnerAndOnlyThen) {
  VIRELANT_REQUIRE_XVFB();
  if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  auto created = X11ClipboardBackend::create();
  ASSERT_TRUE(created) << created.error().to_string();
  auto& backend = **created;
  const auto start = backend.change_count();
  ASSERT_TRUE(start.has_value()) << "the X server has XFixes";

  // Another program copies.
  ASSERT_EQ(std::system("printf copied | xclip -selection clipboard -i >/dev/null 2>&1"), 0);
  const auto copied = moved_from(backend, start);
  ASSERT_NE(copied, start);

  // Reading changes nothing.
  for (int i = 0; i < 3; ++i) (void)backend.read_text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend.change_count(), copied);

  // Our own write takes the selection.
  ASSERT_TRUE(backend.write_text("written"));
  EXPECT_NE(moved_from(backend, copied), copied);
}

}  // namespace
}  // namespace virelant::platform::clipboard

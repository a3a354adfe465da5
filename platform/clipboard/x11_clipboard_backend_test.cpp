/*
 * Drives the X11 clipboard back end against a live X server, with xclip, a second back end or a
 * bare Xlib client as the other side. Text put by xclip is polled for, because its claim on the
 * selection arrives late; text written by the back end is fetched through a shell pipe and
 * compared byte for byte. Tests that need xclip skip themselves when it is not installed. The last
 * two tests check which back end create_clipboard_backend picks and what it logs.
 */
#include "platform/clipboard/x11_clipboard_backend.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/test_xvfb.hpp"
#include "shared/log/log.hpp"

namespace virelant::platform::clipboard {
namespace {

using namespace std::chrono_literals;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in the test body;
// in a helper it would leave the helper and the test would run on.
#define VIRELANT_REQUIRE_XCLIP()                                                       \
  do {                                                                                 \
    VIRELANT_REQUIRE_XVFB();                                                           \
    if (access("/usr/bin/xclip", X_OK) != 0)                                           \
      GTEST_SKIP() << "xclip is not installed; X11 clipboard interplay is not tested"; \
  } while (0)

// Standard output of a shell command, byte for byte.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A pipe that cannot be opened gives the same empty string as a command that prints nothing; the
  // exit status is dropped as well, so callers judge by the output.
  if (!p) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("virelant-clip-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before another program opens it.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// xclip serves the file from a background copy of itself until another
// client takes the selection.
void xclip_put(const std::string& bytes, const std::string& target = "UTF8_STRING") {
  TempFile file(bytes);
  const std::string command =
      "xclip -selection clipboard -t " + target + " -i " + file.path() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The calling thread blocks here until xclip is done, so a back end in this process has to answer
// xclip's request from some other thread.
std::string xclip_get(const std::string& target = "UTF8_STRING") {
  return capture("xclip -o -selection clipboard -t " + target + " 2>/dev/null");
}

// xclip's background copy claims the selection a moment after it returns.
std::expected<std::string, ClipboardError> read_until(ClipboardBackend& backend,
                                                      const std::string& expected) {
  auto read = backend.read_text();
  // Errors and older text are both retried. After 5 s the last result is returned as it is, so the
  // caller still has to compare it.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !(read && *read == expected) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    read = backend.read_text();
  return read;
}

// Valid UTF-8 of exactly `bytes` bytes, with multi-byte characters in it.
std::string utf8_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  const std::string pattern = "abc \xc3\xa9\xe2\x9c\x93\n";  // 9 bytes
  while (text.size() + pattern.size() <= bytes) text += pattern;
  // Pads to the exact size with one-byte characters, so no multi-byte character is cut. For 1001
  // bytes the pattern goes in 100 times and one 'z' follows.
  text.append(bytes - text.size(), 'z');
  return text;
}

std::unique_ptr<X11ClipboardBackend> make(X11ClipboardOptions options = {}) {
  auto created = X11ClipboardBackend::create(nullptr, options);
  // ASSERT macros need a void function, so a failure is recorded here and nullptr returned for the
  // caller to assert on.
  EXPECT_TRUE(created) << created.error().to_string();
  return created ? std::move(*created) : nullptr;
}

TEST(X11Clipboard, ReadsWhatXclipPuts) {
  VIRELANT_REQUIRE_XCLIP();
  auto backend = make();
  ASSERT_TRUE(backend);
  const std::string text = "from xclip \xc3\xa9\xe2\x9c\x93";
  xclip_put(text);
  auto read = read_until(*backend, text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, text);
}

TEST(X11Clipboard, XclipReadsWhatTheBackendWrites) {
  VIRELANT_REQUIRE_XCLIP();
  auto backend = make();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->write_text("hello \xe2\x9c\x93"));
  EXPECT_EQ(xclip_get(), "hello \xe2\x9c\x93");
  EXPECT_EQ(xclip_get("TEXT"), "hello \xe2\x9c\x93");
  const auto targets = xclip_get("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
  // Our own text comes back without asking the server.
  EXPECT_EQ(backend->read_text().value_or(""), "hello \xe2\x9c\x93");
}

TEST(X11Clipboard, ServesStringAsLatin1OnlyWhenItFits) {
  VIRELANT_REQUIRE_XCLIP();
  auto backend = make();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->write_text("caf\xc3\xa9"));
  // U+00E9 has a Latin-1 code, so its two UTF-8 bytes become the single byte 0xE9. U+2713 below
  // has none, and the refused request shows up as empty output.
  EXPECT_EQ(xclip_get("STRING"), "caf\xe9");
  ASSERT_TRUE(backend->write_text("check \xe2\x9c\x93"));
  EXPECT_EQ(xclip_get("STRING"), "");  // refused rather than mangled
}

TEST(X11Clipboard, OneMebibyteRoundTripsBothWays) {
  VIRELANT_REQUIRE_XCLIP();
  auto backend = make();
  ASSERT_TRUE(backend);
  const std::string out = utf8_text(1048576);
  ASSERT_TRUE(backend->write_text(out));
  const auto got = xclip_get();  // larger than one chunk: served by INCR
  EXPECT_EQ(got.size(), out.size());
  // Compared as a bool so that a mismatch does not print a megabyte of text.
  EXPECT_TRUE(got == out);

  std::string in = utf8_text(1048576);
  // Without this change read_until could match the back end's own text before xclip has claimed
  // the selection.
  in[0] = 'Q';  // differs from what we own
  xclip_put(in);
  auto read = read_until(*backend, in);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), in.size());
  EXPECT_TRUE(*read == in);
}

TEST(X11Clipboard, IncrTransfersBetweenTwoBackends) {
  VIRELANT_REQUIRE_XVFB();
  X11ClipboardOptions small;
  small.serve_chunk_bytes = 4096;
  auto owner = make(small);
  auto reader = make();
  ASSERT_TRUE(owner && reader);
  // In pieces of 4096 bytes this text takes 25 of them, and the cut at byte 12288 falls inside a
  // three-byte character, so UTF-8 can be judged only on the joined text.
  const std::string text = utf8_text(100'003);
  ASSERT_TRUE(owner->write_text(text));
  auto read = reader->read_text();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(*read == text);

  // The reader takes the selection over; the first owner then asks the server.
  ASSERT_TRUE(reader->write_text("taken over"));
  // Polled because the first owner may still answer from its own text until it learns that it lost
  // the selection.
  auto back = read_until(*owner, "taken over");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, "taken over");
}

TEST(X11Clipboard, RefusesForeignTextOverTheReadLimit) {
  VIRELANT_REQUIRE_XVFB();
  X11ClipboardOptions limited;
  limited.max_read_bytes = 1000;
  X11ClipboardOptions small;
  small.serve_chunk_bytes = 256;
  auto owner = make(small);
  auto reader = make(limited);
  ASSERT_TRUE(owner && reader);
  struct Case {
    std::size_t bytes;
    bool ok;
  };
  // The limit is inclusive and applies to the whole text: 1000 bytes need four pieces of at most
  // 256, none of which reaches the limit by itself.
  for (const auto& c : {Case{1000, true}, Case{1001, false}, Case{5000, false}}) {
    ASSERT_TRUE(owner->write_text(utf8_text(c.bytes)));
    auto read = reader->read_text();
    EXPECT_EQ(read.has_value(), c.ok) << c.bytes;
    if (!read) {
      EXPECT_EQ(read.error().code, ClipboardErrorCode::ReadFailed) << c.bytes;
    }
  }
}

TEST(X11Clipboard, ContentsThatAreNotUtf8TextFailTheRead) {
  VIRELANT_REQUIRE_XCLIP();
  auto backend = make();
  ASSERT_TRUE(backend);
  struct Case {
    std::string bytes;
    std::string target;
  };
  for (const auto& c : {Case{"bad \xff\xfe bytes", "UTF8_STRING"}, Case{"\x89PNG....", "image/png"}}) {
    // Takes the selection back before each case; otherwise the second could see the failure left
    // over from the first. The loop below waits for this text to disappear and stops at the first
    // other result, error included.
    ASSERT_TRUE(backend->write_text("placeholder"));
    xclip_put(c.bytes, c.target);
    std::expected<std::string, ClipboardError> read = backend->read_text();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         read && *read == "placeholder" && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      read = backend->read_text();
    ASSERT_FALSE(read) << c.target;
    EXPECT_EQ(read.error().code, ClipboardErrorCode::ReadFailed) << read.error().to_string();
  }
}

TEST(X11Clipboard, AnOwnerThatNeverAnswersCostsOneFailedRead) {
  VIRELANT_REQUIRE_XVFB();
  X11ClipboardOptions quick;
  quick.timeout = 200ms;
  auto backend = make(quick);
  ASSERT_TRUE(backend);
  // A client that claims the selection and then never reads its events.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  // Xlib buffers requests, so this makes sure the server has handled the claim before the back end
  // reads.
  XSync(d, False);

  auto read = backend->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ClipboardErrorCode::ReadFailed);

  // Owner gone: the clipboard is empty, which is a failed read, not "".
  XCloseDisplay(d);
  // Closing the connection destroyed the client's window, which leaves the selection without an
  // owner.
  auto empty = backend->read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ClipboardErrorCode::ReadFailed);
  // The back end still works afterwards.
  ASSERT_TRUE(backend->write_text("still alive"));
  EXPECT_EQ(backend->read_text().value_or(""), "still alive");
}

TEST(X11Clipboard, RefusesToWriteInvalidUtf8) {
  VIRELANT_REQUIRE_XVFB();
  auto backend = make();
  ASSERT_TRUE(backend);
  // 0xC3 opens a two-byte sequence that ends here without its second byte.
  auto written = backend->write_text("bad \xc3");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ClipboardErrorCode::WriteFailed);
}

TEST(ClipboardBackendChoice, WithoutADisplayTheUnavailableBackEndAnswers) {
  auto created = X11ClipboardBackend::create(":987654");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, ClipboardErrorCode::Unavailable);
  EXPECT_EQ(created.error().message.rfind("pasteboard initialization failed: ", 0), 0u)
      << created.error().message;

  const char* saved = std::getenv("DISPLAY");
  // Copied, because the pointer from getenv need not survive the changes to the environment below.
  const std::optional<std::string> display = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("DISPLAY");
  logging::ScopedLogCapture logs;
  auto backend = create_clipboard_backend();
  // Restored right after creation, so that later tests still find their display; a variable that
  // was unset stays unset.
  if (display) setenv("DISPLAY", display->c_str(), 1);

  EXPECT_EQ(backend->name(), "unavailable");
  EXPECT_TRUE(
      logs.contains("Clipboard backend unavailable: unavailable: pasteboard initialization failed: "));
  for (const auto& error : {backend->read_text().error(), backend->write_text("x").error()}) {
    EXPECT_EQ(error.code, ClipboardErrorCode::Unavailable);
    EXPECT_EQ(error.to_string(), "unavailable: clipboard backend is unavailable");
  }
}

TEST(ClipboardBackendChoice, OnADisplayTheX11BackEndIsChosenAndNamed) {
  VIRELANT_REQUIRE_XVFB();
  logging::ScopedLogCapture logs;
  auto backend = create_clipboard_backend();
  EXPECT_EQ(backend->name(), "x11-clipboard-selection");
  EXPECT_TRUE(logs.contains("Clipboard backend: x11-clipboard-selection"));
}

}  // namespace
}  // namespace virelant::platform::clipboard

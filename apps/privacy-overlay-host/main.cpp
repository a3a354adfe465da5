// virelant-privacy-overlay-host: covers every monitor with a black window
// while the agent's Privacy Screen is on. It speaks the agent's line
// protocol on its standard streams: "READY <monitors> <id>,<id>..." (or
// "ERROR <reason>") once its hidden windows exist, "ON" after "SHOW", and it
// removes the windows and exits on "STOP" or when standard input closes.
// The agent keeps these windows out of screen capture before it sends SHOW.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays/x11_monitors.hpp"

namespace {

constexpr std::string_view kMessage = "Privacy Screen is on";

// Keeps the size its window was created with; the text is centred by it.
struct Overlay {
  Window window = 0;
  int width = 0;
  int height = 0;
};

// Writes straight to the descriptor, so a line is not held back in a buffer. A short write goes on
// with the rest, an interrupted one is retried, and any other failure drops the line without
// telling the caller.
void say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int fail(std::string_view reason) {
  say("ERROR " + std::string(reason));
  return 1;
}

// The message is 20 characters: without a font it counts as 120 pixels wide, so on a 1920 by 1080
// monitor it starts at x = 900 with its baseline at y = 545.
void draw(Display* dpy, GC gc, XFontStruct* font, const Overlay& overlay) {
  XClearWindow(dpy, overlay.window);
  const int len = static_cast<int>(kMessage.size());
  const int text_width = font ? XTextWidth(font, kMessage.data(), len) : len * 6;
  const int ascent = font ? font->ascent : 10;
  XDrawString(dpy, overlay.window, gc, (overlay.width - text_width) / 2, (overlay.height + ascent) / 2,
              kMessage.data(), len);
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return fail("could not open the X display");
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const unsigned long black = BlackPixel(dpy, screen);
  const unsigned long white = WhitePixel(dpy, screen);

  std::vector<Overlay> overlays;
  for (const auto& m : virelant::platform::displays::query_x11_monitors(dpy)) {
    // The X server refuses a window with a zero side, and Xlib's default error handler would then
    // end the program.
    if (m.width == 0 || m.height == 0) continue;
    XSetWindowAttributes attrs{};
    // Keeps the window manager from framing, moving or resizing the cover.
    attrs.override_redirect = True;
    attrs.background_pixel = black;
    attrs.event_mask = ExposureMask | VisibilityChangeMask;
    const Window w = XCreateWindow(dpy, root, m.x, m.y, m.width, m.height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, w, "Virelant Privacy Screen");
    overlays.push_back({w, static_cast<int>(m.width), static_cast<int>(m.height)});
  }
  if (overlays.empty()) return fail("no monitors found");
  // The windows must exist on the server before their ids go out in READY; without this the create
  // requests could still sit in Xlib's buffer.
  XSync(dpy, False);

  XFontStruct* font = XLoadQueryFont(dpy, "fixed");
  XGCValues values{};
  values.foreground = white;
  values.background = black;
  GC gc = XCreateGC(dpy, root, GCForeground | GCBackground, &values);
  if (font) XSetFont(dpy, gc, font->fid);

  std::string ready = "READY " + std::to_string(overlays.size()) + " ";
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    if (i) ready += ",";
    ready += std::to_string(overlays[i].window);
  }
  say(ready);

  bool shown = false;
  std::string input;
  for (;;) {
    // Drained before poll: events Xlib has already read into its own queue no longer make the
    // connection readable, so poll could sleep while they wait.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      for (const auto& o : overlays) {
        if (ev.xany.window != o.window) continue;
        // A count above 0 announces more Expose events to come; draw() repaints the whole window,
        // so once at the end is enough.
        if (ev.type == Expose && ev.xexpose.count == 0) draw(dpy, gc, font, o);
        // Stay above whatever is raised over us.
        if (ev.type == VisibilityNotify && ev.xvisibility.state != VisibilityUnobscured)
          XRaiseWindow(dpy, o.window);
      }
    }
    XFlush(dpy);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) break;
    // Only X events arrived: go round to the drain above.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A command may arrive in pieces: "SH" stays here until a later read brings "OW" and the
    // newline.
    input.append(buf, static_cast<std::size_t>(n));
    bool stop = false;
    // A STOP ends the loop at once, so commands behind it in the same read are dropped.
    for (std::size_t nl; !stop && (nl = input.find('\n')) != std::string::npos;) {
      std::string command = input.substr(0, nl);
      input.erase(0, nl + 1);
      while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
      if (command == "SHOW") {
        // A repeated SHOW maps nothing again but still gets its ON.
        if (!shown) {
          for (const auto& o : overlays) {
            XMapRaised(dpy, o.window);
          }
          // The server has handled the map requests before ON is sent, so the agent does not hear
          // of it early.
          XSync(dpy, False);
          shown = true;
        }
        say("ON");
      } else if (command == "STOP") {
        stop = true;
      }
    }
    if (stop) break;
  }
  for (const auto& o : overlays) XDestroyWindow(dpy, o.window);
  XFreeGC(dpy, gc);
  if (font) XFreeFont(dpy, font);
  XCloseDisplay(dpy);
  return 0;
}

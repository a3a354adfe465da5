// virelant-desktop. Test builds also carry the headless front end of the
// command table (`--headless`); other builds refuse it with status 2.
#include <csignal>
#include <cstdio>
#include <string_view>

#ifdef VIRELANT_DESKTOP_TEST_BUILD
#include "apps/desktop/headless/headless_desktop.hpp"
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool headless = argc == 2 && std::string_view(argv[1]) == "--headless";
#ifdef VIRELANT_DESKTOP_TEST_BUILD
  if (headless) return virelant::desktop_shell::run_headless_desktop();
#endif
  if (headless) return 2;
  std::fputs("virelant-desktop: the desktop window is not part of this build\n", stderr);
  return 2;
}

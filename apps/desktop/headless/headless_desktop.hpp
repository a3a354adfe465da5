#pragma once
// `virelant-desktop --headless` in test builds: the desktop's agent record
// and command table behind the headless front end, on standard input and output.

namespace virelant::desktop_shell {

int run_headless_desktop();

}  // namespace virelant::desktop_shell

// Test builds' stand-in for "/sbin/shutdown -r now": appends its arguments
// as one line to "virelant-fake-restart.log" in its working folder.
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream out("virelant-fake-restart.log", std::ios::app);
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << '\n';
  return out ? 0 : 1;
}

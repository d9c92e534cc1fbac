// A stand-in maintenance program for the host's tests: writes its arguments, one a line, and its
// working folder to "spawned.txt" in its working folder, then, when a FIFO "hold" is there,
// waits until its writer closes it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 5;
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string(argv[i]) + "\n";
  report += std::string("cwd ") + cwd + "\n";
  const std::string tmp = std::string(cwd) + "/spawned.txt.tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 6;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  if (std::rename(tmp.c_str(), (std::string(cwd) + "/spawned.txt").c_str()) != 0) return 7;
  const int hold = ::open("hold", O_RDONLY);
  if (hold >= 0) {
    char b;
    while (::read(hold, &b, 1) > 0) {
    }
    ::close(hold);
  }
  return 0;
}

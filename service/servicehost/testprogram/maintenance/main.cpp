// A stand-in maintenance program for the host's tests: writes its arguments, one a line, and its
// working folder to "spawned.txt" in its working folder, then, when a FIFO "hold" is there,
// waits until its writer closes it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return 5;
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string(argv[i]) + "\n";
  report += "cwd " + cwd + "\n";
  const std::string tmp = cwd + "/spawned.txt.tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 6;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  if (std::rename(tmp.c_str(), (cwd + "/spawned.txt").c_str()) != 0) return 7;
  // Opening the FIFO waits for its writer; reading ends when the writer closes it.
  std::ifstream hold("hold", std::ios::binary);
  if (hold) {
    char b;
    while (hold.get(b)) {
    }
  }
  return 0;
}

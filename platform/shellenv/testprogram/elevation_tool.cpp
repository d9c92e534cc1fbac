// A stand-in for the elevation tools and for the program they run, for the run-as-administrator
// tests. Named "...pkexec..." it acts as pkexec: "<tool> <program> <args>" runs the program, or
// exits 126 (dismissed) when its name also holds "decline". Named "...sudo..." it acts as sudo:
// "-v" succeeds (exits 1 when its name holds "decline"), "-n -- <program> <args>" runs the
// program. Run as "<any> report exit=N [...]" it is the program: it exits with N.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  if (argc >= 3 && std::strcmp(argv[1], "report") == 0 && std::strncmp(argv[2], "exit=", 5) == 0) {
    return std::atoi(argv[2] + 5);
  }
  const bool decline = self.find("decline") != std::string::npos;
  if (self.find("pkexec") != std::string::npos) {
    if (decline) return 126;
    if (argc < 2) return 127;
    execv(argv[1], argv + 1);
    return 127;
  }
  if (self.find("sudo") != std::string::npos) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) return decline ? 1 : 0;
    if (argc >= 4 && std::strcmp(argv[1], "-n") == 0 && std::strcmp(argv[2], "--") == 0) {
      execv(argv[3], argv + 3);
      return 1;
    }
    return 1;
  }
  return 2;
}

// The sandbox's stand-in for the desktop's elevation tool, installed setuid root as
// /usr/bin/pkexec inside the sandbox: "pkexec <program> <args>" runs the program as root at once,
// as if the administrator had consented, unless the sandbox has been told to decline (the file
// kDeclineFile exists), when it exits 126 as a dismissed prompt does. It never exists outside
// the sandbox's private mount namespace.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {
constexpr const char* kDeclineFile = "/run/.quilo-sandbox/consent-declined";
}

int main(int argc, char** argv) {
  struct stat st;
  if (::lstat(kDeclineFile, &st) == 0) return 126;
  if (argc < 2 || argv[1][0] != '/') return 127;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("consent stand-in");
    return 127;
  }
  ::execv(argv[1], argv + 1);
  std::perror("consent stand-in");
  return 127;
}

// Runs test code on a thread inside a fresh network namespace (testing/netns), and commands such
// as `ip` in it.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "testing/netns/netns.h"

namespace quilo::netif::testing {

inline bool IsRoot() { return geteuid() == 0; }

// Runs cmd through the shell in the calling thread's namespace and returns what it printed
// (standard output), or "" with ok false when it failed.
inline std::string Sh(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  if (ok != nullptr) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// Runs fn on a new thread in a fresh network namespace; false when the namespace could not be
// made or entered.
inline bool InFreshNetns(const std::function<void()>& fn) {
  auto ns = netns::NetNamespace::Create();
  return ns && ns->Run(fn).has_value();
}

}  // namespace quilo::netif::testing

// The main function of the benchmarks that run against the installed system in the sandbox:
// the sandbox is entered and the system brought up before any thread starts (so before the
// benchmark library runs anything), and taken down after the last benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iostream>

#include "testing/sandbox/system.h"

namespace quilo::benchkit {

// The running system of the benchmark program; null when it was not started (not root).
inline sandbox::RunningSystem*& SandboxSystem() {
  static sandbox::RunningSystem* system = nullptr;
  return system;
}

// The system, or null after the state was told why there is none.
inline sandbox::RunningSystem* SandboxSystemOrSkip(benchmark::State& state) {
  sandbox::RunningSystem* system = SandboxSystem();
  if (system == nullptr || !system->setup_error.empty()) {
    state.SkipWithError(system ? system->setup_error.c_str() : "needs root");
    return nullptr;
  }
  return system;
}

inline int RunInSandbox(int argc, char** argv, const sandbox::BuildTree& build) {
  benchmark::Initialize(&argc, argv);
  sandbox::RunningSystem system;
  if (::geteuid() == 0) {
    if (base::Error err = system.Start(build)) system.setup_error = "setup: " + err.Text();
    SandboxSystem() = &system;
  }
  if (!system.setup_error.empty()) std::cerr << system.setup_error << std::endl;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SandboxSystem() = nullptr;
  system.Stop();
  return 0;
}

}  // namespace quilo::benchkit

// Tokens for tests: a current token set by the test, split tokens included, and a re-run that is
// recorded and answered by a child whose own token the test gives (so a test can run the child's
// decision too and see it go on without starting another copy).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/deelevation/deelevation.h"

namespace quilo::deelevation::testing {

class FakeTokens : public Tokens {
 public:
  struct Run {
    ReducedToken token;
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };

  // What each step answers; errors where set.
  ProcessToken current;
  base::Error current_error;
  std::optional<ReducedToken> reduced = ReducedToken{"S-1-5-21-1-2-3-1000", 1000, 1000, {1000, 27}};
  base::Error reduced_error;
  std::vector<std::string> environment = {"HOME=/home/u", std::string(kRerunMarker)};
  base::Error environment_error;
  std::string executable = "/opt/Quilo VPN/Quilo.exe";
  base::Error start_error;
  // The re-run: its exit code (child_code), or the code the child's own decision gives when set.
  int child_code = 0;
  std::function<int(const Run&)> child;

  std::vector<Run> runs;

  base::Result<ProcessToken> Current() override {
    if (current_error) return base::Fail(current_error);
    return current;
  }
  base::Result<ReducedToken> NormalPrimaryToken() override {
    if (reduced_error) return base::Fail(reduced_error);
    if (!reduced) return base::Fail(base::Error::New("no reduced token"));
    return *reduced;
  }
  base::Result<std::vector<std::string>> EnvironmentOf(const ReducedToken&) override {
    if (environment_error) return base::Fail(environment_error);
    return environment;
  }
  base::Result<std::string> ExecutablePath() override { return executable; }
  base::Result<int> RunAndWait(const ReducedToken& token, const std::string& path,
                               std::span<const std::string> args,
                               const std::vector<std::string>& env) override {
    if (start_error) return base::Fail(start_error);
    runs.push_back({token, path, {args.begin(), args.end()}, env});
    return child ? child(runs.back()) : child_code;
  }
};

}  // namespace quilo::deelevation::testing

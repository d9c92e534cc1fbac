// A launcher stand-in for the de-elevation test: it decides as the launcher does and, when it
// may go on, prints who it runs as, its groups, its environment and its arguments, one item a
// line, then exits with the code its first argument asks for ("exit=N"), so the test sees what
// the re-run got and how its end is passed on.
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/deelevation/deelevation.h"
#include "platform/process/process.h"

extern char** environ;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto tokens = quilo::deelevation::SystemTokens();
  const quilo::deelevation::Outcome outcome =
      quilo::deelevation::RunAsNormalOriginalUser(args, *tokens);
  if (outcome.handled) return outcome.err ? 1 : 0;
  auto self = quilo::process::Process::Open(quilo::process::CurrentPid());
  if (!self) return 90;
  auto c = self->ReadCredentials();
  if (!c) return 91;
  std::printf("uids %u %u %u\ngids %u %u\n", c->real_uid, c->effective_uid, c->saved_uid,
              c->real_gid, c->effective_gid);
  std::printf("groups");
  for (uint32_t g : c->groups) std::printf(" %u", g);
  std::printf("\n");
  for (char** e = environ; *e != nullptr; ++e) std::printf("env %s\n", *e);
  for (const std::string& a : args) std::printf("arg %s\n", a.c_str());
  std::fflush(stdout);
  if (!args.empty() && args[0].starts_with("exit=")) return std::stoi(args[0].substr(5));
  return 0;
}

// The owner's end of a bridge for the end-to-end tests, installed as a release's "Quilo.exe": the
// launcher's real bridge server (ownerserver::BeginOwnerBridge) under the test's trust policy,
// with actions that report themselves on standard output instead of acting.
//
//   owner [--uid U] [--setsid] MACHINE_ROOT INSTALL_ROOT DATA_ROOT POLICY OPERATION
//
// Prints "listening" once the bridge is open (or "begin-error <code>"), "ran <action>" for each
// action, "done" when the bridge has finished.
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "launcher/ownerserver/ownerserver.h"
#include "platform/pipe/testing/peer_process.h"
#include "testing/bridgeends/policy_file.h"

namespace {

using namespace quilo;

void Say(const std::string& line) { std::cout << line << std::endl; }

ownerserver::ActionFunc Reporting(std::string name) {
  return [name](const base::Context&) {
    Say("ran " + name);
    return base::Error();
  };
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(args) || args.size() != 5) return 2;
  const windowsinstall::Layout layout = windowsinstall::NewLayout(args[1], args[2]);
  ownerserver::Options options;
  options.paths = paths::MachinePaths::UnderRoot(args[0]);
  const std::string policy = args[3];
  options.trust = [policy] { return bridgeends::ReadPolicy(policy); };
  options.actions = {Reporting("reopen"), Reporting("disconnect"), Reporting("erase")};
  const base::Context ctx = base::Context::Background();
  auto bridge = ownerserver::BeginOwnerBridge(ctx, args[4], layout, options);
  if (!bridge) {
    Say("begin-error " + bridge.error().Text());
    return 1;
  }
  Say("listening");
  base::Error err = ownerserver::WaitOwnerBridge(ctx, bridge->get());
  (void)(*bridge)->Close();
  Say(err ? "wait-error " + err.Text() : "done");
  return err ? 1 : 0;
}

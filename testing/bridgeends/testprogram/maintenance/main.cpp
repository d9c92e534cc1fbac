// The maintenance program's end of a bridge for the end-to-end tests, installed as a release's
// "QuiloMaintenance.exe": the real owner client (ownerclient) under the test's trust policy.
//
//   maintenance MACHINE_ROOT INSTALL_ROOT DATA_ROOT POLICY OPERATION [ACTION...]
//
// Prints "receipt <owner SID>" (or "receipt-error <code>"), then for each action "acked <action>"
// (or "action-error <code>", and stops), then "joined" once the owner's launcher has ended.
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/json/json.h"
#include "maintenance/ownerclient/ownerclient.h"
#include "testing/bridgeends/policy_file.h"

namespace {

using namespace quilo;

void Say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5) return 2;
  const windowsinstall::Layout layout = windowsinstall::NewLayout(args[1], args[2]);
  ownerclient::Options options;
  options.paths = paths::MachinePaths::UnderRoot(args[0]);
  const std::string policy = args[3];
  options.trust = [policy] { return bridgeends::ReadPolicy(policy); };
  const base::Context ctx = base::Context::Background();
  auto owner = ownerclient::ReceiveOwnerReceipt(ctx, args[4], layout, options);
  if (!owner) {
    Say("receipt-error " + owner.error().Text());
    return 1;
  }
  Say("receipt " + owner->SID());
  for (size_t i = 5; i < args.size(); ++i) {
    auto action = json::EnumValue<ownerbridge::Action>(args[i]);
    base::Error err =
        action ? owner->ownerAction(ctx, *action, layout) : windowsinstall::ErrInstallationLayout;
    if (err) {
      Say("action-error " + err.Text());
      break;
    }
    Say("acked " + args[i]);
  }
  base::Error joined = owner->CloseAndJoin(ctx);
  Say(joined ? "join-error " + joined.Text() : "joined");
  return 0;
}

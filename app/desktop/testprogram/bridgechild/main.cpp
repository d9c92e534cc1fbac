// A stand-in for the launcher in owner bridge mode, which the bridge start tests run as a user's
// process: "serve <machine root> <uid> <pipe name>" listens on the pipe in that user's folder and
// closes every connection it accepts until it is killed; "exit" ends at once; "idle" runs until it
// is killed without opening anything.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "core/ownerbridge/ownerbridge.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "exit") return 3;
  if (args.size() == 1 && args[0] == "idle") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (args.size() != 4 || args[0] != "serve") return 2;
  auto uid = quilo::base::ParseUint<uint32_t>(args[2]);
  if (!uid) return 2;
  auto sid = quilo::identity::SidForUid(*uid);
  if (!sid) return 2;
  quilo::pipe::ListenOptions options;
  options.sddl = quilo::ownerbridge::ServerSddl(*sid);
  options.user = *uid;
  options.fresh_name = true;
  auto listener = quilo::pipe::Listener::Listen(quilo::paths::MachinePaths::UnderRoot(args[1]),
                                                args[3], options);
  if (!listener) return 4;
  while (true) {
    auto conn = listener->Accept();
    if (!conn) return 5;
    conn->Close();
  }
}

// A management client for tests: takes another identity, sends one request frame on the pipe in
// the given run folder and prints the reply ("no-reply" when the connection closes without one).
//
//   quilo-management-peer [--uid R[:E]] [--setsid] RUN_FOLDER PIPE_NAME REQUEST
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "core/management/protocol.h"
#include "core/management/server.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

// Patience for the whole exchange: the service proves this program's image before it answers,
// which takes seconds on a loaded machine under the sanitizers; the tests wait for the reply.
constexpr std::chrono::seconds kPatience{60};

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(args) || args.size() != 3) return 2;
  paths::MachinePaths paths = paths::MachinePaths::UnderRoot(args[0]);
  paths.run = args[0];
  auto conn =
      pipe::Dial(paths, args[1], std::chrono::steady_clock::now() + kPatience);
  if (!conn) {
    std::cout << "dial-error " << conn.error().Text() << std::endl;
    return 3;
  }
  conn->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  pipe::ConnectionStream stream(*conn);
  if (management::WriteFrame(stream, args[2])) {
    std::cout << "no-reply" << std::endl;
    return 1;
  }
  auto reply = management::ReadFrame(stream);
  std::cout << (reply ? *reply : std::string("no-reply")) << std::endl;
  return reply ? 0 : 1;
}

// A management client for tests: takes another identity, sends one request frame on the pipe in
// the given run folder and prints the reply ("no-reply" when the connection closes without one).
//
//   quilo-management-peer [--uid R[:E]] [--setsid] RUN_FOLDER PIPE_NAME REQUEST
#include <iostream>
#include <string>
#include <vector>

#include "core/desktop/management/protocol.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

class Stream : public quilo::base::ByteStream {
 public:
  explicit Stream(quilo::pipe::Connection& c) : c_(c) {}
  quilo::base::Result<size_t> ReadSome(std::span<char> b) override {
    return c_.Read(b.data(), b.size());
  }
  quilo::base::Result<size_t> WriteSome(std::span<const char> d) override {
    if (quilo::base::Error e = c_.Write(std::string_view(d.data(), d.size()))) {
      return quilo::base::Fail(e);
    }
    return d.size();
  }

 private:
  quilo::pipe::Connection& c_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quilo;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(args) || args.size() != 3) return 2;
  paths::MachinePaths paths = paths::MachinePaths::UnderRoot(args[0]);
  paths.run = args[0];
  auto conn =
      pipe::Dial(paths, args[1], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!conn) {
    std::cout << "dial-error " << conn.error().Text() << std::endl;
    return 3;
  }
  conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  Stream stream(*conn);
  if (management::WriteFrame(stream, args[2])) {
    std::cout << "no-reply" << std::endl;
    return 1;
  }
  auto reply = management::ReadFrame(stream);
  std::cout << (reply ? *reply : std::string("no-reply")) << std::endl;
  return reply ? 0 : 1;
}

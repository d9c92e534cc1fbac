// A scripted owner bridge server for the client's tests: it listens on a pipe in its user's
// folder and then does what the test writes on its standard input, one command a line, reporting
// each result on standard output. Installed as a release's launcher, it is what the client must
// accept as the owner's launcher; run from anywhere else, what it must refuse.
//
//   scripted_owner [--uid U] [--setsid] ROOT UID NAME SDDL
//
// Commands: accept, read, echo, write <payload>, client-image, drain, close, exit.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/frames.h"
#include "platform/identity/identity.h"
#include "platform/identity/inspect_grant.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

using namespace quilo;

void Say(const std::string& line) { std::cout << line << std::endl; }

// The bridge's frames, kept free of the bridge's own library so that this program stays small.
constexpr size_t kMaxFrame = 65536;
const base::Error kFrameFault = base::Error::New("frame");
base::Result<std::string> ReadFrame(pipe::Connection& conn) {
  pipe::ConnectionStream stream(conn);
  return base::ReadFrame(stream, kMaxFrame, kFrameFault);
}
bool WriteFrame(pipe::Connection& conn, std::string_view payload) {
  pipe::ConnectionStream stream(conn);
  return !base::WriteFrame(stream, payload, kMaxFrame, kFrameFault, kFrameFault);
}

int Serve(const paths::MachinePaths& paths, uint32_t uid, const std::string& name,
          const std::string& sddl) {
  pipe::ListenOptions options;
  options.sddl = sddl;
  options.buffer_size = 4096;
  options.user = uid;
  auto listener = pipe::Listener::Listen(paths, name, options);
  if (!listener) {
    Say("listen-error " + listener.error().Text());
    return 0;
  }
  Say("listening");
  std::optional<pipe::Connection> conn;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "accept") {
      auto c = listener->Accept();
      if (!c) {
        Say("accept-error");
        continue;
      }
      conn.emplace(std::move(*c));
      Say("accepted");
    } else if (!conn) {
      Say("no-connection");
    } else if (line == "read" || line == "echo") {
      auto frame = ReadFrame(*conn);
      if (!frame) {
        Say("read-failed");
      } else if (line == "read") {
        Say("frame " + *frame);
      } else {
        Say(WriteFrame(*conn, *frame) ? "echoed " + *frame : "write-failed");
      }
    } else if (line.starts_with("write ")) {
      Say(WriteFrame(*conn, line.substr(6)) ? "wrote" : "write-failed");
    } else if (line == "client-image") {
      // What an unprivileged server can tell about its privileged client.
      const process::Process& client = conn->PeerProcess();
      if (client.ImagePath()) Say("client-image-readable");
      auto image = identity::GrantedImagePath(paths, client, identity::RealUid());
      Say(image ? "client-image " + *image : "client-image-error " + image.error().Text());
    } else if (line == "drain") {
      size_t total = 0;
      char buf[256];
      while (true) {
        auto n = conn->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      Say("eof " + std::to_string(total));
    } else if (line == "close") {
      conn->Close();
      Say("closed");
    } else if (line == "exit") {
      return 0;
    } else {
      Say("unknown " + line);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  if (args.size() != 4) return 2;
  return Serve(paths::MachinePaths::UnderRoot(args[0]), static_cast<uint32_t>(std::stoul(args[1])),
               args[2], args[3]);
}

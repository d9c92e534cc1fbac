// A helper for tests with real processes: takes another identity, then does one thing with pipes,
// named objects or itself and reports on standard output.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/fd.h"
#include "platform/namedobj/namedobj.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

using quilo::paths::MachinePaths;

std::string Describe(const quilo::base::Error& err) {
  int code = quilo::base::ErrnoOf(err);
  return code != 0 ? std::to_string(code) : err.Text();
}

void Say(const std::string& line) { std::cout << line << std::endl; }

// Blocks until the test closes our standard input.
void WaitForStdinClose() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int Run(std::vector<std::string> args) {
  if (args.empty()) return 2;
  const std::string cmd = args[0];
  if (cmd == "dial" && args.size() == 3) {
    auto conn = quilo::pipe::Dial(MachinePaths::UnderRoot(args[1]), args[2]);
    if (!conn) {
      Say("dial-error " + Describe(conn.error()));
      return 0;
    }
    // "connected" once the greeting is in the pipe, so the test knows there are unread bytes.
    if (auto err = conn->Write("hello")) {
      Say("write-error " + Describe(err));
    } else {
      Say("connected");
    }
    char buf[256];
    while (true) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n) {
        Say("read-error " + Describe(n.error()));
        return 0;
      }
      if (*n == 0) {
        Say("eof");
        return 0;
      }
      Say("got " + std::string(buf, *n));
    }
  }
  if (cmd == "listen" && args.size() == 4) {
    quilo::pipe::ListenOptions options;
    options.sddl = args[3];
    auto l = quilo::pipe::Listener::Listen(MachinePaths::UnderRoot(args[1]), args[2], options);
    Say(l ? "ok" : "error " + Describe(l.error()));
    return 0;
  }
  if (cmd == "ensure-user-folder" && args.size() == 3) {
    auto err = quilo::pipe::EnsureUserFolder(MachinePaths::UnderRoot(args[1]),
                                             static_cast<uint32_t>(std::stoul(args[2])));
    Say(err ? "error " + Describe(err) : "ok");
    return 0;
  }
  // Listens in a user's folder; once listening, serves one client with "hi" and then waits for
  // the test to close standard input.
  if (cmd == "listen-user" && args.size() == 5) {
    quilo::pipe::ListenOptions options;
    options.sddl = args[4];
    options.user = static_cast<uint32_t>(std::stoul(args[2]));
    auto l = quilo::pipe::Listener::Listen(MachinePaths::UnderRoot(args[1]), args[3], options);
    if (!l) {
      Say("error " + Describe(l.error()));
      return 0;
    }
    Say("listening");
    auto conn = l->Accept();
    if (conn) (void)conn->Write("hi");
    WaitForStdinClose();
    return 0;
  }
  if (cmd == "dial-user" && args.size() == 4) {
    auto conn =
        quilo::pipe::DialUser(quilo::base::Context::Background(), MachinePaths::UnderRoot(args[1]),
                              static_cast<uint32_t>(std::stoul(args[2])), args[3]);
    Say(conn ? "connected" : "dial-error " + Describe(conn.error()));
    return 0;
  }
  // A socket bound in a folder and listened on by whoever this helper is, past every rule of the
  // pipe layer: a squatter. Accepts one client and reports how many bytes it sent before it went.
  if (cmd == "squat" && args.size() == 3) {
    int dir = open(args[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Through the folder's descriptor, so that a deep folder still fits a socket address.
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + args[2];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (dir < 0 || fd < 0 || path.size() >= sizeof addr.sun_path) {
      Say("error " + std::to_string(errno));
      return 0;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
      Say("error " + std::to_string(errno));
      return 0;
    }
    Say("listening");
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return 3;
    size_t total = 0;
    char buf[256];
    ssize_t n;
    while ((n = read(conn, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    Say("received " + std::to_string(total));
    WaitForStdinClose();
    return 0;
  }
  if (cmd == "hold-mutex" && args.size() == 3) {
    auto m = quilo::namedobj::Mutex::Create(MachinePaths::UnderRoot(args[1]), args[2],
                                            "D:P(A;;GA;;;SY)");
    Say(m ? "held" : "error " + Describe(m.error()));
    WaitForStdinClose();
    return 0;
  }
  if (cmd == "set-event" && args.size() == 3) {
    auto e = quilo::namedobj::Event::Open(MachinePaths::UnderRoot(args[1]), args[2],
                                          quilo::namedobj::Scope::Machine());
    if (!e) {
      Say("error " + Describe(e.error()));
      return 0;
    }
    auto err = e->Set();
    Say(err ? "error " + Describe(err) : "set");
    return 0;
  }
  if (cmd == "report" && args.size() == 2) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 3;
    std::ofstream out(args[1]);
    out << cwd << "\n" << getsid(0) << "\n" << getpid() << "\n";
    return 0;
  }
  if (cmd == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (cmd == "wait") {
    Say("ready " + std::to_string(getpid()));
    WaitForStdinClose();
    return 0;
  }
  if (cmd == "pause") {
    pause();
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  return Run(std::move(args));
}

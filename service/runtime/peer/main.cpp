// A control pipe client for tests, run as a process of the principal user: sends exactly the
// bytes a test names and reports what came back, one line per observation.
//
//   quilo_control_peer --uid 4242 request ROOT PIPE JSON   one framed request
//   quilo_control_peer --uid 4242 raw ROOT PIPE HEX        raw bytes, framing and all
//   quilo_control_peer --uid 4242 flood ROOT PIPE N        N silent connections, then one more
//
// Each reply is printed as "reply <json>"; a connection that ends without one as "closed".
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/broken_pipe.h"
#include "base/encoding.h"
#include "core/controlproto/protocol.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/stream.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

using namespace quilo;

void say(const std::string& line) { std::cout << line << std::endl; }

base::Result<pipe::Connection> dial(const std::string& root, const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto conn = pipe::Dial(paths::MachinePaths::UnderRoot(root), name, deadline);
  if (conn) conn->SetDeadline(deadline);
  return conn;
}

// The reply frame, or "closed" when the stream ends without one.
void readReply(pipe::Connection& conn, const std::string& prefix = "") {
  pipe::ConnectionStream stream(conn);
  base::Result<std::string> reply = controlproto::ReadFrame(stream);
  say(prefix + (reply ? "reply " + *reply : "closed"));
}

int run(std::vector<std::string> args) {
  if (args.size() != 4) return 2;
  const std::string& cmd = args[0];
  const std::string& root = args[1];
  const std::string& name = args[2];
  if (cmd == "request" || cmd == "raw") {
    auto conn = dial(root, name);
    if (!conn) {
      say("dial-error " + conn.error().Text());
      return 0;
    }
    if (cmd == "request") {
      pipe::ConnectionStream stream(*conn);
      if (base::Error err = controlproto::WriteFrame(stream, args[3])) {
        say("write-error " + err.Text());
        return 0;
      }
    } else {
      auto bytes = base::HexDecode(args[3]);
      if (!bytes) return 2;
      if (base::Error err = conn->Write(*bytes)) {
        say("write-error " + err.Text());
        return 0;
      }
    }
    readReply(*conn);
    return 0;
  }
  if (cmd == "flood") {
    const int n = std::stoi(args[3]);
    std::vector<pipe::Connection> held;
    for (int i = 0; i < n; ++i) {
      auto conn = dial(root, name);
      if (!conn) {
        say("dial-error " + conn.error().Text());
        return 0;
      }
      held.push_back(std::move(*conn));
    }
    say("held " + std::to_string(n));
    auto extra = dial(root, name);
    if (!extra) {
      say("dial-error " + extra.error().Text());
      return 0;
    }
    readReply(*extra, "extra ");
    // The held connections are still being served.
    pipe::ConnectionStream stream(held.front());
    controlproto::WriteFrame(stream, R"({"version":1,"command":"snapshot"})");
    readReply(held.front(), "held ");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!pipe::testing::ApplyIdentityOptions(args)) {
    say("identity-error");
    return 1;
  }
  return run(std::move(args));
}

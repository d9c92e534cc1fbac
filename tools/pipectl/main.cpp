// pipectl: sends one request to a pipe of the service and prints the reply.
//
//   pipectl '{"version":1,"command":"snapshot"}'
//   pipectl --principal S-1-5-21-1-2-3-1000 --root /tmp/sandbox '{"version":1,"command":"stop",
//           "epoch":"...","generation":3}'
//   pipectl --management status
//   pipectl --management register_ui
//   pipectl --client '{"version":1,"command":"snapshot"}'
//
// By default the request goes to the control pipe, in control frames; with --management it goes
// to the management pipe, in management frames. The pipe is the one the service serves for the
// principal (the calling user unless --principal says otherwise); --pipe names a pipe directly.
//
// A request in JSON text ("{...}") is sent as given, byte for byte, so malformed requests can be
// tried too; "-" reads it from standard input. In management mode a bare command name builds the
// request: version 1, the command, the ids given with --operation, --release and --lease, and the
// epoch given with --epoch or else the one a "status" exchange on the same connection reports
// first (only the final reply is printed). A command name goes through the management client
// (unless --pipe names the pipe): the pipe's server must be the running service before a byte is
// written, each call is the client's (at most 5 s), and the reply must pass its strict checks; a
// failed call prints its code.
//
// With --client the request goes through the desktop app's own control client instead: it must be
// a valid control request (read strictly), the pipe must be the calling user's own, the pipe's
// server must be the running service (the service manager's process id, LocalSystem) before a
// byte is written, and the reply must pass the client's checks; the reply is printed as the
// client read it. When the call fails, the dial's own reason is printed beside the call's error.
//
// As the stand-in for the release's launcher and maintenance program (see tools/pipectl's
// CMakeLists.txt), it answers the two probes those programs answer: "pipectl --build-info" prints
// the release identity (exit 0; 1 when the identity is invalid), and "pipectl --health-check"
// checks the native library beside the program (exit 0 sane, 1 otherwise).
//
// Exit status: 0 a reply was printed, 1 the service closed the connection without a reply (with
// --client or a management command name: the call failed), 2 usage, 3 the pipe could not be
// reached (or, through the management client, is not served by the running service).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "base/files.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "core/control/control.h"
#include "core/controlproto/protocol.h"
#include "core/localipc/localipc.h"
#include "core/management/authorize.h"
#include "core/management/client.h"
#include "core/management/protocol.h"
#include "core/management/server.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/system.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/stream.h"
#include "platform/process/process.h"

namespace {

using namespace quilo;

constexpr std::string_view kUsage =
    "usage: pipectl [--root DIR] [--principal SID | --pipe NAME] [--timeout SECONDS] REQUEST\n"
    "       pipectl --client [--root DIR] [--pipe NAME] [--timeout SECONDS] REQUEST\n"
    "       pipectl --management [--root DIR] [--principal SID | --pipe NAME]\n"
    "               [--timeout SECONDS] [--epoch E] [--operation ID] [--release ID] [--lease ID]\n"
    "               COMMAND | REQUEST\n"
    "  REQUEST    the JSON text of one request, sent as given; \"-\" reads it from standard\n"
    "             input (keeps a device token out of the process list)\n"
    "  COMMAND    (management) a command name; the request is built from it and the options\n"
    "  --client   through the desktop client's checks (own control pipe only)\n"
    "  --management  the management pipe instead of the control pipe\n"
    "  --root     machine folders below DIR (a sandbox) instead of the installed ones\n"
    "  --principal  the user whose control pipe to use (default: the calling user)\n"
    "  --pipe     the pipe name itself\n"
    "  --timeout  seconds to wait for the pipe and the reply (default 5)\n";

int buildInfo() {
  std::string out;
  if (releaseinfo::WriteBuildInfo(releaseinfo::Current(), out) != 0) return 1;
  std::cout << out << std::flush;
  return std::cout ? 0 : 1;
}

int healthCheck() {
  base::Result<process::Process> self = process::Process::Open(process::CurrentPid());
  base::Result<std::string> exe =
      self ? self->ImagePath() : base::Result<std::string>(base::Fail(self.error()));
  if (!exe) return 1;
  return windowsinstall::ValidateNativeLibraries(base::ParentPath(*exe)) ? 1 : 0;
}

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "pipectl: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// The request a management command name stands for.
std::string managementRequest(const std::string& command, const std::string& epoch,
                              const management::Request& ids) {
  management::Request r = ids;
  r.version = 1;
  management::SetCommand(r, command);
  r.epoch = epoch;
  return management::EncodeRequest(r).value_or("");
}

// Sends request in the pipe's frames (the management cap or the control cap) and reads one reply.
// The request text is wiped once sent (it may carry a device token). Returns 0, or the exit
// status once it has said what went wrong.
int exchange(pipe::Connection& conn, bool management_pipe, std::string& request,
             std::string& reply) {
  const size_t cap = management_pipe ? management::kMaxFrame : controlproto::kFrameCap;
  pipe::ConnectionStream stream(conn);
  const base::Error sent = base::WriteFrame(stream, request, cap, controlproto::ErrCommandRejected,
                                            controlproto::ErrConnectionUnavailable);
  base::Wipe(request);
  if (sent) {
    std::cerr << "pipectl: request not sent: " << sent.Text() << "\n";
    return 2;
  }
  base::Result<std::string> got = base::ReadFrame(stream, cap, controlproto::ErrCommandRejected);
  if (!got) {
    std::cerr << "pipectl: the service closed the connection without a reply\n";
    return 1;
  }
  reply = std::move(*got);
  return 0;
}

// The --client mode: one control::Call. The request text is wiped once decoded.
int clientCall(const paths::MachinePaths& paths, const std::string& name, int timeout_seconds,
               std::string& text) {
  base::Result<control::Request> req = controlproto::DecodeRequest(text);
  base::Wipe(text);
  if (req && req->command == control::Command::kUnknown) req = base::Fail(json::ErrEnum);
  if (!req) {
    std::cerr << "pipectl: not a control request: " << req.error().Text() << "\n";
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                         std::chrono::seconds(timeout_seconds));
  const control::DialOptions options{.paths = paths};
  base::Result<control::Response> reply = control::Call(ctx, name, *req, options);
  if (!reply) {
    // The call never says why a dial failed; a second dial (which writes nothing) does.
    base::Result<pipe::Connection> probe = control::Dial(ctx, name, options);
    std::cerr << "pipectl: " << reply.error().Text();
    if (!probe) {
      std::cerr << " (dial: " << probe.error().Text() << ")";
    } else {
      probe->Close();
    }
    std::cerr << "\n";
    cancel();
    return reply.error() == control::ErrCommandRejected ? 2 : 1;
  }
  cancel();
  std::cout << json::Encode(*reply).value_or("") << "\n";
  return 0;
}

// A management command through the management client: status first for the epoch unless one is
// given, then the command, both on one connection.
int managementCall(const paths::MachinePaths& paths, const std::string& sid, int timeout_seconds,
                   const std::string& command, std::optional<std::string> epoch,
                   const management::Request& ids) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                         std::chrono::seconds(timeout_seconds));
  base::Result<management::Client> client =
      management::Dial(ctx, sid, management::DialOptions{.paths = paths});
  if (!client) {
    cancel();
    std::cerr << "pipectl: the management pipe of " << sid << ": " << client.error().Text() << "\n";
    return 3;
  }
  auto call = [&](const management::Request& r) -> base::Result<management::Response> {
    auto reply = client->Call(ctx, r);
    if (!reply) {
      const auto* failure = base::As<management::CallFailure>(reply.error());
      std::cerr << "pipectl: " << reply.error().Text();
      if (failure) std::cerr << " (" << json::EnumName(failure->fault()) << ")";
      std::cerr << "\n";
    }
    return reply;
  };
  management::Request r = ids;
  r.version = 1;
  int code = 0;
  if (!epoch && command != "status") {
    auto status = call(management::Request{.version = 1, .command = management::Command::kStatus});
    if (!status) code = status.error() == management::ErrRequest ? 2 : 1;
    if (status) epoch = status->epoch;
  }
  if (code == 0) {
    management::SetCommand(r, command);
    r.epoch = epoch.value_or("");
    auto reply = call(r);
    if (reply) {
      std::cout << json::Encode(*reply).value_or("") << "\n";
    } else {
      code = reply.error() == management::ErrRequest ? 2 : 1;
    }
  }
  client->Close();
  cancel();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  if (argc == 2 && std::string_view(argv[1]) == "--build-info") return buildInfo();
  if (argc == 2 && std::string_view(argv[1]) == "--health-check") return healthCheck();
  std::optional<std::string> root, principal, pipe_name, epoch;
  bool management_pipe = false;
  bool client = false;
  management::Request ids;
  int timeout_seconds = 5;
  std::optional<std::string> request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--management") {
      management_pipe = true;
    } else if (arg == "--client") {
      client = true;
    } else if (arg == "--root") {
      if (!(root = value())) return usage("--root needs a folder");
    } else if (arg == "--principal") {
      if (!(principal = value())) return usage("--principal needs a SID");
    } else if (arg == "--pipe") {
      if (!(pipe_name = value())) return usage("--pipe needs a name");
    } else if (arg == "--epoch") {
      if (!(epoch = value())) return usage("--epoch needs a value");
    } else if (arg == "--operation" || arg == "--release" || arg == "--lease") {
      std::optional<std::string> id = value();
      if (!id) return usage(std::string(arg) + " needs an id");
      (arg == "--operation" ? ids.operation_id
       : arg == "--release" ? ids.release_id
                            : ids.lease_id) = *id;
    } else if (arg == "--timeout") {
      std::optional<std::string> t = value();
      char* end = nullptr;
      const long n = t ? std::strtol(t->c_str(), &end, 10) : 0;
      if (!t || end == t->c_str() || *end != '\0' || n < 1 || n > 3600) {
        return usage("--timeout needs 1 to 3600 seconds");
      }
      timeout_seconds = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return usage("unknown option " + std::string(arg));
    } else if (request) {
      return usage("one request only");
    } else {
      request = std::string(arg);
    }
  }
  if (!request) return usage("no request given");
  if (principal && pipe_name) return usage("--principal and --pipe exclude each other");
  if (client && (management_pipe || principal)) {
    return usage("--client goes with the calling user's own control pipe only");
  }
  const bool built = management_pipe && *request != "-" && !request->starts_with("{");
  if (!management_pipe &&
      (epoch || !ids.operation_id.empty() || !ids.release_id.empty() || !ids.lease_id.empty())) {
    return usage("--epoch, --operation, --release and --lease go with --management");
  }
  if (built && !management::ownerCommand(management::CommandOf(*request)) &&
      !management::privilegedCommand(management::CommandOf(*request))) {
    return usage("unknown management command \"" + *request + "\"");
  }
  if (management_pipe && !built &&
      (epoch || !ids.operation_id.empty() || !ids.release_id.empty() || !ids.lease_id.empty())) {
    return usage("--epoch, --operation, --release and --lease go with a command name");
  }
  if (*request == "-") {
    request =
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    while (!request->empty() && (request->back() == '\n' || request->back() == '\r')) {
      request->pop_back();
    }
  }

  const paths::MachinePaths paths =
      root ? paths::MachinePaths::UnderRoot(*root) : paths::MachinePaths::Default();
  std::string name;
  std::string sid;
  if (pipe_name) {
    name = *pipe_name;
  } else {
    if (principal) {
      sid = *principal;
    } else {
      auto token = identity::Token::OfCurrentProcess();
      auto info =
          token ? token->Query() : base::Result<identity::TokenInfo>(base::Fail(token.error()));
      if (!info) {
        std::cerr << "pipectl: cannot tell who is calling: " << info.error().Text() << "\n";
        return 3;
      }
      sid = info->user_sid;
    }
    base::Result<std::string> endpoint =
        management_pipe ? management::Endpoint(sid) : localipc::Endpoint("", sid);
    if (!endpoint) {
      std::cerr << "pipectl: " << sid << " has no " << (management_pipe ? "management" : "control")
                << " pipe (" << endpoint.error().Text() << "); name the user with --principal\n";
      return 2;
    }
    name = *endpoint;
  }

  if (client) return clientCall(paths, name, timeout_seconds, *request);
  if (built && !pipe_name) {
    return managementCall(paths, sid, timeout_seconds, *request, epoch, ids);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  base::Result<pipe::Connection> conn = pipe::Dial(paths, name, deadline);
  if (!conn) {
    std::cerr << "pipectl: " << name << ": " << conn.error().Text() << "\n";
    return 3;
  }
  conn->SetDeadline(deadline);

  std::string reply;
  if (built) {
    const std::string command = *request;
    if (!epoch && command != "status") {
      std::string status = managementRequest("status", "", {});
      if (int code = exchange(*conn, true, status, reply)) return code;
      base::Result<json::Value> doc = json::Parse(reply, management::kMaxFrame);
      const json::Value* e = doc ? doc->Find("epoch") : nullptr;
      if (!e || !e->is_string()) {
        std::cerr << "pipectl: the status reply carries no epoch: " << reply << "\n";
        return 1;
      }
      epoch = e->AsString();
    }
    request = managementRequest(command, epoch.value_or(""), ids);
  }
  if (int code = exchange(*conn, management_pipe, *request, reply)) return code;
  std::cout << reply << "\n";
  return 0;
}

// pipectl: sends one control request to the service's control pipe and prints the reply.
//
//   pipectl '{"version":1,"command":"snapshot"}'
//   pipectl --principal S-1-5-21-1-2-3-1000 --root /tmp/sandbox '{"version":1,"command":"stop",
//           "epoch":"...","generation":3}'
//
// The request is sent as given, byte for byte, so malformed requests can be tried too. The pipe is
// the one the service serves for the principal (the calling user unless --principal says
// otherwise); --pipe names a pipe directly. "-" in place of the request reads it from standard
// input. Exit status: 0 a reply was printed, 1 the service
// closed the connection without a reply, 2 usage, 3 the pipe could not be reached.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/frames.h"
#include "core/base/secret.h"
#include "core/desktop/localipc/localipc.h"
#include "core/desktop/service/pipe_stream.h"
#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/pipe/pipe.h"

namespace {

using namespace quilo;

constexpr std::string_view kUsage =
    "usage: pipectl [--root DIR] [--principal SID | --pipe NAME] [--timeout SECONDS] REQUEST\n"
    "  REQUEST    the JSON text of one control request, sent as given; \"-\" reads it from\n"
    "             standard input (keeps a device token out of the process list)\n"
    "  --root     machine folders below DIR (a sandbox) instead of the installed ones\n"
    "  --principal  the user whose control pipe to use (default: the calling user)\n"
    "  --pipe     the pipe name itself\n"
    "  --timeout  seconds to wait for the pipe and the reply (default 5)\n";

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "pipectl: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> root, principal, pipe_name;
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
    } else if (arg == "--root") {
      if (!(root = value())) return usage("--root needs a folder");
    } else if (arg == "--principal") {
      if (!(principal = value())) return usage("--principal needs a SID");
    } else if (arg == "--pipe") {
      if (!(pipe_name = value())) return usage("--pipe needs a name");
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
  if (*request == "-") {
    request =
        std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    while (!request->empty() && (request->back() == '\n' || request->back() == '\r')) {
      request->pop_back();
    }
  }
  if (principal && pipe_name) return usage("--principal and --pipe exclude each other");

  const paths::MachinePaths paths =
      root ? paths::MachinePaths::UnderRoot(*root) : paths::MachinePaths::Default();
  std::string name;
  if (pipe_name) {
    name = *pipe_name;
  } else {
    std::string sid;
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
    base::Result<std::string> endpoint = localipc::Endpoint("", sid);
    if (!endpoint) {
      std::cerr << "pipectl: " << endpoint.error().Text() << "\n";
      return 2;
    }
    name = *endpoint;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  base::Result<pipe::Connection> conn = pipe::Dial(paths, name, deadline);
  if (!conn) {
    std::cerr << "pipectl: " << name << ": " << conn.error().Text() << "\n";
    return 3;
  }
  conn->SetDeadline(deadline);
  service::PipeStream stream(*conn);
  const base::Error sent = base::WriteControlFrame(stream, *request);
  base::Wipe(*request);  // it may carry a device token
  if (sent) {
    std::cerr << "pipectl: request not sent: " << sent.Text() << "\n";
    return 2;
  }
  base::Result<std::string> reply = base::ReadControlFrame(stream);
  if (!reply) {
    std::cerr << "pipectl: the service closed the connection without a reply\n";
    return 1;
  }
  std::cout << *reply << "\n";
  return 0;
}

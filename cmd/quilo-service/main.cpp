// quilo-service: the background service.
//
//   quilo-service --build-info      prints the release identity
//   quilo-service --health-check    checks the native library beside the program
//   quilo-service --principal SID   runs as the service "QuiloVPN" for that user
//
// Exit codes: 2 for a command line that does not parse or a principal that is not a SID in
// standard form, 1 when not started by the service manager (or the dispatcher fails), else 0.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/broken_pipe.h"
#include "base/files.h"
#include "base/malloc_arenas.h"
#include "core/localipc/localipc.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/system.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/scm/dispatcher.h"
#include "service/runtime/errors.h"
#include "service/servicehost/handler.h"
#include "service/servicehost/host.h"

namespace {

using namespace quilo;

int BuildInfo() {
  std::string out;
  int code = releaseinfo::WriteBuildInfo(releaseinfo::Current(), out);
  if (code != 0) return code;
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

int HealthCheck() {
  base::Result<std::string> exe = servicehost::ExecutablePath();
  if (!exe) return 1;
  return windowsinstall::ValidateNativeLibraries(base::ParentPath(*exe)) ? 1 : 0;
}

// The flag set of the service: one string option "principal", written -principal or
// --principal, with its value after "=" or as the next argument. Anything else (a help request,
// an unknown flag, a missing value, an argument left over) is a parse error: nullopt.
std::optional<std::string> ParsePrincipal(const std::vector<std::string_view>& args) {
  std::string principal;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return std::nullopt;
    std::string_view name = a, value;
    bool has_value = false;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "principal") return std::nullopt;
    if (!has_value) {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    principal = std::string(value);
  }
  if (i != args.size()) return std::nullopt;
  return principal;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::UseFewMallocArenas();
  quilo::base::IgnoreBrokenPipe();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--build-info") return BuildInfo();
  if (args.size() == 1 && args[0] == "--health-check") return HealthCheck();

  std::optional<std::string> principal = ParsePrincipal(args);
  if (!principal || localipc::canonicalSID(*principal)) return 2;
  if (!scm::StartedByServiceManager()) return 1;

  const servicehost::HostOptions options = servicehost::ProductionHostOptions();
  // The principal's pipe folder, where the principal's launcher serves the owner bridge: only
  // root makes it. A folder that cannot be made does not keep the service from running; the
  // bridge's client checks the folder again and refuses one that is not the principal's own.
  if (base::Result<uint32_t> uid = identity::UidForSid(*principal)) {
    (void)pipe::EnsureUserFolder(options.server.paths, *uid);
  }

  auto dispatcher =
      scm::Dispatcher::Connect(base::Context::Background(), servicehost::kServiceName);
  if (!dispatcher) return 1;
  servicehost::DispatcherChannel channel(**dispatcher);
  servicehost::Execute(
      channel, *principal,
      [&](std::string_view p) { return servicehost::StartManagedWindows(p, options); },
      [](const base::Error& err) { return base::Is(err, runtime::ErrCleanupNotProven); });
  return 0;
}

/*
 * Builds the program's four fixed directories as strings, either as they stand or below another
 * root.
 */
#include "platform/paths/paths.h"

namespace quilo::paths {

namespace {
constexpr std::string_view kProgram = "/opt/Quilo VPN";
constexpr std::string_view kData = "/var/lib/Quilo VPN";
constexpr std::string_view kRun = "/run/quilo";
constexpr std::string_view kUserRun = "/run/user";
}  // namespace

MachinePaths MachinePaths::Default() {
  return {std::string(kProgram), std::string(kData), std::string(kRun), std::string(kUserRun)};
}

MachinePaths MachinePaths::UnderRoot(std::string_view root) {
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A root of "/" becomes empty, so paths do not begin with two slashes; "/srv/" loses its last
  // slash and gives "/srv/run/quilo".
  if (base == "/") base.clear();
  return {base + std::string(kProgram), base + std::string(kData), base + std::string(kRun),
          base + std::string(kUserRun)};
}

}  // namespace quilo::paths

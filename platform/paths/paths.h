// Where the system keeps its files on this machine.
//
// One value names the program folder, the data folder and the run folder (volatile state: pipes,
// machine-wide objects). Production code uses Default(); tests and the sandbox build their own
// value over a temporary root so that nothing touches the real machine folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilo::paths {

struct MachinePaths {
  std::string program;  // installed programs
  std::string data;     // machine-wide data
  std::string run;      // volatile state, recreated at boot; root-owned
  std::string user_run;  // parent of the per-user runtime folders ("<user_run>/<uid>")

  // The build-time defaults: "/opt/Quilo VPN", "/var/lib/Quilo VPN", "/run/quilo", "/run/user".
  static MachinePaths Default();
  // The same layout below root ("<root>/opt/Quilo VPN", ...), for tests and the sandbox.
  static MachinePaths UnderRoot(std::string_view root);

  // Local pipes live here: "<run>/pipe".
  std::string PipeFolder() const { return run + "/pipe"; }
  // Machine-wide named objects (mutexes, events): "<run>/objects".
  std::string ObjectFolder() const { return run + "/objects"; }
  // Named objects of one user: "<user_run>/<uid>/quilo-objects".
  std::string UserObjectFolder(uint32_t uid) const {
    return user_run + "/" + std::to_string(uid) + "/quilo-objects";
  }

  friend bool operator==(const MachinePaths&, const MachinePaths&) = default;
};

}  // namespace quilo::paths

namespace quilo::platform {
using MachinePaths = paths::MachinePaths;
}  // namespace quilo::platform

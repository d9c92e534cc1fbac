// The machine's start order for an installation, and the device access rule it needs.
//
// On a machine that systemd runs, the filter daemon must put its stored block in force before any
// network interface comes up, and the service manager (which starts the service) must come after
// it and stop with it. A first installation therefore writes two units: the filter daemon's,
// ordered before network-pre.target and pulling it in, and the service manager's, after it and
// requiring it. It also adds the rule that gives the seat's active user access to the TPM's
// resource manager, so that the app can keep its device key in the TPM. The initial rollback
// removes all three again.
//
// Files are replaced atomically and removed without following links. systemctl and udevadm are
// only asked to reload where systemd runs the machine; elsewhere (the sandbox, containers) the
// files are written and nothing is run. Failures: the file system's errors, or the command's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::transactions {

inline constexpr std::string_view kFilterUnit = "quilo-filterd.service";
inline constexpr std::string_view kManagerUnit = "quilo-scmd.service";
inline constexpr std::string_view kTpmRule = "70-quilo-tpm.rules";

// Where the start order goes and how the system is told about it.
struct BootOrder {
  // The machine's configuration folder: units in <etc>/systemd/system, rules in
  // <etc>/udev/rules.d.
  std::string etc = "/etc";
  // Where the setup package puts quilo-filterd and quilo-scmd.
  std::string daemons = "/usr/lib/quilo";
  // Whether systemd runs this machine (it is PID 1). Unset: false, nothing is run.
  std::function<bool()> systemd_running;
  // Runs one system command (argv[0] is the program's absolute path) to its end; its exit as an
  // error. Unset: commands fail.
  std::function<base::Error(const std::vector<std::string>& argv)> run;
};

// One file of the start order: where it goes and its exact bytes.
struct BootFile {
  std::string path;
  std::string content;
  friend bool operator==(const BootFile&, const BootFile&) = default;
};

// The two units and the rule, in the order they are written.
std::vector<BootFile> BootOrderFiles(const BootOrder& order);

// Writes the files (their folders made when missing, mode 0644), then where systemd runs:
// "systemctl daemon-reload", "systemctl enable" of both units, "udevadm control --reload" and
// "udevadm trigger" for the TPM devices. The first error is returned.
base::Error InstallBootOrder(const BootOrder& order);

// Undoes InstallBootOrder: where systemd runs, "systemctl disable" of both units first; then the
// files removed (one already gone is fine; a link or a folder in its place is refused and kept),
// and where systemd runs "systemctl daemon-reload" and "udevadm control --reload".
base::Error RemoveBootOrder(const BootOrder& order);

}  // namespace quilo::transactions

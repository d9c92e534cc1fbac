/*
 * Builds two systemd units and a udev rule as text, writes them below the configured folder and
 * takes them away again. Installing and removing both walk the list from BootOrderFiles, so a file
 * added there is covered in both directions. Installing writes the files before it runs a command,
 * because the reloads read what is on disk. Removing disables the units while their files still
 * exist and reloads once they are gone. Both stop at the first error and leave the steps already
 * done in place.
 */
#include "maintenance/transactions/boot_order.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "core/windowsinstall/layout.h"
#include "maintenance/transactions/boot_rule.h"

namespace quilo::transactions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
constexpr std::string_view kUdevadm = "/usr/bin/udevadm";

std::string unitFolder(const BootOrder& order) { return order.etc + "/systemd/system"; }
std::string ruleFolder(const BootOrder& order) { return order.etc + "/udev/rules.d"; }

// The filter daemon starts as early as a firewall does: before any interface is configured, and
// stops only at shutdown.
std::string filterUnit(const BootOrder& order) {
  // DefaultDependencies=no is needed because a service is otherwise ordered after sysinit.target,
  // the very target that pulls this one in. It also drops the implicit stop at shutdown, so
  // Conflicts and Before name shutdown.target by hand.
  return "# Written by the Quilo VPN installation.\n"
         "[Unit]\n"
         "Description=Quilo VPN filtering engine\n"
         "DefaultDependencies=no\n"
         "After=local-fs.target\n"
         "Before=network-pre.target shutdown.target\n"
         "Wants=network-pre.target\n"
         "Conflicts=shutdown.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         order.daemons +
         "/quilo-filterd\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=sysinit.target\n";
}

// The service manager runs only while the filter daemon does, so no service starts unguarded.
std::string managerUnit(const BootOrder& order) {
  // Requires alone sets no order between the two units, so After is needed beside it.
  return "# Written by the Quilo VPN installation.\n"
         "[Unit]\n"
         "Description=Quilo VPN service manager\n"
         "After=quilo-filterd.service\n"
         "Requires=quilo-filterd.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         order.daemons +
         "/quilo-scmd\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Calling an empty std::function throws, so the callback is tested first.
bool systemd(const BootOrder& order) { return order.systemd_running && order.systemd_running(); }

base::Error run(const BootOrder& order, std::vector<std::string> argv) {
  if (!order.run) return base::Error::New("no command runner for " + argv.front());
  return order.run(argv);
}

// Runs the commands in order; the first failure ends the run.
base::Error runAll(const BootOrder& order, const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& argv : commands) {
    if (base::Error err = run(order, argv)) return err;
  }
  return {};
}

base::Error removeFile(const std::string& path) {
  if (base::Error err = windowsinstall::NoReparse(path)) return err;
  std::error_code ec;
  // symlink_status describes the entry itself, where status would describe a link's target.
  const fs::file_status st = fs::symlink_status(fs::path(path), ec);
  // A missing entry may also set ec, so that one code passes on to the exists test, which counts
  // it as removed.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::OsErr("lstat", path, ec.value());
  if (!fs::exists(st)) return {};
  if (!fs::is_regular_file(st)) return base::OsErr("remove", path, EISDIR);
  // remove gives false with ec clear when the entry vanished after the check, which is no failure.
  if (!fs::remove(fs::path(path), ec) && ec) return base::OsErr("remove", path, ec.value());
  return {};
}

}  // namespace

// The filter unit must stay first: RemoveBootOrder takes front() as the sign that units were
// written.
std::vector<BootFile> BootOrderFiles(const BootOrder& order) {
  return {
      {base::JoinPath(unitFolder(order), kFilterUnit), filterUnit(order)},
      {base::JoinPath(unitFolder(order), kManagerUnit), managerUnit(order)},
      {base::JoinPath(ruleFolder(order), kTpmRule), std::string(generated::kTpmRuleText)},
  };
}

base::Error InstallBootOrder(const BootOrder& order) {
  for (const BootFile& file : BootOrderFiles(order)) {
    if (base::Error err = windowsinstall::NoReparse(file.path)) return err;
    if (auto made = base::MakeFolders(base::ParentPath(file.path), 0755); !made) {
      return made.error();
    }
    if (base::Error err = base::AtomicWrite(file.path, file.content, 0644)) return err;
  }
  if (!systemd(order)) return {};
  const std::string ctl(kSystemctl), udev(kUdevadm);
  // systemd must load the new units before it can enable them, and udev the new rule before the
  // trigger applies it to devices already present. Without --now, enable starts nothing here.
  return runAll(order, {
                           {ctl, "daemon-reload"},
                           {ctl, "enable", std::string(kFilterUnit), std::string(kManagerUnit)},
                           {udev, "control", "--reload"},
                           {udev, "trigger", "--subsystem-match=tpmrm", "--action=change"},
                       });
}

base::Error RemoveBootOrder(const BootOrder& order) {
  const std::string ctl(kSystemctl), udev(kUdevadm);
  const bool reload = systemd(order);
  std::error_code ec;
  const std::string unit = BootOrderFiles(order).front().path;
  // Units never written were never enabled: systemctl would refuse to disable them.
  if (reload && fs::exists(fs::symlink_status(fs::path(unit), ec))) {
    if (base::Error err =
            run(order, {ctl, "disable", std::string(kFilterUnit), std::string(kManagerUnit)})) {
      return err;
    }
  }
  // After a refusal halfway, a later call can finish the work, since files already gone are
  // skipped.
  for (const BootFile& file : BootOrderFiles(order)) {
    if (base::Error err = removeFile(file.path)) return err;
  }
  if (!reload) return {};
  return runAll(order, {{ctl, "daemon-reload"}, {udev, "control", "--reload"}});
}

}  // namespace quilo::transactions

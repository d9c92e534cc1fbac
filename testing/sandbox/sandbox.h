// The sandbox the end-to-end tests and the demo run the installed system in.
//
// It gives the calling process a mount namespace of its own (private propagation) and a network
// namespace that holds only loopback, puts fresh tmpfs over every machine folder the programs
// use, adds a test user (the principal) and a second administrator to private copies of
// /etc/passwd and /etc/group, and lays out an installation there the way an install would: the
// signed programs of the build in a release folder, its signed descriptor, the receipt, the
// installation record and the code-signing roots. The filter daemon starts first, as at a machine's
// boot; the service manager then runs the service "QuiloVPN" from that release, registered as an
// installer registers it.
//
// Nothing reaches the host: every mount lives in the private namespace and goes with it, and no
// packet leaves the namespace but for the world beside it (world.h), which holds the hosts the
// programs reach and is itself closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/layout.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace quilo::sandbox {

// Where each step says what it did.
using Log = std::function<void(const std::string&)>;

inline constexpr std::string_view kServiceName = "QuiloVPN";

// What the sandbox takes from a build tree (either preset's).
struct BuildTree {
  std::string dir;

  std::string Program(std::string_view name) const { return dir + "/bin/" + std::string(name); }
  std::string Signed(std::string_view name) const { return dir + "/signed/" + std::string(name); }
  // A signed program of the build's next release (linked a second time with the next identity).
  std::string SignedNext(std::string_view name) const {
    return dir + "/signed-next/" + std::string(name);
  }
  std::string CodeSigningRoot() const { return dir + "/codesign/dev-root.pem"; }
  std::string CodeSigner() const { return dir + "/codesign/dev-signer.pem"; }
  std::string ReleaseKey() const { return dir + "/releasekey/dev-release.pem"; }

  // Every file the sandbox needs is there; the error names the first one missing.
  base::Error Check() const;
};

// The programs of the release folder and the build files they come from: the build's own
// programs, signed.
std::map<std::string, std::string> ReleasePrograms(const BuildTree& build);
// The same for the build's next release: the programs linked again with the next identity, the
// stand-ins as they are.
std::map<std::string, std::string> NextReleasePrograms(const BuildTree& build);

// ---- Namespaces and machine folders ------------------------------------------------------------

// The calling process (which must have one thread) enters a new mount namespace with private
// propagation and a new network namespace with loopback up.
base::Error EnterNamespaces(const Log& log);
// A fresh /proc, for a process that is the first of a new PID namespace.
base::Error MountProc();
// Fresh tmpfs over /run and over each machine folder (program, data, registry, code-signing roots);
// a folder the host lacks is made inside a private overlay of its parent, so the host's own
// folders stay untouched.
base::Error PrivateMachineFolders(const Log& log);
// Empties the machine folders again (between tests in one process).
base::Error ClearMachineFolders();
// The machine folders, in the order they are made private.
std::vector<std::string> MachineFolders();
// The sandbox's own scratch folder on its private /run (its user database copies, overlay
// layers, the world's resolver file).
std::string ScratchFolder();
// Whether the calling process is inside the sandbox: its private /run with the scratch folder is
// in place, in a mount namespace other than the host's.
bool InsideSandbox();

// ---- Users -------------------------------------------------------------------------------------

struct TestUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string sid;
};

struct TestUsers {
  TestUser principal;  // the user the service serves
  TestUser admin;      // another administrator (member of sudo)
};

// Adds both users to private copies of /etc/passwd and /etc/group, bind-mounted over the
// originals, with a runtime folder /run/user/<uid> each. The principal is uid 1000 when that is
// free.
base::Result<TestUsers> AddTestUsers(const Log& log);

// ---- The administrator's consent ---------------------------------------------------------------

// Where the launcher finds the elevation tool, and the build's stand-in for it.
inline constexpr std::string_view kElevationTool = "/usr/bin/pkexec";
inline constexpr std::string_view kConsentStandIn = "quilo-consent-standin";

// Puts the build's consent stand-in at kElevationTool (root's, setuid, 04755) in a private
// overlay of its folder: inside the sandbox every "pkexec <program>" runs the program as root at
// once, as if the administrator had consented. Idempotent.
base::Error InstallConsentStandIn(const BuildTree& build, const Log& log);
// Makes the stand-in decline (exit 126, the program not run) from now on, or consent again.
base::Error DeclineConsent(bool decline);

// ---- The installation --------------------------------------------------------------------------

// A fault to lay out on purpose.
struct Alteration {
  std::string file;        // a file of the release ("quilo-service.exe")
  bool described = false;  // the descriptor lists the altered bytes (only the signature breaks)
};

struct InstallOptions {
  std::optional<Alteration> alter;
  // Release files taken from other build files (name -> file), in place of ReleasePrograms'.
  std::map<std::string, std::string> programs;
  // The release has a package as a downloaded one has (the zip of its files, whose size and
  // digest the descriptor names), kept in Installed::package to be offered on the feed.
  bool packaged = false;
};

struct Installed {
  windowsinstall::Layout layout;
  releaseinfo::Info info;
  std::string release_id;
  std::string release_folder;
  std::string owner_sid;
  std::string service_command_line;
  // With InstallOptions::packaged: the package, and the path of the descriptor's package_url.
  std::string package;
  std::string package_path;
  std::string ServicePath() const { return release_folder + "/quilo-service.exe"; }
};

// Lays out the installation for owner_sid in the (private) machine folders: the release folder
// with the build's signed programs, release.json describing exactly those files (with the
// identity the installed service prints with --build-info, published now) and release.sig made
// with the build tree's development release key, the receipt, the installation record and the
// development code-signing root as the machine's code-signing roots.
base::Result<Installed> LayOutInstallation(const BuildTree& build, std::string_view owner_sid,
                                           const InstallOptions& options, const Log& log);

// The byte of a signed program that the alteration flips: the last byte before its signature,
// which lies in the section table the loader never reads, so the program still runs and only its
// checks can tell.
base::Error AlterOneByte(std::string& signed_program);

// ---- The next release ---------------------------------------------------------------------------

// A signed release as the update feed offers it.
struct FeedRelease {
  releaseinfo::Info info;
  std::string release_id;
  std::string descriptor;    // "release.json"
  std::string signature;     // "release.sig"
  std::string package;       // the zip archive of the release's files
  std::string package_path;  // the path of the descriptor's package_url
};

// The build's next release: NextReleasePrograms and the license texts in a package (a zip of
// stored entries), described with the identity its service prints with --build-info, published
// now, and signed with the build tree's development release key; it verifies under the build's
// trust above the installed release.
// programs replaces release files as InstallOptions::programs does (a faulty release, say).
base::Result<FeedRelease> MakeNextRelease(const BuildTree& build, const Log& log,
                                          const std::map<std::string, std::string>& programs = {});

// ---- The filter daemon ---------------------------------------------------------------------------

// quilo-filterd of the build, started as a child with the machine's default folders: the first
// program of the machine's start, before the service manager starts any service. Start returns
// once it serves (by then the stored block is in force).
class FilterDaemonProcess {
 public:
  static base::Result<FilterDaemonProcess> Start(const BuildTree& build, const Log& log);
  FilterDaemonProcess(FilterDaemonProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)) {}
  FilterDaemonProcess& operator=(FilterDaemonProcess&&) = delete;
  // Stop() unless that was done.
  ~FilterDaemonProcess();

  pid_t pid() const { return pid_; }
  // SIGTERM and wait (a daemon that already ended is only reaped).
  base::Error Stop(const Log& log);

 private:
  explicit FilterDaemonProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// ---- The service manager and the service ---------------------------------------------------------

// quilo-scmd of the build, started as a child with the machine's default folders.
class ManagerProcess {
 public:
  static base::Result<ManagerProcess> Start(const BuildTree& build, const Log& log);
  ManagerProcess(ManagerProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ManagerProcess& operator=(ManagerProcess&&) = delete;
  // Stop() unless that was done.
  ~ManagerProcess();

  pid_t pid() const { return pid_; }
  // SIGTERM (the manager stops its services, then ends) and wait.
  base::Error Stop(const Log& log);

 private:
  explicit ManagerProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A client of the manager serving the machine's run folder, retried until it answers.
base::Result<scm::Manager> ConnectManager(std::chrono::milliseconds patience);

// Registers "QuiloVPN" as an installer does: own process, auto start, LocalSystem, the quoted
// program path with " --principal " and the owner, and crash-only restarts after 2 s, 5 s and
// 10 s with a reset period of a day.
base::Result<scm::Service> RegisterService(const base::Context& ctx, scm::Manager& manager,
                                           const Installed& installed, const Log& log);

// Polls the status (in real time, briefly) until pred holds or patience runs out.
base::Result<scm::ServiceStatus> WaitForStatus(
    const base::Context& ctx, const scm::Service& service,
    const std::function<bool(const scm::ServiceStatus&)>& pred, std::chrono::milliseconds patience);
// Starts the service and waits until it runs or has stopped again.
base::Result<scm::ServiceStatus> StartService(const base::Context& ctx, const scm::Service& service,
                                              const Log& log);
// Sends Stop (unless it has stopped) and waits until it has stopped.
base::Result<scm::ServiceStatus> StopService(const base::Context& ctx, const scm::Service& service,
                                             const Log& log);

// "running, pid 42" / "stopped, exit 1066 (service-specific 1)".
std::string DescribeStatus(const scm::ServiceStatus& status);

// The pipes the service serves for the owner: their socket paths.
base::Result<std::string> ControlPipePath(std::string_view owner_sid);
base::Result<std::string> ManagementPipePath(std::string_view owner_sid);

// ---- Commands ----------------------------------------------------------------------------------

struct RunResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string output;  // standard output, when captured
};

struct RunOptions {
  // Real uid `uid` with effective uid 0: an administrator's elevated process.
  bool elevated = false;
  // Standard output is captured in RunResult::output (otherwise inherited).
  bool capture = false;
  // Added to the environment; a PATH here goes before the standard one.
  std::map<std::string, std::string> env;
};

// Runs argv as uid (with its groups from the group file; root for 0) and waits. Environment:
// PATH, HOME, USER, LOGNAME, TERM and options.env. The program is looked up on that PATH. The
// working folder is the caller's when the user may enter it, else the user's home.
base::Result<RunResult> RunAs(uint32_t uid, const std::vector<std::string>& argv,
                              const RunOptions& options = {});

}  // namespace quilo::sandbox

// The maintenance program: its command line, the start-up checks every transaction mode passes,
// the dispatch to the transactions, the one JSON result line and the exit code.
//
// A run performs one operation. Transaction modes first prove that the program runs privileged
// (rejection 30, "identity_rejected") and find the system layout (33, "layout_rejected"); then
// everything runs under one 300 s limit. A stage that fails verification is rejection 31
// ("stage_rejected"), an owner that cannot be reached over the owner bridge for a first install
// rejection 32 ("owner_rejected"). A result line is printed exactly once for a transaction that
// produced a result and for a rejection; every other failure exits 1 without output, and a command
// line that does not parse exits 2 without output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/update/release.h"
#include "core/update/stage.h"
#include "core/update/transport.h"
#include "core/windowsinstall/layout.h"
#include "maintenance/transactions/manager.h"

namespace quilo::program {

// The time limit of everything a transaction mode does.
inline constexpr std::chrono::seconds kRunLimit{300};

// The modes of the command line; the text is the option without its leading "--".
enum class Mode {
  kBuildInfo,
  kHealthCheck,
  kSetup,
  kInstall,
  kRepair,
  kUpdate,
  kRecover,
  kUninstall,
  kWebView2,
  kBootstrap,
  kInspectInstall,
  kRepairBootstrap,
};
inline constexpr json::EnumText<Mode> kModeTexts[] = {
    {Mode::kBuildInfo, "build-info"},
    {Mode::kHealthCheck, "health-check"},
    {Mode::kSetup, "setup"},
    {Mode::kInstall, "install"},
    {Mode::kRepair, "repair"},
    {Mode::kUpdate, "update"},
    {Mode::kRecover, "recover"},
    {Mode::kUninstall, "uninstall"},
    {Mode::kWebView2, "webview2"},
    {Mode::kBootstrap, "bootstrap"},
    {Mode::kInspectInstall, "inspect-install"},
    {Mode::kRepairBootstrap, "repair-bootstrap"},
};
inline std::span<const json::EnumText<Mode>> JsonEnum(json::Tag<Mode>) { return kModeTexts; }

// One parsed command line.
struct Invocation {
  Mode mode = Mode::kBuildInfo;
  std::string operation_id;       // empty for build-info and health-check
  bool legacy_consent = false;    // setup
  bool reopen = false;            // update
  bool with_owner = false;        // uninstall
  bool stop_vpn = false;          // uninstall
  bool remove_user_data = false;  // uninstall
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// The command line (the arguments after the program's name, each matched exactly): the mode, its
// operation id and its flags. "installation_layout" for anything that is not one of the forms.
base::Result<Invocation> MaintenanceMode(std::span<const std::string> args);

// The rejections a run can end with before or instead of its transaction.
enum class Rejection : int {
  kIdentity = 30,  // "identity_rejected"
  kStage = 31,     // "stage_rejected"
  kOwner = 32,     // "owner_rejected"
  kLayout = 33,    // "layout_rejected"
};

// The result line: the JSON object of result and one newline, "DiagnosticCode" left out when
// empty, characters special in HTML escaped.
std::string ResultLine(const transactions::Result& result);
// The most a result line may hold.
inline constexpr size_t kResultLineLimit = 4096;
// The result of a result line (white space around it allowed); "installation_signature" for
// anything else.
base::Result<transactions::Result> ParseResultLine(std::string_view line);

// Appends the result line of a finished transaction to out and returns its exit code: with an
// error, "DiagnosticCode" is the management diagnosis and an empty "ErrorCode" is filled from the
// error (a transition code, else "busy", "signature_rejected" or "recovery_required"); 1 with an
// error, else 0.
int MaintenanceResult(const base::Error& err, transactions::Result result, std::string& out);

// Appends the line of a rejection (only "ErrorCode" set) and returns its exit code; a code that
// is no rejection prints "maintenance_rejected" and returns 1.
int MaintenanceRejection(int code, std::string& out);

// The owner of the installation as the owner bridge reaches it, for the modes that need one.
class Owner {
 public:
  virtual ~Owner() = default;
  // The owner's SID while the bridge is open and the owner's launcher lives; "" otherwise.
  virtual std::string SID() = 0;
  // The bridge is open and was opened for operation_id.
  virtual bool OpenFor(std::string_view operation_id) = 0;
  // Asks the owner's launcher for action and requires its acknowledgement.
  virtual base::Error Action(const base::Context& ctx, ownerbridge::Action action,
                             const windowsinstall::Layout& layout) = 0;
  // Asks the owner's launcher to reopen the installed app.
  virtual base::Error Relaunch(const base::Context& ctx, const windowsinstall::Layout& layout) = 0;
  // Closes the bridge (once; later calls succeed).
  virtual base::Error Close() = 0;
};

// What a run needs of the machine. SystemEnvironment() gives the real one; tests replace parts.
struct Environment {
  // The own process's identity is privileged (LocalSystem or an elevated administrator); an
  // identity that cannot be read is not.
  std::function<bool()> privileged;
  std::function<base::Result<windowsinstall::Layout>()> layout;
  std::function<releaseinfo::Info()> build_info;
  // The native libraries beside the program load.
  std::function<base::Error()> health_check;
  // The system's transaction manager for a layout.
  std::function<base::Result<transactions::Manager>(const windowsinstall::Layout&)> manager;
  // The stage of an operation, verified (as a repair stage when repair_stage).
  std::function<base::Result<update::StagedRelease>(
      const base::Context&, std::string_view operation_id, bool repair_stage,
      const windowsinstall::Layout&)>
      verified_stage;
  // Opens the owner bridge of the operation and verifies its server.
  std::function<base::Result<std::unique_ptr<Owner>>(
      const base::Context&, std::string_view operation_id, const windowsinstall::Layout&)>
      receive_owner;
  // The path of the running program's own executable.
  std::function<base::Result<std::string>()> own_image;
  // The client that update downloads go through.
  std::function<update::UpdateClient(const update::TrustPolicy&)> update_client;
  // The repair of Staging/<operation_id> run by that stage's own maintenance program
  // ("--repair"), its result line read back; the exit code other than 0 as process::ExitErr.
  // Unset, the repair runs in this process.
  std::function<transactions::Outcome(const base::Context&, std::string_view operation_id,
                                      const windowsinstall::Layout&, const update::TrustPolicy&)>
      staged_repair;
  // Makes the layout's folders and lock files for a first install's owner.
  std::function<base::Error(const windowsinstall::Layout&, std::string_view owner_sid)>
      ensure_layout;
  // The clock of the run's time limit; the real clock when null.
  base::Clock* clock = nullptr;
};

// The machine's own environment.
Environment SystemEnvironment();

// Runs the command line and returns the exit code; what the run prints is appended to out.
int RunMaintenance(std::span<const std::string> args, const Environment& env, std::string& out);

// The first install for the owner at the other end of the bridge: the operation is the stage
// folder's name, which must be Staging/<id> and the one the bridge was opened for, with an owner
// still there ("installation_layout", empty result); then the layout is made for the owner and
// the manager's install runs.
transactions::Outcome Install(const base::Context& ctx, Owner& owner,
                              const transactions::Manager& manager,
                              const windowsinstall::Layout& layout,
                              const update::StagedRelease& staged, const Environment& env);

// The operation id a first install's owner bridge must have been opened for (see Install).
base::Result<std::string> ownerOperation(Owner& owner, const windowsinstall::Layout& layout,
                                         const update::StagedRelease& staged);

}  // namespace quilo::program

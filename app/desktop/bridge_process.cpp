/*
 * Starts the launcher as a child process and waits until that very child serves the owner pipe of
 * one operation. StartOwnerBridgeProcess checks the operation id, the installation record, its own
 * process and the trust policy before anything is started, then the child's identity, and then
 * polls the pipe in awaitPipe. Record, identity, trust, start and pipe access come in as functions
 * of BridgeProcessEnv, so the sequence can run with others in their place. The child's pid ties
 * the last steps together: the pipe's server must have it.
 */
#include "app/desktop/bridge_process.h"

#include <thread>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/scope_guard.h"
#include "core/ownerbridge/ownerbridge.h"
#include "core/update/trust.h"
#include "core/windowsinstall/images.h"
#include "core/winidentity/winidentity.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"

namespace quilo::desktop {

namespace {

using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationRecoveryRequired;
using windowsinstall::ErrInstallationSignature;

// Copies the facts out, so they outlast the Close that both callers run on the identity when they
// return.
StartupProcess processOf(winidentity::Identity& id) {
  return StartupProcess{.privileged = id.Privileged(),
                        .system = id.system,
                        .elevated = id.elevated,
                        .sid = id.sid,
                        .session_id = id.session_id};
}

class ProcessChild final : public LauncherChild {
 public:
  explicit ProcessChild(process::Process process) : process_(std::move(process)) {
    // The reaper holds a handle of its own, so the child's exit is collected whether or not
    // anyone still looks at it.
    if (base::Result<process::Process> reaper = process_.Retain()) {
      std::thread([p = std::move(*reaper)]() mutable { (void)p.Wait(); }).detach();
    }
  }
  uint32_t Pid() const override { return process_.Pid(); }
  bool Alive() const override { return process_.Alive(); }
  // OpenProcess takes over the handle it is given, so it gets a retained one and process_ stays
  // usable for Pid and Alive. The result is built before the guard closes the identity.
  base::Result<LauncherProcess> Identify() override {
    base::Result<process::Process> held = process_.Retain();
    if (!held) return base::Fail(held.error());
    base::Result<winidentity::IdentityRef> id = winidentity::OpenProcess(std::move(*held));
    if (!id) return base::Fail(id.error());
    winidentity::Identity& child = **id;
    base::ScopeGuard close([&] { child.Close(); });
    return LauncherProcess{.process = processOf(child), .image_path = child.image_path};
  }

 private:
  process::Process process_;
};

base::Result<std::unique_ptr<LauncherChild>> startAuthenticatedLauncher(
    const windowsinstall::Layout& layout, const update::TrustPolicy& policy, std::string_view path,
    std::span<const std::string> args) {
  // The image is opened and authenticated once, and Spawn starts that same descriptor; another
  // file put at the path afterwards is not what runs.
  base::Result<base::UniqueFd> image = windowsinstall::OpenAuthenticatedImage(
      path, windowsinstall::kLauncherImage, "", layout, policy);
  if (!image) return base::Fail(image.error());
  // Not a session of its own: the check below wants the launcher in the app's session.
  process::SpawnOptions spawn;
  spawn.args.assign(args.begin(), args.end());
  spawn.working_dir = layout.root;
  base::Result<process::Process> started = process::Spawn(image->get(), spawn);
  if (!started) return base::Fail(started.error());
  return AdoptLauncherChild(std::move(*started));
}

base::Result<StartupProcess> ownProcess() {
  base::Result<winidentity::IdentityRef> id = winidentity::Open(process::CurrentPid());
  if (!id) return base::Fail(id.error());
  winidentity::Identity& self = **id;
  base::ScopeGuard close([&] { self.Close(); });
  return processOf(self);
}

// The started launcher after its checks: alive with its identity readable, else it has ended
// ("installation_recovery_required") or the identity's error.
base::Error checkChild(LauncherChild& child, const StartupProcess& app, std::string_view path) {
  base::Result<LauncherProcess> facts = child.Identify();
  if (!facts) return child.Alive() ? facts.error() : ErrInstallationRecoveryRequired;
  return LauncherChildAllowed(*facts, app, path) ? base::Error{} : ErrInstallationLayout;
}

// The wait for the child's pipe, up to env.limit (and the caller's context).
base::Error awaitPipe(const base::Context& ctx, LauncherChild& child, std::string_view name,
                      const BridgeProcessEnv& env) {
  base::Clock& clock = env.clock ? *env.clock : base::RealClock();
  auto [limit, end_limit] = base::WithTimeout(ctx, clock, env.limit);
  base::ScopeGuard release([&] { end_limit(); });
  while (child.Alive()) {
    auto [attempt, end_attempt] = base::WithTimeout(limit, clock, kBridgeTryLimit);
    base::Result<uint32_t> server = env.open_pipe(attempt, name);
    end_attempt();
    if (server) {
      // The pid alone could belong to a new process after the child's exit, so Alive is asked
      // after the comparison. With child pid 4100, a server with pid 4200 ends the wait at once
      // without another try; a match whose child has just died gives the same error.
      return *server == child.Pid() && child.Alive() ? base::Error{} : ErrInstallationSignature;
    }
    // Another user's process behind a name in this user's folder is a foreign server too.
    if (base::Is(server.error(), pipe::ErrWrongServer)) return ErrInstallationSignature;
    // Only the overall limit ends the wait here; a try that merely ran out of its own time leads
    // to another. The result of Sleep can be ignored because, once limit has ended, this check
    // sees it after the next failed try.
    if (base::Error done = limit.Err()) return done;
    // A pipe that is not there yet fails at once: wait a moment instead of spinning.
    (void)clock.Sleep(limit, kBridgeRetryPause);
  }
  return ErrInstallationRecoveryRequired;
}

}  // namespace

std::unique_ptr<LauncherChild> AdoptLauncherChild(process::Process process) {
  return std::make_unique<ProcessChild>(std::move(process));
}

// Being the same user is not enough: a child with the app's sid but in session 3, beside an app in
// session 2, is refused. An empty image path is refused before SamePath is asked.
bool LauncherChildAllowed(const LauncherProcess& child, const StartupProcess& app,
                          std::string_view launcher_path) {
  const StartupProcess& c = child.process;
  return !c.privileged && !c.system && !c.elevated && c.sid == app.sid &&
         c.session_id == app.session_id && !child.image_path.empty() &&
         windowsinstall::SamePath(child.image_path, launcher_path);
}

// The path comes first because the first argument is by convention the program's own name; the
// option and its value follow as separate arguments.
std::vector<std::string> LauncherArgs(std::string_view launcher_path,
                                      std::string_view operation_id) {
  return {std::string(launcher_path), std::string(kInstallerOwnerOption),
          std::string(operation_id)};
}

BridgeProcessEnv BridgeProcessEnv::System() { return For(paths::MachinePaths::Default()); }

// The pipe function keeps its own copy of machine, since the returned env outlives this call and
// the parameter is only a reference.
BridgeProcessEnv BridgeProcessEnv::For(const paths::MachinePaths& machine) {
  return BridgeProcessEnv{
      .record = [](const windowsinstall::Layout& l) { return windowsinstall::ReadInstallation(l); },
      .self = ownProcess,
      .trust = [] { return update::BuildTrust(); },
      .start = startAuthenticatedLauncher,
      .open_pipe =
          [machine](const base::Context& ctx, std::string_view name) {
            return openOwnerPipe(ctx, machine, identity::RealUid(), name);
          },
  };
}

// The connection serves only to learn who the server is: the pid is copied, the connection closed
// and no payload sent.
base::Result<uint32_t> openOwnerPipe(const base::Context& ctx, const paths::MachinePaths& machine,
                                     uint32_t uid, std::string_view name) {
  base::Result<pipe::Connection> conn = pipe::DialUser(ctx, machine, uid, name);
  if (!conn) return base::Fail(conn.error());
  const uint32_t server = conn->ServerPid();
  conn->Close();
  return server;
}

base::Error StartOwnerBridgeProcess(const base::Context& ctx, std::string_view operation_id,
                                    const windowsinstall::Layout& layout,
                                    const BridgeProcessEnv& env) {
  // Checked first, because the id goes into the launcher's arguments and the pipe's name below.
  if (!base::IsFileSafeId(operation_id)) return ErrInstallationLayout;
  base::Result<windowsinstall::Installation> record = env.record(layout);
  if (!record) return record.error();
  base::Result<StartupProcess> self = env.self();
  if (!self) return self.error();
  if (!StartupProcessAllowed(*self, record->owner_sid)) return ErrInstallationLayout;
  base::Result<update::TrustPolicy> policy = env.trust();
  if (!policy) return policy.error();
  const std::string launcher = base::JoinPath(layout.root, windowsinstall::kLauncherImage);
  const std::vector<std::string> args = LauncherArgs(launcher, operation_id);
  base::Result<std::unique_ptr<LauncherChild>> child = env.start(layout, *policy, launcher, args);
  if (!child) return child.error();
  // The identity is checked before the pipe wait, so a child in the wrong session or from another
  // path fails here without using up env.limit.
  if (base::Error err = checkChild(**child, *self, launcher)) return err;
  base::Result<std::string> name = ownerbridge::OwnerEndpoint(operation_id);
  if (!name) return name.error();
  return awaitPipe(ctx, **child, *name, env);
}

base::Error startUpdateOwnerBridge(const base::Context& ctx, std::string_view operation_id) {
  base::Result<windowsinstall::Layout> layout = windowsinstall::SystemLayout();
  if (!layout) return layout.error();
  return StartOwnerBridgeProcess(ctx, operation_id, *layout);
}

}  // namespace quilo::desktop

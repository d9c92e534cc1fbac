#include "service/servicehost/host.h"

#include <utility>

#include "base/files.h"
#include "base/task_group.h"
#include "core/management/registry.h"
#include "core/management/server.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "service/servicehost/coordinator.h"
#include "service/servicehost/runtime_wiring.h"
#include "service/servicehost/spawn.h"

namespace quilo::servicehost {

namespace wi = windowsinstall;

namespace {

// A host that holds only the control server.
class ControlOnlyHost final : public ManagedService {
 public:
  explicit ControlOnlyHost(std::unique_ptr<runtime::Server> server) : server_(std::move(server)) {}
  const base::Event& Done() const override { return server_->Done(); }
  base::Error Shutdown(const base::Context& ctx) override { return server_->Shutdown(ctx); }

 private:
  std::unique_ptr<runtime::Server> server_;
};

// The host of an installed release: the control server, the update coordinator, the UI leases
// and the tasks of the management pipe and the coordinator.
class InstalledHost final : public ManagedService {
 public:
  InstalledHost() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // Dropped without a successful Shutdown (a failed start, or a cleanup that could not be
  // proven): the tasks still end and the control server still lets go of the pipe and the
  // machine admission.
  ~InstalledHost() override { stopTasks(); }

  const base::Event& Done() const override { return server_->Done(); }

  base::Error Shutdown(const base::Context& ctx) override {
    if (base::Error err = server_->Shutdown(ctx)) return err;
    stopTasks();
    return {};
  }

  void stopTasks() {
    cancel_();
    tasks_.Wait();
    if (ui_) (void)ui_->Close();
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<runtime::Server> server_;
  std::shared_ptr<management::UIRegistry> ui_;
  std::shared_ptr<SpawnRegistry> spawns_;
  std::unique_ptr<CoordinatorPart> coordinator_;
  base::TaskGroup tasks_;  // the management pipe and the coordinator
};

base::Result<std::unique_ptr<ManagedService>> startInstalled(std::string_view principal,
                                                             const HostOptions& options,
                                                             const releaseinfo::Info& info) {
  const paths::MachinePaths& machine = options.server.paths;
  // 2. The install layout.
  base::Result<wi::Layout> layout = options.layout ? options.layout() : wi::LayoutFor(machine);
  if (!layout) return base::Fail(layout.error());
  // 3. The running executable.
  base::Result<std::string> exe =
      options.executable_path ? options.executable_path() : ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  const std::string exe_folder(base::ParentPath(*exe));
  // 4. The boot mode and the booted installation record.
  base::Result<BootMetadata> boot = bootMetadata(principal, *exe, *layout, info);
  if (!boot) return base::Fail(boot.error());
  const bool normal = boot->mode.empty();
  // 5. The update trust policy.
  base::Result<update::TrustPolicy> policy = options.trust ? options.trust() : BuildTrust();
  if (!policy) return base::Fail(policy.error());
  // 6. The running executable is the service program of a release the records vouch for.
  if (base::Error err =
          wi::AuthenticateImage(*exe, wi::kServiceImage, boot->mode, *layout, *policy)) {
    return base::Fail(err);
  }
  // 7. The install admission file.
  if (base::Error err = wi::EnsureAdmission(*layout)) return base::Fail(err);
  // Who this process is, for the registration checks now and the coordinator later.
  base::Result<ProcessFacts> self = options.process_facts
                                        ? options.process_facts()
                                        : CurrentProcessFacts(options.started_by_service_manager);
  if (!self) return base::Fail(self.error());
  self->exe_path = *exe;
  auto connect_manager = options.service_manager
                             ? options.service_manager
                             : std::function<base::Result<scm::Manager>()>(
                                   [run = machine.run] { return scm::Manager::Connect(run); });
  auto display_version =
      options.reconcile_display_version
          ? options.reconcile_display_version
          : std::function<base::Error(const wi::Layout&)>(
                [](const wi::Layout& l) { return wi::ReconcileDisplayVersion(l); });
  // 8. Normal mode: the service registration and its crash-restart actions, then the display
  // version of the uninstall entry (whose failure does not matter).
  if (normal) {
    base::Result<scm::Manager> manager = connect_manager();
    if (!manager) return base::Fail(manager.error());
    if (base::Error err =
            ReconcileServiceCrashRecovery(base::Context::Background(), principal, true, *layout,
                                          *policy, info, *self, *manager)) {
      return base::Fail(err);
    }
    (void)display_version(*layout);
  }
  // 9. The booted release's signed descriptor.
  base::Result<update::VerifiedRelease> verified = VerifyBootedRelease(*boot, *layout, *policy);
  if (!verified) return base::Fail(verified.error());
  // 10. The native library beside the program is the descriptor's.
  base::Result<base::UniqueFd> library = OpenNativeLibraryOfRelease(exe_folder, *verified);
  if (!library) return base::Fail(library.error());
  // 11. It loads: the file just checked, not whatever its path names by now.
  if (base::Error err = wi::ValidateNativeLibrary(*library)) return base::Fail(err);
  library->reset();

  // 12. The control server, reserved for the operation outside normal mode.
  auto host = std::make_unique<InstalledHost>();
  runtime::MaintenanceToken token;
  if (normal) {
    base::Result<std::unique_ptr<runtime::Server>> server =
        runtime::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    host->server_ = std::move(*server);
  } else {
    base::Result<runtime::RestrictedServer> server =
        runtime::StartRestricted(principal, boot->mode, options.server);
    if (!server) return base::Fail(server.error());
    host->server_ = std::move(server->server);
    token = server->token;
  }
  // From here a failure must shut the control server down before it returns.
  auto abandon = [&](base::Error err) -> base::Result<std::unique_ptr<ManagedService>> {
    host->cancel_();
    (void)host->server_->Shutdown(base::Context::Background());
    host->stopTasks();
    return base::Fail(std::move(err));
  };

  // 13. The host record and its UI leases.
  host->ui_ = std::make_shared<management::UIRegistry>();
  host->spawns_ = std::make_shared<SpawnRegistry>();

  // 14. The update coordinator.
  CoordinatorInputs inputs{.principal = std::string(principal),
                           .info = info,
                           .layout = *layout,
                           .policy = *policy,
                           .self = *self,
                           .initial_operation = boot->mode,
                           .initial_token = token,
                           .server = host->server_.get(),
                           .ui = host->ui_,
                           .spawns = host->spawns_,
                           .service_manager = connect_manager,
                           .reconcile_display_version = display_version};
  base::Result<std::unique_ptr<CoordinatorPart>> coordinator = NewCoordinator(inputs);
  if (!coordinator) return abandon(coordinator.error());
  host->coordinator_ = std::move(*coordinator);

  // 15. The management pipe, once it listens.
  auto ready = std::make_shared<base::Queue<base::Error>>(1);
  InstalledHost* h = host.get();
  const management::ServeOptions serve{.paths = machine,
                                       .exchange_deadline = options.management_deadline};
  const bool started = host->tasks_.Go([h, ready, serve, owner = std::string(principal)] {
    CoordinatorPart* c = h->coordinator_.get();
    base::Error err = management::ServeReady(
        h->ctx_, owner,
        [c](const management::Peer& peer, const management::Request& request) {
          return c->Handle(peer, request);
        },
        ready.get(), serve);
    if (err) {
      // The pipe failed while serving: stop the service through the control server's Done.
      h->cancel_();
      (void)h->server_->Shutdown(base::Context::Background());
    }
  });
  if (!started) return abandon(base::Error::New("management task could not be started"));
  base::Result<base::Error> listening = ready->Pop(base::Context::Background());
  if (!listening) return abandon(listening.error());
  if (*listening) return abandon(*listening);

  // 16. The coordinator's loop.
  if (!host->tasks_.Go([h] { return h->coordinator_->Run(h->ctx_); })) {
    return abandon(base::Error::New("coordinator task could not be started"));
  }
  // 17.
  return std::unique_ptr<ManagedService>(std::move(host));
}

}  // namespace

base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& options) {
  // 1. The release identity; a development build outside an installation serves only the
  // control pipe.
  const releaseinfo::Info info = options.info ? *options.info : releaseinfo::Current();
  if (info.channel == "development" && info.revision == "unpackaged") {
    base::Result<std::unique_ptr<runtime::Server>> server =
        runtime::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    return std::unique_ptr<ManagedService>(new ControlOnlyHost(std::move(*server)));
  }
  return startInstalled(principal, options, info);
}

HostOptions ProductionHostOptions() {
  HostOptions options;
  options.server.runtime = ServiceRuntimeOptions(options.server.paths);
  options.started_by_service_manager = true;
  return options;
}

base::Result<std::string> ExecutablePath() {
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<process::Process> p = process::Process::Open(self->Pid());
  if (!p) return base::Fail(p.error());
  return p->ImagePath();
}

base::Result<ProcessFacts> CurrentProcessFacts(bool as_service) {
  base::Result<identity::Token> self = identity::Token::OfCurrentProcess();
  if (!self) return base::Fail(self.error());
  base::Result<identity::TokenInfo> info = self->Query();
  if (!info) return base::Fail(info.error());
  return ProcessFacts{
      .exe_path = "", .pid = self->Pid(), .system = info->system, .as_service = as_service};
}

}  // namespace quilo::servicehost

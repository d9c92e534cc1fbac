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

// What the checks of an installed start found, for the servers and the coordinator.
struct Checked {
  wi::Layout layout;
  std::string exe;
  BootMetadata boot;
  update::TrustPolicy policy;
  ProcessFacts self;  // who this process is
  std::function<base::Result<scm::Manager>()> connect_manager;
  std::function<base::Error(const wi::Layout&)> display_version;
  bool normal() const { return boot.mode.empty(); }
};

// The install layout, the running executable and its boot mode, the update trust policy, the
// image the records vouch for and the install admission file; the first failure otherwise.
base::Result<Checked> checkInstallation(std::string_view principal, const HostOptions& options,
                                        const releaseinfo::Info& info) {
  const paths::MachinePaths& machine = options.server.paths;
  Checked c;
  base::Result<wi::Layout> layout = options.layout ? options.layout() : wi::LayoutFor(machine);
  if (!layout) return base::Fail(layout.error());
  c.layout = std::move(*layout);
  base::Result<std::string> exe =
      options.executable_path ? options.executable_path() : ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  c.exe = std::move(*exe);
  // The boot mode and the booted installation record.
  base::Result<BootMetadata> boot = bootMetadata(principal, c.exe, c.layout, info);
  if (!boot) return base::Fail(boot.error());
  c.boot = std::move(*boot);
  base::Result<update::TrustPolicy> policy = options.trust ? options.trust() : BuildTrust();
  if (!policy) return base::Fail(policy.error());
  c.policy = std::move(*policy);
  // The running executable is the service program of a release the records vouch for.
  if (base::Error err =
          wi::AuthenticateImage(c.exe, wi::kServiceImage, c.boot.mode, c.layout, c.policy)) {
    return base::Fail(err);
  }
  if (base::Error err = wi::EnsureAdmission(c.layout)) return base::Fail(err);
  // Who this process is, for the registration checks now and the coordinator later.
  base::Result<ProcessFacts> self = options.process_facts
                                        ? options.process_facts()
                                        : CurrentProcessFacts(options.started_by_service_manager);
  if (!self) return base::Fail(self.error());
  c.self = std::move(*self);
  c.self.exe_path = c.exe;
  c.connect_manager = options.service_manager
                          ? options.service_manager
                          : std::function<base::Result<scm::Manager>()>(
                                [run = machine.run] { return scm::Manager::Connect(run); });
  c.display_version = options.reconcile_display_version
                          ? options.reconcile_display_version
                          : std::function<base::Error(const wi::Layout&)>(
                                [](const wi::Layout& l) { return wi::ReconcileDisplayVersion(l); });
  return c;
}

// In normal mode the service registration and its crash-restart actions, then the display version
// of the uninstall entry (whose failure does not matter); in every mode the booted release's
// signed descriptor and the native library beside the program, which must be the descriptor's
// and load. The first failure otherwise.
base::Error checkRelease(std::string_view principal, const releaseinfo::Info& info,
                         const Checked& c) {
  if (c.normal()) {
    base::Result<scm::Manager> manager = c.connect_manager();
    if (!manager) return manager.error();
    if (base::Error err =
            ReconcileServiceCrashRecovery(base::Context::Background(), principal, true, c.layout,
                                          c.policy, info, c.self, *manager)) {
      return err;
    }
    (void)c.display_version(c.layout);
  }
  base::Result<update::VerifiedRelease> verified = VerifyBootedRelease(c.boot, c.layout, c.policy);
  if (!verified) return verified.error();
  base::Result<base::UniqueFd> library =
      OpenNativeLibraryOfRelease(base::ParentPath(c.exe), *verified);
  if (!library) return library.error();
  // It loads: the file just checked, not whatever its path names by now.
  if (base::Error err = wi::ValidateNativeLibrary(*library)) return err;
  library->reset();
  return {};
}

// Starts the host's control server, reserved for the operation outside normal mode; the
// reservation's token (empty in normal mode) or the server's error.
base::Result<runtime::MaintenanceToken> startControl(InstalledHost& host,
                                                     std::string_view principal,
                                                     const HostOptions& options, const Checked& c) {
  if (c.normal()) {
    base::Result<std::unique_ptr<runtime::Server>> server =
        runtime::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    host.server_ = std::move(*server);
    return runtime::MaintenanceToken{};
  }
  base::Result<runtime::RestrictedServer> server =
      runtime::StartRestricted(principal, c.boot.mode, options.server);
  if (!server) return base::Fail(server.error());
  host.server_ = std::move(server->server);
  return server->token;
}

// Serves the owner's management pipe on one of the host's tasks, answered by its coordinator, and
// returns once the pipe listens; the listen error or a task that could not start otherwise.
base::Error startManagement(InstalledHost& host, std::string_view principal,
                            const HostOptions& options) {
  auto ready = std::make_shared<base::Queue<base::Error>>(1);
  InstalledHost* h = &host;
  const management::ServeOptions serve{.paths = options.server.paths,
                                       .exchange_deadline = options.management_deadline};
  const bool started = host.tasks_.Go([h, ready, serve, owner = std::string(principal)] {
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
  if (!started) return base::Error::New("management task could not be started");
  base::Result<base::Error> listening = ready->Pop(base::Context::Background());
  if (!listening) return listening.error();
  return *listening;
}

base::Result<std::unique_ptr<ManagedService>> startInstalled(std::string_view principal,
                                                             const HostOptions& options,
                                                             const releaseinfo::Info& info) {
  base::Result<Checked> checked = checkInstallation(principal, options, info);
  if (!checked) return base::Fail(checked.error());
  if (base::Error err = checkRelease(principal, info, *checked)) return base::Fail(err);

  auto host = std::make_unique<InstalledHost>();
  base::Result<runtime::MaintenanceToken> token = startControl(*host, principal, options, *checked);
  if (!token) return base::Fail(token.error());
  // From here a failure must shut the control server down before it returns.
  auto abandon = [&](base::Error err) -> base::Result<std::unique_ptr<ManagedService>> {
    host->cancel_();
    (void)host->server_->Shutdown(base::Context::Background());
    host->stopTasks();
    return base::Fail(std::move(err));
  };

  // The host record and its UI leases.
  host->ui_ = std::make_shared<management::UIRegistry>();
  host->spawns_ = std::make_shared<SpawnRegistry>();
  CoordinatorInputs inputs{.principal = std::string(principal),
                           .info = info,
                           .layout = checked->layout,
                           .policy = checked->policy,
                           .self = checked->self,
                           .initial_operation = checked->boot.mode,
                           .initial_token = *token,
                           .server = host->server_.get(),
                           .ui = host->ui_,
                           .spawns = host->spawns_,
                           .service_manager = checked->connect_manager,
                           .reconcile_display_version = checked->display_version};
  base::Result<std::unique_ptr<CoordinatorPart>> coordinator = NewCoordinator(inputs);
  if (!coordinator) return abandon(coordinator.error());
  host->coordinator_ = std::move(*coordinator);

  if (base::Error err = startManagement(*host, principal, options)) return abandon(err);
  InstalledHost* h = host.get();
  if (!host->tasks_.Go([h] { return h->coordinator_->Run(h->ctx_); })) {
    return abandon(base::Error::New("coordinator task could not be started"));
  }
  return std::unique_ptr<ManagedService>(std::move(host));
}

}  // namespace

base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& options) {
  // The release identity; a development build outside an installation serves only the control
  // pipe.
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

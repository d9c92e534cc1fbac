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

// The options with every unset collaborator in its production form, filled once, so that the
// start uses them as they are.
HostOptions withDefaults(const HostOptions& given) {
  HostOptions o = given;
  if (!o.info) o.info = releaseinfo::Current();
  if (!o.layout) o.layout = [machine = o.server.paths] { return wi::LayoutFor(machine); };
  if (!o.executable_path) o.executable_path = [] { return ExecutablePath(); };
  if (!o.trust) o.trust = [] { return BuildTrust(); };
  if (!o.service_manager) {
    o.service_manager = [run = o.server.paths.run] { return scm::Manager::Connect(run); };
  }
  if (!o.process_facts) {
    o.process_facts = [as_service = o.started_by_service_manager] {
      return CurrentProcessFacts(as_service);
    };
  }
  if (!o.reconcile_display_version) {
    o.reconcile_display_version = [](const wi::Layout& l) {
      return wi::ReconcileDisplayVersion(l);
    };
  }
  return o;
}

// What the checks of an installed start establish before anything is served.
struct Proven {
  wi::Layout layout;
  std::string exe;  // the running executable
  BootMetadata boot;
  update::TrustPolicy policy;
  ProcessFacts self;  // with exe_path filled in

  bool normal() const { return boot.mode.empty(); }
};

// The install layout, the boot mode, and the proof that the running executable is the service
// program of a release the records vouch for; then the install admission file.
base::Result<Proven> proveInstalled(std::string_view principal, const HostOptions& options) {
  base::Result<wi::Layout> layout = options.layout();
  if (!layout) return base::Fail(layout.error());
  base::Result<std::string> exe = options.executable_path();
  if (!exe) return base::Fail(exe.error());
  base::Result<BootMetadata> boot = bootMetadata(principal, *exe, *layout, *options.info);
  if (!boot) return base::Fail(boot.error());
  base::Result<update::TrustPolicy> policy = options.trust();
  if (!policy) return base::Fail(policy.error());
  if (base::Error err =
          wi::AuthenticateImage(*exe, wi::kServiceImage, boot->mode, *layout, *policy)) {
    return base::Fail(err);
  }
  if (base::Error err = wi::EnsureAdmission(*layout, principal)) return base::Fail(err);
  // Who this process is, for the registration checks now and the coordinator later.
  base::Result<ProcessFacts> self = options.process_facts();
  if (!self) return base::Fail(self.error());
  self->exe_path = *exe;
  return Proven{std::move(*layout), std::move(*exe), std::move(*boot), std::move(*policy),
                std::move(*self)};
}

// Normal mode: the service registration and its crash-restart actions, then the display version
// of the uninstall entry (whose failure does not matter).
base::Error reconcileRegistration(std::string_view principal, const HostOptions& options,
                                  const Proven& p) {
  base::Result<scm::Manager> manager = options.service_manager();
  if (!manager) return manager.error();
  if (base::Error err =
          ReconcileServiceCrashRecovery(base::Context::Background(), principal, true, p.layout,
                                        p.policy, *options.info, p.self, *manager)) {
    return err;
  }
  (void)options.reconcile_display_version(p.layout);
  return {};
}

// The booted release's signed descriptor, and the native library beside the program is its and
// loads: the file just checked, not whatever its path names by now.
base::Error checkNativeLibrary(const Proven& p) {
  base::Result<update::VerifiedRelease> verified = VerifyBootedRelease(p.boot, p.layout, p.policy);
  if (!verified) return verified.error();
  base::Result<base::UniqueFd> library =
      OpenNativeLibraryOfRelease(std::string(base::ParentPath(p.exe)), *verified);
  if (!library) return library.error();
  return wi::ValidateNativeLibrary(*library);
}

// The control server, reserved for the operation outside normal mode (its token comes back).
base::Result<runtime::MaintenanceToken> startControl(InstalledHost& host,
                                                     std::string_view principal,
                                                     const HostOptions& options, const Proven& p) {
  if (p.normal()) {
    base::Result<std::unique_ptr<runtime::Server>> server =
        runtime::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    host.server_ = std::move(*server);
    return runtime::MaintenanceToken{};
  }
  base::Result<runtime::RestrictedServer> server =
      runtime::StartRestricted(principal, p.boot.mode, options.server);
  if (!server) return base::Fail(server.error());
  host.server_ = std::move(server->server);
  return server->token;
}

// The management pipe served by a task of the host; returns once it listens (or failed to).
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

// Beside the control server: the host record and its UI leases, the update coordinator, the
// management pipe once it listens, then the coordinator's loop.
base::Error startParts(InstalledHost& host, std::string_view principal, const HostOptions& options,
                       const Proven& p, const runtime::MaintenanceToken& token) {
  host.ui_ = std::make_shared<management::UIRegistry>();
  host.spawns_ = std::make_shared<SpawnRegistry>();
  CoordinatorInputs inputs{.principal = std::string(principal),
                           .info = *options.info,
                           .layout = p.layout,
                           .policy = p.policy,
                           .self = p.self,
                           .initial_operation = p.boot.mode,
                           .initial_token = token,
                           .server = host.server_.get(),
                           .ui = host.ui_,
                           .spawns = host.spawns_,
                           .service_manager = options.service_manager,
                           .reconcile_display_version = options.reconcile_display_version};
  base::Result<std::unique_ptr<CoordinatorPart>> coordinator = NewCoordinator(inputs);
  if (!coordinator) return coordinator.error();
  host.coordinator_ = std::move(*coordinator);
  if (base::Error err = startManagement(host, principal, options)) return err;
  InstalledHost* h = &host;
  if (!host.tasks_.Go([h] { return h->coordinator_->Run(h->ctx_); })) {
    return base::Error::New("coordinator task could not be started");
  }
  return {};
}

// The start of an installed release, on options whose collaborators are all set.
base::Result<std::unique_ptr<ManagedService>> startInstalled(std::string_view principal,
                                                             const HostOptions& options) {
  base::Result<Proven> proven = proveInstalled(principal, options);
  if (!proven) return base::Fail(proven.error());
  if (proven->normal()) {
    if (base::Error err = reconcileRegistration(principal, options, *proven)) {
      return base::Fail(err);
    }
  }
  if (base::Error err = checkNativeLibrary(*proven)) return base::Fail(err);

  auto host = std::make_unique<InstalledHost>();
  base::Result<runtime::MaintenanceToken> token = startControl(*host, principal, options, *proven);
  if (!token) return base::Fail(token.error());
  // From here a failure must shut the control server down before it returns.
  if (base::Error err = startParts(*host, principal, options, *proven, *token)) {
    host->cancel_();
    (void)host->server_->Shutdown(base::Context::Background());
    host->stopTasks();
    return base::Fail(std::move(err));
  }
  return std::unique_ptr<ManagedService>(std::move(host));
}

}  // namespace

base::Result<std::unique_ptr<ManagedService>> StartManagedWindows(std::string_view principal,
                                                                  const HostOptions& given) {
  const HostOptions options = withDefaults(given);
  // A development build outside an installation serves only the control pipe.
  const releaseinfo::Info& info = *options.info;
  if (info.channel == "development" && info.revision == "unpackaged") {
    base::Result<std::unique_ptr<runtime::Server>> server =
        runtime::Start(principal, options.server);
    if (!server) return base::Fail(server.error());
    return std::unique_ptr<ManagedService>(new ControlOnlyHost(std::move(*server)));
  }
  return startInstalled(principal, options);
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

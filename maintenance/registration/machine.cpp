/*
 * Carries a service through an installation transaction by talking to two parties: the service
 * manager, for registration and state, and the running service itself, over its management pipe.
 * NativeManager checks the caller's rights and puts one ScmMachine behind a transaction manager,
 * which Apply, Repair and Recover then run. The machine remembers the owner, the operation and the
 * service's epoch between calls. Reserve on a running service, or StartMaintenance, has to learn
 * the epoch before Finish or the health view can send it. A registration is checked before it is
 * written and read back afterwards.
 */
#include "maintenance/registration/machine.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"
#include "core/update/trust.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/system.h"
#include "core/winidentity/winidentity.h"
#include "maintenance/health/health.h"
#include "platform/fileinfo/fileinfo.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/scm/client.h"
#include "platform/scm/scm.h"

namespace quilo::registration {

namespace wi = windowsinstall;
using management::Command;
using wi::ManagementStep;

namespace {

// Calls of the service manager that take no context from their caller are bounded by this.
constexpr std::chrono::seconds kManagerCallLimit{30};

// Two fields have no counterpart here and are dropped: `exists`, and `restart_on_crash`, which
// Configure applies in a separate call once the registration is written.
scm::ServiceConfig toScm(const wi::SCMConfig& c) {
  return scm::ServiceConfig{.service_type = c.service_type,
                            .start_type = c.start_type,
                            .error_control = c.error_control,
                            .binary_path_name = c.binary_path_name,
                            .load_order_group = c.load_order_group,
                            .tag_id = c.tag_id,
                            .dependencies = c.dependencies,
                            .service_start_name = c.service_start_name,
                            .display_name = c.display_name,
                            .description = c.description,
                            .sid_type = c.sid_type,
                            .delayed_auto_start = c.delayed_auto_start};
}

// `exists` is fixed to true, so this may only be called with a configuration queried from a
// service that was really opened. `restart` comes from a second query, because the manager's
// configuration does not carry it.
wi::SCMConfig fromScm(const scm::ServiceConfig& c, bool restart) {
  return wi::SCMConfig{.restart_on_crash = restart,
                       .exists = true,
                       .service_type = c.service_type,
                       .start_type = c.start_type,
                       .error_control = c.error_control,
                       .binary_path_name = c.binary_path_name,
                       .load_order_group = c.load_order_group,
                       .tag_id = c.tag_id,
                       .dependencies = c.dependencies,
                       .service_start_name = c.service_start_name,
                       .display_name = c.display_name,
                       .description = c.description,
                       .sid_type = c.sid_type,
                       .delayed_auto_start = c.delayed_auto_start};
}

// The registration read back equals what was written (the account in any letter case).
bool sameRegistration(const scm::ServiceConfig& got, const scm::ServiceConfig& want) {
  // Works on copies so that the account can be made identical once it has matched without regard
  // to case. The plain comparison then covers the other fields exactly: "localsystem" against
  // "LocalSystem" passes, while a display name that differs only in case does not.
  scm::ServiceConfig a = got, b = want;
  if (!base::EqualAsciiFold(a.service_start_name, b.service_start_name)) return false;
  a.service_start_name = b.service_start_name;
  return a == b;
}

// Runs a system program (root's, in root's folders) with its output discarded; a non-zero exit
// is process::ExitErr.
base::Error runSystemCommand(const std::vector<std::string>& argv) {
  // argv must not be empty, since its first element is the path that is opened. The opened
  // descriptor is what gets run, so the file that passed the ownership check is the file executed,
  // even if the path is replaced in between.
  base::Result<base::UniqueFd> image = base::OpenRootOwnedFile(argv.front(), "/");
  if (!image) return image.error();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
  base::Result<int> code = process::RunWithOutput(ctx, image->get(), {.args = argv},
                                                  [](std::string_view) { return base::Error{}; });
  cancel();
  // A program that could not be run, or ran out of time, gives its own error; only one that
  // finished with a non-zero code becomes an ExitErr.
  if (!code) return code.error();
  return *code == 0 ? base::Error{} : process::ExitErr(*code);
}

// The manager is kept beside the service because Configure still needs it to create a service that
// was not found.
struct Opened {
  std::optional<scm::Manager> manager;
  std::optional<scm::Service> service;
};

// The manager and the service; a missing service leaves `service` empty (no error).
base::Result<Opened> openService(const base::Context& ctx, const paths::MachinePaths& paths) {
  base::Result<scm::Manager> manager = scm::Manager::Connect(paths.run);
  if (!manager) return base::Fail(manager.error());
  Opened o;
  base::Result<scm::Service> service = manager->Open(ctx, kServiceName);
  // Moved in before the result of Open is looked at, so that the return for a missing service also
  // carries a usable manager.
  o.manager.emplace(std::move(*manager));
  if (!service) {
    // Only this one error means absence. Any other, such as a refused access, has to fail, or
    // callers would take an unreadable service for one that is not installed and report success.
    if (base::Is(service.error(), scm::ErrServiceDoesNotExist)) return o;
    return base::Fail(service.error());
  }
  o.service.emplace(std::move(*service));
  return o;
}

// Both codes must be zero: a service can report a failure of its own in the second, so 0 with 3 is
// as much a failed stop as 5 with 0.
bool cleanStop(const scm::ServiceStatus& st) {
  return st.win32_exit_code == 0 && st.service_exit_code == 0;
}

}  // namespace

ScmMachine::ScmMachine(wi::Layout layout, MachineOptions options)
    : layout_(std::move(layout)), options_(std::move(options)) {
  // A reference into `options_`, so the defaults filled in below are the hooks that
  // InstallBootOrder and RemoveBootOrder use later. A hook the caller has set is left alone.
  transactions::BootOrder& boot = options_.boot_order;
  if (!boot.systemd_running) {
    boot.systemd_running = [] {
      // A failed lookup counts as systemd not running.
      base::Result<bool> present = fileinfo::EntryExists("/run/systemd/system");
      return present && *present;
    };
  }
  if (!boot.run) boot.run = runSystemCommand;
}

base::Error ScmMachine::InstallBootOrder() {
  return transactions::InstallBootOrder(options_.boot_order);
}

base::Error ScmMachine::RemoveBootOrder() {
  return transactions::RemoveBootOrder(options_.boot_order);
}

// Paces the status polls only; the 30 s limits on manager calls always use the real clock. A clock
// passed in the options is not owned and must outlive the machine.
base::Clock& ScmMachine::clock() const {
  return options_.clock ? *options_.clock : base::RealClock();
}

base::Result<std::string> ScmMachine::OwnerSID() {
  // An empty string means the owner is not known yet. A failed lookup stores nothing, so the next
  // call tries again.
  if (!owner_.empty()) return owner_;
  base::Result<std::string> owner = transactions::InstallationOwner(layout_);
  if (!owner) return owner;
  owner_ = *owner;
  return owner_;
}

// Every request dials a new connection and closes it before the answer is judged, so no pipe stays
// open between steps. The step in the error tells the caller how far the request got.
base::Result<management::Response> ScmMachine::Request(const base::Context& ctx, Command command,
                                                       std::string_view operation_id,
                                                       std::string_view release_id,
                                                       std::string_view epoch) {
  base::Result<std::string> owner = OwnerSID();
  if (!owner) {
    return base::Fail(
        wi::ManagementFailed(command, ManagementStep::kOwner, std::nullopt, owner.error()));
  }
  base::Result<management::Client> client =
      management::Dial(ctx, *owner, {.paths = options_.paths, .call_limit = options_.call_limit});
  if (!client) {
    return base::Fail(
        wi::ManagementFailed(command, ManagementStep::kDial, std::nullopt, client.error()));
  }
  management::Request request{.version = 1,
                              .command = command,
                              .epoch = std::string(epoch),
                              .operation_id = std::string(operation_id),
                              .release_id = std::string(release_id)};
  base::Result<management::Response> response = client->Call(ctx, request);
  (void)client->Close();
  if (!response) {
    return base::Fail(
        wi::ManagementFailed(command, ManagementStep::kCall, std::nullopt, response.error()));
  }
  // The service was reached and refused. Its reply code travels in the error, unlike the earlier
  // steps, which have none to give.
  if (response->code != management::ReplyCode::kOK) {
    return base::Fail(wi::ManagementFailed(command, ManagementStep::kResponse, response->code,
                                           transactions::ErrInstallationBusy));
  }
  return response;
}

base::Result<wi::SCMConfig> ScmMachine::ReadConfig() {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
  base::Result<Opened> o = openService(ctx, options_.paths);
  cancel();
  if (!o) return base::Fail(o.error());
  // The default value stands for "not installed"; Reserve reads its `exists` to decide whether
  // there is anything to reserve.
  if (!o->service) return wi::SCMConfig{};
  // The first context is already cancelled, so the queries get a new one with its own 30 s. The
  // whole read may therefore take up to about twice that limit.
  auto [ctx2, cancel2] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
  base::Result<scm::ServiceConfig> config = o->service->QueryConfig(ctx2);
  // The crash setting is read only if the configuration was. The false used otherwise never
  // reaches the caller, because the configuration's error is returned first.
  base::Result<bool> restart =
      config ? wi::ReadCrashRecovery(ctx2, *o->service) : base::Result<bool>(false);
  cancel2();
  if (!config) return base::Fail(config.error());
  if (!restart) return base::Fail(restart.error());
  return fromScm(*config, *restart);
}

base::Error ScmMachine::Reserve(const base::Context& ctx, std::string_view operation_id,
                                std::string_view release_id) {
  base::Result<wi::SCMConfig> config = ReadConfig();
  if (!config) return config.error();
  // Recorded before the check for a service, so the health view has the operation to send even
  // when there was nothing to reserve.
  operation_ = std::string(operation_id);
  if (!config->exists) return {};
  base::Result<Opened> o = openService(ctx, options_.paths);
  if (!o) return o.error();
  // The service may have been removed since ReadConfig saw it; that counts as no service too.
  if (!o->service) return {};
  base::Result<scm::ServiceStatus> status = o->service->QueryStatus(ctx);
  if (!status) return status.error();
  switch (status->current_state) {
    case scm::kStopped:
      // A service that stopped in failure is recovery's to judge.
      return cleanStop(*status) ? base::Error{} : wi::ErrInstallationRecoveryRequired;
    case scm::kRunning: {
      // The epoch is unknown at this point, so "recover" goes out with the zero epoch and its
      // answer supplies the one that "begin_maintenance" must carry. The two requests cannot be
      // swapped.
      base::Result<management::Response> recovered =
          Request(ctx, Command::kRecover, operation_id, release_id, kZeroEpoch);
      if (!recovered) return recovered.error();
      epoch_ = recovered->epoch;
      base::Result<management::Response> begun =
          Request(ctx, Command::kBeginMaintenance, operation_id, release_id, epoch_);
      return begun ? base::Error{} : begun.error();
    }
    // Pending and paused states end here at once. Reserve does not wait for them to settle; trying
    // again is up to the caller.
    default:
      return transactions::ErrInstallationBusy;
  }
}

base::Error ScmMachine::StopAndJoin(const base::Context& ctx) { return stopAndJoin(ctx, false); }

base::Error ScmMachine::StopAndJoinAfterFailure(const base::Context& ctx) {
  return stopAndJoin(ctx, true);
}

// Success needs two things at once: the manager reports the service stopped, and the process seen
// at the start is gone. `failed_exit_stops` changes only whether a stop with a failure code is
// accepted.
base::Error ScmMachine::stopAndJoin(const base::Context& ctx, bool failed_exit_stops) {
  base::Result<Opened> o = openService(ctx, options_.paths);
  if (!o) return o.error();
  if (!o->service) return {};
  const scm::Service& service = *o->service;
  // The manager must not restart the service while it is being replaced.
  if (base::Error err = wi::SuspendCrashRecoveryForMaintenance(ctx, service)) return err;
  base::Result<scm::ServiceStatus> status = service.QueryStatus(ctx);
  if (!status) return status.error();
  // The very process that runs now is held before anything else, so its exit is what is proven.
  std::optional<process::Process> running;
  // A process id of 0 means there is no process to wait for. If the process ended between the
  // status query and the open, that is fine as well and `running` stays empty; any other failure
  // to open it ends the stop, since its exit could not be proven.
  if (status->process_id != 0) {
    base::Result<process::Process> p = process::Process::Open(status->process_id);
    if (p) {
      running.emplace(std::move(*p));
    } else if (!base::Is(p.error(), process::ErrNoProcess)) {
      return p.error();
    }
  }
  // A service still starting (a crash restart under way, say) takes no control yet; it is asked
  // again on the next poll, until it runs, stops or ends on its own.
  bool asked = false;
  // Sends the stop control until it has been accepted once. `asked` then keeps later polls from
  // sending it again while the service is shutting down.
  auto askToStop = [&](uint32_t state) -> base::Error {
    if (asked || state == scm::kStopped || state == scm::kStopPending) return {};
    base::Result<scm::ServiceStatus> sent = service.Control(ctx, scm::kControlStop);
    // "Not active" means the service stopped between the query and the control, which is the
    // wanted result, so it counts as asked.
    if (sent || base::Is(sent.error(), scm::ErrServiceNotActive)) {
      asked = true;
      return {};
    }
    // `asked` stays false here, which is what makes the next poll try again. For example, a
    // service found starting refuses the control, is seen running 50 ms later and accepts it then.
    // The same refusal from a service in another state is returned as an error.
    if (state == scm::kStartPending && base::Is(sent.error(), scm::ErrServiceCannotAcceptControl)) {
      return {};
    }
    return sent.error();
  };
  if (base::Error err = askToStop(status->current_state)) return err;
  while (true) {
    status = service.QueryStatus(ctx);
    if (!status) return status.error();
    // The exit codes are judged as soon as the state is stopped, even if the process is still
    // alive. With acceptable codes and a live process, control falls through to the sleep and the
    // state is read again, so files are not replaced under a process that is still exiting.
    if (status->current_state == scm::kStopped) {
      if (!cleanStop(*status) && !failed_exit_stops) return wi::ErrInstallationRecoveryRequired;
      if (!running || !running->Alive()) return {};
    } else if (base::Error err = askToStop(status->current_state)) {
      return err;
    }
    // The loop has no limit of its own: a service that hangs while stopping keeps it polling until
    // the caller's context ends.
    if (base::Error err = clock().Sleep(ctx, kStatusPoll)) return err;
  }
}

// Fills `parts` only on success, with the image path, the literal "--principal" and the owner SID
// in that order. Configure relies on these positions.
base::Error ScmMachine::validateConfig(const wi::SCMConfig& c, std::vector<std::string>& parts) {
  if (!c.exists || c.service_type != scm::kServiceWin32OwnProcess ||
      !base::EqualAsciiFold(c.service_start_name, scm::kLocalSystem) ||
      !c.load_order_group.empty() || c.tag_id != 0) {
    return wi::ErrInstallationLayout;
  }
  // The line is split by the service manager's own quoting rules, so an image path with spaces
  // still counts as one part. A fourth argument, or a missing SID, is refused.
  base::Result<std::vector<std::string>> split = scm::SplitCommandLine(c.binary_path_name);
  if (!split || split->size() != 3 || (*split)[1] != "--principal" ||
      !winidentity::ValidOwnerSID((*split)[2])) {
    return wi::ErrInstallationLayout;
  }
  const std::string& exe = (*split)[0];
  if (wi::NoReparse(exe) || base::BaseName(exe) != wi::kServiceImage) {
    return wi::ErrInstallationLayout;
  }
  // The releases folder itself does not count as a place inside it.
  const bool released = wi::Within(layout_.releases, exe) && !wi::SamePath(layout_.releases, exe);
  // The exception reads the journal and inspects files, so it is consulted only for an image
  // outside the releases folder. The checks above apply to the earlier service too.
  if (!released && !legacyException(c)) return wi::ErrInstallationLayout;
  parts = std::move(*split);
  return {};
}

// The earlier installer's own service, configured back only while a migration is being undone
// and only when its files are still the ones the migration recorded.
bool ScmMachine::legacyException(const wi::SCMConfig& c) {
  if (!options_.legacy_inspect) return false;
  // The journal on disk must show a migration, in its rolling-back phase, with a recorded proof.
  // In any other phase, or with an unreadable journal, the earlier service is refused.
  base::Result<wi::Journal> journal = wi::ReadJournal(layout_);
  if (!journal || journal->kind != wi::JournalKind::kMigration ||
      journal->phase != wi::JournalPhase::kRollingBack || !journal->legacy) {
    return false;
  }
  if (!wi::ValidLegacyConfig(journal->legacy->owner_sid, layout_, c)) return false;
  // The files are inspected anew and the result compared with the recorded proof as a whole, so a
  // change since the migration began makes the two differ and the configuration is refused.
  base::Result<wi::LegacyProof> fresh = options_.legacy_inspect(layout_, c);
  return fresh && *fresh == *journal->legacy;
}

base::Error ScmMachine::Configure(const wi::SCMConfig& c) {
  std::vector<std::string> parts;
  if (base::Error err = validateConfig(c, parts)) return err;
  // Taken from the validated command line before the manager is contacted, replacing any owner
  // looked up earlier. Later requests dial with this SID, even if a step below fails.
  owner_ = parts[2];
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
  // Cancels the context on each of the many returns below; a plain call at the end would be
  // skipped by the early ones.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  base::Result<Opened> o = openService(ctx, options_.paths);
  if (!o) return o.error();
  scm::ServiceConfig want = toScm(c);
  if (!o->service) {
    // A new service gets a command line built afresh from the checked parts. It is stored in
    // `want` as well, so the comparison at the end is made against what was written and not
    // against the caller's spelling. An existing service is given the caller's line as it stands.
    base::Result<std::string> line = scm::JoinCommandLine(parts);
    if (!line) return wi::ErrInstallationLayout;
    want.binary_path_name = *line;
    base::Result<scm::Service> created = o->manager->Create(ctx, kServiceName, want);
    if (!created) return created.error();
    o->service.emplace(std::move(*created));
  } else if (base::Error err = o->service->ChangeConfig(ctx, want)) {
    // The whole registration is replaced: dependencies and a load order group that the
    // configuration does not have are cleared, not left behind.
    return err;
  }
  // Crash restart is set apart from the registration, so it is applied after both the create and
  // the change path.
  if (base::Error err = wi::ConfigureCrashRecovery(ctx, *o->service, c.restart_on_crash)) {
    return err;
  }
  // The registration must now be the configuration, read back from the manager.
  base::Result<scm::ServiceConfig> got = o->service->QueryConfig(ctx);
  if (!got) return got.error();
  base::Result<bool> restart = wi::ReadCrashRecovery(ctx, *o->service);
  if (!restart) return restart.error();
  // A mismatch is found only after the manager has accepted the writes, and nothing is undone
  // here; the caller must not take this error to mean that the registration is unchanged.
  if (!sameRegistration(*got, want) || *restart != c.restart_on_crash) {
    return wi::ErrInstallationLayout;
  }
  return {};
}

base::Error ScmMachine::StartMaintenance(const base::Context& ctx, std::string_view operation_id) {
  operation_ = std::string(operation_id);
  base::Result<Opened> o = openService(ctx, options_.paths);
  if (!o) return o.error();
  if (!o->service) return scm::ErrServiceDoesNotExist;
  // A service that already runs is not an error: the loop below only needs it to answer.
  if (base::Error err = o->service->Start(ctx);
      err && !base::Is(err, scm::ErrServiceAlreadyRunning)) {
    return err;
  }
  while (true) {
    base::Result<scm::ServiceStatus> status = o->service->QueryStatus(ctx);
    if (!status) return status.error();
    // Any stop ends the wait, even one with both codes 0, because a service that has just been
    // started should be running.
    if (status->current_state == scm::kStopped) return wi::ErrInstallationRecoveryRequired;
    if (status->current_state == scm::kRunning) {
      // The pipe opens a moment after the service reports running.
      base::Result<management::Response> answer =
          Request(ctx, Command::kRecover, operation_id, "", kZeroEpoch);
      // A failed request is deliberately not returned, whichever step failed. The loop polls on
      // until the service answers, stops, or the context ends; a pipe that is not open on the
      // first poll simply costs another 50 ms.
      if (answer) {
        epoch_ = answer->epoch;
        return {};
      }
    }
    if (base::Error err = clock().Sleep(ctx, kStatusPoll)) return err;
  }
}

base::Error ScmMachine::Finish(const base::Context& ctx, std::string_view operation_id) {
  // Sends the epoch learnt last. After a restart that is the one from StartMaintenance, which
  // replaced the one Reserve had stored.
  base::Result<management::Response> r =
      Request(ctx, Command::kFinishMaintenance, operation_id, "", epoch_);
  return r ? base::Error{} : r.error();
}

base::Error ScmMachine::Delete() {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  base::Result<Opened> o = openService(ctx, options_.paths);
  if (!o) return o.error();
  if (!o->service) return {};
  base::Result<scm::ServiceStatus> status = o->service->QueryStatus(ctx);
  // An unreadable status is treated like a service that still runs, and its own error is dropped.
  // Callers therefore have to bring the service to a stop first.
  if (!status || status->current_state != scm::kStopped) return transactions::ErrInstallationBusy;
  return o->service->Delete(ctx);
}

// The running service as the health check sees it through this machine.
class ScmMachine::HealthView : public health::ServiceView {
 public:
  // Keeps only a reference, so the view must not outlive the machine; Health creates it for a
  // single call. As a nested class it can read the machine's private operation and epoch.
  explicit HealthView(ScmMachine& m) : m_(m) {}
  base::Result<management::Response> BeginMaintenance(const base::Context& ctx,
                                                      std::string_view release_id) override {
    // Reuses the operation and epoch already held by the machine, so the service sees the request
    // as part of the same maintenance; only the release id comes from the health check.
    return m_.Request(ctx, Command::kBeginMaintenance, m_.operation_, release_id, m_.epoch_);
  }
  base::Result<scm::ServiceStatus> Status() override {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::RealClock(), kManagerCallLimit);
    base::Result<Opened> o = openService(ctx, m_.options_.paths);
    // A missing service is an error here, whereas Reserve, stopping and Delete take it as success:
    // there is nothing whose health could be checked.
    base::Result<scm::ServiceStatus> status =
        !o            ? base::Result<scm::ServiceStatus>(base::Fail(o.error()))
        : !o->service ? base::Result<scm::ServiceStatus>(base::Fail(scm::ErrServiceDoesNotExist))
                      : o->service->QueryStatus(ctx);
    cancel();
    return status;
  }
  base::Result<std::string> Owner() override { return m_.OwnerSID(); }
  base::Result<wi::SCMConfig> Config() override { return m_.ReadConfig(); }

 private:
  ScmMachine& m_;
};

base::Error ScmMachine::Health(const base::Context& ctx, std::string_view release_id) {
  HealthView view(*this);
  return health::Health(ctx, layout_, release_id, view);
}

// The checks come first, so a bad layout or a caller without the rights fails before the trust
// policy is built or a machine exists.
base::Result<transactions::Manager> NativeManager(const wi::Layout& layout, NativeOptions options) {
  if (base::Error err = layout.Validate()) return base::Fail(err);
  {
    base::Result<identity::Token> token = identity::Token::OfCurrentProcess();
    if (!token) return base::Fail(token.error());
    base::Result<identity::TokenInfo> info = token->Query();
    if (!info) return base::Fail(info.error());
    // Either one is enough: a LocalSystem process passes without being elevated, and an elevated
    // administrator passes without being LocalSystem.
    if (!info->system && !info->elevated) return base::Fail(wi::ErrInstallationLayout);
  }
  base::Result<update::TrustPolicy> policy =
      options.build_trust ? options.build_trust() : update::BuildTrust();
  if (!policy) return base::Fail(policy.error());
  transactions::Manager m;
  m.policy = std::move(*policy);
  // The machine is held by a shared pointer, so copies of the manager work on the same one and
  // share its learnt epoch and owner. `options.machine` is moved from here and must not be read
  // afterwards.
  m.ops = std::make_shared<ScmMachine>(layout, std::move(options.machine));
  m.probe = [](const base::Context& ctx, const std::string& folder) {
    return health::ProbeWholeRelease(ctx, folder);
  };
  m.sync_display_version = [](const wi::Layout& l) { return wi::ReconcileDisplayVersion(l); };
  return m;
}

transactions::Outcome Apply(const base::Context& ctx, std::string_view operation_id,
                            const wi::Layout& layout, const update::StagedRelease& staged,
                            NativeOptions options) {
  // The manager, and with it the machine's remembered state, lives for this one call; nothing
  // learnt here carries over to a later Repair or Recover.
  base::Result<transactions::Manager> m = NativeManager(layout, std::move(options));
  if (!m) return transactions::Outcome{.error = m.error()};
  return m->Apply(ctx, operation_id, false, layout, staged);
}

transactions::Outcome Repair(const base::Context& ctx, const wi::Layout& layout,
                             const update::StagedRelease& staged, NativeOptions options) {
  base::Result<transactions::Manager> m = NativeManager(layout, std::move(options));
  if (!m) return transactions::Outcome{.error = m.error()};
  return m->Repair(ctx, layout, staged);
}

// Takes neither a staged release nor an operation id, since the work to resume is described by the
// journal found under the layout.
transactions::Outcome Recover(const base::Context& ctx, const wi::Layout& layout,
                              NativeOptions options) {
  base::Result<transactions::Manager> m = NativeManager(layout, std::move(options));
  if (!m) return transactions::Outcome{.error = m.error()};
  return m->Recover(ctx, layout);
}

}  // namespace quilo::registration

/*
 * Judges one release by running its programs and then by examining the live service. Programs
 * start through runProgram, which feeds their output to a sink: a BoundedOutput when the identity
 * is wanted, one that drops everything for a health check. Health first gets the folder's identity
 * from checkFolder, then holds the service's maintenance reply and registration against that
 * identity, the release id and the owner. The process id from the service's status goes to
 * InspectServiceProcess last. Each stage returns at its first failure, so later stages can rely on
 * what earlier ones established.
 */
#include "maintenance/health/health.h"

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/json/json.h"
#include "core/windowsinstall/failure_codes.h"
#include "core/windowsinstall/images.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace quilo::health {

namespace wi = windowsinstall;

namespace {

constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// Runs the program file at path with one argument, its output to sink, started as a verified
// image is: from the open file, in its own folder, in a new session.
base::Error runProgram(const base::Context& ctx, const std::string& path, std::string_view arg,
                       const process::OutputSink& sink) {
  // The descriptor stays owned by this frame until RunWithOutput has returned. Once the file is
  // open, path serves only as the child's first argument and to find its working folder.
  base::Result<base::UniqueFd> image = wi::OpenProgramFile(path);
  if (!image) return image.error();
  process::SpawnOptions options;
  options.args = {path, std::string(arg)};
  options.working_dir = std::string(base::ParentPath(path));
  options.new_session = true;
  base::Result<int> code = process::RunWithOutput(ctx, image->get(), options, sink);
  if (!code) return code.error();
  // A nonzero exit code becomes an error here, so callers have a single result to test.
  if (*code != 0) return process::ExitErr(*code);
  return {};
}

base::Result<releaseinfo::Info> decodeBuildInfo(std::string_view text) {
  base::Result<releaseinfo::Info> info =
      json::DecodeStrict<releaseinfo::Info>(text, kBuildInfoLimit);
  // The decoder's own error gives way to ErrInstallationSignature, wrapped so that base::Is still
  // finds it beneath the added text.
  if (!info) return base::Fail(base::Wrap(wi::ErrInstallationSignature, "%w: build information"));
  // Text that decodes can still hold unacceptable values, so validation is a second gate; its
  // wording is kept in the message.
  if (base::Error err = releaseinfo::Validate(*info)) {
    return base::Fail(base::Wrap(wi::ErrInstallationSignature, "%w: " + err.Text()));
  }
  return info;
}

ProcessCheck checkFailed(std::string step, base::Error err) {
  return ProcessCheck{std::move(step), std::move(err)};
}

}  // namespace

base::Error BoundedOutput::Write(std::string_view bytes) {
  // data_ never grows past limit_, so the subtraction cannot wrap, and comparing with the room
  // left avoids a sum that could overflow. With a limit of 4096 and 4000 bytes held, 96 are left:
  // a chunk of 97 is refused whole, one of 96 fits.
  if (bytes.size() > limit_ - data_.size()) return wi::ErrInstallationLayout;
  data_.append(bytes);
  return {};
}

base::Result<releaseinfo::Info> QueryBuildInfo(const base::Context& ctx, const std::string& path) {
  BoundedOutput out(kBuildInfoLimit);
  base::Error err = runProgram(ctx, path, "--build-info",
                               [&out](std::string_view chunk) { return out.Write(chunk); });
  // Output is decoded only after exit code 0, so an identity printed by a program that then fails
  // does not count.
  if (err) return base::Fail(err);
  return decodeBuildInfo(out.Data());
}

base::Result<releaseinfo::Info> ProbeWholeRelease(const base::Context& ctx,
                                                  const std::string& folder) {
  std::optional<releaseinfo::Info> reference;
  for (std::string_view program : kReleasePrograms) {
    base::Result<releaseinfo::Info> info = QueryBuildInfo(ctx, base::JoinPath(folder, program));
    if (!info) return info;
    // The first program's identity becomes the reference for the later ones. If the first is the
    // odd one out, the message names the second, since that is where the difference shows.
    if (!reference) {
      reference = std::move(*info);
    } else if (*info != *reference) {
      return base::Fail(base::Wrap(wi::ErrInstallationSignature,
                                   "%w: " + std::string(program) + " reports another release"));
    }
  }
  // kReleasePrograms is not empty, so a loop that ran to its end has set reference.
  return *reference;
}

base::Error RunHealthCheck(const base::Context& ctx, const std::string& path) {
  // The sink accepts every chunk, so unlike in QueryBuildInfo the amount of output cannot fail the
  // check.
  return runProgram(ctx, path, "--health-check", [](std::string_view) { return base::Error{}; });
}

ProcessCheck InspectServiceProcess(uint32_t pid, std::string_view expected_path) {
  // Health turns pid 0 away earlier, under "scm"; this guard serves direct callers.
  if (pid == 0) return checkFailed("process_open", wi::ErrInstallationRecoveryRequired);
  base::Result<process::Process> proc = process::Process::Open(pid);
  if (!proc) return checkFailed("process_open", proc.error());
  base::Result<process::Credentials> ids = proc->ReadIds();
  if (!ids) return checkFailed("process_account", ids.error());
  base::Result<std::string> user = identity::SidForUid(ids->real_uid);
  if (!user) return checkFailed("process_account", user.error());
  if (*user != kLocalSystemSid) return checkFailed("process_account", wi::ErrInstallationSignature);
  base::Result<std::string> image = proc->ImagePath();
  if (!image) return checkFailed("process_image", image.error());
  if (!wi::SamePath(*image, expected_path)) {
    return checkFailed("process_image", wi::ErrInstallationSignature);
  }
  // Only whether the start time can be read matters; the value is not kept. Alive is asked last,
  // so a process that ended during the earlier reads does not pass.
  base::Result<uint64_t> started = proc->StartTime();
  if (!started) return checkFailed("process", started.error());
  if (!proc->Alive()) return checkFailed("process", wi::ErrInstallationRecoveryRequired);
  return {"process", {}};
}

namespace {

// Steps 1 to 3: the folder and what its programs say of themselves.
base::Result<releaseinfo::Info> checkFolder(const base::Context& ctx, const std::string& folder) {
  // The identity comes first, so the two health checks run only for programs already shown to
  // report one release.
  base::Result<releaseinfo::Info> identity = ProbeWholeRelease(ctx, folder);
  if (!identity) return base::Fail(wi::HealthFailed("identity", identity.error()));
  if (base::Error err = RunHealthCheck(ctx, base::JoinPath(folder, wi::kServiceImage))) {
    return base::Fail(wi::HealthFailed("service", err));
  }
  if (base::Error err = RunHealthCheck(ctx, base::JoinPath(folder, wi::kAppImage))) {
    return base::Fail(wi::HealthFailed("frontend", err));
  }
  return identity;
}

}  // namespace

base::Error Health(const base::Context& ctx, const wi::Layout& layout, std::string_view release_id,
                   ServiceView& service) {
  base::Result<std::string> folder = layout.ReleasePath(release_id);
  if (!folder) return wi::HealthFailed("layout", folder.error());
  base::Result<releaseinfo::Info> identity = checkFolder(ctx, *folder);
  // checkFolder has already put the step on its error, so it is returned without another wrapping.
  if (!identity) return identity.error();

  base::Result<management::Response> reply = service.BeginMaintenance(ctx, release_id);
  if (!reply) return wi::HealthFailed("management", reply.error());
  if (reply->info != *identity) return wi::HealthFailed("metadata", wi::ErrInstallationSignature);

  base::Result<scm::ServiceStatus> status = service.Status();
  if (!status) return wi::HealthFailed("scm", status.error());
  // A running state without a process id is refused too, because the inspection at the end needs
  // the id.
  if (status->current_state != scm::kRunning || status->process_id == 0) {
    return wi::HealthFailed("scm", wi::ErrInstallationRecoveryRequired);
  }
  base::Result<std::string> owner = service.Owner();
  if (!owner) return wi::HealthFailed("scm", owner.error());

  base::Result<wi::SCMConfig> config = service.Config();
  if (!config) return wi::HealthFailed("process_account", config.error());
  // A temporary record that carries the two values the registration is checked against: the owner
  // just read and the release under test.
  wi::Installation own;
  own.owner_sid = *owner;
  own.active_release_id = std::string(release_id);
  if (!wi::ValidOwnConfig(layout, *config, own)) {
    return wi::HealthFailed("process_account", wi::ErrInstallationSignature);
  }

  ProcessCheck check =
      InspectServiceProcess(status->process_id, base::JoinPath(*folder, wi::kServiceImage));
  if (check.error) return wi::HealthFailed(check.step, check.error);
  return {};
}

}  // namespace quilo::health

// One check of the update feed and the reload of the ready release after a restart.
#include <string>
#include <utility>

#include "base/files.h"
#include "core/update/download.h"
#include "core/windowsinstall/records.h"
#include "service/updater/coordinator.h"

namespace quilo::updater {

namespace wi = windowsinstall;

namespace {

// Passed to fetch as the largest body accepted. With 64 for the signature, a 65-byte answer fails
// with ErrPackage and is not cut down to fit.
constexpr size_t kDescriptorLimit = 65536;
constexpr size_t kSignatureLimit = 64;

// The time comes from the options, so a caller's clock decides both the moment used in
// verification and the validated_at written to the ready record.
base::Time nowOf(const Options& o) { return base::Time::FromSystemClock(o.now()); }

// Returns an owning copy, because the views must not outlive the response. A missing header gives
// an empty string; as an ETag, that makes the next check ask without a condition.
std::string firstValue(const http::Response& r, std::string_view name) {
  std::vector<std::string_view> values = r.Values(name);
  return values.empty() ? std::string() : std::string(values.front());
}

}  // namespace

// Locks mu_ itself, so the caller must not hold it. The other status fields stay as they were, and
// the code remains until the next checkFeed clears it.
void Coordinator::setFailure(std::string_view code) {
  std::lock_guard lock(mu_);
  snapshot_.state = UpdateState::kFailed;
  snapshot_.error_code = std::string(code);
}

// Adapts the three-argument verify_file to the two arguments that Stage and VerifyStage supply.
// The release is captured by value, so the callback does not depend on the caller's reference.
update::VerifyFileFunc Coordinator::fileCheck(const update::VerifiedRelease& release) const {
  return
      [verify = options_.verify_file, release](const std::string& path, const update::File& file) {
        return verify(path, file, release);
      };
}

base::Error Coordinator::check(const base::Context& ctx) {
  // Held for the whole check, so two checks cannot overlap. mu_ is taken only for short steps
  // inside it; holding it throughout would deadlock with the progress callback, which locks it
  // too.
  std::lock_guard checking(check_mu_);
  {
    std::lock_guard lock(mu_);
    if (reserved_) return wi::ErrInstallationRecoveryRequired;
  }
  // Tested before checkFeed changes the status, so a refusal here leaves the snapshot as it was.
  if (wi::HasPendingJournal(options_.layout)) return wi::ErrInstallationRecoveryRequired;
  {
    // No request is made while a release waits to be applied.
    std::lock_guard lock(mu_);
    if (snapshot_.ready) return {};
  }
  // Set by downloadAndStage when a reservation arrived during the download. Calling setFailure
  // then would overwrite the status that now belongs to the maintenance program.
  bool untouched = false;
  base::Error err = checkFeed(ctx, untouched);
  // A check ended by shutdown is no failure of the feed.
  if (err && !untouched && !ctx.Done()) setFailure(kCheckFailed);
  return err;
}

base::Error Coordinator::checkFeed(const base::Context& ctx, bool& untouched) {
  std::string etag;
  {
    std::lock_guard lock(mu_);
    snapshot_.state = UpdateState::kChecking;
    snapshot_.error_code.clear();
    // Copied under the lock so that the request itself can run without it.
    etag = etag_;
  }
  base::Result<Fetched> desc = fetch(ctx, "release.json", kDescriptorLimit, etag);
  if (!desc) return desc.error();
  // etag_ is stored only after a descriptor was accepted, so an unchanged one needs no new
  // signature check. Replacing the whole snapshot clears leftover release fields;
  // installed_version is read from the old one before the assignment.
  if (desc->status == 304) {
    std::lock_guard lock(mu_);
    snapshot_ = updater::Snapshot{.state = UpdateState::kUpToDate,
                                  .installed_version = snapshot_.installed_version};
    return {};
  }
  // Sent without a tag, so a 304 for the signature is refused by fetch like other non-200 answers.
  base::Result<Fetched> sig = fetch(ctx, "release.sig", kSignatureLimit, "");
  if (!sig) return sig.error();
  // The final 0 lets the installed release through, so that confirmInstalled can compare it.
  // restoreReady passes the committed sequence there instead, which refuses it.
  base::Result<update::VerifiedRelease> verified =
      update::Verify(desc->body, sig->body, nowOf(options_), options_.policy, 0);
  if (!verified) return verified.error();
  base::Result<wi::Installation> inst = wi::ReadInstallation(options_.layout);
  if (!inst) return inst.error();
  // Only a strictly higher sequence is downloaded. With 3 committed, a served 4 goes to
  // downloadAndStage, while 3 or 1 goes to confirmInstalled, which accepts nothing but the
  // installed release.
  if (inst->highest_committed_seq < verified->release().release_seq) {
    return downloadAndStage(ctx, *verified, *inst, desc->etag, untouched);
  }
  return confirmInstalled(*verified, *inst, desc->etag);
}

base::Result<Coordinator::Fetched> Coordinator::fetch(const base::Context& ctx,
                                                      std::string_view name, size_t limit,
                                                      std::string_view etag) const {
  if (!options_.policy.base_url) return base::Fail(update::ErrSchema);
  const base::HttpsUrl& base = *options_.policy.base_url;
  http::Request req;
  req.method = "GET";
  // No separator is added, so the path must end in a slash: "/feed/" gives "/feed/release.json".
  req.url = "https://" + base.host + base.path + std::string(name);
  req.headers.push_back({"Accept-Encoding", "identity"});
  if (!etag.empty()) req.headers.push_back({"If-None-Match", std::string(etag)});
  req.max_body = limit;
  // The update client refuses redirects and content codings (update_package).
  base::Result<http::Response> resp = options_.client->Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // "Not modified" is only an answer to a tag this coordinator sent; otherwise it would pass for
  // an up-to-date installation without anything having been verified.
  if (resp->status == 304 && !etag.empty()) {
    // The body is empty here, so the caller must look at the status before using it.
    return Fetched{.etag = firstValue(*resp, "ETag"), .status = 304};
  }
  if (resp->status != 200) {
    return base::Fail(
        base::Wrap(update::ErrPackage, "status " + std::to_string(resp->status) + ": %w"));
  }
  // Refusing is necessary because a 65-byte signature cut to 64 would have the length of a whole
  // one.
  if (resp->truncated || resp->body.size() > limit) {
    return base::Fail(base::Wrap(update::ErrPackage, std::string(name) + " too long: %w"));
  }
  return Fetched{.body = std::move(resp->body), .etag = firstValue(*resp, "ETag"), .status = 200};
}

base::Error Coordinator::downloadAndStage(const base::Context& ctx,
                                          const update::VerifiedRelease& release,
                                          const wi::Installation& inst, std::string_view etag,
                                          bool& untouched) {
  const update::Release& r = release.release();
  // The same operation name goes into the staging folder and the ready record, which is how
  // restoreReady finds the folder again.
  base::Result<std::string> op = NewUpdateOperation(release.json());
  if (!op) return op.error();
  {
    std::lock_guard lock(mu_);
    snapshot_ = updater::Snapshot{.state = UpdateState::kDownloading,
                                  .installed_version = inst.info.version,
                                  .available_version = r.version,
                                  .release_id = r.release_id,
                                  .notes_ru = r.notes_ru,
                                  .notes_en = r.notes_en,
                                  .total_bytes = r.package_size};
  }
  if (base::Error err = EnsureUpdatesFolder(options_.layout, "downloads/" + r.release_id)) {
    return err;
  }
  // Locks mu_ for each report, so Download must be called without that lock held.
  const update::ProgressFunc progress = [this](const update::DownloadProgress& p) {
    std::lock_guard lock(mu_);
    snapshot_.downloaded_bytes = p.downloaded_bytes;
  };
  base::Result<std::string> zip = update::Download(
      ctx, &*options_.client, DownloadFolder(options_.layout, r.release_id), progress, release);
  if (!zip) return zip.error();
  if (base::Error err = EnsureUpdatesFolder(options_.layout, "staging")) return err;
  base::Result<update::StagedRelease> staged = update::Stage(
      ctx, *zip, base::JoinPath(options_.layout.staging, *op), fileCheck(release), release);
  if (!staged) return staged.error();
  // Asked again because a journal may have appeared during the long download; the ready record
  // must not be written beside it.
  if (wi::HasPendingJournal(options_.layout)) return wi::ErrInstallationRecoveryRequired;
  // Written after staging has succeeded, so the record never names a half-filled folder. The
  // descriptor and signature are kept whole so that a restart can verify them again.
  if (base::Error err = WriteReady(options_.layout, ReadyRecord{.operation = *op,
                                                                .descriptor = release.json(),
                                                                .signature = release.signature(),
                                                                .validated_at = nowOf(options_)})) {
    return err;
  }
  // Held to the end, so no reservation can slip in between the test of reserved_ and the
  // publishing of the ready release.
  std::lock_guard lock(mu_);
  // A maintenance program that reserved the service meanwhile owns op_ and the status now.
  if (reserved_) {
    untouched = true;
    return wi::ErrInstallationRecoveryRequired;
  }
  // Stored this late on purpose: had the download failed with the tag already kept, the next check
  // would get a 304 and report an uninstalled release as up to date.
  etag_ = std::string(etag);
  ready_ = std::move(*staged);
  op_ = std::move(*op);
  mode_ = ApplyMode::kNone;
  handed_ = false;
  snapshot_.state = UpdateState::kReady;
  snapshot_.error_code.clear();
  snapshot_.downloaded_bytes = r.package_size;
  snapshot_.ready = true;
  return {};
}

base::Error Coordinator::confirmInstalled(const update::VerifiedRelease& release,
                                          const wi::Installation& inst, std::string_view etag) {
  const update::Release& r = release.release();
  base::Result<wi::ReleaseReceipt> receipt =
      wi::ReadReceipt(inst.active_release_id, options_.layout);
  // The missing receipt is tested first because the digest comparisons dereference it. Matching id
  // and sequence are not enough: the same release signed again with other notes has another
  // descriptor digest and ends in ErrDowngrade.
  if (!receipt || r.release_id != inst.active_release_id ||
      r.release_seq != inst.highest_committed_seq ||
      wi::Digest(release.json()) != receipt->descriptor_sha256 ||
      wi::Digest(release.signature()) != receipt->signature_sha256) {
    return update::ErrDowngrade;
  }
  std::lock_guard lock(mu_);
  etag_ = std::string(etag);
  snapshot_ =
      updater::Snapshot{.state = UpdateState::kUpToDate, .installed_version = inst.info.version};
  return {};
}

// Takes no lock, so it must run before other threads can reach the coordinator. A failed step
// returns before any member is changed and leaves the record on disk.
void Coordinator::restoreReady() {
  base::Result<ReadyRecord> record = ReadReady(options_.layout);
  if (!record) return;
  base::Result<wi::Installation> inst = wi::ReadInstallation(options_.layout);
  if (!inst) return;
  // Expiry is judged as of validation; a release already installed is refused.
  base::Result<update::VerifiedRelease> verified =
      update::Verify(record->descriptor, record->signature, record->validated_at, options_.policy,
                     inst->highest_committed_seq);
  if (!verified) return;
  // The folder may have changed since it was staged, so its files are checked again; a lost file
  // means the release is not offered.
  base::Result<update::StagedRelease> staged = update::VerifyStage(
      base::Context::Background(), base::JoinPath(options_.layout.staging, record->operation),
      fileCheck(*verified), *verified);
  if (!staged) return;
  const update::Release& r = verified->release();
  ready_ = std::move(*staged);
  op_ = std::move(record->operation);
  // Both byte counts are the package size, so the status equals the one shown before the restart.
  snapshot_ = updater::Snapshot{.state = UpdateState::kReady,
                                .installed_version = inst->info.version,
                                .available_version = r.version,
                                .release_id = r.release_id,
                                .notes_ru = r.notes_ru,
                                .notes_en = r.notes_en,
                                .downloaded_bytes = r.package_size,
                                .total_bytes = r.package_size,
                                .ready = true};
}

}  // namespace quilo::updater

/*
 * Builds a throwaway installation on disk for tests and signs it with test keys. Make creates the
 * folders, the release signer and the code-signing publisher that the other methods rely on, and
 * puts the test CA into the signer's policy. A release then flows from Files (bytes) through
 * ReleaseFor (descriptor) to WriteRelease (disk). Install follows that path and commits the result
 * with a receipt, while StageUpdate stops after writing and returns a journal. StageUpdate reads
 * the receipt of the release it starts from, so Install has to run for that release first.
 */
#include "core/windowsinstall/testing/fixture.h"

#include "base/files.h"
#include "core/windowsinstall/images.h"

namespace quilo::windowsinstall::testing {

base::Result<InstallFixture> InstallFixture::Make() {
  InstallFixture f;
  base::Result<tempdir::TempDir> dir = tempdir::TempDir::Make("quilo-install-");
  if (!dir) return base::Fail(dir.error());
  // The fixture takes over the folder before any path is derived from it, so the folder lives as
  // long as the fixture and a later failure in Make still releases it.
  f.temp_ = std::move(*dir);
  f.dir_ = f.temp_->path();
  f.layout_ = NewLayout(f.dir_ + "/opt/Quilo VPN", f.dir_ + "/var/lib/Quilo VPN");
  for (const std::string& folder : {f.layout_.releases, f.layout_.staging}) {
    if (auto made = base::MakeFolders(folder, 0755); !made) return base::Fail(made.error());
  }
  base::Result<update::testing::ReleaseSigner> signer = update::testing::ReleaseSigner::Make();
  if (!signer) return base::Fail(signer.error());
  f.signer_ = std::move(*signer);
  base::Result<authenticode::testing::CodeSigningCA> ca = authenticode::testing::SharedCA();
  if (!ca) return base::Fail(ca.error());
  f.ca_ = std::move(*ca);
  // Issued once per process, on the first call that gets this far, and copied into every later
  // fixture; a failed issue is kept and repeated too. The certificate comes from the first
  // fixture's CA, so later fixtures accept it only as long as SharedCA hands out that same CA.
  static base::Result<authenticode::Signer> shared_publisher = f.ca_->Issue("Quilo Test Publisher");
  base::Result<authenticode::Signer> publisher = shared_publisher;
  if (!publisher) return base::Fail(publisher.error());
  f.publisher_ = std::move(*publisher);
  base::RootPool roots;
  roots.Add(f.ca_->root());
  // Replaces the policy's code-signing roots with a pool holding just the test CA. Install
  // verifies against this policy, so programs signed by the publisher are judged by that root.
  f.signer_.mutable_policy().code_signing_roots = roots;
  return f;
}

// Walks the inventory rather than the overrides, so an override whose path is not in the inventory
// has no effect. The release number is part of the content, which makes the same path differ
// between releases 1 and 2.
std::map<std::string, std::string> InstallFixture::Files(
    uint64_t seq, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> files;
  for (const std::string& path : update::Inventory()) {
    auto it = overrides.find(path);
    if (it != overrides.end()) {
      files[path] = it->second;
      continue;
    }
    const std::string content = "content of " + path + " in release " + std::to_string(seq) + "\n";
    if (path.ends_with(".exe")) {
      // A signing failure does not stop the call: the program's entry becomes an empty string.
      files[path] = authenticode::Sign(content, *publisher_).value_or("");
    } else {
      files[path] = content;
    }
  }
  return files;
}

// Hashes and sizes are taken from the bytes passed in, so WriteRelease must be given the same map
// or the descriptor will not match the folder.
update::Release InstallFixture::ReleaseFor(uint64_t seq,
                                           const std::map<std::string, std::string>& files) const {
  std::vector<update::File> entries;
  for (const auto& [path, bytes] : files) {
    entries.push_back({path, static_cast<int64_t>(bytes.size()), base::Sha256Hex(bytes)});
  }
  update::Release r = signer_.MakeRelease(
      seq, base::Time::FromSystemClock(std::chrono::system_clock::now()), entries);
  // Set before the release is encoded, because WriteRelease signs the encoded bytes and a later
  // change would not be covered by the signature.
  r.publisher_cert_sha256 = base::Sha256Hex(publisher_->certificate.Der());
  return r;
}

base::Result<std::string> InstallFixture::WriteRelease(
    const std::string& folder, const update::Release& release,
    const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files) {
    const std::string target = folder + "/" + path;
    // Inventory paths may contain subfolders, so the parent is created for each file before it is
    // written.
    if (auto made = base::MakeFolders(base::ParentPath(target), 0755); !made) {
      return base::Fail(made.error());
    }
    if (base::Error err = base::AtomicWrite(target, bytes, 0755)) return base::Fail(err);
  }
  // Encoded once: the same bytes are written, signed and returned, so callers can hash or verify
  // exactly what release.json holds. An error on the way leaves the files already written in
  // place.
  const std::string desc = signer_.Encode(release);
  if (base::Error err = base::AtomicWrite(folder + "/release.json", desc, 0644)) {
    return base::Fail(err);
  }
  if (base::Error err = base::AtomicWrite(folder + "/release.sig", signer_.Sign(desc), 0644)) {
    return base::Fail(err);
  }
  return desc;
}

base::Result<Journal> InstallFixture::StageUpdate(std::string_view op, uint64_t from, uint64_t to,
                                                  std::string_view owner) {
  std::map<std::string, std::string> files = Files(to);
  const update::Release target = ReleaseFor(to, files);
  base::Result<std::string> folder = layout_.ReleasePath(target.release_id);
  if (!folder) return base::Fail(folder.error());
  base::Result<std::string> desc = WriteRelease(*folder, target, files);
  if (!desc) return base::Fail(desc.error());
  // The starting state is computed from the release number, not read from the installation record,
  // so Install with record set to false is enough preparation.
  const Installation previous = InstallationFor(from, owner);
  Journal j;
  j.schema_version = 1;
  j.operation_id = std::string(op);
  j.kind = JournalKind::kUpdate;
  j.phase = JournalPhase::kStarting;
  j.target_info = InfoFor(to);
  j.target_release_id = target.release_id;
  j.target_owner_sid = std::string(owner);
  j.target_descriptor_sha256 = Digest(*desc);
  // Signs the descriptor again instead of reading release.sig, so the digest describes that file
  // only if signing the same bytes gives the same signature.
  j.target_signature_sha256 = Digest(signer_.Sign(*desc));
  j.validated_at =
      base::FormatRFC3339(base::Time::FromSystemClock(std::chrono::system_clock::now()));
  j.previous = previous;
  // Describes the service before the update, so its command line names the previous release and
  // not the target.
  j.previous_config =
      SCMConfig{.exists = true,
                .service_type = 16,
                .start_type = 2,
                .binary_path_name = ServiceCommandLine(layout_, previous.active_release_id, owner),
                .service_start_name = "LocalSystem"};
  // Fails when release `from` has no receipt. The target's files are already on disk by then and
  // stay there.
  base::Result<ReleaseReceipt> receipt = ReadReceipt(previous.active_release_id, layout_);
  if (!receipt) return base::Fail(receipt.error());
  j.previous_receipt = *receipt;
  j.previous_launcher_sha256 = std::string(64, '1');
  return j;
}

releaseinfo::Info InstallFixture::InfoFor(uint64_t seq) const {
  return releaseinfo::Info{"1." + std::to_string(seq) + ".0",
                           "1." + std::to_string(seq) + ".0.0",
                           seq,
                           std::string(40, 'a'),
                           "amd64",
                           "stable",
                           std::string(releaseinfo::kProduct),
                           "Quilo Tests"};
}

Installation InstallFixture::InstallationFor(uint64_t seq, std::string_view owner) const {
  const releaseinfo::Info info = InfoFor(seq);
  // The active id is derived from InfoFor, whereas Install names the folder after the id from
  // MakeRelease. Both must agree for the record to lead to the release folder.
  return Installation{
      std::string(owner), "amd64", ReleaseIDOf(info, "amd64"), "", "stable", seq, info};
}

base::Result<update::Release> InstallFixture::Install(uint64_t seq, bool record,
                                                      std::string_view owner) {
  const std::map<std::string, std::string> files = Files(seq);
  const update::Release release = ReleaseFor(seq, files);
  base::Result<std::string> folder = layout_.ReleasePath(release.release_id);
  if (!folder) return base::Fail(folder.error());
  base::Result<std::string> desc = WriteRelease(*folder, release, files);
  if (!desc) return base::Fail(desc.error());
  // RecordReceipt takes the verified release, so the descriptor and signature have to pass the
  // fixture's policy before a receipt can exist.
  base::Result<update::VerifiedRelease> verified =
      update::Verify(*desc, signer_.Sign(*desc),
                     base::Time::FromSystemClock(std::chrono::system_clock::now()), policy(), 0);
  if (!verified) return base::Fail(verified.error());
  if (base::Error err = RecordReceipt(base::Time::FromSystemClock(std::chrono::system_clock::now()),
                                      layout_, *verified)) {
    return base::Fail(err);
  }
  // The record comes last, so it never names a release whose receipt failed to be written. Without
  // it the release is committed but not made active.
  if (record) {
    if (base::Error err = WriteInstallation(layout_, InstallationFor(seq, owner))) {
      return base::Fail(err);
    }
  }
  return release;
}

}  // namespace quilo::windowsinstall::testing

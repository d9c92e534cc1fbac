/*
 * Checks descriptor re-verification, executable checks and image authentication against release 5,
 * which the fixture puts on disk before each test body runs. Most tests change one thing, such as
 * a byte, an owner, a link or a record, call the function again and compare the exact error.
 * VerifyExecutable is handed a verified descriptor and a file entry directly, while
 * AuthenticateImage gets a path, an image name and an operation id and finds the matching release
 * from the records on disk. Functions that return base::Error convert to true on failure, so
 * EXPECT_FALSE around such a call means it succeeded.
 */
#include "core/desktop/windowsinstall/images.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "core/desktop/windowsinstall/records.h"
#include "core/desktop/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

using testing::InstallFixture;

// SetUp runs before every test, so release_ is filled anew each time and changes a test makes to
// it do not reach the next one.
class ImagesTest : public testing::InstallFixtureTest {
 protected:
  // The base SetUp has to come first, since fx_ is used right after it. A failed ASSERT here keeps
  // the test body from running with an empty release_.
  void SetUp() override {
    InstallFixtureTest::SetUp();
    auto r = fx_->Install(5);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    release_ = *r;
  }
  std::string folder(const std::string& id) const { return layout().releases + "/" + id; }
  std::string active() const { return folder(release_.release_id); }
  // Gives a reference into release_.files, so it holds only while release_ is left alone. An
  // unlisted path gives a default File rather than a test failure, so check the spelling of the
  // name when a verification fails unexpectedly.
  const update::File& entry(std::string_view path) const {
    for (const update::File& f : release_.files) {
      if (f.path == path) return f;
    }
    // Static, because the returned reference must outlive the call.
    static const update::File none;
    return none;
  }
  // ASSERT in a helper returns from the helper alone: a failed write is reported, but the calling
  // test carries on.
  void overwrite(const std::string& path, const std::string& bytes) {
    ASSERT_FALSE(base::AtomicWrite(path, bytes, 0755));
  }

  update::Release release_;
};

// Works through the stored descriptor, its signature and the receipt in turn, putting the
// descriptor right again before the signature is spoiled, so that each expected error has one
// cause.
TEST_F(ImagesTest, RecordedDescriptorReverifiesAtTheReceiptsTime) {
  auto v = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->release(), release_);

  // Long expired now, but valid when it was recorded.
  ReleaseReceipt receipt = *ReadReceipt(release_.release_id, layout());
  // The copy keeps the ids and files of release 5; the two dates are what changes before it is
  // encoded and signed again.
  update::Release old = release_;
  old.published_at = "2020-01-01T00:00:00Z";
  old.expires_at = "2020-02-01T00:00:00Z";
  const std::string desc = fx_->signer().Encode(old);
  const std::string sig = fx_->signer().Sign(desc);
  overwrite(active() + "/release.json", desc);
  overwrite(active() + "/release.sig", sig);
  // Both digests must follow the rewritten files, or the comparison with the receipt would fail
  // before the dates matter.
  receipt.descriptor_sha256 = Digest(desc);
  receipt.signature_sha256 = Digest(sig);
  // January 15 lies between the published January 1 and the expiry of February 1. Checked against
  // the present clock the same descriptor would be expired, so success shows that the receipt's
  // time is used.
  receipt.validated_at = "2020-01-15T00:00:00Z";
  ASSERT_FALSE(AtomicWrite(ReceiptPath(layout(), release_.release_id), *json::Encode(receipt)));
  EXPECT_TRUE(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).has_value());

  // One changed byte of the stored descriptor is caught by the receipt first.
  std::string changed = desc;
  // Replaces the last byte but one and keeps the length, so the size cannot give the change away.
  changed[changed.size() - 2] = ' ';
  overwrite(active() + "/release.json", changed);
  EXPECT_EQ(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).error(),
            ErrInstallationRecoveryRequired);
  overwrite(active() + "/release.json", desc);

  // The expected answer is the layout error here, not the recovery error that the changed
  // descriptor gave.
  overwrite(active() + "/release.sig", std::string(65, 'x'));
  EXPECT_EQ(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).error(),
            ErrInstallationLayout);

  // The receipt now names release 6 but is stored under release 5's path, and ReadReceipt compares
  // the two. The checks after it separate a missing receipt, whose not-exist error comes through
  // unchanged, from "..", which is refused as an id before any path is built.
  receipt.release_id = "6-1.6.0-amd64";
  ASSERT_FALSE(AtomicWrite(ReceiptPath(layout(), release_.release_id), *json::Encode(receipt)));
  EXPECT_EQ(ReadReceipt(release_.release_id, layout()).error(), ErrInstallationRecoveryRequired);
  EXPECT_TRUE(base::IsNotExist(ReadReceipt("7-1.7.0-amd64", layout()).error()));
  EXPECT_EQ(ReadReceipt("..", layout()).error(), ErrInstallationLayout);
}

// Starts from files that verify, then breaks the descriptor, the digest, the size, the name and
// the path one at a time.
TEST_F(ImagesTest, VerifyExecutableChecksNameSizeDigestAndSigner) {
  auto verified = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value());
  const std::string service = active() + "/quilo-service.exe";
  const update::File& service_entry = entry("quilo-service.exe");
  EXPECT_FALSE(VerifyExecutable(service, service_entry, *verified));
  EXPECT_FALSE(VerifyExecutable(active() + "/libcronet.dll", entry("libcronet.dll"), *verified));
  // A correct file with a correct entry is still refused when the release passed along was never
  // verified.
  EXPECT_EQ(VerifyExecutable(service, service_entry, update::VerifiedRelease{}),
            ErrInstallationSignature);

  const std::string original = *base::ReadFileCapped(service, 1 << 20);
  // The signed program altered by one byte (same size): the digest no longer matches, and
  // neither would the signature.
  std::string altered = original;
  // Flipping a bit with XOR always changes the byte, whatever it held; assigning a fixed value
  // might not.
  altered[3] ^= 0x20;
  overwrite(service, altered);
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationSignature);
  // One byte longer than the entry's size, with the original bytes intact in front.
  overwrite(service, original + "x");
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationSignature);
  // The good bytes go back before the hard link is made, so the linked name leads to a correct
  // program and the name is all that differs.
  overwrite(service, original);

  // The name must match exactly; a link on the path is refused.
  ASSERT_NO_THROW(std::filesystem::create_hard_link(service, active() + "/Quilo-Service.exe"));
  EXPECT_EQ(VerifyExecutable(active() + "/Quilo-Service.exe", service_entry, *verified),
            ErrInstallationSignature);
  // The link leads to the real release folder and the file behind it is correct, so the layout
  // error comes from the path itself.
  ASSERT_NO_THROW(std::filesystem::create_symlink(active(), layout().releases + "/current"));
  EXPECT_EQ(
      VerifyExecutable(layout().releases + "/current/quilo-service.exe", service_entry, *verified),
      ErrInstallationLayout);
}

// Root runs these programs: a program, or any folder from the install root down to it, that
// someone else may change is refused before it is hashed, as is a link swapped into the path.
TEST_F(ImagesTest, ProgramsAndTheirFoldersMustBeRootsAlone) {
  // Giving files to another user needs root, so other accounts skip the whole test.
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "the owner cases need root";
  constexpr uint32_t kNobody = 65534;
  auto verified = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value());
  const std::string service = active() + "/quilo-service.exe";
  const update::File& service_entry = entry("quilo-service.exe");
  // The parent of the install root. It lies outside the install but is on the way to it, and the
  // last two rows of the table change it.
  const std::string above_root(base::ParentPath(layout().root));
  // A case gives one entry on the path a new owner and mode, and ok says whether the program must
  // still be accepted.
  struct Case {
    const char* what;
    std::string entry;
    uint32_t owner;
    uint32_t mode;
    bool ok;
  };
  // The group is set to 0 in all rows, so the group-writable ones show that write access for
  // root's own group is refused too. Mode 01777 appears twice with different answers: refused on
  // the install root, accepted on the folder above it.
  const Case cases[] = {
      {"program of another user", service, kNobody, 0755, false},
      {"group-writable program", service, 0, 0775, false},
      {"program writable by others", service, 0, 0757, false},
      {"release folder of another user", active(), kNobody, 0755, false},
      {"release folder writable by others", active(), 0, 0777, false},
      {"group-writable releases folder", layout().releases, 0, 0775, false},
      {"install root of another user", layout().root, kNobody, 0755, false},
      {"sticky, open install root", layout().root, 0, 01777, false},
      {"folder above the root of another user", above_root, kNobody, 0755, false},
      {"sticky, open folder above the root", above_root, 0, 01777, true},
  };
  for (const Case& c : cases) {
    // The old mode is kept because programs and folders need not share one. It is put back at the
    // end of the pass, so a case cannot influence the next.
    const std::filesystem::perms before = std::filesystem::status(c.entry).permissions();
    ASSERT_FALSE(testos::SetOwner(c.entry, c.owner, 0)) << c.what;
    std::filesystem::permissions(c.entry, static_cast<std::filesystem::perms>(c.mode));
    if (c.ok) {
      EXPECT_FALSE(VerifyExecutable(service, service_entry, *verified)) << c.what;
      EXPECT_FALSE(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()))
          << c.what;
    } else {
      EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationLayout)
          << c.what;
      // Image authentication only ever answers authentic or not.
      EXPECT_EQ(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()),
                ErrInstallationSignature)
          << c.what;
      EXPECT_FALSE(
          OpenAuthenticatedImage(service, kServiceImage, "", layout(), fx_->policy()).has_value())
          << c.what;
    }
    ASSERT_FALSE(testos::SetOwner(c.entry, 0, 0));
    std::filesystem::permissions(c.entry, before);
  }
  // Succeeds again once all is restored, which shows that the refusals came from the cases and not
  // from lasting damage.
  EXPECT_FALSE(VerifyExecutable(service, service_entry, *verified));

  // The release folder swapped for a link to an identical, root-owned copy: refused.
  const std::string copy = fx_->dir() + "/copy";
  // Without options, copy takes the files directly inside the folder and does not descend into
  // subfolders.
  std::filesystem::copy(active(), copy);
  // Moving the real folder away frees its name for the link. The string in service stays the same
  // but now passes through that link.
  ASSERT_NO_THROW(std::filesystem::rename(active(), fx_->dir() + "/moved"));
  ASSERT_NO_THROW(std::filesystem::create_directory_symlink(copy, active()));
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationLayout);
  EXPECT_EQ(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
}

// Builds a matching descriptor for each program, so that name, size and digest agree and the
// signature on the program decides the outcome.
TEST_F(ImagesTest, ProgramsMustBeSignedByThePinnedPublisher) {
  const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
  auto other = fx_->ca().Issue("Quilo Test Publisher Two");
  ASSERT_TRUE(other.has_value());
  const std::string content = "program bytes\n";
  const std::string unsigned_exe = content;
  // Issued by the same test authority as the publisher's certificate, so a check that stopped at
  // the issuer would accept it.
  const std::string by_other = *authenticode::Sign(content, *other);
  // Signed by the publisher, then one byte changed; the descriptor lists the changed file, so
  // only the signature can tell.
  std::string altered = *authenticode::Sign(content, fx_->publisher());
  altered[2] ^= 0x01;
  const std::string dir = fx_->dir() + "/check";
  ASSERT_TRUE(base::MakeFolders(dir, 0755).has_value());

  struct Case {
    std::string what;
    std::string bytes;
    bool development;
    bool ok;
  };
  // Development mode forgives a missing signature and nothing else: a signature that is present
  // but wrong is refused in both modes.
  const Case cases[] = {
      {"unsigned, stable", unsigned_exe, false, false},
      {"unsigned, development", unsigned_exe, true, true},
      {"other certificate of the publisher", by_other, false, false},
      {"other certificate, development", by_other, true, false},
      {"signed, then altered by one byte", altered, false, false},
      {"signed, then altered, development", altered, true, false},
  };
  for (const Case& c : cases) {
    update::testing::ReleaseSigner& signer = fx_->signer();
    // A reference to the signer's own policy, so changes last into the next pass. Channel and
    // development flag are therefore both set every time.
    update::TrustPolicy& policy = signer.mutable_policy();
    policy.channel = c.development ? "development" : "stable";
    policy.development = c.development;
    // Replaces Quilo.exe in the file set before ReleaseFor lists it, so the descriptor describes
    // the bytes under test.
    std::map<std::string, std::string> files = fx_->Files(9, {{"Quilo.exe", c.bytes}});
    update::Release r = fx_->ReleaseFor(9, files);
    r.channel = policy.channel;
    // The id repeats the number and version, so both change together: 9, 1.9.0-dev.9 and amd64
    // give 9-1.9.0-dev.9-amd64.
    if (c.development) {
      r.version = "1.9.0-dev.9";
      r.release_id = "9-1.9.0-dev.9-amd64";
    }
    const std::string desc = signer.Encode(r);
    auto verified = update::Verify(desc, signer.Sign(desc), now, policy, 0);
    // The descriptor itself must verify in every row; otherwise a refusal below would say nothing
    // about the program.
    ASSERT_TRUE(verified.has_value()) << c.what << ": " << verified.error().Text();
    overwrite(dir + "/Quilo.exe", c.bytes);
    // The helper entry() searches release 5, so the entry of this release is looked up here.
    update::File e;
    for (const update::File& f : r.files) {
      if (f.path == "Quilo.exe") e = f;
    }
    EXPECT_EQ(VerifyExecutable(dir + "/Quilo.exe", e, *verified).ok(), c.ok) << c.what;
  }
}

// An empty operation id is passed throughout, so no pending update takes part and the active
// release alone has to vouch for the image.
TEST_F(ImagesTest, AuthenticatesImagesOfTheActiveRelease) {
  const std::string service = active() + "/quilo-service.exe";
  EXPECT_FALSE(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()));
  auto fd = OpenAuthenticatedImage(service, kServiceImage, "", layout(), fx_->policy());
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(fd->valid());
  // A "." step in the path is accepted, as it still leads to the same installed file.
  EXPECT_FALSE(AuthenticateImage(active() + "/./quilo-service.exe", kServiceImage, "", layout(),
                                 fx_->policy()));

  // The path is right in both calls and only the image name is wrong, first by letter case, then
  // by naming another program.
  EXPECT_EQ(AuthenticateImage(service, "Quilo-Service.exe", "", layout(), fx_->policy()),
            ErrInstallationSignature);
  EXPECT_EQ(AuthenticateImage(service, kAppImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
  // A copy elsewhere is not the installed program.
  const std::string copy = fx_->dir() + "/quilo-service.exe";
  overwrite(copy, *base::ReadFileCapped(service, 1 << 20));
  EXPECT_EQ(AuthenticateImage(copy, kServiceImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);

  // The root launcher authenticates against the active release.
  overwrite(layout().root + "/Quilo.exe", *base::ReadFileCapped(active() + "/Quilo.exe", 1 << 20));
  EXPECT_FALSE(
      AuthenticateImage(layout().root + "/Quilo.exe", kLauncherImage, "", layout(), fx_->policy()));
  // Same bytes and same path as the accepted launcher, but the app image name does not fit a
  // program in the install root.
  EXPECT_EQ(AuthenticateImage(layout().root + "/Quilo.exe", kAppImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
}

// Follows one update from staged files through journal to terminal record, asking for the same
// image at each point.
TEST_F(ImagesTest, AuthenticatesTheReleasesOfThePendingOperation) {
  // Release 6 written into its release folder, not committed: no receipt, not active.
  const std::string op = "0123456789abcdef0123456789abcdef";
  auto staged = fx_->StageUpdate(op, 5, 6);
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  Journal j = *staged;
  const std::string image = folder(j.target_release_id) + "/quilo-service.exe";
  // Release 6 is on disk, but until the journal is written nothing ties it to the operation, so
  // the call fails with and without the id. The same call with the id succeeds once WriteJournal
  // has run.
  EXPECT_EQ(AuthenticateImage(image, kServiceImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
  EXPECT_EQ(AuthenticateImage(image, kServiceImage, op, layout(), fx_->policy()),
            ErrInstallationSignature);
  ASSERT_FALSE(WriteJournal(layout(), j));

  EXPECT_FALSE(AuthenticateImage(image, kServiceImage, op, layout(), fx_->policy()));
  // The previous release's program authenticates for the operation too.
  EXPECT_FALSE(AuthenticateImage(active() + "/quilo-service.exe", kServiceImage, op, layout(),
                                 fx_->policy()));
  // Ids that are not ids build no path and authenticate nothing.
  for (std::string_view bad : {"..", ".", "../releases"}) {
    EXPECT_EQ(AuthenticateImage(image, kServiceImage, bad, layout(), fx_->policy()),
              ErrInstallationSignature)
        << bad;
  }

  // Finished: the terminal record stands in for the journal.
  j.phase = JournalPhase::kCommitted;
  ASSERT_FALSE(AtomicWrite(TerminalPath(layout(), op), *json::Encode(j)));
  // With the journal gone, the terminal record is what still links the operation to release 6.
  ASSERT_TRUE(std::filesystem::remove(layout().journal));
  EXPECT_FALSE(AuthenticateImage(image, kServiceImage, op, layout(), fx_->policy()));

  // A stage that no journal names verifies as an installer descriptor at the current time.
  const std::string stage = layout().staging + "/stage-op";
  std::map<std::string, std::string> stage_files = fx_->Files(7);
  ASSERT_TRUE(fx_->WriteRelease(stage, fx_->ReleaseFor(7, stage_files), stage_files).has_value());
  EXPECT_FALSE(AuthenticateImage(stage + "/QuiloMaintenance.exe", kMaintenanceImage, "stage-op",
                                 layout(), fx_->policy()));
  EXPECT_EQ(AuthenticateImage(stage + "/QuiloMaintenance.exe", kMaintenanceImage, "", layout(),
                              fx_->policy()),
            ErrInstallationSignature);
}

}  // namespace
}  // namespace quilo::windowsinstall

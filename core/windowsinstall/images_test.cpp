/*
 * Builds release trees on disk, changes one property of them at a time and checks that the
 * verification functions accept or refuse with the expected error. Each test starts with release 5
 * installed and active; further releases (1, 4, 6, 7, 9) are encoded and signed by the fixture's
 * signer, then written as release folders, stages or loose files. Receipts, the installation
 * record, the journal and the terminal record decide which of these count, so their order of
 * writing matters. A base::Error is true when something failed, hence EXPECT_FALSE around a check
 * means that it passed. A test that goes on after damaging a file first restores or replaces it,
 * so that the next refusal has one cause.
 */
#include "core/windowsinstall/images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "core/update/transport.h"
#include "core/windowsinstall/records.h"
#include "core/windowsinstall/testing/fixture.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "testing/testos/testos.h"

namespace quilo::windowsinstall {
namespace {

using testing::InstallFixture;

// Shared start of the image tests: release 5 is installed before each test and its descriptor kept
// in release_, from which the path and file-entry helpers work. Tests that add another release
// leave release_ alone, so active() goes on meaning release 5's folder even after the installation
// record names release 6.
class ImagesTest : public testing::InstallFixtureTest {
 protected:
  void SetUp() override {
    InstallFixtureTest::SetUp();
    auto r = fx_->Install(5);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    release_ = *r;
  }
  std::string folder(const std::string& id) const { return layout().releases + "/" + id; }
  std::string active() const { return folder(release_.release_id); }
  // Finds a file of the installed release by its exact listed path. The result refers into
  // release_.files, so it holds only while that vector is unchanged. An unlisted path yields an
  // empty static entry instead of a dangling reference, and a mistyped name then shows up as a
  // failed check.
  const update::File& entry(std::string_view path) const {
    for (const update::File& f : release_.files) {
      if (f.path == path) return f;
    }
    static const update::File none;
    return none;
  }
  // Replaces a file whole, with mode 0755: group and others get no write permission, since a
  // group-writable program would be refused for its mode before its content counted. The assertion
  // leaves only this helper, not the calling test, unless the call is wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  void overwrite(const std::string& path, const std::string& bytes) {
    ASSERT_FALSE(base::AtomicWrite(path, bytes, 0755));
  }

  update::Release release_;
};

TEST_F(ImagesTest, RecordedDescriptorReverifiesAtTheReceiptsTime) {
  auto v = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->release(), release_);

  // Long expired now, but valid when it was recorded.
  ReleaseReceipt receipt = *ReadReceipt(release_.release_id, layout());
  // The expired descriptor keeps release 5's id and files and differs in its window alone.
  // Descriptor, signature and receipt have to be replaced together, because the receipt's two
  // digests must match the stored bytes before the time matters.
  update::Release old = release_;
  old.published_at = "2020-01-01T00:00:00Z";
  old.expires_at = "2020-02-01T00:00:00Z";
  const std::string desc = fx_->signer().Encode(old);
  const std::string sig = fx_->signer().Sign(desc);
  overwrite(active() + "/release.json", desc);
  overwrite(active() + "/release.sig", sig);
  receipt.descriptor_sha256 = Digest(desc);
  receipt.signature_sha256 = Digest(sig);
  // This instant lies inside the window of 1 January to 1 February 2020. Judged by today's clock
  // the same descriptor would be expired, so success below shows that the receipt's time is the
  // one used.
  receipt.validated_at = "2020-01-15T00:00:00Z";
  ASSERT_FALSE(AtomicWrite(ReceiptPath(layout(), release_.release_id), *json::Encode(receipt)));
  EXPECT_TRUE(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).has_value());

  // One changed byte of the stored descriptor is caught by the receipt first.
  std::string changed = desc;
  // Overwriting one byte keeps the length, so the receipt's digest is what no longer fits. The
  // signature would not fit either, but the expected error is the receipt's, which fixes the order
  // of the two checks.
  changed[changed.size() - 2] = ' ';
  overwrite(active() + "/release.json", changed);
  EXPECT_EQ(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).error(),
            ErrInstallationRecoveryRequired);
  // The good descriptor goes back first, which leaves the signature file as the one thing wrong in
  // the next step.
  overwrite(active() + "/release.json", desc);

  // These 65 bytes also differ from the receipt's digest, yet the expected answer is the layout
  // error and not the recovery error of a digest mismatch. A signature file of this size is thus
  // turned away before its digest is compared.
  overwrite(active() + "/release.sig", std::string(65, 'x'));
  EXPECT_EQ(RecordedDescriptor(release_.release_id, layout(), fx_->policy()).error(),
            ErrInstallationLayout);

  // The receipt now names release 6 but is stored under release 5's path. The three reads that
  // follow keep three failures apart: a receipt that contradicts its place, one that does not
  // exist, and an id such as ".." from which no path may be built.
  receipt.release_id = "6-1.6.0-amd64";
  ASSERT_FALSE(AtomicWrite(ReceiptPath(layout(), release_.release_id), *json::Encode(receipt)));
  EXPECT_EQ(ReadReceipt(release_.release_id, layout()).error(), ErrInstallationRecoveryRequired);
  EXPECT_TRUE(base::IsNotExist(ReadReceipt("7-1.7.0-amd64", layout()).error()));
  EXPECT_EQ(ReadReceipt("..", layout()).error(), ErrInstallationLayout);
}

TEST_F(ImagesTest, VerifyExecutableChecksNameSizeDigestAndSigner) {
  auto verified = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value());
  const std::string service = active() + "/quilo-service.exe";
  const update::File& service_entry = entry("quilo-service.exe");
  EXPECT_FALSE(VerifyExecutable(service, service_entry, *verified));
  EXPECT_FALSE(VerifyExecutable(active() + "/libcronet.dll", entry("libcronet.dll"), *verified));
  // An empty VerifiedRelease vouches for nothing: the same file and entry that passed two lines
  // above are refused with it.
  EXPECT_EQ(VerifyExecutable(service, service_entry, update::VerifiedRelease{}),
            ErrInstallationSignature);

  const std::string original = *base::ReadFileCapped(service, 1 << 20);
  // The signed program altered by one byte (same size): the digest no longer matches, and
  // neither would the signature.
  std::string altered = original;
  altered[3] ^= 0x20;
  overwrite(service, altered);
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationSignature);
  // One byte more than listed, so here the size is wrong as well as the digest.
  overwrite(service, original + "x");
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationSignature);
  overwrite(service, original);

  // The name must match exactly; a link on the path is refused.
  ASSERT_NO_THROW(std::filesystem::create_hard_link(service, active() + "/Quilo-Service.exe"));
  // A hard link shares the service program's content, owner and mode, so the name is the single
  // difference: "Quilo-Service.exe" against the listed "quilo-service.exe". Comparing without
  // regard to letter case would let it through.
  EXPECT_EQ(VerifyExecutable(active() + "/Quilo-Service.exe", service_entry, *verified),
            ErrInstallationSignature);
  // The link stands for a folder in the middle of the path, and the file it leads to is the
  // genuine one. It is refused as an unsafe path, with the layout error, however good the content
  // at the end is.
  ASSERT_NO_THROW(std::filesystem::create_symlink(active(), layout().releases + "/current"));
  EXPECT_EQ(
      VerifyExecutable(layout().releases + "/current/quilo-service.exe", service_entry, *verified),
      ErrInstallationLayout);
}

// Root runs these programs: a program, or any folder from the install root down to it, that
// someone else may change is refused before it is hashed, as is a link swapped into the path.
TEST_F(ImagesTest, ProgramsAndTheirFoldersMustBeRootsAlone) {
  // Giving a file to another user needs root, and the accepted cases need a tree that belongs to
  // root, so without it these cases could be neither set up nor passed.
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "the owner cases need root";
  constexpr uint32_t kNobody = 65534;
  auto verified = RecordedDescriptor(release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(verified.has_value());
  const std::string service = active() + "/quilo-service.exe";
  const update::File& service_entry = entry("quilo-service.exe");
  const std::string above_root(base::ParentPath(layout().root));
  struct Case {
    const char* what;
    std::string entry;
    uint32_t owner;
    uint32_t mode;
    bool ok;
  };
  // Each case changes the owner or mode of one entry, from the program itself up to the folder
  // above the install root. The last case is the exception that passes: with mode 01777 the sticky
  // bit keeps users from renaming or deleting entries they do not own, so the install root cannot
  // be swapped there. The install root itself gets no such allowance, since anyone could still add
  // files to it.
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
    // The mode is read before anything is changed, to be put back at the end of the round along
    // with owner 0. Without that, a folder spoilt by one case would make the following cases fail
    // for its reason, and the accepted last case could not pass.
    const std::filesystem::perms before = std::filesystem::status(c.entry).permissions();
    ASSERT_FALSE(testos::SetOwner(c.entry, c.owner, 0)) << c.what;
    // The enumerators of std::filesystem::perms have the POSIX octal values, so a mode such as
    // 01777 converts directly, sticky bit included.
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
      // The opening form must hand back no descriptor either, or a caller could start a program
      // that was refused.
      EXPECT_FALSE(
          OpenAuthenticatedImage(service, kServiceImage, "", layout(), fx_->policy()).has_value())
          << c.what;
    }
    ASSERT_FALSE(testos::SetOwner(c.entry, 0, 0));
    std::filesystem::permissions(c.entry, before);
  }
  // With every owner and mode restored the program passes again, which shows that the refusals
  // came from the cases and not from damage left behind.
  EXPECT_FALSE(VerifyExecutable(service, service_entry, *verified));

  // The release folder swapped for a link to an identical, root-owned copy: refused.
  const std::string copy = fx_->dir() + "/copy";
  std::filesystem::copy(active(), copy);
  // The real folder moves away first so that the link can take its exact name. The path then reads
  // as before and leads to equal bytes, and the link itself is the only ground for refusal.
  ASSERT_NO_THROW(std::filesystem::rename(active(), fx_->dir() + "/moved"));
  ASSERT_NO_THROW(std::filesystem::create_directory_symlink(copy, active()));
  EXPECT_EQ(VerifyExecutable(service, service_entry, *verified), ErrInstallationLayout);
  EXPECT_EQ(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
}

TEST_F(ImagesTest, ProgramsMustBeSignedByThePinnedPublisher) {
  const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
  // Another certificate under the publisher's very name, from the same trusted CA: only the pin
  // tells them apart.
  auto other = fx_->ca().Issue("Quilo Test Publisher");
  ASSERT_TRUE(other.has_value());
  // A precondition of the test: if the two subjects differed, a check that merely compared names
  // would also refuse the other certificate, and the pin would go unproven.
  ASSERT_EQ(other->certificate.Subject(), fx_->publisher().certificate.Subject());
  const std::string content = "program bytes\n";
  const std::string unsigned_exe = content;
  const std::string by_publisher = *authenticode::Sign(content, fx_->publisher());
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
  // Every program is tried in both channels. Development forgives one thing, a missing signature;
  // a signature that is present but made with another certificate, or broken by a later change, is
  // refused there just as in stable.
  const Case cases[] = {
      {"signed by the publisher, stable", by_publisher, false, true},
      {"signed by the publisher, development", by_publisher, true, true},
      {"unsigned, stable", unsigned_exe, false, false},
      {"unsigned, development", unsigned_exe, true, true},
      {"other certificate of the publisher", by_other, false, false},
      {"other certificate, development", by_other, true, false},
      {"signed, then altered by one byte", altered, false, false},
      {"signed, then altered, development", altered, true, false},
  };
  for (const Case& c : cases) {
    update::testing::ReleaseSigner& signer = fx_->signer();
    // This is the signer's own policy, changed in place, so both fields are set in each round and
    // no case inherits the channel of the one before. The release built below takes its channel
    // from it, to agree with the policy it is verified under.
    update::TrustPolicy& policy = signer.mutable_policy();
    policy.channel = c.development ? "development" : "stable";
    policy.development = c.development;
    std::map<std::string, std::string> files = fx_->Files(9, {{"Quilo.exe", c.bytes}});
    update::Release r = fx_->ReleaseFor(9, files);
    r.channel = policy.channel;
    if (c.development) {
      // The id repeats the sequence and the version, so the two change together: sequence 9 and
      // version 1.9.0-dev.9 give 9-1.9.0-dev.9-amd64.
      r.version = "1.9.0-dev.9";
      r.release_id = "9-1.9.0-dev.9-amd64";
    }
    const std::string desc = signer.Encode(r);
    // The descriptor has to verify in every case, even for the unsigned and altered programs: it
    // is judged without looking at the program files. A refusal further down can then come only
    // from VerifyExecutable.
    auto verified = update::Verify(desc, signer.Sign(desc), now, policy, 0);
    ASSERT_TRUE(verified.has_value()) << c.what << ": " << verified.error().Text();
    // The bytes on disk are the very ones listed in the descriptor, so name, size and SHA-256
    // agree in all eight cases and the outcome rests on the code signature.
    overwrite(dir + "/Quilo.exe", c.bytes);
    update::File e;
    for (const update::File& f : r.files) {
      if (f.path == "Quilo.exe") e = f;
    }
    EXPECT_EQ(VerifyExecutable(dir + "/Quilo.exe", e, *verified).ok(), c.ok) << c.what;
  }
}

TEST_F(ImagesTest, AuthenticatesImagesOfTheActiveRelease) {
  const std::string service = active() + "/quilo-service.exe";
  EXPECT_FALSE(AuthenticateImage(service, kServiceImage, "", layout(), fx_->policy()));
  auto fd = OpenAuthenticatedImage(service, kServiceImage, "", layout(), fx_->policy());
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(fd->valid());
  // A "." component names the same file and must not turn the active release's program into a
  // stranger, as a plain comparison of path strings would.
  EXPECT_FALSE(AuthenticateImage(active() + "/./quilo-service.exe", kServiceImage, "", layout(),
                                 fx_->policy()));

  EXPECT_EQ(AuthenticateImage(service, "Quilo-Service.exe", "", layout(), fx_->policy()),
            ErrInstallationSignature);
  // The file is genuine and belongs to the active release, but it is not the program asked for.
  // Accepting it would let one program of the release stand in for another.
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
  // The launcher's place in the install root is good for the launcher's name alone; asking for the
  // app there is refused although the bytes have just authenticated as the launcher.
  EXPECT_EQ(AuthenticateImage(layout().root + "/Quilo.exe", kAppImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
}

TEST_F(ImagesTest, AuthenticatesTheReleasesOfThePendingOperation) {
  // Release 6 written into its release folder, not committed: no receipt, not active.
  const std::string op = "0123456789abcdef0123456789abcdef";
  auto staged = fx_->StageUpdate(op, 5, 6);
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  Journal j = *staged;
  const std::string image = folder(j.target_release_id) + "/quilo-service.exe";
  EXPECT_EQ(AuthenticateImage(image, kServiceImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);
  EXPECT_EQ(AuthenticateImage(image, kServiceImage, op, layout(), fx_->policy()),
            ErrInstallationSignature);
  // Writing the journal is the single change between the refusal above and the acceptance below:
  // the operation id means something only once a record names its target release.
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
  // The journal has to go, or it could still answer for the operation and the terminal record
  // would not be put to the test.
  ASSERT_TRUE(std::filesystem::remove(layout().journal));
  EXPECT_FALSE(AuthenticateImage(image, kServiceImage, op, layout(), fx_->policy()));

  // A stage that no journal names verifies as an installer descriptor at the current time.
  const std::string stage = layout().staging + "/stage-op";
  std::map<std::string, std::string> stage_files = fx_->Files(7);
  ASSERT_TRUE(fx_->WriteRelease(stage, fx_->ReleaseFor(7, stage_files), stage_files).has_value());
  EXPECT_FALSE(AuthenticateImage(stage + "/QuiloMaintenance.exe", kMaintenanceImage, "stage-op",
                                 layout(), fx_->policy()));
  // Without the operation id nothing connects the staging folder to the installation, so the file
  // that was accepted a moment ago is refused.
  EXPECT_EQ(AuthenticateImage(stage + "/QuiloMaintenance.exe", kMaintenanceImage, "", layout(),
                              fx_->policy()),
            ErrInstallationSignature);
}

using namespace std::chrono_literals;

base::Time nowUtc() { return base::Time::FromSystemClock(std::chrono::system_clock::now()); }

TEST_F(ImagesTest, ReceiptsAreWrittenOnlyInsideTheDescriptorsWindow) {
  const std::map<std::string, std::string> files = fx_->Files(6);
  const update::Release r = fx_->ReleaseFor(6, files);
  const base::Time published = *base::ParseRFC3339(r.published_at);
  const base::Time expires = *base::ParseRFC3339(r.expires_at);
  const std::string desc = fx_->signer().Encode(r);
  const std::string sig = fx_->signer().Sign(desc);
  auto verified = update::Verify(desc, sig, published, fx_->policy(), 0);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  // The window opens 300 seconds before publication, which leaves room for a clock that runs slow.
  const base::Time earliest = *published.Sub(300s);

  struct Case {
    const char* what;
    base::Time at;
    bool ok;
  };
  // The window includes its start and excludes its end: published minus 300 s is accepted and one
  // nanosecond earlier is not, while one nanosecond before expiry is accepted and expiry itself is
  // not. The zero time lies far before the window and is refused like any other early time.
  const Case cases[] = {
      {"exactly 300 s before publication", earliest, true},
      {"one nanosecond earlier", *earliest.Sub(1ns), false},
      {"at publication", published, true},
      {"one nanosecond before expiry", *expires.Sub(1ns), true},
      {"at expiry", expires, false},
      {"the zero time", base::Time{}, false},
  };
  const std::string path = ReceiptPath(layout(), r.release_id);
  for (const Case& c : cases) {
    // An earlier case's receipt would make the check that nothing was written fail, and could hide
    // that an accepted case wrote nothing.
    std::filesystem::remove(path);
    const base::Error err = RecordReceipt(c.at, layout(), *verified);
    if (!c.ok) {
      EXPECT_EQ(err, ErrInstallationSignature) << c.what;
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": nothing is written";
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    auto receipt = ReadReceipt(r.release_id, layout());
    ASSERT_TRUE(receipt.has_value()) << c.what;
    EXPECT_EQ(*receipt, (ReleaseReceipt{1, r.release_id, Digest(desc), Digest(sig),
                                        base::FormatRFC3339(c.at)}))
        << c.what;
    // The time must survive being written as text without loss. For the case one nanosecond before
    // expiry, dropping the fraction of a second would read back as an earlier instant.
    EXPECT_EQ(*base::ParseRFC3339(receipt->validated_at), c.at) << c.what;
  }
  EXPECT_EQ(RecordReceipt(published, layout(), update::VerifiedRelease{}),
            ErrInstallationSignature);
}

TEST_F(ImagesTest, LoadRecordedReleaseProvesTheWholeReleaseFolder) {
  const base::Context ctx = base::Context::Background();
  auto loaded = LoadRecordedRelease(ctx, release_.release_id, layout(), fx_->policy());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->Directory(), active());
  EXPECT_EQ(loaded->Verified().release(), release_);

  EXPECT_TRUE(
      base::IsNotExist(LoadRecordedRelease(ctx, "7-1.7.0-amd64", layout(), fx_->policy()).error()));
  EXPECT_EQ(LoadRecordedRelease(ctx, "..", layout(), fx_->policy()).error(), ErrInstallationLayout);

  // A program replaced by an unsigned file that the descriptor would list just the same: the
  // folder's sizes and digests would not match, so the descriptor is made to list it, signed
  // anew; that release's receipt is what the program's missing signature is judged against.
  const std::string unsigned_app = "an unsigned app\n";
  std::map<std::string, std::string> files = fx_->Files(6, {{"QuiloApp.exe", unsigned_app}});
  const update::Release r6 = fx_->ReleaseFor(6, files);
  ASSERT_TRUE(fx_->WriteRelease(folder(r6.release_id), r6, files).has_value());
  const std::string desc = fx_->signer().Encode(r6);
  // The descriptor is sound and verifies, unsigned app or not, and so its receipt can be recorded.
  // The missing signature comes to light when LoadRecordedRelease opens the listed programs, after
  // receipt, sizes and digests have all agreed.
  auto v6 = update::Verify(desc, fx_->signer().Sign(desc), nowUtc(), fx_->policy(), 0);
  ASSERT_TRUE(v6.has_value());
  ASSERT_FALSE(RecordReceipt(nowUtc(), layout(), *v6));
  EXPECT_EQ(LoadRecordedRelease(ctx, r6.release_id, layout(), fx_->policy()).error(),
            ErrInstallationSignature);

  // Anything in the folder beyond the release is refused.
  overwrite(active() + "/extra.txt", "x");
  // Release 5 loaded at the top of the test and has gained one file since, so an unlisted file is
  // enough to fail the whole folder even though every listed file is intact.
  EXPECT_FALSE(LoadRecordedRelease(ctx, release_.release_id, layout(), fx_->policy()).has_value());
}

// Adds one operation's stage folder to the installed release 5. The helpers rebuild that folder
// from nothing on each call, so a case can be placed anywhere in the table without seeing the
// files of the one before.
class OperationStageTest : public ImagesTest {
 protected:
  static constexpr std::string_view kOp = "0123456789abcdef0123456789abcdef";
  std::string stage() const { return layout().staging + "/" + std::string(kOp); }
  // A stage holding release seq (overrides replace files) or, with mutate, a release changed
  // before it is signed.
  void writeStage(uint64_t seq, const std::map<std::string, std::string>& overrides = {},
                  const std::function<void(update::Release&)>& mutate = {}) {
    // Files left from an earlier stage would count as strays, and the release would be refused for
    // its folder's content before the property under test was reached.
    std::filesystem::remove_all(stage());
    std::map<std::string, std::string> files = fx_->Files(seq, overrides);
    update::Release r = fx_->ReleaseFor(seq, files);
    // The change comes before WriteRelease encodes and signs, so a re-dated or re-worded release
    // still carries a good signature and fails only for what was changed.
    if (mutate) mutate(r);
    ASSERT_TRUE(fx_->WriteRelease(stage(), r, files).has_value());
  }
  // The stage as an exact copy of the active release's folder (a repair).
  void copyActive() {
    std::filesystem::remove_all(stage());
    std::filesystem::copy(active(), stage(), std::filesystem::copy_options::recursive);
  }
};

TEST_F(OperationStageTest, StagesMayBeInstalledAsTheirKindAllows) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* what;
    std::function<void()> make;
    bool repair;
    base::Error want;  // empty: accepted
  };
  // With sequence 5 installed, an update has to be strictly higher: 6 passes, while 5 and 4 are
  // downgrades. A repair turns this round and must be the recorded descriptor itself, so 6 is
  // refused, and so is a newly signed release 5 whose notes differ, because its digest is not the
  // receipt's.
  const Case cases[] = {
      {"update above the installed sequence", [&] { writeStage(6); }, false, {}},
      {"the installed release as an update", [&] { copyActive(); }, false, update::ErrDowngrade},
      {"an older release as an update", [&] { writeStage(4); }, false, update::ErrDowngrade},
      {"the installed release as a repair", [&] { copyActive(); }, true, {}},
      {"a newer release as a repair", [&] { writeStage(6); }, true, ErrInstallationSignature},
      {"the installed release re-issued as a repair",
       [&] { writeStage(5, {}, [](update::Release& r) { r.notes_en = "re-issued"; }); }, true,
       ErrInstallationSignature},
      {"an expired update",
       [&] {
         writeStage(6, {}, [](update::Release& r) {
           r.published_at = "2020-01-01T00:00:00Z";
           r.expires_at = "2020-02-01T00:00:00Z";
         });
       },
       false, update::ErrExpired},
      {"an unsigned program in a stable release",
       [&] {
         writeStage(6, {{"QuiloApp.exe", "unsigned\n"}});
       },
       false, ErrInstallationSignature},
      {"a program signed by another certificate",
       [&] {
         auto other = fx_->ca().Issue("Quilo Test Publisher");
         ASSERT_TRUE(other.has_value());
         writeStage(6, {{"Quilo.exe", *authenticode::Sign("launcher\n", *other)}});
       },
       false, ErrInstallationSignature},
      {"a stray file in the stage",
       [&] {
         writeStage(6);
         overwrite(stage() + "/stray.dll", "x");
       },
       false, update::ErrPackage},
  };
  for (const Case& c : cases) {
    // The makers contain fatal assertions, which return only from the maker. This wrapper ends the
    // test as well, so that no case is judged on a half-written stage.
    ASSERT_NO_FATAL_FAILURE(c.make()) << c.what;
    auto staged = VerifiedOperationStage(ctx, kOp, c.repair, layout(), fx_->policy());
    if (!c.want) {
      ASSERT_TRUE(staged.has_value()) << c.what << ": " << staged.error().Text();
      EXPECT_EQ(staged->Directory(), stage()) << c.what;
    } else {
      ASSERT_FALSE(staged.has_value()) << c.what;
      // base::Is is used rather than equality so that an error which wraps the expected one also
      // counts.
      EXPECT_TRUE(base::Is(staged.error(), c.want)) << c.what << ": " << staged.error().Text();
    }
  }

  // Joined to the staging path, these ids would name the staging folder itself, its parent or a
  // nested folder, so they are refused as ids. The well-formed id tried next fails differently,
  // with a plain "does not exist".
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(VerifiedOperationStage(ctx, bad, false, layout(), fx_->policy()).error(),
              ErrInstallationLayout)
        << bad;
  }
  EXPECT_TRUE(base::IsNotExist(VerifiedOperationStage(ctx, "fedcba9876543210fedcba9876543210",
                                                      false, layout(), fx_->policy())
                                   .error()));

  // A first install has no floor: with no installation record even an old sequence is accepted.
  ASSERT_TRUE(std::filesystem::remove(layout().installation));
  writeStage(1);
  EXPECT_TRUE(VerifiedOperationStage(ctx, kOp, false, layout(), fx_->policy()).has_value());
}

// Every place an image may legitimately live, and the look-alikes that must not pass.
TEST_F(ImagesTest, AuthenticateImageCandidates) {
  const std::string op = "0123456789abcdef0123456789abcdef";
  const std::string op2 = "00000000000000000000000000000002";
  auto staged = fx_->StageUpdate(op, 5, 6);
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  Journal j = *staged;
  // The target's descriptor window closed long ago: it is trusted as of the journal's time.
  const std::string target = folder(j.target_release_id);
  std::map<std::string, std::string> files = fx_->Files(6);
  update::Release r6 = fx_->ReleaseFor(6, files);
  r6.published_at = "2020-01-01T00:00:00Z";
  r6.expires_at = "2020-02-01T00:00:00Z";
  // Target folder and stage receive the same release and file contents. The journal holds one pair
  // of digests for the target, and both places are later checked against it.
  auto desc = fx_->WriteRelease(target, r6, files);
  ASSERT_TRUE(desc.has_value());
  ASSERT_TRUE(fx_->WriteRelease(layout().staging + "/" + op, r6, files).has_value());
  // StageUpdate filled the journal for its own release 6, not for the re-dated one written here.
  // Without new digests the journal would no longer describe what is on disk and the cases meant
  // to pass would fail.
  j.target_descriptor_sha256 = Digest(*desc);
  j.target_signature_sha256 = Digest(fx_->signer().Sign(*desc));
  j.validated_at = "2020-01-15T00:00:00Z";
  // A stage no journal names yet, verified now.
  std::map<std::string, std::string> files7 = fx_->Files(7);
  ASSERT_TRUE(fx_->WriteRelease(layout().staging + "/" + op2, fx_->ReleaseFor(7, files7), files7)
                  .has_value());
  const std::string root_launcher = layout().root + "/Quilo.exe";
  overwrite(root_launcher, *base::ReadFileCapped(active() + "/Quilo.exe", 1 << 20));
  overwrite(fx_->dir() + "/Quilo.exe", *base::ReadFileCapped(active() + "/Quilo.exe", 1 << 20));

  enum class Records { kNone, kJournal, kTerminal, kJournalTargetActive };
  // Sets the records for one case from a clean state: no journal, no terminal record, release 5
  // active. Both removals are needed, as a leftover record would vouch for the target in cases
  // that expect none. The installation record is rewritten each time because kJournalTargetActive
  // leaves it naming release 6.
  auto use = [&](Records records) {
    std::filesystem::remove(layout().journal);
    std::filesystem::remove(TerminalPath(layout(), op));
    ASSERT_FALSE(WriteInstallation(layout(), fx_->InstallationFor(5)));
    if (records == Records::kJournal || records == Records::kJournalTargetActive) {
      ASSERT_FALSE(WriteJournal(layout(), j));
    }
    if (records == Records::kTerminal) {
      // A copy is marked as committed, so j keeps its unfinished phase for the later cases that
      // write it as the journal.
      Journal done = j;
      done.phase = JournalPhase::kCommitted;
      ASSERT_FALSE(AtomicWrite(TerminalPath(layout(), op), *json::Encode(done)));
    }
    // The record already names the target, whose receipt is not written yet: the release it
    // replaces is then known only as the journal's previous one.
    if (records == Records::kJournalTargetActive) {
      ASSERT_FALSE(WriteInstallation(layout(), fx_->InstallationFor(6)));
    }
  };
  const std::string service = "/quilo-service.exe";
  struct Case {
    const char* what;
    Records records;
    std::string path;
    std::string_view name;
    std::string op;
    bool ok;
  };
  // Acceptance depends on path, name, operation id and records together, and most refusals differ
  // from an accepted case in one of them. With the journal present, the target's service passes
  // for op but not for an empty id or for op2, and op2's stage passes for op2 but not for op. The
  // two kJournalTargetActive cases do the same for release 5 once the record names release 6.
  const Case cases[] = {
      {"active release", Records::kNone, active() + service, kServiceImage, "", true},
      {"active release during an operation", Records::kJournal, active() + service, kServiceImage,
       op, true},
      {"root launcher", Records::kNone, root_launcher, kLauncherImage, "", true},
      {"root launcher under another image name", Records::kNone, root_launcher, kAppImage, "",
       false},
      {"copy of the launcher elsewhere", Records::kNone, fx_->dir() + "/Quilo.exe", kLauncherImage,
       "", false},
      {"image name in other letter case", Records::kNone, active() + "/QuiloApp.exe",
       "quiloapp.exe", "", false},
      {"previous release through the journal", Records::kJournalTargetActive, active() + service,
       kServiceImage, op, true},
      {"previous release, no operation", Records::kJournalTargetActive, active() + service,
       kServiceImage, "", false},
      {"target without an operation id", Records::kJournal, target + service, kServiceImage, "",
       false},
      {"target via the journal, window long closed", Records::kJournal, target + service,
       kServiceImage, op, true},
      {"target via the terminal record", Records::kTerminal, target + service, kServiceImage, op,
       true},
      {"target of another operation", Records::kJournal, target + service, kServiceImage, op2,
       false},
      {"target with an id that is no id", Records::kJournal, target + service, kServiceImage, "..",
       false},
      {"stage via the journal", Records::kJournal, layout().staging + "/" + op + service,
       kServiceImage, op, true},
      {"stage via the terminal record", Records::kTerminal, layout().staging + "/" + op + service,
       kServiceImage, op, true},
      {"stage not yet journalled", Records::kNone,
       layout().staging + "/" + op2 + "/QuiloMaintenance.exe", kMaintenanceImage, op2, true},
      {"stage without an operation id", Records::kNone,
       layout().staging + "/" + op2 + "/QuiloMaintenance.exe", kMaintenanceImage, "", false},
      {"stage of another operation", Records::kJournal,
       layout().staging + "/" + op2 + "/QuiloMaintenance.exe", kMaintenanceImage, op, false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(use(c.records)) << c.what;
    const base::Error err = AuthenticateImage(c.path, c.name, c.op, layout(), fx_->policy());
    if (c.ok) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      EXPECT_EQ(err, ErrInstallationSignature) << c.what;
    }
  }
}

// The image handed back is the file that was checked: replacing the file at its path afterwards
// changes nothing about what is started from it.
TEST_F(ImagesTest, AFileSwappedAfterItsCheckIsNeverTheOneStarted) {
  // The program under test writes the image it was started from to started.image in its working
  // folder, which is how the test learns what really ran. The cap of 64 << 20 bytes is 64 MiB.
  auto program = base::ReadFileCapped(QUILO_IMAGECOPY, 64 << 20);
  ASSERT_TRUE(program.has_value());
  const std::string checked = *authenticode::Sign(*program, fx_->publisher());
  std::map<std::string, std::string> files = fx_->Files(6, {{"QuiloApp.exe", checked}});
  const update::Release r6 = fx_->ReleaseFor(6, files);
  const std::string dir = folder(r6.release_id);
  auto desc = fx_->WriteRelease(dir, r6, files);
  ASSERT_TRUE(desc.has_value());
  auto v6 = update::Verify(*desc, fx_->signer().Sign(*desc), nowUtc(), fx_->policy(), 0);
  ASSERT_TRUE(v6.has_value());
  // The receipt comes before the installation record: once release 6 is active, its image is
  // authenticated through that receipt.
  ASSERT_FALSE(RecordReceipt(nowUtc(), layout(), *v6));
  ASSERT_FALSE(WriteInstallation(layout(), fx_->InstallationFor(6)));
  const std::string app = dir + "/QuiloApp.exe";

  auto image = OpenAuthenticatedImage(app, kAppImage, "", layout(), fx_->policy());
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  // Another program (the same build, unsigned: it runs just as well) renamed over the path.
  overwrite(app, *program);
  // Proves that the swap took effect: the path now leads to an unsigned program and fails, while
  // the descriptor opened before it still refers to the checked file.
  EXPECT_EQ(AuthenticateImage(app, kAppImage, "", layout(), fx_->policy()),
            ErrInstallationSignature);

  // The process is started from the descriptor; the path is passed along merely as its first
  // argument. Starting it by path would run the replacement.
  auto started = process::Spawn(
      image->get(), {.args = {app}, .working_dir = dir, .new_session = true, .null_stdio = true});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto code = started->Wait(std::chrono::milliseconds(120000));
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  ASSERT_EQ(*code, 0);
  auto ran = base::ReadFileCapped(dir + "/started.image", 64 << 20);
  ASSERT_TRUE(ran.has_value());
  // The images are compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries in full
  // on failure. The second comparison matters too: it shows that the checked and the swapped-in
  // bytes really differ, without which the first would prove nothing.
  EXPECT_TRUE(*ran == checked) << "the started image is not the checked file";
  EXPECT_FALSE(*ran == *program);
}

TEST_F(ImagesTest, VendorInstallersMustBeSignedByTheVendor) {
  base::RootPool roots;
  roots.Add(fx_->ca().root());
  auto vendor =
      fx_->ca().Issue("Vendor Code Signing", testca::Usage::kCodeSigning, "Microsoft Corporation");
  // Both certificates share the CA and the common name, and the organisation merely gains a
  // suffix. A prefix or substring comparison would accept this one; the organisation has to match
  // as a whole.
  auto lookalike = fx_->ca().Issue("Vendor Code Signing", testca::Usage::kCodeSigning,
                                   "Microsoft Corporation Ltd");
  ASSERT_TRUE(vendor.has_value() && lookalike.has_value());
  const std::string content = "runtime installer\n";
  std::string altered = *authenticode::Sign(content, *vendor);
  altered[1] ^= 0x01;
  const std::string dir = fx_->dir() + "/vendor";
  ASSERT_TRUE(base::MakeFolders(dir, 0755).has_value());
  const std::string path = dir + "/installer.exe";
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"signed by the vendor", *authenticode::Sign(content, *vendor), true},
      {"signed by another organisation", *authenticode::Sign(content, fx_->publisher()), false},
      {"an organisation that only begins like the vendor's",
       *authenticode::Sign(content, *lookalike), false},
      {"unsigned", content, false},
      {"signed by the vendor, then altered", altered, false},
  };
  for (const Case& c : cases) {
    overwrite(path, c.bytes);
    auto digest = VerifyMicrosoftExecutable(path, roots);
    if (c.ok) {
      ASSERT_TRUE(digest.has_value()) << c.what << ": " << digest.error().Text();
      // The digest covers the DER bytes of the signer's certificate, not the installer, so the
      // caller learns which certificate signed the file.
      EXPECT_EQ(*digest, base::Sha256Hex(vendor->certificate.Der())) << c.what;
    } else {
      ASSERT_FALSE(digest.has_value()) << c.what;
      EXPECT_EQ(digest.error(), ErrInstallationSignature) << c.what;
    }
  }
  // Trust comes from the roots alone.
  overwrite(path, *authenticode::Sign(content, *vendor));
  // The file is signed just like the one accepted in the first case. With an empty pool its signer
  // chains to nothing, and naming the right organisation does not help.
  EXPECT_EQ(VerifyMicrosoftExecutable(path, base::RootPool{}).error(), ErrInstallationSignature);
}

}  // namespace
}  // namespace quilo::windowsinstall

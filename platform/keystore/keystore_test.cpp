#include "platform/keystore/keystore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/keystore/testing/swtpm.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::keystore {
namespace {

namespace fs = std::filesystem;
using tempdir::TempDir;

const base::Context kCtx;
constexpr std::string_view kName = "QuiloDeviceLogin-0d6f3f8e-3c1b-4b5e-9a51-1f2e3d4c5b6a";

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  return out;
}

uint32_t modeOf(const std::string& path) {
  return static_cast<uint32_t>(fs::status(path).permissions()) & 07777;
}

// Makes, finalizes and checks a key: the point is on P-256 and a signature of a digest verifies
// against it. Returns the point.
std::string makeAndCheck(Provider& provider, std::string_view name) {
  auto key = provider.CreatePersistedKey(kCtx, name);
  EXPECT_TRUE(key) << key.error().Text();
  if (!key) return {};
  EXPECT_FALSE((*key)->Finalize(kCtx));
  EXPECT_EQ(StatusOf((*key)->Finalize(kCtx)), kStatusBadKeyState);
  auto point = (*key)->ExportPublicPoint(kCtx);
  EXPECT_TRUE(point) << point.error().Text();
  if (!point) return {};
  EXPECT_EQ(point->size(), 65u);
  auto pub = base::EcPublicKey::FromPoint(*point);
  EXPECT_TRUE(pub);
  const std::string message = "the device proves itself";
  auto raw = (*key)->SignHash(kCtx, base::Sha256(message));
  EXPECT_TRUE(raw) << raw.error().Text();
  if (!raw || !pub) return {};
  EXPECT_EQ(raw->size(), 64u);
  EXPECT_FALSE(pub->VerifyRaw(message, *raw));
  EXPECT_TRUE(pub->VerifyRaw("another message", *raw));
  EXPECT_EQ(StatusOf((*key)->SignHash(kCtx, std::string(31, 'x')).error()),
            kStatusInvalidParameter);
  return *point;
}

// The life of a stored key in one provider: made, opened again by name, signing with the same
// key, deleted (twice), then gone.
void checkLifecycle(Provider& provider, const std::string& folder, std::string_view suffix) {
  const std::string point = makeAndCheck(provider, kName);
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(modeOf(folder), 0700u);
  const std::string file = folder + "/" + std::string(kName) + std::string(suffix);
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{fs::path(file).filename()});
  EXPECT_EQ(modeOf(file), 0600u);

  auto again = provider.CreatePersistedKey(kCtx, kName);
  ASSERT_FALSE(again);
  EXPECT_EQ(StatusOf(again.error()), kStatusExists);

  auto opened = provider.OpenKey(kCtx, kName);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto reread = (*opened)->ExportPublicPoint(kCtx);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, point);
  auto raw = (*opened)->SignHash(kCtx, base::Sha256("later"));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_FALSE(base::EcPublicKey::FromPoint(point)->VerifyRaw("later", *raw));
  EXPECT_EQ(StatusOf((*opened)->Finalize(kCtx)), kStatusBadKeyState);

  EXPECT_FALSE((*opened)->Delete(kCtx));
  EXPECT_TRUE(filesIn(folder).empty());
  auto gone = provider.OpenKey(kCtx, kName);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrKeyNotFound));
  EXPECT_TRUE(base::Is(gone.error(), ErrKeyStorage));
  EXPECT_EQ(StatusOf(gone.error()), kStatusBadKeyset);
}

TEST(SoftwareProviderTest, KeyLifecycle) {
  TempDir dir;
  const std::string folder = dir.File("keys/soft");
  auto provider = OpenSoftwareProvider(folder);
  ASSERT_TRUE(provider);
  // Nothing stored yet: the folder is not even there, and the key is simply not found.
  auto missing = (*provider)->OpenKey(kCtx, kName);
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), kStatusBadKeyset);
  checkLifecycle(**provider, folder, ".p8");
}

TEST(SoftwareProviderTest, KeyNeverFinalizedStoresNothing) {
  TempDir dir;
  auto provider = OpenSoftwareProvider(dir.File("soft"));
  ASSERT_TRUE(provider);
  auto key = (*provider)->CreatePersistedKey(kCtx, kName);
  ASSERT_TRUE(key);
  EXPECT_EQ(StatusOf((*key)->ExportPublicPoint(kCtx).error()), kStatusBadKeyState);
  EXPECT_EQ(StatusOf((*key)->SignHash(kCtx, std::string(32, 'x')).error()), kStatusBadKeyState);
  EXPECT_FALSE((*key)->Delete(kCtx));
  EXPECT_TRUE(filesIn(dir.File("soft")).empty());
}

TEST(KeyStorageTest, NamesStayInsideTheFolder) {
  TempDir dir;
  const std::string folder = dir.File("keys");
  auto soft = OpenSoftwareProvider(folder);
  auto tpm = OpenPlatformProvider(dir.File("tpm"), "device:" + dir.File("no-tpm"));
  ASSERT_TRUE(soft && tpm);
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", "../escape", "a/b", ".", "..", "name.p8", std::string_view("a\0b", 3), "x y",
           "QuiloDeviceLogin-\xc3\xa9"}) {
    for (Provider* provider : {soft->get(), tpm->get()}) {
      auto created = provider->CreatePersistedKey(kCtx, name);
      ASSERT_FALSE(created) << name;
      EXPECT_EQ(StatusOf(created.error()), kStatusInvalidParameter) << name;
      auto opened = provider->OpenKey(kCtx, name);
      ASSERT_FALSE(opened) << name;
      EXPECT_EQ(StatusOf(opened.error()), kStatusInvalidParameter) << name;
    }
  }
  EXPECT_FALSE(CheckKeyName(std::string(128, 'a')));
  EXPECT_EQ(StatusOf(CheckKeyName(std::string(129, 'a'))), kStatusInvalidParameter);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
}

// Stored files and folders are trusted only as the user's own, private, plain entries.
TEST(SoftwareProviderTest, UntrustedFilesAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& folder, const std::string& file);
    uint32_t status;
  };
  const Case cases[] = {
      {"file readable by the group",
       [](const std::string&, const std::string& file) { fs::permissions(file, fs::perms(0640)); },
       kStatusPermissions},
      {"file of another user",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       kStatusPermissions},
      {"folder open to others",
       [](const std::string& folder, const std::string&) {
         fs::permissions(folder, fs::perms(0755));
       },
       kStatusPermissions},
      {"link in place of the file",
       [](const std::string& folder, const std::string& file) {
         fs::rename(file, folder + "/elsewhere");
         fs::create_symlink(folder + "/elsewhere", file);
       },
       kStatusPermissions},
      {"folder that is a link",
       [](const std::string& folder, const std::string&) {
         fs::rename(folder, folder + "-real");
         fs::create_directory_symlink(folder + "-real", folder);
       },
       kStatusPermissions},
      {"file that is not a key",
       [](const std::string&, const std::string& file) {
         std::ofstream(file, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nAAAA\n";
       },
       kStatusBadData},
      {"file far too large",
       [](const std::string&, const std::string& file) {
         std::ofstream(file, std::ios::trunc) << std::string(5000, 'k');
       },
       kStatusBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.File("soft");
    auto provider = OpenSoftwareProvider(folder);
    ASSERT_TRUE(provider);
    auto key = (*provider)->CreatePersistedKey(kCtx, kName);
    ASSERT_TRUE(key);
    ASSERT_FALSE((*key)->Finalize(kCtx));
    c.spoil(folder, folder + "/" + std::string(kName) + ".p8");
    auto opened = (*provider)->OpenKey(kCtx, kName);
    ASSERT_FALSE(opened);
    EXPECT_EQ(StatusOf(opened.error()), c.status) << opened.error().Text();
  }
}

TEST(KeyStorageTest, ProvidersByName) {
  TempDir dir;
  Options options{dir.File("tpm"), dir.File("soft"), "device:" + dir.File("no-tpm")};
  auto storage = NewKeyStorage(options);
  EXPECT_TRUE(storage->OpenProvider(kCtx, kSoftwareProvider));
  EXPECT_TRUE(storage->OpenProvider(kCtx, kPlatformProvider));
  auto other = storage->OpenProvider(kCtx, "Some Other Provider");
  ASSERT_FALSE(other);
  EXPECT_EQ(StatusOf(other.error()), kStatusNotSupported);
  EXPECT_NE(other.error().Text().find("0x80090029"), std::string::npos);

  auto [ended, cancel] = base::WithCancel(kCtx);
  cancel();
  auto canceled = storage->OpenProvider(ended, kSoftwareProvider);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error(), base::ErrCanceled);
}

// A TPM device node that the user may not open counts as absent: the TPM library is never asked
// to open it. A child process of another user (nobody) tries a device node that only root may use.
TEST(PlatformProviderTest, ATpmTheUserMayNotOpenIsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string node = dir.File("tpmrm0");
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // like /dev/null
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(10);
    }
    char folder[] = "/tmp/keystore-nobody-XXXXXX";
    if (::mkdtemp(folder) == nullptr) ::_exit(11);
    const std::string keys = std::string(folder) + "/tpm";
    // Standard error into a file of its own: nothing may be printed there.
    const std::string errors = std::string(folder) + "/stderr";
    const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0 || ::dup2(err_fd, 2) < 0) ::_exit(11);
    int code = 12;
    if (auto provider = OpenPlatformProvider(keys, "device:" + node)) {
      auto key = (*provider)->CreatePersistedKey(kCtx, kName);
      const base::Error err = key ? (*key)->Finalize(kCtx) : key.error();
      code = err && StatusOf(err) == kStatusDeviceNotReady ? 0 : 13;
    }
    struct stat printed {};
    if (code == 0 && (::stat(errors.c_str(), &printed) != 0 || printed.st_size != 0)) code = 14;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no drop, 11: no folder, 12: no provider, 13: not absent, 14: printed";
}

// Without a TPM the platform provider cannot make keys, and leaves no file behind trying.
TEST(PlatformProviderTest, AbsentTpm) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string tcti;
  };
  const Case cases[] = {
      {"no device node", "device:" + dir.File("tpmrm0")},
      {"nothing listening", "swtpm:path=" + dir.File("no.sock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir.File(std::string("tpm-") + c.what[0]);
    auto provider = OpenPlatformProvider(folder, c.tcti);
    ASSERT_TRUE(provider);
    base::Error err;
    auto key = (*provider)->CreatePersistedKey(kCtx, kName);
    if (key) err = (*key)->Finalize(kCtx);
    if (!key) err = key.error();
    ASSERT_TRUE(err);
    EXPECT_EQ(StatusOf(err), kStatusDeviceNotReady) << err.Text();
    EXPECT_TRUE(filesIn(folder).empty());
  }
}

TEST(PlatformProviderTest, KeyLifecycleInSwtpm) {
  TempDir dir;
  auto tpm = testing::Swtpm::Start(dir.File("tpm0"));
  ASSERT_TRUE(tpm) << tpm.error().Text();
  const std::string folder = dir.File("keys/tpm");
  auto provider = OpenPlatformProvider(folder, (*tpm)->Tcti());
  ASSERT_TRUE(provider);
  checkLifecycle(**provider, folder, ".tpmkey");
}

// The file holds only the wrapped blob: the key is usable in the TPM that made it, also after
// that TPM restarts, and the file does not read as a software key.
TEST(PlatformProviderTest, BlobNeedsItsTpm) {
  TempDir dir;
  const std::string folder = dir.File("tpm");
  auto tpm = testing::Swtpm::Start(dir.File("tpm0"));
  ASSERT_TRUE(tpm) << tpm.error().Text();
  auto provider = OpenPlatformProvider(folder, (*tpm)->Tcti());
  ASSERT_TRUE(provider);
  const std::string point = makeAndCheck(**provider, kName);
  ASSERT_EQ(point.size(), 65u);

  // The same TPM again (its state kept on disk): the key still signs.
  tpm->reset();
  auto restarted = testing::Swtpm::Start(dir.File("tpm0"));
  ASSERT_TRUE(restarted) << restarted.error().Text();
  auto opened = (*provider)->OpenKey(kCtx, kName);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto raw = (*opened)->SignHash(kCtx, base::Sha256("after a restart"));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_FALSE(base::EcPublicKey::FromPoint(point)->VerifyRaw("after a restart", *raw));

  // Another TPM (another seed) cannot load it.
  restarted->reset();
  auto other = testing::Swtpm::Start(dir.File("tpm1"));
  ASSERT_TRUE(other) << other.error().Text();
  auto elsewhere = OpenPlatformProvider(folder, (*other)->Tcti());
  ASSERT_TRUE(elsewhere);
  auto key = (*elsewhere)->OpenKey(kCtx, kName);
  ASSERT_TRUE(key);
  EXPECT_FALSE((*key)->SignHash(kCtx, base::Sha256("x")));

  const std::string file = folder + "/" + std::string(kName) + ".tpmkey";
  auto bytes = base::ReadFileCapped(file, 8192);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(base::EcPrivateKey::FromPkcs8Der(bytes->substr(4)));
  // A damaged blob is refused before the TPM sees it.
  ASSERT_FALSE(base::AtomicWrite(file, bytes->substr(0, bytes->size() - 1)));
  auto damaged = (*elsewhere)->OpenKey(kCtx, kName);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(StatusOf(damaged.error()), kStatusBadData);
}

}  // namespace
}  // namespace quilo::keystore

// The TPM's device and who may use it. Debian gives /dev/tpmrm0 to the group "tss" alone, so an
// ordinary user's device login key is a software key file; the install's udev rule
// (platform/keystore/udev/70-quilo-tpm.rules) gives the seat's user read and write access to the
// device, and with that access the key is made in the TPM and works.
#include <gtest/gtest.h>

#include <string>

#include "app/devicekey/devicekey.h"
#include "base/crypto.h"
#include "base/files.h"
#include "platform/identity/identity.h"
#include "platform/keystore/testing/swtpm.h"
#include "platform/pipe/testing/peer_process.h"
#include "testing/netns/child.h"
#include "testing/tempdir/tempdir.h"
#include "testing/testos/testos.h"

namespace quilo::devicekey {
namespace {

constexpr uint32_t kUser = 65534;
constexpr std::string_view kAccount = "6a1f0e2d-4c3b-4a59-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kDevice = "0f9e8d7c-6b5a-4938-a271-605f4e3d2c1b";

// As kUser, in a process of its own: a new key is made by the provider want names, signs, and its
// signature verifies against its point.
bool userMakesAWorkingKey(const keystore::Options& options, KeyProvider want) {
  return netns::Child::Start([&options, want] {
           if (!pipe::testing::Become(kUser, kUser, false)) return false;
           if (keystore::PlatformReachable(options) != (want == KeyProvider::kTpm)) return false;
           const base::Context ctx;
           auto store = NewStore(options);
           base::Result<CreatedKey> key = store->Create(ctx, kAccount, kDevice);
           if (!key || ProviderOf(key->key_ref).value_or(KeyProvider::kNone) != want) return false;
           base::Result<std::string> signature = store->Sign(ctx, key->key_ref, "device login");
           base::Result<base::EcPublicKey> pub = base::EcPublicKey::FromPoint(key->public_key);
           return signature && pub && !pub->VerifyDer("device login", *signature) &&
                  !store->Delete(ctx, key->key_ref);
         })
      .has_value();
}

TEST(DeviceKeyTpmAccessTest, AUserGetsATpmKeyOnceTheDeviceIsOpenToThem) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root (a device given to a user)";
  tempdir::TempDir dir("quilo-tpm-", 0755);
  auto tpm = keystore::testing::Swtpm::StartBehindDevice(dir.File("swtpm"));
  ASSERT_TRUE(tpm.has_value()) << tpm.error().Text();
  const std::string home = dir.File("home");
  ASSERT_TRUE(base::MakeFolders(home, 0700).has_value());
  ASSERT_FALSE(testos::SetOwner(home, kUser, kUser));
  const keystore::Options options{home + "/tpm", home + "/soft", (*tpm)->Tcti()};

  // The device as Debian leaves it: the user's key is a software key file.
  EXPECT_TRUE(userMakesAWorkingKey(options, KeyProvider::kSoftware));

  // The access the rule gives the seat's user. (It is an access list entry on /dev/tpmrm0; the
  // terminal that stands in for the device here cannot carry one, so the user owns it instead.)
  ASSERT_FALSE(testos::SetOwner((*tpm)->DevicePath(), kUser, 0));
  EXPECT_TRUE(userMakesAWorkingKey(options, KeyProvider::kTpm));
}

TEST(DeviceKeyProviderTest, ReferencesNameTheirProvider) {
  EXPECT_EQ(ProviderOf("").value_or(KeyProvider::kTpm), KeyProvider::kNone);
  EXPECT_EQ(ProviderOf("tpm:6a1f0e2d-4c3b-4a59-8e7f-0a1b2c3d4e5f").value_or(KeyProvider::kNone),
            KeyProvider::kTpm);
  EXPECT_EQ(ProviderOf("soft:6a1f0e2d-4c3b-4a59-8e7f-0a1b2c3d4e5f").value_or(KeyProvider::kNone),
            KeyProvider::kSoftware);
  EXPECT_EQ(ProviderOf("hw:6a1f0e2d-4c3b-4a59-8e7f-0a1b2c3d4e5f").error(), ErrStorageUnavailable);
}

}  // namespace
}  // namespace quilo::devicekey

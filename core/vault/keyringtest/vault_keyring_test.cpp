// The vault over the Secret Service of a keyring daemon of its own (keyring-session).
#include <gtest/gtest.h>

#include "core/account/origins.h"
#include "core/vault/vault.h"
#include "platform/credstore/backends.h"
#include "platform/credstore/testing/keyring.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::vault {
namespace {

constexpr char kAccount[] = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr char kInstall[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kReservation[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
const base::Time kExpiry = *base::ParseRFC3339("2030-01-01T00:10:00Z");

base::Context bg() { return base::Context::Background(); }

// A record without custody, built afresh on each call, so tests can compare a loaded record with a
// second call's result.
Record record() {
  Record r;
  r.version = 1;
  r.account_id = kAccount;
  r.installation_id = kInstall;
  r.access_token = base::Secret("access-token");
  r.refresh_token = base::Secret("refresh-token");
  r.access_expires_at = kExpiry;
  r.refresh_expires_at = kExpiry;
  return r;
}

account::QuickCustody custody() {
  account::QuickPrivateFlow f;
  f.reservation = kReservation;
  f.key = {"", "", base::Secret(std::string(43, 'v')), base::Secret("idem-1")};
  f.kind = "email";
  f.purpose = "login";
  f.origin = account::webOrigin();
  f.installation_id = kInstall;
  f.expires_at = kExpiry;
  f.stage = "starting";
  account::QuickCustody c;
  c.installation_id = kInstall;
  c.main = std::move(f);
  return c;
}

// A new vault and store on each call over the same target, so a Load through it shows what the
// daemon holds and not what an earlier vault object remembers.
std::unique_ptr<Vault> keyringVault() {
  return Vault::ForStore(std::string(kTarget), credstore::NewSecretServiceStore());
}

TEST(VaultKeyringTest, SavesLoadsAndDeletesBothForms) {
  auto vault = keyringVault();
  // Needs a keyring with nothing under the target, so a test that runs earlier has to delete what
  // it saved.
  EXPECT_EQ(vault->Load(bg()).error(), ErrNotFound);

  Record with_custody = record();
  with_custody.quick = custody();
  ASSERT_FALSE(vault->Save(bg(), with_custody));
  auto loaded = keyringVault()->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_TRUE(loaded->quick.has_value());
  EXPECT_EQ(json::Encode(*loaded->quick).value(), json::Encode(custody()).value());
  // Equal although the loaded record has quick and record() has none: the record's encoding leaves
  // quick out, which is why the custody is compared on its own.
  EXPECT_EQ(json::Encode(*loaded).value(), json::Encode(record()).value());

  // Saving without custody replaces the whole entry; the earlier custody must not survive it.
  ASSERT_FALSE(vault->Save(bg(), record()));
  loaded = keyringVault()->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_FALSE(loaded->quick.has_value());
  EXPECT_TRUE(loaded->refresh_token.Equals(base::Secret("refresh-token")));

  EXPECT_FALSE(vault->Delete(bg()));
  // Deleting what is already gone is no error.
  EXPECT_FALSE(vault->Delete(bg()));
  EXPECT_EQ(vault->Load(bg()).error(), ErrNotFound);
}

// Over the user's automatic store: a record saved while no keyring answered moves into the
// keyring on the next load, and the vault says where it rests.
TEST(VaultKeyringTest, LocationFollowsTheRecordIntoTheKeyring) {
  tempdir::TempDir dir;
  const std::string folder = dir.File("credentials");
  ASSERT_FALSE(
      Vault::ForStore(std::string(kTarget), credstore::NewFileStore(folder))->Save(bg(), record()));
  auto vault = Vault::ForStore(std::string(kTarget), credstore::internal::NewAutoStore(folder));
  // Asking for the location moves nothing; the Load below does. A failed lookup becomes kUnknown,
  // which the comparison then reports.
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown), credstore::Holder::kFiles);
  auto loaded = vault->Load(bg());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_TRUE(loaded->refresh_token.Equals(base::Secret("refresh-token")));
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown),
            credstore::Holder::kSecretService);
  // Read through the Secret Service store alone, so a file copy cannot answer for the keyring.
  EXPECT_TRUE(keyringVault()->Load(bg()).has_value());
  EXPECT_FALSE(vault->Delete(bg()));
  // After the delete neither the folder nor the keyring holds the record.
  EXPECT_EQ(vault->Location(bg()).value_or(credstore::Holder::kUnknown), credstore::Holder::kNone);
}

// Leaves the keyring locked with the record in it, as the refused Delete cannot clear it. In a
// shared session the tests that need an open, empty keyring have to run before this one, as they
// do in definition order.
TEST(VaultKeyringTest, LockedKeyringGivesLocked) {
  auto vault = keyringVault();
  ASSERT_FALSE(vault->Save(bg(), record()));
  ASSERT_FALSE(credstore::testing::LockDefaultKeyring());
  EXPECT_EQ(vault->Load(bg()).error(), ErrLocked);
  EXPECT_EQ(vault->Save(bg(), record()), ErrLocked);
  EXPECT_EQ(vault->Delete(bg()), ErrLocked);
}

}  // namespace
}  // namespace quilo::vault

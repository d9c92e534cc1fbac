// Device sign-in and the account step-up with the device key store itself: a key made in a
// software TPM or in the software provider is enrolled with the fake account API, which checks
// the store's signatures over the messages it builds from what it issued.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/devicekey/devicekey.h"
#include "core/account/changes.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/devicelogin.h"
#include "core/account/testing/account_api.h"
#include "platform/keystore/testing/swtpm.h"
#include "testing/fakeaccount/devicekeys.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::account {
namespace {

using fakeaccount::DeviceKeyServer;

class DeviceKeyLoginTest : public AccountApiTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AccountApiTest::SetUp();
    if (HasFatalFailure()) return;
    keys_ =
        DeviceKeyServer::Serve(*fake_, "", fakeaccount::DeviceKeyFixture::For(account_, clock_));
    keystore::Options options{dir_.File("keys/tpm"), dir_.File("keys/soft"),
                              "device:" + dir_.File("no-tpmrm0")};
    if (GetParam()) {
      auto tpm = keystore::testing::Swtpm::Start(dir_.File("swtpm"));
      ASSERT_TRUE(tpm.has_value()) << tpm.error().Text();
      tpm_ = std::move(*tpm);
      options.tcti = tpm_->Tcti();
    }
    store_ = devicekey::NewStore(std::move(options));
  }

  std::string prefix() const { return GetParam() ? "tpm:" : "soft:"; }

  tempdir::TempDir dir_;
  std::unique_ptr<keystore::testing::Swtpm> tpm_;
  std::unique_ptr<devicekey::Store> store_;
  std::shared_ptr<DeviceKeyServer> keys_;
  const base::Secret device_token_{"device-token-issued-1"};
};

TEST_P(DeviceKeyLoginTest, EnrolAndRecoverWithTheStoresKey) {
  auto key = store_->Create(ctx_, account_.session.account.customer.id, account_.device.id);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_TRUE(key->key_ref.starts_with(prefix())) << key->key_ref;

  auto key_id = client_->EnrollDeviceKey(ctx_, access_, device_token_, key->public_key);
  ASSERT_TRUE(key_id.has_value()) << key_id.error().Text();
  EXPECT_EQ(keys_->Point(*key_id), key->public_key);

  auto challenge = client_->DeviceKeyChallenge(ctx_, *key_id);
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Text();
  auto message = DeviceLoginMessage(challenge->key_id, challenge->id, challenge->nonce);
  ASSERT_TRUE(message.has_value());
  auto signature = store_->Sign(ctx_, key->key_ref, *message);
  ASSERT_TRUE(signature.has_value()) << signature.error().Text();
  auto tokens = client_->RecoverDeviceSession(ctx_, challenge->key_id, challenge->id,
                                              challenge->nonce, *signature);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  EXPECT_EQ(tokens->access_token.Reveal(), account_.session.access_token);
  EXPECT_EQ(keys_->Recoveries(), 1u);

  // The key deleted (as at sign-out): the store no longer signs, and a challenge signed by a
  // new key of the same store is refused for the enrolled key.
  ASSERT_FALSE(store_->Delete(ctx_, key->key_ref));
  EXPECT_EQ(store_->Sign(ctx_, key->key_ref, *message).error(), devicekey::ErrKeyNotFound);
  auto other = store_->Create(ctx_, account_.session.account.customer.id, account_.device.id);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto again = client_->DeviceKeyChallenge(ctx_, *key_id);
  ASSERT_TRUE(again.has_value());
  auto again_message = DeviceLoginMessage(again->key_id, again->id, again->nonce);
  ASSERT_TRUE(again_message.has_value());
  auto wrong = store_->Sign(ctx_, other->key_ref, *again_message);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(
      client_->RecoverDeviceSession(ctx_, again->key_id, again->id, again->nonce, *wrong));
  EXPECT_EQ(keys_->Recoveries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Providers, DeviceKeyLoginTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tpm" : "Software"; });

}  // namespace
}  // namespace quilo::account

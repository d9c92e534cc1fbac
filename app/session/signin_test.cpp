// Password sign-in and account creation, device registration with its login key, the device
// list, and sign-out in order, against the fake account API on a fake clock.
#include <gtest/gtest.h>

#include <future>

#include "base/uuid.h"

#include "app/session/testing/owner_fixture.h"
#include "core/account/origins.h"

namespace quilo::session {
namespace {

using fakeaccount::Answer;
using namespace std::chrono_literals;

// Drives a session Owner through its public calls and compares the returned errors, the Owner's
// snapshot and the record read back through a second vault over the same credential folder.
// SignedOut starts from an empty store, Restored from a record saved beforehand; scripted one-time
// answers then make the fake refuse or delay a request. stop_ has to be set before the owner is
// made, because MakeOwner hands it over in the options. A base::Error tests true when it holds a
// failure, so ASSERT_FALSE around a call means that the call succeeded.
class SignInTest : public SessionTest {
 protected:
  // A restored owner over an empty store: signed out.
  std::unique_ptr<Owner> SignedOut(bool with_keys = false) {
    // Passing an API keeps MakeOwner from moving the fixture's client_ away, so a test can call
    // this more than once, as the registration test does in its loop.
    auto owner = MakeOwner(with_keys, std::make_shared<ClientAPI>(SelectorClient()));
    EXPECT_FALSE(owner->Restore(ctx_));
    EXPECT_EQ(owner->Snapshot().phase, Phase::kSignedOut);
    return owner;
  }
  // The record is saved first because Restore reads it. MakeOwner gets no API here and takes
  // client_ by move, so a further owner in the same test needs an API of its own.
  std::unique_ptr<Owner> Restored(const vault::Record& r, bool with_keys = false) {
    Store(r);
    auto owner = MakeOwner(with_keys);
    EXPECT_FALSE(owner->Restore(ctx_));
    return owner;
  }
  size_t Count(std::string_view path) {
    EXPECT_TRUE(fake_->Drain());
    return fake_->CountRequests(path);
  }

  const std::string email_ = "user@quilo-test.net";
};

TEST_F(SignInTest, RefusalsOfSignInAndCreationMapToTheSessionsErrors) {
  struct Case {
    bool create;
    int status;
    base::Error want;
  };
  // The same status means different things to the two calls: 401 is a wrong login when signing in
  // but a plain failure when creating an account, and 409 is a taken address only when creating
  // one.
  const std::vector<Case> cases = {
      {false, 401, ErrInvalidLogin},    {false, 429, ErrRateLimited},
      {false, 409, ErrRequestFailed},   {false, 500, ErrRequestFailed},
      {true, 409, ErrEmailRegistered},  {true, 429, ErrRateLimited},
      {true, 401, ErrRequestFailed},    {true, 503, ErrRequestFailed},
  };
  // One owner goes through all the cases, so each refusal must also leave it signed out, idle and
  // ready for the next attempt.
  auto owner = SignedOut();
  for (const Case& c : cases) {
    SCOPED_TRACE((c.create ? "create " : "sign in ") + std::to_string(c.status));
    fake_->Once("", "POST", c.create ? fakeaccount::kRegisterPath : fakeaccount::kPasswordSessionPath,
                Answer::Status(c.status));
    const base::Error err = c.create ? owner->CreateAccount(ctx_, email_, password_)
                                     : owner->SignIn(ctx_, email_, password_);
    EXPECT_EQ(err, c.want);
    const session::Snapshot s = owner->Snapshot();
    EXPECT_EQ(s.phase, Phase::kSignedOut);
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.account_id.empty());
  }
  // None of the refusals above may have written a record.
  EXPECT_TRUE(base::Is(Stored().error(), vault::ErrNotFound));

  // A created account is stored as a signed-in one, without a device.
  ASSERT_FALSE(owner->CreateAccount(ctx_, email_, password_));
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, 1);
  EXPECT_EQ(stored->account_id, account_.session.account.customer.id);
  EXPECT_EQ(stored->email, email_);
  EXPECT_EQ(stored->access_token.Reveal(), account_.session.access_token);
  EXPECT_EQ(stored->refresh_expires_at, account_.session.refresh_expires_at);
  // The device fields are filled by Register, not by creating the account.
  EXPECT_TRUE(stored->device_id.empty());
  EXPECT_TRUE(stored->device_token.empty());
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);

  // Signed in already: no second sign-in.
  EXPECT_EQ(owner->SignIn(ctx_, email_, password_), ErrNotAvailable);
}

TEST_F(SignInTest, EachSignInIsANewInstallation) {
  // Logout is not confirmed without a stop hook, so this one simply reports success.
  stop_ = [](const base::Context&) { return base::Error(); };
  auto owner = SignedOut();
  ASSERT_FALSE(owner->SignIn(ctx_, email_, password_));
  auto first = Stored();
  ASSERT_TRUE(first.has_value());
  // Logging out deletes the record, so the second sign-in finds no installation id to carry on
  // with.
  ASSERT_FALSE(owner->Logout(ctx_));
  ASSERT_FALSE(owner->SignIn(ctx_, email_, password_));
  auto second = Stored();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(base::IsCanonicalUuid(first->installation_id)) << first->installation_id;
  EXPECT_TRUE(base::IsCanonicalUuid(second->installation_id)) << second->installation_id;
  EXPECT_NE(first->installation_id, second->installation_id);
  // The account is the same both times, so the new installation id comes from the sign-in and not
  // from a change of account.
  EXPECT_EQ(first->account_id, second->account_id);
}

TEST_F(SignInTest, RegistrationStoresTheDeviceAndEnrolsItsLoginKeyOnlyWhenActive) {
  for (const std::string status : {"active", "provisioning"}) {
    SCOPED_TRACE(status);
    // The first round leaves a signed-in record, which would make SignedOut's check for the
    // signed-out phase fail in the second. In the first round the store is still empty, so
    // deleting a missing record has to succeed too.
    ASSERT_FALSE(Vault()->Delete(ctx_));
    auto owner = SignedOut(/*with_keys=*/true);
    ASSERT_FALSE(owner->SignIn(ctx_, email_, password_));
    // Changing a copy leaves account_.device as it was, so the two rounds differ in the status
    // alone.
    fakeaccount::DeviceFixture device = account_.device;
    device.status = status;
    fake_->Once("", "POST", fakeaccount::kDevicesPath,
                Answer::Json(201, fakeaccount::RegistrationJson(device, account_.device_token)));
    ASSERT_FALSE(owner->Register(ctx_, account::DesktopPlatform::kWindows, "Quilo Desktop"));

    auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->device_id, account_.device.id);
    EXPECT_EQ(stored->device_token.Reveal(), account_.device_token);
    const session::Snapshot s = owner->Snapshot();
    EXPECT_EQ(s.phase, Phase::kSessionStored);
    // A device that is still provisioning counts as registered; only its login key has to wait.
    EXPECT_TRUE(s.device_registered);
    if (status == "active") {
      ASSERT_FALSE(stored->login_key_id.empty());
      // The stored id must be one the key server knows, which shows that the enrolment reached the
      // server as well as the record.
      EXPECT_TRUE(key_server_->Point(stored->login_key_id).has_value());
      EXPECT_EQ(SoftKeys(), 1u);
      // Both rounds share keys_ and its folder. Without this the active round's key would still be
      // there when the provisioning round expects SoftKeys() to be 0.
      ASSERT_FALSE(keys_->Delete(ctx_, stored->login_key_ref));
    } else {
      EXPECT_TRUE(stored->login_key_id.empty());
      EXPECT_TRUE(stored->login_key_ref.empty());
      EXPECT_EQ(SoftKeys(), 0u);
    }
    // The fake is not cleared between rounds, so the newest request is the one to compare: each
    // round signs in anew and has its own installation id.
    auto sent = fake_->Requests("", fakeaccount::kDevicesPath);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().body.find(stored->installation_id), std::string::npos);
  }
}

TEST_F(SignInTest, AFailedRegistrationKeepsTheRecordAndLeavesNoKey) {
  auto owner = SignedOut(/*with_keys=*/true);
  ASSERT_FALSE(owner->SignIn(ctx_, email_, password_));
  fake_->Once("", "POST", fakeaccount::kDevicesPath, Answer::Status(500));
  EXPECT_EQ(owner->Register(ctx_, account::DesktopPlatform::kWindows, "Quilo Desktop"),
            ErrRequestFailed);
  // A failed registration shows in the phase, although the stored session itself is still there.
  EXPECT_EQ(owner->Snapshot().phase, Phase::kRequestFailed);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->device_id.empty());
  EXPECT_EQ(SoftKeys(), 0u);
}

TEST_F(SignInTest, DevicesAreListedAndOnlyAnotherDeviceIsRevoked) {
  const auto other = fakeaccount::DeviceFixture::Desktop(Now(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  // The list is changed before the account is served again, so that the fake answers with both
  // devices.
  account_.devices = {account_.device, other};
  fakeaccount::ServeAccount(*fake_, "", account_);
  auto owner = Restored(SignedIn());

  auto devices = owner->Devices(ctx_);
  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].id, other.id);

  // The session's own device and an empty id are refused before a request is made; the count of 0
  // below shows it for the own device.
  EXPECT_EQ(owner->RevokeDevice(ctx_, account_.device.id), ErrNotAvailable);
  EXPECT_EQ(owner->RevokeDevice(ctx_, ""), ErrNotAvailable);
  EXPECT_EQ(Count(std::string(fakeaccount::kDevicesPath) + "/" + account_.device.id), 0u);

  ASSERT_FALSE(owner->RevokeDevice(ctx_, other.id));
  EXPECT_EQ(Count(std::string(fakeaccount::kDevicesPath) + "/" + other.id), 1u);
  fake_->Once("", "DELETE", std::string(fakeaccount::kDevicesPath) + "/" + other.id,
              Answer::Status(500));
  // Failures of listing and revoking go back to the caller only. The phase stays kSessionStored,
  // unlike after a failed registration.
  EXPECT_EQ(owner->RevokeDevice(ctx_, other.id), ErrRequestFailed);
  fake_->Once("", "GET", fakeaccount::kDevicesPath, Answer::Status(500));
  EXPECT_EQ(owner->Devices(ctx_).error(), ErrRequestFailed);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
}

TEST_F(SignInTest, LogoutStopsTheVPNFirstThenSignsOutAndDeletesKeyAndRecord) {
  // What the stop hook found when it ran. The order of the logout is proved from these values,
  // since the state afterwards would look the same in any order.
  struct Seen {
    size_t sign_outs = 0;
    bool stored = false;
    size_t keys = 0;
  };
  std::vector<Seen> seen;
  base::Error stop_fails = base::Error::New("service did not confirm");
  // The hook captures by reference, so changing stop_fails later changes what the same owner's
  // hook returns. The captured locals are declared before the owner and therefore outlive it.
  stop_ = [&](const base::Context&) {
    seen.push_back({key_server_->SignOuts(), Stored().has_value(), SoftKeys()});
    return stop_fails;
  };
  auto owner = Restored(SignedIn(), /*with_keys=*/true);
  ASSERT_FALSE(owner->Validate(ctx_));  // enrols the login key
  ASSERT_EQ(SoftKeys(), 1u);

  // The stop hook fails: nothing is touched and the session stays inert until a new logout.
  EXPECT_EQ(owner->Logout(ctx_), ErrCleanupNotConfirmed);
  session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kLogoutFailed);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.account_id, account_.session.account.customer.id);
  EXPECT_EQ(key_server_->SignOuts(), 0u);
  EXPECT_EQ(SoftKeys(), 1u);
  EXPECT_TRUE(Stored().has_value());
  EXPECT_EQ(owner->Validate(ctx_), ErrNotAvailable);

  // An empty error makes the hook succeed, so the next Logout on the same owner can go through.
  stop_fails = {};
  ASSERT_FALSE(owner->Logout(ctx_));
  // Each Logout ran the hook once: the failed one and the one that succeeded. Both times it saw no
  // sign-out, the record in place and one key, so the online sign-out and both deletions come
  // after the hook.
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& at_stop : seen) {
    EXPECT_EQ(at_stop.sign_outs, 0u);
    EXPECT_TRUE(at_stop.stored);
    EXPECT_EQ(at_stop.keys, 1u);
  }
  EXPECT_EQ(key_server_->SignOuts(), 1u);
  EXPECT_EQ(SoftKeys(), 0u);
  EXPECT_TRUE(base::Is(Stored().error(), vault::ErrNotFound));
  s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSignedOut);
  EXPECT_TRUE(s.account_id.empty());
  EXPECT_FALSE(s.busy);
}

TEST_F(SignInTest, WithoutStopHookLogoutIsNotConfirmed) {
  // stop_ is left unset, so the owner gets an empty hook. That counts as a stop nobody confirmed,
  // not as nothing to stop, and the record stays.
  auto owner = Restored(SignedIn());
  EXPECT_EQ(owner->Logout(ctx_), ErrCleanupNotConfirmed);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kLogoutFailed);
  EXPECT_TRUE(Stored().has_value());
}

TEST_F(SignInTest, ALogoutDuringARenewalCancelsItAndSkipsTheOnlineSignOut) {
  stop_ = [](const base::Context&) { return base::Error(); };
  auto owner = Restored(SignedIn(), /*with_keys=*/true);
  ASSERT_FALSE(owner->Validate(ctx_));
  ASSERT_EQ(SoftKeys(), 1u);

  fake_->Hold();
  Answer renewed = Answer::Json(200, account_.session.Json());
  // The held answer keeps the renewal in flight until Release, so the logout is certain to meet it
  // halfway.
  renewed.hold = true;
  fake_->Once("", "POST", fakeaccount::kRefreshPath, renewed);
  // Earlier steps may have refreshed already, so the wait below is for one request more than the
  // count so far.
  const size_t refreshes = fake_->CountRequests(fakeaccount::kRefreshPath);
  std::promise<base::Error> done;
  Go([&] { done.set_value(owner->Refresh(ctx_)); });
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kRefreshPath, refreshes + 1));

  // Logout has to finish while the renewal's answer is still held back; Release comes only
  // afterwards.
  ASSERT_FALSE(owner->Logout(ctx_));
  fake_->Release();
  EXPECT_EQ(done.get_future().get(), ErrSuperseded);
  // Only the online sign-out is left out. The key and the record are still removed.
  EXPECT_EQ(key_server_->SignOuts(), 0u);
  EXPECT_EQ(SoftKeys(), 0u);
  EXPECT_TRUE(base::Is(Stored().error(), vault::ErrNotFound));
  const session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSignedOut);
  EXPECT_FALSE(s.busy);
}

TEST_F(SignInTest, CustodyEntriesOutliveTheAccountButNotItsOrigin) {
  stop_ = [](const base::Context&) { return base::Error(); };
  vault::Record r = SignedIn();
  const account::QuickCustody custody = CustodyAt(AltOrigin(), {AltOrigin()});
  r.quick = custody;
  auto owner = Restored(r);
  // Restoring binds the owner to the account origin named in the custody, not to the web origin.
  ASSERT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*owner)), AltOrigin());

  ASSERT_FALSE(owner->Logout(ctx_));
  // The record is kept here rather than deleted, because it still carries the custody; only what
  // belongs to the account is emptied.
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->account_id.empty());
  EXPECT_TRUE(stored->access_token.empty());
  EXPECT_TRUE(stored->device_token.empty());
  ASSERT_TRUE(stored->quick.has_value());
  EXPECT_EQ(stored->quick->trusted_origins, custody.trusted_origins);
  EXPECT_EQ(stored->quick->epoch, custody.epoch);
  // With the account origin cleared, nothing ties the session to the alternative origin any more
  // and the binding falls back to the web origin, although the trusted list still names the other.
  EXPECT_TRUE(stored->quick->account_origin.empty());
  EXPECT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*owner)), account::webOrigin());

  // The next sign-in goes to the web origin, and a restart finds the same.
  fake_->ClearRequests();
  ASSERT_FALSE(owner->SignIn(ctx_, "user@quilo-test.net", password_));
  ASSERT_TRUE(fake_->Drain());
  EXPECT_EQ(fake_->Requests(account::webOrigin(), fakeaccount::kPasswordSessionPath).size(), 1u);
  EXPECT_EQ(fake_->Requests(AltOrigin(), fakeaccount::kPasswordSessionPath).size(), 0u);
  // Restored has already moved client_ into the first owner, so the restarted one is given its own
  // client.
  auto restarted = MakeOwner(false, std::make_shared<ClientAPI>(SelectorClient()));
  ASSERT_FALSE(restarted->Restore(ctx_));
  EXPECT_EQ(OriginOf(OwnerTestAccess::BoundAPI(*restarted)), account::webOrigin());
}

TEST_F(SignInTest, ReauthenticationRenewsTheSameAccountAndDropsItsOldLoginKey) {
  auto owner = Restored(SignedIn(), /*with_keys=*/true);
  ASSERT_FALSE(owner->Validate(ctx_));
  ASSERT_EQ(SoftKeys(), 1u);
  const std::string old_key = Stored()->login_key_id;
  // Reauthentication is refused while the session is still good; it opens once the server has
  // rejected the session.
  EXPECT_EQ(owner->Reauthenticate(ctx_, email_, password_), ErrNotAvailable);

  // The server refuses the refresh token and, through the key server, the key's recovery too.
  fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Status(401));
  fake_->Once("", "POST", fakeaccount::kDeviceKeyChallengePath, Answer::Status(401));
  // A refused refresh token alone does not end the session, since the login key may recover it.
  // ErrRejected needs both refusals.
  ASSERT_EQ(owner->Refresh(ctx_), ErrRejected);

  // A sign-in into another account replaces nothing.
  fakeaccount::SessionFixture other = account_.session;
  other.account.customer.id = "0e7d6c5b-4a39-4821-9f0e-1d2c3b4a5f6e";
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath, Answer::Json(200, other.Json()));
  EXPECT_EQ(owner->Reauthenticate(ctx_, email_, password_), ErrOtherAccount);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kRequestFailed);
  // The other account's answer must not reach the store: the record still names the old key.
  EXPECT_EQ(Stored()->login_key_id, old_key);
  fake_->Once("", "POST", fakeaccount::kPasswordSessionPath, Answer::Status(401));
  EXPECT_EQ(owner->Reauthenticate(ctx_, email_, password_), ErrInvalidLogin);

  // Neither failure above used up the chance to reauthenticate. The scripted answers are spent, so
  // this request gets the fake's normal one.
  ASSERT_FALSE(owner->Reauthenticate(ctx_, email_, password_));
  session::Snapshot s = owner->Snapshot();
  EXPECT_EQ(s.phase, Phase::kSessionStored);
  EXPECT_NE(s.access, Access::kRejected);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  // The device registration survives a reauthentication; only its login key is dropped.
  EXPECT_EQ(stored->device_id, account_.device.id);
  EXPECT_TRUE(stored->login_key_id.empty());
  EXPECT_EQ(SoftKeys(), 0u);

  // The next validation enrols a new key.
  ASSERT_FALSE(owner->Validate(ctx_));
  EXPECT_FALSE(Stored()->login_key_id.empty());
  EXPECT_NE(Stored()->login_key_id, old_key);
  EXPECT_EQ(SoftKeys(), 1u);
}

// The old login key goes only once no stored record names it: a failed save keeps it, the save
// that succeeds later removes it.
TEST_F(SignInTest, AReauthenticationWhoseSaveFailsKeepsTheStoredKeyUntilTheRetry) {
  auto owner = Restored(SignedIn(), /*with_keys=*/true);
  ASSERT_FALSE(owner->Validate(ctx_));
  const std::string old_key = Stored()->login_key_id;
  fake_->Once("", "POST", fakeaccount::kRefreshPath, Answer::Status(401));
  fake_->Once("", "POST", fakeaccount::kDeviceKeyChallengePath, Answer::Status(401));
  ASSERT_EQ(owner->Refresh(ctx_), ErrRejected);

  // The fault sits in state shared by all the test's vaults, but it stops writes only, so Stored()
  // can still show what is on disk.
  FailWrites(credstore::ErrLocked);
  // The server accepted the sign-in and only the save failed. The record on disk still names the
  // old key, so deleting that key now would leave the record pointing at nothing.
  EXPECT_EQ(owner->Reauthenticate(ctx_, email_, password_), ErrStorage);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kStorageFailed);
  EXPECT_EQ(Stored()->login_key_id, old_key);
  EXPECT_EQ(SoftKeys(), 1u);

  FailWrites({});
  // RetrySave takes no password: it saves the result of the sign-in that already succeeded, and
  // the old key can go after that.
  ASSERT_FALSE(owner->RetrySave(ctx_));
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
  EXPECT_TRUE(Stored()->login_key_id.empty());
  EXPECT_EQ(SoftKeys(), 0u);
}

TEST_F(SignInTest, TheVerificationMailGoesOnlyToAnUnverifiedAddress) {
  auto owner = Restored(SignedIn());
  // The fake still reports the address as verified, so the mail is refused.
  EXPECT_EQ(owner->ResendVerification(ctx_), ErrNotAvailable);

  auto unverified = account_.overview;
  unverified.account.customer.email_verified = false;
  unverified.account.verification_state = "pending";
  // On, unlike Once, keeps answering, so the later calls see the unverified account as well. No
  // Validate comes in between, so ResendVerification has to fetch the account's state itself.
  fake_->On("GET", fakeaccount::kAccountPath, Answer::Json(200, unverified.Json()));
  const base::Error sent = owner->ResendVerification(ctx_);
  ASSERT_FALSE(sent) << sent.Text() << " " << json::EnumName(owner->Snapshot().phase);
  // The count covers the whole test, so 1 also shows that the refused call above sent no mail
  // request.
  EXPECT_EQ(Count(fakeaccount::kResendPath), 1u);
  fake_->Once("", "POST", fakeaccount::kResendPath, Answer::Status(429));
  EXPECT_EQ(owner->ResendVerification(ctx_), ErrRateLimited);
  fake_->Once("", "POST", fakeaccount::kResendPath, Answer::Status(500));
  EXPECT_EQ(owner->ResendVerification(ctx_), ErrRequestFailed);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSessionStored);
}

TEST_F(SignInTest, ALogoutSupersedesAWaitingListAndRefusesASecondLogout) {
  // The entered promise tells the test that the logout has reached the stop hook, and confirm
  // keeps it there. A promise can be set only once, so the second logout must be refused before it
  // gets to the hook.
  std::promise<void> entered;
  std::promise<void> confirm;
  std::shared_future<void> confirmed = confirm.get_future().share();
  stop_ = [&](const base::Context&) {
    entered.set_value();
    confirmed.wait();
    return base::Error();
  };
  auto owner = Restored(SignedIn());

  fake_->Hold();
  Answer list = Answer::Json(200, fakeaccount::DeviceListJson({account_.device}));
  list.hold = true;
  fake_->Once("", "GET", fakeaccount::kDevicesPath, list);
  std::promise<base::Result<std::vector<account::Device>>> listed;
  Go([&] { listed.set_value(owner->Devices(ctx_)); });
  // The list request must have reached the fake before the logout starts, or there would be
  // nothing waiting to supersede.
  ASSERT_TRUE(fake_->WaitForRequests(fakeaccount::kDevicesPath, 1));

  std::promise<base::Error> logged_out;
  Go([&] { logged_out.set_value(owner->Logout(ctx_)); });
  entered.get_future().wait();
  // The first logout is still inside the stop hook, so this one returns at once instead of
  // queueing behind it.
  EXPECT_EQ(owner->Logout(ctx_), ErrInProgress);
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSigningOut);
  fake_->Release();
  // The list call ends as superseded although the fake had a 200 answer for it, and it does so
  // before the logout has finished.
  EXPECT_EQ(listed.get_future().get().error(), ErrSuperseded);
  // Only now can the hook return and the logout move from kSigningOut to kSignedOut.
  confirm.set_value();
  EXPECT_FALSE(logged_out.get_future().get());
  EXPECT_EQ(owner->Snapshot().phase, Phase::kSignedOut);
}

}  // namespace
}  // namespace quilo::session

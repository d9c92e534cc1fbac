/*
 * Runs device login against a fake account server that keeps the enrolled keys, issues challenges
 * and verifies signatures. The fixture enrolls a key, signs a fresh challenge and sends the proof,
 * and the tests change one link of that chain at a time. They separate three places where a login
 * can fail: the client's checks before sending, which must leave no request behind, the server's
 * refusal, seen as status 401, and the client's checks of an answer, seen as ErrInvalidResponse.
 * The layout of the signed message is tested apart, without a server.
 */
#include "core/account/devicelogin.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/uuid.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/signedlabels.h"
#include "core/account/testing/account_api.h"
#include "core/account/testing/device_key.h"
#include "testing/fakeaccount/devicekeys.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::DeviceKeyServer;
using namespace std::chrono_literals;

// Both ids are in the lower-case, hyphenated form that the client's calls demand, so a case that
// uses them fails for some other reason.
constexpr char kKeyID[] = "3f2b8c1d-5e6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr char kChallengeID[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::string url64(std::string_view bytes) {
  return base::Base64Encode(bytes, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
}

// A failed parse is recorded and gives an empty string, so the caller's comparison fails too
// instead of reading a missing value.
std::string uuidBytes(std::string_view text) {
  auto id = base::ParseUuid(text);
  EXPECT_TRUE(id.has_value()) << text;
  if (!id) return {};
  return std::string(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
}

// Adds the device key routes and one fresh key pair to the account fixture. No key is enrolled at
// the start; a test that needs one calls Enrol.
class DeviceLoginTest : public AccountApiTest {
 protected:
  void SetUp() override {
    AccountApiTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before its members are used.
    if (HasFatalFailure()) return;
    keys_ =
        DeviceKeyServer::Serve(*fake_, "", fakeaccount::DeviceKeyFixture::For(account_, clock_));
    auto key = TestDeviceKey::Make();
    ASSERT_TRUE(key.has_value());
    key_.emplace(std::move(*key));
  }

  // Uses EXPECT and returns an empty id on failure, because ASSERT works only in functions that
  // return void. The error text is streamed only when the check fails, so reading it there is
  // valid.
  std::string Enrol(const TestDeviceKey& key) {
    auto id = client_->EnrollDeviceKey(ctx_, access_, device_token_, key.Point());
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id ? *id : std::string();
  }

  // The signature of a fresh challenge's message by key.
  struct Signed {
    // The challenge travels with its signature so that a case can alter one and keep the other.
    DeviceLoginChallenge challenge;
    std::string signature;
  };
  Signed SignChallenge(const std::string& key_id, const TestDeviceKey& key) {
    auto challenge = client_->DeviceKeyChallenge(ctx_, key_id);
    EXPECT_TRUE(challenge.has_value()) << challenge.error().Text();
    if (!challenge) return {};
    auto message = DeviceLoginMessage(challenge->key_id, challenge->id, challenge->nonce);
    EXPECT_TRUE(message.has_value());
    // If no message could be built, the failure is already recorded and an empty text is signed
    // just to return something.
    return {*challenge, key.Sign(message ? *message : "")};
  }

  // Sends the parts as they stand in s, without checking that they belong together, which is what
  // lets the bad proofs reach the server.
  base::Result<Tokens> Recover(const Signed& s) {
    return client_->RecoverDeviceSession(ctx_, s.challenge.key_id, s.challenge.id,
                                         s.challenge.nonce, s.signature);
  }

  std::shared_ptr<DeviceKeyServer> keys_;
  std::optional<TestDeviceKey> key_;
  const base::Secret device_token_{"device-token-issued-1"};
};

TEST_F(DeviceLoginTest, EnrolChallengeRecoverAndSignOut) {
  const std::string key_id = Enrol(*key_);
  ASSERT_TRUE(validID(key_id));
  // The server holds the same raw bytes as the device, so the base64url step in between lost
  // nothing.
  EXPECT_EQ(keys_->Point(key_id), key_->Point());
  auto enrolled = Seen(fakeaccount::kDeviceKeyPath);
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].method, "PUT");
  EXPECT_EQ(enrolled[0].Header("Authorization"), "Bearer access-token-1");
  // Compared as a whole string, so an added, missing or reordered field fails as well.
  EXPECT_EQ(enrolled[0].body, R"({"device_token":"device-token-issued-1","public_key":")" +
                                  url64(key_->Point()) + "\"}");
  // 65 bytes are 21 groups of three, which take 84 characters, and two more bytes, which take
  // three: 87 without padding.
  EXPECT_EQ(url64(key_->Point()).size(), 87u);

  Signed s = SignChallenge(key_id, *key_);
  ASSERT_EQ(keys_->Challenges().size(), 1u);
  const auto issued = keys_->Challenges()[0];
  EXPECT_EQ(s.challenge.key_id, key_id);
  EXPECT_EQ(s.challenge.id, issued.id);
  // The challenge holds the decoded 32 bytes, while the recovery body below carries them as
  // base64url again.
  EXPECT_EQ(s.challenge.nonce, issued.nonce);
  EXPECT_EQ(s.challenge.expires_at, issued.expires_at);
  EXPECT_TRUE(now_ < s.challenge.expires_at);
  auto asked = Seen(fakeaccount::kDeviceKeyChallengePath);
  ASSERT_EQ(asked.size(), 1u);
  // Neither the challenge nor the recovery may carry a token. The signature alone has to prove the
  // device.
  EXPECT_EQ(asked[0].Count("Authorization"), 0);
  EXPECT_EQ(asked[0].body, R"({"key_id":")" + key_id + "\"}");

  auto tokens = Recover(s);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  EXPECT_EQ(tokens->access_token.Reveal(), account_.session.access_token);
  EXPECT_EQ(tokens->refresh_token.Reveal(), account_.session.refresh_token);
  EXPECT_EQ(keys_->Recoveries(), 1u);
  auto recovered = Seen(fakeaccount::kDeviceKeySessionPath);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].Count("Authorization"), 0);
  EXPECT_EQ(recovered[0].body, R"({"key_id":")" + key_id + R"(","challenge_id":")" +
                                   s.challenge.id + R"(","nonce":")" + url64(s.challenge.nonce) +
                                   R"(","signature":")" + url64(s.signature) + "\"}");

  // An error that converts to false means success, hence ASSERT_FALSE.
  ASSERT_FALSE(client_->SignOut(ctx_, access_));
  EXPECT_EQ(keys_->SignOuts(), 1u);
  auto out = Seen(fakeaccount::kSignOutPath);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].method, "DELETE");
  EXPECT_EQ(out[0].Header("Authorization"), "Bearer access-token-1");
  EXPECT_TRUE(out[0].body.empty());
  // A sign-out the server refuses is its APIError.
  EXPECT_EQ(RefusedWith(client_->SignOut(ctx_, base::Secret("stale-token"))), 401);
}

TEST_F(DeviceLoginTest, TheFakeRefusesBadProofs) {
  const std::string key_id = Enrol(*key_);
  auto other = TestDeviceKey::Make();
  ASSERT_TRUE(other.has_value());
  // The second key is enrolled as well, so its proofs are refused for not matching the challenge
  // and not for coming from an unknown key.
  const std::string other_id = Enrol(*other);

  struct Case {
    std::string name;
    // A function and not a ready value, because each case needs its own fresh challenge and some
    // have side effects that must happen in their turn.
    std::function<Signed()> make;
  };
  const std::vector<Case> cases = {
      {"a signature over another message",
       [&] {
         Signed s = SignChallenge(key_id, *key_);
         std::string wrong = *DeviceLoginMessage(key_id, s.challenge.id, s.challenge.nonce);
         wrong[0] ^= 0x20;  // the label in another letter case
         s.signature = key_->Sign(wrong);
         return s;
       }},
      {"a signature that is not DER",
       [&] {
         Signed s = SignChallenge(key_id, *key_);
         // A DER signature begins with the byte 0x30, so 64 bytes of 0x11 cannot be parsed as one.
         s.signature = std::string(64, '\x11');
         return s;
       }},
      {"another enrolled key's signature",
       [&] {
         Signed s = SignChallenge(key_id, *key_);
         // The message is right and the signature well formed; only the signer is wrong. This
         // fails only if the server checks against the key named in the request.
         s.signature = other->Sign(*DeviceLoginMessage(key_id, s.challenge.id, s.challenge.nonce));
         return s;
       }},
      {"the other key's challenge under this key's id",
       [&] {
         // The signature is valid for the other key's message. Changing the key id afterwards
         // breaks both the link to the challenge and the signed bytes.
         Signed s = SignChallenge(other_id, *other);
         s.challenge.key_id = key_id;
         return s;
       }},
      {"a challenge answered before",
       [&] {
         Signed s = SignChallenge(key_id, *key_);
         // The first use succeeds and uses the challenge up, so sending the same proof again must
         // be refused. It is the one recovery counted at the end.
         EXPECT_TRUE(Recover(s).has_value());
         return s;
       }},
      {"an expired challenge",
       [&] {
         Signed s = SignChallenge(key_id, *key_);
         // The proof is correct but late. The clock is not set back, so a case placed after this
         // one would run 61 seconds later.
         clock_.Advance(61s);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = c.make();
    auto got = Recover(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(RefusedWith(got.error()), 401);
  }
  EXPECT_EQ(keys_->Recoveries(), 1u);  // the one answered before
}

TEST_F(DeviceLoginTest, LocalRefusalsSendNothing) {
  std::string off_curve = key_->Point();
  // Byte 64 is the last byte of Y. Length and tag stay right, so only the curve equation can
  // reveal the change.
  off_curve[64] ^= 0x01;
  std::string compressed = key_->Point().substr(0, 33);
  // The tag and X alone, 33 bytes, with a tag that SEC1 allows for compressed points. The client
  // takes just the 65-byte form, so even a well-formed compressed key is refused.
  compressed[0] = 0x02;
  std::string untagged = key_->Point();
  untagged[0] = 0x05;
  // 32 and 70 bytes are within the limits, so a recovery case fails only for the argument it
  // changes.
  const std::string nonce(32, 'n');
  const std::string signature(70, 's');

  struct Case {
    std::string name;
    std::function<base::Error()> call;
    base::Error want;
  };
  // Reduces the different result types to their error, with an empty error for success, so that
  // all cases fit one table.
  auto err = [](auto result) -> base::Error { return result ? base::Error() : result.error(); };
  // The short tokens "a" and "d" are acceptable, so the cases that use both fail for their point.
  // The cases with a bad token pass a good point for the same reason.
  auto enrol = [&](std::string access, std::string device, std::string point) {
    return err(client_->EnrollDeviceKey(ctx_, base::Secret(access), base::Secret(device), point));
  };
  auto recover = [&](std::string key, std::string challenge, std::string n, std::string sig) {
    return err(client_->RecoverDeviceSession(ctx_, key, challenge, n, sig));
  };
  const std::vector<Case> cases = {
      {"a point off the curve", [&] { return enrol("a", "d", off_curve); }, ErrInvalidResponse},
      {"a 33-byte compressed key", [&] { return enrol("a", "d", compressed); }, ErrInvalidResponse},
      {"a point without the 0x04 tag", [&] { return enrol("a", "d", untagged); },
       ErrInvalidResponse},
      {"no key", [&] { return enrol("a", "d", ""); }, ErrInvalidResponse},
      {"an access token with a space", [&] { return enrol("a b", "d", key_->Point()); },
       ErrInvalidCredentials},
      {"no device token", [&] { return enrol("a", "", key_->Point()); }, ErrInvalidCredentials},
      {"a challenge for an upper-case key id",
       [&] {
         // The same id as kKeyID in upper case. DeviceLoginMessage takes this form, but the
         // client's calls do not.
         return err(client_->DeviceKeyChallenge(ctx_, "3F2B8C1D-5E6A-4B7C-9D8E-0F1A2B3C4D5E"));
       },
       ErrInvalidResponse},
      {"a challenge for the zero key id",
       [&] {
         return err(client_->DeviceKeyChallenge(ctx_, "00000000-0000-0000-0000-000000000000"));
       },
       ErrInvalidResponse},
      {"a recovery with a 31-byte nonce",
       [&] { return recover(kKeyID, kChallengeID, nonce.substr(1), signature); },
       ErrInvalidResponse},
      {"a recovery without a signature", [&] { return recover(kKeyID, kChallengeID, nonce, ""); },
       ErrInvalidResponse},
      {"a recovery with a 129-byte signature",
       [&] { return recover(kKeyID, kChallengeID, nonce, std::string(129, 's')); },
       ErrInvalidResponse},
      {"a recovery with a braced challenge id",
       [&] { return recover(kKeyID, std::string("{") + kChallengeID + "}", nonce, signature); },
       ErrInvalidResponse},
      {"a sign-out with a token holding a space",
       [&] { return client_->SignOut(ctx_, base::Secret("access token")); }, ErrInvalidCredentials},
      {"a sign-out without a token", [&] { return client_->SignOut(ctx_, base::Secret()); },
       ErrInvalidCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call() == c.want);
  }
  EXPECT_TRUE(Seen(fakeaccount::kDeviceKeyPath).empty());
  // Checked once after all cases: a single request from one of them would show that its check ran
  // too late.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(DeviceLoginTest, AnswersThatFailTheirChecks) {
  // 32 bytes of 0x5a end in the bits 1010. Two zero bits fill the last group to 101000, which is
  // 40, the letter "o".
  const std::string nonce = url64(std::string(32, '\x5a'));
  const std::string expires = base::FormatRFC3339(now_.Add(60s).value());
  auto challenge = [&](std::string key, std::string id, std::string n, std::string at) {
    return Answer::Json(200, R"({"key_id":")" + key + R"(","challenge_id":")" + id +
                                 R"(","nonce":")" + n + R"(","expires_at":")" + at + "\"}");
  };
  // 32 bytes leave two unused bits in the last of 43 characters: "p" sets one that "o" leaves
  // clear.
  std::string stray = nonce;
  // The text still has 43 characters, and a lenient decoder would return the same 32 bytes from
  // it.
  stray.back() = 'p';
  // Guards the choice of "p": if the nonce ended in another letter, the change might alter real
  // bits and not the unused ones.
  ASSERT_EQ(nonce.back(), 'o');
  std::string standard = nonce;
  // "+" belongs to the standard alphabet, where the URL form has "-". The length stays 43, so the
  // refusal must come from the decoder.
  standard[0] = '+';
  // Both lifetimes count from the fixture's now_, so a case can put the two expiries in either
  // order, such as 1h against 59min.
  auto tokens = [&](std::string access, std::string refresh, base::Duration access_for,
                    base::Duration refresh_for) {
    return Answer::Json(200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                                 R"(","access_expires_at":")" +
                                 base::FormatRFC3339(now_.Add(access_for).value()) +
                                 R"(","refresh_expires_at":")" +
                                 base::FormatRFC3339(now_.Add(refresh_for).value()) + "\"}");
  };
  struct Case {
    std::string name;
    std::string path;
    Answer answer;
    bool valid;
  };
  // The good rows show that the two builders make answers the client accepts, so the bad rows made
  // with them fail for their one change. The padded nonce has 44 characters and the 31-byte one
  // 42, so both already fail on length. The year 1 timestamp stands for an expiry that was never
  // set.
  const std::vector<Case> cases = {
      {"a good challenge", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, nonce, expires), true},
      {"another key id", fakeaccount::kDeviceKeyChallengePath,
       challenge("3f2b8c1d-5e6a-4b7c-9d8e-0f1a2b3c4d5f", kChallengeID, nonce, expires), false},
      {"a padded nonce of 44 characters", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, nonce + "=", expires), false},
      {"stray bits in the nonce", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, stray, expires), false},
      {"a nonce in the standard alphabet", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, standard, expires), false},
      {"a 31-byte nonce", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, url64(std::string(31, 'x')), expires), false},
      {"a challenge id that is no id", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, "challenge-1", nonce, expires), false},
      {"no expiry", fakeaccount::kDeviceKeyChallengePath,
       challenge(kKeyID, kChallengeID, nonce, "0001-01-01T00:00:00Z"), false},
      {"good tokens", fakeaccount::kDeviceKeySessionPath, tokens("acc-1", "ref-1", 1h, 720h), true},
      {"refresh expiring before access", fakeaccount::kDeviceKeySessionPath,
       tokens("acc-1", "ref-1", 1h, 59min), false},
      {"a token with a space", fakeaccount::kDeviceKeySessionPath,
       tokens("acc 1", "ref-1", 1h, 720h), false},
      {"no refresh token", fakeaccount::kDeviceKeySessionPath, tokens("acc-1", "", 1h, 720h),
       false},
      {"an enrolment without a key id", fakeaccount::kDeviceKeyPath,
       Answer::Json(200, R"({"key_id":"key-1"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned answer is registered for a method as well as a path, and enrolment is the one
    // call here that uses PUT.
    const std::string method = c.path == fakeaccount::kDeviceKeyPath ? "PUT" : "POST";
    fake_->Once("", method, c.path, c.answer);
    base::Error got;
    if (c.path == fakeaccount::kDeviceKeyChallengePath) {
      auto r = client_->DeviceKeyChallenge(ctx_, kKeyID);
      got = r ? base::Error() : r.error();
    } else if (c.path == fakeaccount::kDeviceKeySessionPath) {
      // The nonce and signature pass the local checks, so the request goes out and the canned
      // answer is what gets judged.
      auto r = client_->RecoverDeviceSession(ctx_, kKeyID, kChallengeID, std::string(32, 'n'),
                                             std::string(70, 's'));
      got = r ? base::Error() : r.error();
    } else {
      auto r = client_->EnrollDeviceKey(ctx_, access_, device_token_, key_->Point());
      got = r ? base::Error() : r.error();
    }
    if (c.valid) {
      EXPECT_FALSE(got) << got.Text();
    } else {
      // Demands this exact error, so a server refusal or a transport failure cannot pass for a
      // failed check.
      EXPECT_TRUE(got == ErrInvalidResponse) << got.Text();
    }
  }
}

TEST(DeviceLoginMessage, Layout) {
  std::string nonce;
  // The bytes run from 0xa0 to 0xbf, all different, so a shifted, reversed or shortened nonce
  // would show.
  for (int i = 0; i < 32; ++i) nonce.push_back(static_cast<char>(0xa0 + i));
  auto message = DeviceLoginMessage(kKeyID, kChallengeID, nonce);
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->size(), 86u);
  // The label fills bytes 0 to 20 and the zero byte is 21. The key id then starts at 22, the
  // challenge id at 38 and the nonce at 54, which ends the message at 86.
  EXPECT_EQ(message->substr(0, 21), kDeviceLoginLabel);
  EXPECT_EQ((*message)[21], '\0');
  EXPECT_EQ(message->substr(22, 16), uuidBytes(kKeyID));
  // uuidBytes uses the same parser as the code under test, so the first four bytes are also
  // compared with written-out values to catch a wrong byte order.
  EXPECT_EQ(message->substr(22, 4), std::string("\x3f\x2b\x8c\x1d", 4));
  EXPECT_EQ(message->substr(38, 16), uuidBytes(kChallengeID));
  EXPECT_EQ(message->substr(54, 32), nonce);

  // The usual text forms of the ids give the same bytes.
  for (std::string key :
       {std::string("3F2B8C1D-5E6A-4B7C-9D8E-0F1A2B3C4D5E"), std::string("{") + kKeyID + "}",
        std::string("urn:uuid:") + kKeyID, std::string("3f2b8c1d5e6a4b7c9d8e0f1a2b3c4d5e")}) {
    SCOPED_TRACE(key);
    // Compares with the message built from the plain form, which is known to hold a value, so an
    // error here fails too.
    EXPECT_EQ(DeviceLoginMessage(key, kChallengeID, nonce), message);
  }
  // The nonce is tried one byte short and one byte long, at 31 and 33. The zero id is refused in
  // each position, also in braces, because it is compared after parsing and not as text.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused_cases = {
      {kKeyID, kChallengeID, nonce.substr(1)},
      {kKeyID, kChallengeID, nonce + "x"},
      {"00000000-0000-0000-0000-000000000000", kChallengeID, nonce},
      {kKeyID, "{00000000-0000-0000-0000-000000000000}", nonce},
      {"key-1", kChallengeID, nonce},
      {kKeyID, "", nonce}};
  for (const auto& [key, challenge, n] : refused_cases) {
    SCOPED_TRACE(key + " " + challenge);
    auto refused = DeviceLoginMessage(key, challenge, n);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error() == ErrInvalidResponse);
  }
}

}  // namespace
}  // namespace quilo::account

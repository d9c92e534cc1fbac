/*
 * Runs the account change calls against fake origins and checks both what is sent and what is
 * believed. The fixture serves a quick sign-in fake and a device key fake from one session, and
 * its builders produce valid commands that a test then spoils in one place. Full flows go through
 * the fakes' own logic, while canned answers queued with Once test the client's checks of a reply.
 * Local refusals must leave the fake's request log empty. The last tests need no server: they
 * cover the signed message's layout, the grant check and the printing of records.
 */
#include "core/account/changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/encoding.h"
#include "base/uuid.h"
#include "core/account/client.h"
#include "core/account/signedlabels.h"
#include "core/account/testing/client_access.h"
#include "core/account/testing/device_key.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/devicekeys.h"
#include "testing/fakeaccount/quick.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::DeviceKeyServer;
using fakeaccount::QuickServer;
using namespace std::chrono_literals;

// The ids here are lower-case, hyphenated UUIDs, the spelling validID accepts. They differ from
// one another, so a mixed-up field shows in a comparison.
constexpr char kInstallID[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kCustomerID[] = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kGoogleID[] = "b4c3d2e1-f0a9-4b8c-9d7e-6f5a4b3c2d1e";
constexpr char kKeyID[] = "3f2b8c1d-5e6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr char kStepID[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Prefix of the paths under which the fake records requests. The client code names only the part
// from "account/" on.
constexpr char kChanges[] = "/api/mobile/v1/account/";
// 43 characters is an accepted verifier length; a case below shows that 42 is refused.
const std::string kVerifier(43, 'v');
const std::string kPassword = "Correct-Horse-9";

// A helper that returns a value cannot use ASSERT, so a failed parse is recorded with EXPECT and
// an empty string is returned, which then fails the comparison too.
std::string uuidBytes(std::string_view text) {
  auto id = base::ParseUuid(text);
  EXPECT_TRUE(id.has_value()) << text;
  if (!id) return {};
  return std::string(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
}

std::string b64(std::string_view bytes) { return base::Base64Encode(bytes); }

// Holds a client bound to the web origin, the two fakes behind it and one device key. The builders
// fill in what a command needs to pass the local checks, except for fields that depend on the
// operation.
class ChangesTest : public FakeOriginsTest {
 protected:
  void SetUp() override {
    FakeOriginsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto c = SelectorClient().ForAccountOrigin(webOrigin());
    ASSERT_TRUE(c.has_value());
    client_.emplace(std::move(*c));
    // Taken from the fixture's clock, not the system's, so that expiry limits can be tested to the
    // second.
    now_ = base::Time::FromSystemClock(clock_.Now());
    auto fixture = fakeaccount::QuickFixture::At(now_);
    // Gives the account an identity that the unlink tests can remove. It has to be added before
    // Serve receives the fixture.
    fixture.session.account.identities->push_back({kGoogleID, "google", true});
    server_ = QuickServer::Serve(*fake_, webOrigin(), fixture);
    fakeaccount::DeviceKeyFixture keys;
    // Both fakes describe the same session, so the customer and access token agree between
    // enrolling a key and using it.
    keys.session = fixture.session;
    keys.now = now_;
    keys_ = DeviceKeyServer::Serve(*fake_, webOrigin(), keys);
    // Keys are enrolled with one fake and step-ups are answered by the other, so the second must
    // be told of the first.
    server_->UseDeviceKeys(keys_);
    auto key = TestDeviceKey::Make();
    ASSERT_TRUE(key.has_value());
    key_.emplace(std::move(*key));
  }

  // Returns the id the server gave the key, or an empty string after recording a failure. The
  // error text is read only when the expectation fails, so a successful result is not asked for
  // its error.
  std::string Enrol(const TestDeviceKey& key) {
    auto id =
        client_->EnrollDeviceKey(ctx_, access_, base::Secret("device-token-issued-1"), key.Point());
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id ? *id : std::string();
  }

  // The reference stays empty, so the four operation_ fields are left out of the body unless a
  // test sets them.
  QuickProofCommand Proof(QuickOperation op) {
    QuickProofCommand c;
    c.password = base::Secret(kPassword);
    c.operation = std::move(op);
    c.install_id = kInstallID;
    c.access_token = access_;
    return c;
  }

  // Password and e-mail stay empty, which is what an unlink requires. A password setup must add
  // both before the call.
  QuickMutationCommand Mutation(QuickOperation op, const base::Secret& grant) {
    QuickMutationCommand c;
    c.operation = std::move(op);
    c.grant_id = grant;
    c.requester_verifier = base::Secret(kVerifier);
    c.install_id = kInstallID;
    c.access_token = access_;
    c.idempotency_key = base::Secret("idem-change-1");
    return c;
  }

  // Fills in the whole reference, so the challenge body shows all four operation_ fields. No
  // step_up is set: the result is a challenge request until Confirm adds the proof.
  QuickStepCommand Step(std::string key_id) {
    QuickStepCommand c;
    c.key_id = std::move(key_id);
    c.operation = {"link", "", ""};
    c.install_id = kInstallID;
    c.reference = {"providers", "0e1d2c3b-4a59-4687-9a5b-4c3d2e1f0a9b", base::Secret(kVerifier),
                   base::Secret("idem-link-1")};
    c.access_token = access_;
    return c;
  }

  // The confirmation of a step-up, signed by key over message (the step-up's own by default).
  QuickStepCommand Confirm(QuickStepCommand c, const QuickStepUp& up, const TestDeviceKey& key,
                           std::optional<std::string> message = std::nullopt) {
    // A given message replaces the right one, which lets a test sign something wrong while the
    // rest of the proof stays correct.
    if (!message) {
      // If the step-up cannot form a message, an empty string is signed, and the failure shows up
      // when the confirmation is refused.
      message = QuickStepMessage(up.customer_id, up.key_id, up.id, up.nonce, up.operation_digest)
                    .value_or("");
    }
    // The proof always names the step-up's own key, whichever key signs. That is how a test
    // presents one key's signature under another key's id.
    c.step_up = QuickStepProof{up.key_id, up.id, up.nonce, key.Sign(*message)};
    return c;
  }

  // Optional because the client and the key can only be made in SetUp, where a failure can be
  // reported.
  std::optional<Client> client_;
  base::Time now_;
  std::shared_ptr<QuickServer> server_;
  std::shared_ptr<DeviceKeyServer> keys_;
  std::optional<TestDeviceKey> key_;
  const base::Secret access_{"access-token-1"};
};

// Follows a password setup from re-authentication through the change to its completed flow, then
// repeats the first step with a wrong password.
TEST_F(ChangesTest, PasswordSetupWithThePassword) {
  const QuickOperation op{"password_setup", "", "user@quilo-test.net"};
  QuickProofCommand proof = Proof(op);
  // Only the flow kind is set. The other three reference fields are empty and must be missing from
  // the body checked below.
  proof.reference = {"mutations", "", {}, {}};
  auto grant = client_->ReauthenticateQuick(ctx_, proof);
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  EXPECT_EQ(grant->customer_id, kCustomerID);
  EXPECT_EQ(grant->proof_kind, "password");
  auto seen = fake_->Requests(webOrigin(), std::string(kChanges) + "reauth");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");
  // Re-authentication passes an empty idempotency key, and that must mean no header at all, not a
  // header with an empty value.
  EXPECT_EQ(seen[0].Count("Idempotency-Key"), 0);
  EXPECT_EQ(seen[0].Header("Origin"), webOrigin());
  // Compared as whole text, so a changed field order, an extra field or an empty one that was not
  // left out fails the test. The empty identity id is missing from the operation as well.
  EXPECT_EQ(seen[0].body, R"({"password":"Correct-Horse-9","operation":{"kind":"password_setup",)"
                          R"("email":"user@quilo-test.net"},"install_id":")" +
                              std::string(kInstallID) +
                              R"(","target_kind":"desktop",)"
                              R"("operation_flow_kind":"mutations"})");

  QuickMutationCommand change = Mutation(op, grant->id);
  change.password = base::Secret("New-Password-1");
  // Must repeat the operation's address, or StartQuickMutation refuses locally. It is also the
  // copy that reaches the body, since the operation is not encoded.
  change.email = "user@quilo-test.net";
  auto flow = client_->StartQuickMutation(ctx_, change);
  ASSERT_TRUE(flow.has_value()) << flow.error().Text();
  // The list is fetched again because the path differs; the earlier one held the re-authentication
  // request.
  seen = fake_->Requests(webOrigin(), std::string(kChanges) + "password/setup");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "idem-change-1");
  EXPECT_EQ(seen[0].body, R"({"grant_id":")" + grant->id.Reveal() + R"(","requester_verifier":")" +
                              kVerifier + R"(","install_id":")" + kInstallID +
                              R"(","target_kind":"desktop","password":"New-Password-1",)"
                              R"("email":"user@quilo-test.net"})");

  // The change's flow completes with the updated session.
  CompletionKey key{"mutations", flow->flow_id, base::Secret(kVerifier),
                    base::Secret("idem-change-1")};
  // The completion key carries the flow id from the answer and the same verifier and idempotency
  // key that started the change.
  auto done = client_->QuickAction(ctx_, key, "mutations", "complete", {});
  ASSERT_FALSE(done.err) << done.err.Text();
  ASSERT_TRUE(done.value.account.has_value());
  EXPECT_EQ(done.value.account->customer.id, kCustomerID);

  // A wrong password is the server's refusal.
  proof.password = base::Secret("Wrong-Password-1");
  auto refused = client_->ReauthenticateQuick(ctx_, proof);
  ASSERT_FALSE(refused.has_value());
  // The client passes server errors through, so the status can be read from the typed error. A
  // local refusal would give a null pointer here.
  const QuickError* q = base::As<QuickError>(refused.error());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->status, 401);
}

// An unlink has its identity in the path and its grant in the body, so this DELETE carries JSON,
// and its content type is checked too.
TEST_F(ChangesTest, UnlinkSendsDeleteWithBodyAndIdempotencyKey) {
  const QuickOperation op{"unlink", kGoogleID, ""};
  auto grant = client_->ReauthenticateQuick(ctx_, Proof(op));
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  auto flow = client_->StartQuickMutation(ctx_, Mutation(op, grant->id));
  ASSERT_TRUE(flow.has_value()) << flow.error().Text();
  auto seen = fake_->Requests(webOrigin(), std::string(kChanges) + "identities/" + kGoogleID);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Idempotency-Key"), "idem-change-1");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");
  // The body stops at target_kind: password and email are empty and left out, and the identity
  // appears in the path alone.
  EXPECT_EQ(seen[0].body, R"({"grant_id":")" + grant->id.Reveal() + R"(","requester_verifier":")" +
                              kVerifier + R"(","install_id":")" + kInstallID +
                              R"(","target_kind":"desktop"})");

  // A grant for another change is refused by the server with a kept code.
  const QuickOperation other{"unlink", kCustomerID, ""};
  // This grant is real but was earned for a password setup, so its id passes the client's check of
  // form and the mismatch is left for the server to find.
  auto setup = client_->ReauthenticateQuick(ctx_, Proof({"password_setup", "", "a@b.test"}));
  ASSERT_TRUE(setup.has_value());
  auto refused = client_->StartQuickMutation(ctx_, Mutation(other, setup->id));
  ASSERT_FALSE(refused.has_value());
  const QuickError* q = base::As<QuickError>(refused.error());
  ASSERT_NE(q, nullptr);
  // The client keeps the server's code next to the status, so callers can tell this refusal from
  // other conflicts.
  EXPECT_EQ(q->status, 409);
  EXPECT_EQ(q->code, "identity_operation_unavailable");
}

// Takes one link step-up from enrolment to an accepted grant, and checks both request bodies on
// the way.
TEST_F(ChangesTest, DeviceStepUpAgainstTheFake) {
  const std::string key_id = Enrol(*key_);
  ASSERT_FALSE(key_id.empty());
  const QuickStepCommand command = Step(key_id);
  auto up = client_->QuickStepChallenge(ctx_, command);
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  // The caller's checks of the challenge.
  EXPECT_EQ(up->key_id, key_id);
  EXPECT_EQ(up->customer_id, kCustomerID);
  // The same window the client enforces: expiry strictly after now, and no more than 90 seconds
  // ahead, with the limit itself allowed.
  EXPECT_TRUE(now_ < up->expires_at && up->expires_at <= now_.Add(90s).value());
  ASSERT_EQ(server_->StepUps().size(), 1u);
  // Compared with the digest the fake stored, which shows that the base64 text was decoded to the
  // same raw bytes.
  EXPECT_EQ(up->operation_digest, server_->StepUps()[0].operation_digest);
  auto asked = fake_->Requests(webOrigin(), std::string(kChanges) + "step-up/challenge");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Count("Idempotency-Key"), 0);
  EXPECT_EQ(asked[0].body, R"({"key_id":")" + key_id +
                               R"(","operation":{"kind":"link"},"install_id":")" + kInstallID +
                               R"(","target_kind":"desktop","operation_flow_kind":"providers",)"
                               R"("operation_flow_id":"0e1d2c3b-4a59-4687-9a5b-4c3d2e1f0a9b",)"
                               R"("operation_requester_verifier":")" +
                               kVerifier + R"(","operation_idempotency_key":"idem-link-1"})");

  // Starts from the challenge command, so its key_id is still set here and QuickStepConfirm has to
  // leave it out.
  const QuickStepCommand confirm = Confirm(command, *up, *key_);
  auto grant = client_->QuickStepConfirm(ctx_, confirm);
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  EXPECT_TRUE(AcceptStepUpGrant(*grant, *up));
  EXPECT_EQ(grant->proof_kind, "device_key");
  auto sent = fake_->Requests(webOrigin(), std::string(kChanges) + "step-up/confirm");
  ASSERT_EQ(sent.size(), 1u);
  // The key is named in the proof only.
  auto doc = json::Parse(sent[0].body, 1 << 16);
  ASSERT_TRUE(doc.has_value());
  // Find looks at the top level of the document, so the key_id inside step_up does not count.
  EXPECT_EQ(doc->Find("key_id"), nullptr);
  // Searching backwards from position 0 can match only at the start, so this says the body begins
  // with the operation and not with a key id.
  EXPECT_EQ(sent[0].body.rfind(R"({"operation":{"kind":"link"},"install_id")", 0), 0u);
  // Nonce and signature are compared in base64, the form they have in JSON. The closing braces in
  // the pattern show that step_up is the last field.
  EXPECT_NE(sent[0].body.find(R"("step_up":{"key_id":")" + key_id + R"(","challenge_id":")" +
                              up->id + R"(","nonce":")" + b64(up->nonce) + R"(","signature":")" +
                              b64(confirm.step_up->signature) + "\"}}"),
            std::string::npos)
      << sent[0].body;
  // The confirmation works on a copy whose key id is cleared; the original must not change.
  EXPECT_EQ(command.key_id, key_id) << "the caller's command is left as it was";
}

// The proofs here are well formed and pass the client's checks, so a 401 shows that the signature
// was verified against the expected message and key.
TEST_F(ChangesTest, TheFakeRefusesBadStepUpSignatures) {
  const std::string key_id = Enrol(*key_);
  auto other = TestDeviceKey::Make();
  ASSERT_TRUE(other.has_value());
  // The second key is enrolled as well. Its signature is then refused for belonging to another
  // key, not because the key is unknown.
  Enrol(*other);
  struct Case {
    std::string name;
    std::function<QuickStepCommand(const QuickStepCommand&, const QuickStepUp&)> make;
  };
  const std::vector<Case> cases = {
      {"another key's signature",
       [&](const QuickStepCommand& c, const QuickStepUp& up) { return Confirm(c, up, *other); }},
      {"a message with another digest",
       [&](const QuickStepCommand& c, const QuickStepUp& up) {
         // Replaces the digest with 32 zero bytes. The length is still right, so QuickStepMessage
         // builds the message and only the signed content differs.
         return Confirm(
             c, up, *key_,
             QuickStepMessage(up.customer_id, up.key_id, up.id, up.nonce, std::string(32, '\0'))
                 .value());
       }},
      {"a message with the ids swapped",
       [&](const QuickStepCommand& c, const QuickStepUp& up) {
         // Both ids are valid UUIDs, so the swapped message also has 136 bytes. The refusal shows
         // that the position of each id counts.
         return Confirm(
             c, up, *key_,
             QuickStepMessage(up.customer_id, up.id, up.key_id, up.nonce, up.operation_digest)
                 .value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuickStepCommand command = Step(key_id);
    // Each case gets a challenge of its own, so one case's refused answer cannot influence the
    // next.
    auto up = client_->QuickStepChallenge(ctx_, command);
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    auto got = client_->QuickStepConfirm(ctx_, c.make(command, *up));
    ASSERT_FALSE(got.has_value());
    const QuickError* q = base::As<QuickError>(got.error());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->status, 401);
  }
}

// Each case starts from a command that would pass and spoils one property, so the refusal can be
// traced to a single check.
TEST_F(ChangesTest, LocalRefusalsSendNothing) {
  // Brings the different result types down to one error. A call that succeeds gives a default
  // error, which is not ErrInvalidResponse, so an accepted bad command fails its case.
  auto err = [](auto result) -> base::Error { return result ? base::Error() : result.error(); };
  // Any well-formed id will do as a grant, since no request should reach the server to have it
  // looked up.
  const base::Secret grant("0c1b2a39-4857-4665-8a4b-3c2d1e0f9a8b");
  const QuickOperation setup{"password_setup", "", "user@quilo-test.net"};
  const QuickOperation unlink{"unlink", kGoogleID, ""};
  QuickStepUp up{kStepID,
                 kKeyID,
                 kCustomerID,
                 std::string(32, 'n'),
                 std::string(32, 'd'),
                 now_.Add(60s).value()};

  struct Case {
    std::string name;
    std::function<base::Error()> call;
  };
  // The change is captured by value because the parameter is gone once this helper returns, while
  // the returned function runs later in the loop. The test's own locals outlive that loop and are
  // captured by reference.
  auto reauth = [&](std::function<void(QuickProofCommand&)> change) {
    return [&, change] {
      QuickProofCommand c = Proof(setup);
      change(c);
      return err(client_->ReauthenticateQuick(ctx_, c));
    };
  };
  auto mutate = [&](QuickOperation op, std::function<void(QuickMutationCommand&)> change) {
    return [&, op, change] {
      QuickMutationCommand c = Mutation(op, grant);
      // A setup command gets a valid password and the operation's address. With an empty address
      // in the operation both sides are empty and equal, so the "no e-mail" case reaches the
      // separate check for an empty one.
      if (op.kind == "password_setup") {
        c.password = base::Secret("New-Password-1");
        c.email = op.email;
      }
      change(c);
      return err(client_->StartQuickMutation(ctx_, c));
    };
  };
  auto challenge = [&](std::function<void(QuickStepCommand&)> change) {
    return [&, change] {
      // The key was never enrolled. That does not matter here, because the client checks only the
      // form of the id.
      QuickStepCommand c = Step(kKeyID);
      change(c);
      return err(client_->QuickStepChallenge(ctx_, c));
    };
  };
  auto confirm = [&](std::function<void(QuickStepCommand&)> change) {
    return [&, change] {
      QuickStepCommand c = Step(kKeyID);
      // 70 bytes lies within the allowed 1 to 128, and the client does not verify signatures, so
      // this proof passes until a case changes it.
      c.step_up = QuickStepProof{kKeyID, kStepID, up.nonce, std::string(70, 's')};
      change(c);
      return err(client_->QuickStepConfirm(ctx_, c));
    };
  };
  // Several cases sit one step past a limit: a 42-character verifier where 43 is accepted, a
  // 129-character idempotency key and a 129-byte signature where 128 is the most, and a nonce of
  // 31 bytes in place of 32.
  const std::vector<Case> cases = {
      {"reauth: a password with a space",
       reauth([](auto& c) { c.password = base::Secret("correct horse"); })},
      {"reauth: a password of 513 characters",
       reauth([](auto& c) { c.password = base::Secret(std::string(513, 'p')); })},
      {"reauth: no password", reauth([](auto& c) { c.password = base::Secret(); })},
      {"reauth: a token with a space",
       reauth([](auto& c) { c.access_token = base::Secret("access token"); })},
      {"reauth: no token", reauth([](auto& c) { c.access_token = base::Secret(); })},
      {"reauth: an upper-case installation id",
       reauth([](auto& c) { c.install_id = "5D1C2B3A-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; })},
      {"reauth: another target", reauth([](auto& c) { c.target_kind = "mobile"; })},
      {"setup: another e-mail", mutate(setup, [](auto& c) { c.email = "other@quilo-test.net"; })},
      {"setup: no e-mail", mutate({"password_setup", "", ""}, [](auto&) {})},
      {"setup: a password with a space",
       mutate(setup, [](auto& c) { c.password = base::Secret("new password"); })},
      {"setup: a password of 513 characters",
       mutate(setup, [](auto& c) { c.password = base::Secret(std::string(513, 'p')); })},
      {"unlink: with a password",
       mutate(unlink, [](auto& c) { c.password = base::Secret("New-Password-1"); })},
      {"unlink: with an e-mail", mutate(unlink, [](auto& c) { c.email = "user@quilo-test.net"; })},
      {"unlink: an identity that is no id", mutate({"unlink", "../devices", ""}, [](auto&) {})},
      {"mutation: kind link", mutate({"link", "", ""}, [](auto&) {})},
      {"mutation: a grant that is no id",
       mutate(unlink, [](auto& c) { c.grant_id = base::Secret("grant-1"); })},
      {"mutation: a short verifier",
       mutate(unlink, [](auto& c) { c.requester_verifier = base::Secret(std::string(42, 'v')); })},
      {"mutation: an idempotency key of 129 characters",
       mutate(unlink, [](auto& c) { c.idempotency_key = base::Secret(std::string(129, 'k')); })},
      {"mutation: an idempotency key with a space",
       mutate(unlink, [](auto& c) { c.idempotency_key = base::Secret("idem 1"); })},
      {"mutation: no idempotency key",
       mutate(unlink, [](auto& c) { c.idempotency_key = base::Secret(); })},
      {"mutation: no token", mutate(unlink, [](auto& c) { c.access_token = base::Secret(); })},
      {"challenge: for unlink", challenge([](auto& c) {
         // The whole operation is replaced by a valid unlink, so it is the kind that is unsuitable
         // for a step-up and not a malformed operation.
         c.operation = {"unlink", kGoogleID, ""};
       })},
      {"challenge: link naming an identity",
       challenge([](auto& c) { c.operation.identity_id = kGoogleID; })},
      {"challenge: link with an e-mail",
       challenge([](auto& c) { c.operation.email = "user@quilo-test.net"; })},
      {"challenge: no key", challenge([](auto& c) { c.key_id.clear(); })},
      {"challenge: a token with a space",
       challenge([](auto& c) { c.access_token = base::Secret("access token"); })},
      {"confirm: no step-up", confirm([](auto& c) { c.step_up.reset(); })},
      {"confirm: for unlink", confirm([](auto& c) {
         c.operation = {"unlink", kGoogleID, ""};
       })},
      {"confirm: a 31-byte nonce", confirm([](auto& c) { c.step_up->nonce.pop_back(); })},
      {"confirm: no signature", confirm([](auto& c) { c.step_up->signature.clear(); })},
      {"confirm: a 129-byte signature",
       confirm([](auto& c) { c.step_up->signature = std::string(129, 's'); })},
      {"confirm: a step-up id that is no id",
       confirm([](auto& c) { c.step_up->challenge_id = "step-1"; })},
      {"confirm: no token", confirm([](auto& c) { c.access_token = base::Secret(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call() == ErrInvalidResponse);
  }
  // Settling and draining come before the log is read, so that a request still under way is not
  // missed and the empty log means something.
  ClientTestAccess::SettleProbes(*client_);
  ASSERT_TRUE(fake_->Drain());
  // Asked without an origin or path, so a request sent to an unexpected place would be seen as
  // well.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Feeds canned challenges to QuickStepChallenge to test what it believes. The command is valid in
// all cases, so a refusal comes from reading or checking the answer.
TEST_F(ChangesTest, StepUpAnswersThatFailTheirChecks) {
  const std::string nonce = b64(std::string(32, 'n'));
  const std::string digest = b64(std::string(32, 'd'));
  // Nonce and digest are taken as base64 text and not as bytes, so that a case can also supply a
  // badly encoded value.
  auto answer = [&](std::string id, std::string key, std::string customer, std::string n,
                    std::string d, base::Duration expires_in) {
    return Answer::Json(200, R"({"id":")" + id + R"(","key_id":")" + key + R"(","customer_id":")" +
                                 customer + R"(","nonce":")" + n + R"(","operation_digest":")" + d +
                                 R"(","expires_at":")" +
                                 base::FormatRFC3339(now_.Add(expires_in).value()) + "\"}");
  };
  struct Case {
    std::string name;
    Answer answer;
    bool valid;
  };
  // The first case proves the template itself good and sits on the upper limit; 91 seconds is just
  // past it. The other key id differs from the requested one in its last digit only, so it is well
  // formed and fails on the comparison. 32 bytes encode to 44 characters ending in one "=", so
  // keeping 43 removes just the padding.
  const std::vector<Case> cases = {
      {"expiring in 90 s", answer(kStepID, kKeyID, kCustomerID, nonce, digest, 90s), true},
      {"expiring in 91 s", answer(kStepID, kKeyID, kCustomerID, nonce, digest, 91s), false},
      {"expiring now", answer(kStepID, kKeyID, kCustomerID, nonce, digest, 0s), false},
      {"expired", answer(kStepID, kKeyID, kCustomerID, nonce, digest, -1s), false},
      {"another key id",
       answer(kStepID, "3f2b8c1d-5e6a-4b7c-9d8e-0f1a2b3c4d5f", kCustomerID, nonce, digest, 60s),
       false},
      {"a customer that is no id", answer(kStepID, kKeyID, "customer-1", nonce, digest, 60s),
       false},
      {"a step-up id that is no id", answer("step-1", kKeyID, kCustomerID, nonce, digest, 60s),
       false},
      {"a 31-byte nonce",
       answer(kStepID, kKeyID, kCustomerID, b64(std::string(31, 'n')), digest, 60s), false},
      {"an unpadded digest", answer(kStepID, kKeyID, kCustomerID, nonce, digest.substr(0, 43), 60s),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues the answer for the next matching request, so the loop must make exactly one call for
    // each case.
    fake_->Once(webOrigin(), "POST", std::string(kChanges) + "step-up/challenge", c.answer);
    auto got = client_->QuickStepChallenge(ctx_, Step(kKeyID));
    if (c.valid) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      // ASSERT comes first because reading the error of a successful result would not be valid.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error() == ErrInvalidResponse) << got.error().Text();
    }
  }
}

// The counterpart for grants and flows: a 200 answer with one bad member must be refused by the
// client itself.
TEST_F(ChangesTest, GrantAnswersThatFailTheirChecks) {
  const std::string digest = b64(std::string(32, 'd'));
  // The proof kind is fixed to "password" and not varied, as ReauthenticateQuick does not look at
  // it.
  auto answer = [&](std::string id, std::string customer, std::string d, std::string expires) {
    return Answer::Json(200, R"({"id":")" + id + R"(","customer_id":")" + customer +
                                 R"(","operation_digest":")" + d + R"(","expires_at":")" + expires +
                                 R"(","proof_kind":"password"})");
  };
  const std::string later = base::FormatRFC3339(now_.Add(5min).value());
  struct Case {
    std::string name;
    Answer answer;
    bool valid;
  };
  // The year 1 timestamp is readable text that decodes to the zero time, so it passes the parser
  // and is caught by the IsZero check.
  const std::vector<Case> cases = {
      {"a good grant", answer(kStepID, kCustomerID, digest, later), true},
      {"a grant id that is no id", answer("grant-1", kCustomerID, digest, later), false},
      {"a customer that is no id", answer(kStepID, "customer-1", digest, later), false},
      {"a 31-byte digest", answer(kStepID, kCustomerID, b64(std::string(31, 'd')), later), false},
      {"no expiry", answer(kStepID, kCustomerID, digest, "0001-01-01T00:00:00Z"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Once(webOrigin(), "POST", std::string(kChanges) + "reauth", c.answer);
    auto got = client_->ReauthenticateQuick(ctx_, Proof({"unlink", kGoogleID, ""}));
    if (c.valid) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error() == ErrInvalidResponse) << got.error().Text();
    }
  }
  // A mutation answer needs a flow id and an expiry.
  for (std::string body : {R"({"flow_id":"flow-1","expires_at":")" + later + "\"}",
                           std::string(R"({"flow_id":")") + kStepID + "\"}"}) {
    // The first body has a good expiry and a flow id that is no UUID. The second has a good flow
    // id and no expiry, which leaves the field at its zero value.
    SCOPED_TRACE(body);
    fake_->Once(webOrigin(), "DELETE", std::string(kChanges) + "identities/" + kGoogleID,
                Answer::Json(200, body));
    // The step id serves as a grant here because it has the right form; the queued answer decides
    // the outcome.
    auto got = client_->StartQuickMutation(
        ctx_, Mutation({"unlink", kGoogleID, ""}, base::Secret(kStepID)));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
}

// Pins down the exact bytes that are signed, since a signer and a verifier must agree on each of
// them.
TEST(QuickStepMessage, Layout) {
  std::string nonce, digest;
  for (int i = 0; i < 32; ++i) {
    // The nonce runs from 0x80 to 0x9f and the digest from 0xc0 to 0xdf. The ranges do not overlap
    // and no byte repeats, so a shifted, swapped or shortened part is noticed. Values above 0x7f
    // also show that the bytes are not treated as text.
    nonce.push_back(static_cast<char>(0x80 + i));
    digest.push_back(static_cast<char>(0xc0 + i));
  }
  auto message = QuickStepMessage(kCustomerID, kKeyID, kStepID, nonce, digest);
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->size(), 136u);
  // The offsets follow from the sizes: label 0 to 22, zero byte 23, customer at 24, key at 40,
  // step-up at 56, nonce at 72 and digest at 104, ending at 136.
  EXPECT_EQ(message->substr(0, 23), kStepUpLabel);
  EXPECT_EQ((*message)[23], '\0');
  EXPECT_EQ(message->substr(24, 16), uuidBytes(kCustomerID));
  // Written out by hand from the start of kCustomerID, 6a1f0c3e, so the byte order is checked
  // without relying on ParseUuid, which the code under test uses as well.
  EXPECT_EQ(message->substr(24, 4), std::string("\x6a\x1f\x0c\x3e", 4));
  EXPECT_EQ(message->substr(40, 16), uuidBytes(kKeyID));
  EXPECT_EQ(message->substr(56, 16), uuidBytes(kStepID));
  EXPECT_EQ(message->substr(72, 32), nonce);
  EXPECT_EQ(message->substr(104, 32), digest);

  struct Case {
    std::string customer, key, step, nonce, digest;
  };
  // In order: an upper-case id, one in braces, one without hyphens, the all-zero UUID, a 31-byte
  // nonce and a 33-byte digest. The first three are other spellings of valid ids and are still
  // refused, so an id has a single accepted form.
  const std::vector<Case> refused = {
      {"6A1F0C3E-2B4D-4E5F-8A9B-0C1D2E3F4A5B", kKeyID, kStepID, nonce, digest},
      {kCustomerID, std::string("{") + kKeyID + "}", kStepID, nonce, digest},
      {kCustomerID, kKeyID, "9a8b7c6d5e4f4a3b8c2d1e0f9a8b7c6d", nonce, digest},
      {"00000000-0000-0000-0000-000000000000", kKeyID, kStepID, nonce, digest},
      {kCustomerID, kKeyID, kStepID, nonce.substr(1), digest},
      {kCustomerID, kKeyID, kStepID, nonce, digest + "x"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.customer + " " + c.key + " " + c.step);
    auto got = QuickStepMessage(c.customer, c.key, c.step, c.nonce, c.digest);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error() == ErrInvalidResponse);
  }
}

// Starts from a grant that is accepted and changes one property in each copy, so each condition of
// the check is shown to matter.
TEST(AcceptStepUpGrant, OnlyADeviceKeyProofForTheStepUpsDigest) {
  // The expiry is left at zero because AcceptStepUpGrant does not read it; QuickStepChallenge has
  // judged it before.
  QuickStepUp up{kStepID, kKeyID, kCustomerID, std::string(32, 'n'), std::string(32, 'd'), {}};
  ReauthGrant good;
  good.id = base::Secret(kStepID);
  good.customer_id = kCustomerID;
  good.operation_digest = up.operation_digest;
  good.proof_kind = "device_key";
  EXPECT_TRUE(AcceptStepUpGrant(good, up));
  ReauthGrant by_password = good;
  by_password.proof_kind = "password";
  ReauthGrant with_identity = good;
  with_identity.proof_identity_id = kGoogleID;
  ReauthGrant other_change = good;
  // Still 32 bytes long, so it passes the length check and is refused by the comparison with the
  // step-up's digest.
  other_change.operation_digest = std::string(32, 'e');
  for (const ReauthGrant& g : {by_password, with_identity, other_change}) {
    EXPECT_FALSE(AcceptStepUpGrant(g, up));
  }
}

// Records may end up in logs, so their stream operators must not reveal a field. Secrets are set
// where a leak would matter most.
TEST(ChangeRecords, PrintNothingOfTheirContents) {
  QuickProofCommand proof;
  proof.password = base::Secret("Secret-Password-1");
  QuickMutationCommand mutation;
  mutation.grant_id = base::Secret("grant-secret");
  QuickStepCommand step;
  step.access_token = base::Secret("token-secret");
  QuickStepUp up{kStepID, kKeyID, kCustomerID, "nonce", "digest", {}};
  std::ostringstream os;
  // Prints a bare Secret last, to show that a password streamed on its own is hidden too.
  os << proof << mutation << step << QuickStepProof{kKeyID, kStepID, "n", "s"} << up << " "
     << proof.password;
  // The complete output is compared, so a record that printed even one extra field would fail.
  EXPECT_EQ(os.str(),
            "QuickProofCommand([private])QuickMutationCommand([private])"
            "QuickStepCommand([private])QuickStepProof([private])QuickStepUp([private]) "
            "[redacted]");
}

}  // namespace
}  // namespace quilo::account

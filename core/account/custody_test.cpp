/*
 * Pins the stored JSON text of a custody and the limits that decide whether one is accepted. Small
 * builders make valid records that fit together, and the tests then change one thing at a time, so
 * a refusal points at the rule just broken. Flow rules are tried on the flow alone. Rules that
 * compare a flow with its surroundings, such as epoch, installation, trusted origins and cleanup
 * times, are tried through the custody that holds it. The JSON tests go through the encoder and
 * ReadQuickCustody, so a renamed, moved or dropped key shows up there.
 */
#include "core/account/custody.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "core/account/origins.h"

namespace quilo::account {
namespace {

using namespace std::chrono_literals;

constexpr char kInstall[] = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kReservation[] = "0b6a7f6e-8c0f-4c47-9d3a-1f6f1d2a9b10";
constexpr char kFlowID[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kCustomer[] = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
// Long enough to pass the flow check; FlowRules puts "abc" in its place and expects a refusal.
const std::string kVerifier(43, 'v');
// The fixed point of the fixtures' times. Deadlines and poll times are offsets from it, so no
// result depends on the real clock.
const base::Time kExpiry = *base::ParseRFC3339("2030-01-01T00:10:00Z");

// A negative offset lies before the expiry: at(-5min) is 00:05:00 and at(300s) is 00:15:00 on the
// same day.
base::Time at(base::Duration d) { return *kExpiry.Add(d); }

// A sign-in whose start answer has already arrived, so it has both a reservation and a flow id.
// The first key field, the kind, stays empty because it is not stored. The default epoch and the
// installation match custody(), which a flow needs to be accepted as main or reauth.
QuickPrivateFlow emailFlow(uint64_t epoch = 5) {
  QuickPrivateFlow f;
  f.reservation = kReservation;
  f.key = {"", kFlowID, base::Secret(kVerifier), base::Secret("idem-1")};
  f.kind = "email";
  f.purpose = "login";
  f.origin = webOrigin();
  f.installation_id = kInstall;
  f.epoch = epoch;
  f.expires_at = kExpiry;
  f.stage = "code";
  return f;
}

// Starts from emailFlow, so reservation, key and expiry are the same in both. The origin goes into
// the flow and into the link, and the code into the record and the link; these pairs must agree,
// so a test that changes one half gets an invalid flow.
QuickPrivateFlow loginFlow(std::string origin = webOrigin()) {
  QuickPrivateFlow f = emailFlow();
  f.kind = "login_requests";
  f.stage = "pending";
  f.origin = origin;
  LoginRequestCustody l;
  l.device_grant = base::Secret("grant-1");
  l.user_code = "ABCD-EFGH";
  l.verification_uri = origin + "/app/auth/device?code=ABCD-EFGH";
  l.next_poll_at = at(-5min);
  f.login_request = l;
  return f;
}

// The deadline sits exactly on the upper limit of 300 s past expiry, so one second more is already
// refused. The next attempt lies before it, which leaves room to move either time on its own.
QuickCleanup cleanupOf(QuickPrivateFlow f) {
  QuickCleanup c;
  c.deadline = at(300s);
  c.next_at = at(-1min);
  c.attempts = 2;
  c.flow = std::move(f);
  return c;
}

// The smallest valid custody: no flows, no trusted origins, and an empty account origin, which
// means the web origin.
QuickCustody custody() {
  QuickCustody c;
  c.installation_id = kInstall;
  c.epoch = 5;
  return c;
}

// Fills main with the optional parts and puts a login request in the cleanup list, so both flow
// shapes pass through the encoder.
TEST(QuickCustody, JsonKeepsItsKeyOrderAndRoundTripsByteForByte) {
  QuickCustody c = custody();
  c.account_origin = "https://edge-a.quilo-test.net";
  // Needed for two reasons: the account origin must be a listed one, and the login request in the
  // cleanup list lives at this origin.
  c.trusted_origins = {"https://edge-a.quilo-test.net"};
  c.main = emailFlow();
  c.main->customer_id = kCustomer;
  c.main->terms_version = "t1";
  c.main->terms_accepted = true;
  c.main->operation = QuickOperation{"unlink", kFlowID, ""};
  // The digest is raw bytes in memory and padded base64 in JSON. Three 0x01 bytes give "AQEB", so
  // 32 of them give ten such groups and "AQE=" for the last two bytes.
  c.main->grant = ReauthGrant{
      base::Secret(kFlowID), kCustomer, std::string(32, '\x01'), kExpiry, "", "device_key"};
  c.cleanup.push_back(cleanupOf(loginFlow("https://edge-a.quilo-test.net")));
  ASSERT_TRUE(c.Valid());

  auto text = json::Encode(c);
  ASSERT_TRUE(text.has_value());
  const std::string key = R"({"flow_id":")" + std::string(kFlowID) + R"(","requester_verifier":")" +
                          kVerifier + R"(","idempotency_key":"idem-1"})";
  // Shared by both flows in the expected text. In the login flow it follows login_request, which
  // is written first.
  const std::string common = R"("reservation":")" + std::string(kReservation) + R"(","key":)" + key;
  // Empty strings, false flags, zero attempts and absent records are left out, but an unset time
  // is still written: resend_at appears as year 1. The cleanup times follow from the 00:10:00
  // expiry: plus 300 s is 00:15:00, minus one minute is 00:09:00.
  const std::string want =
      R"({"account_origin":"https://edge-a.quilo-test.net",)"
      R"("trusted_origins":["https://edge-a.quilo-test.net"],"installation_id":")" +
      std::string(kInstall) + R"(","epoch":5,"main":{)" + common +
      R"(,"kind":"email","purpose":"login","origin":")" + webOrigin() + R"(","installation_id":")" +
      kInstall + R"(","epoch":5,"customer_id":")" + kCustomer +
      R"(","expires_at":"2030-01-01T00:10:00Z","stage":"code","terms_version":"t1",)"
      R"("resend_at":"0001-01-01T00:00:00Z","terms_accepted":true,)"
      R"("operation":{"kind":"unlink","identity_id":")" +
      kFlowID + R"("},"grant":{"id":")" + kFlowID + R"(","customer_id":")" + kCustomer +
      R"(","operation_digest":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("expires_at":"2030-01-01T00:10:00Z","proof_kind":"device_key"}},)"
      R"("cleanup":[{"flow":{"login_request":{"device_grant":"grant-1","user_code":"ABCD-EFGH",)"
      R"("verification_uri":"https://edge-a.quilo-test.net/app/auth/device?code=ABCD-EFGH",)"
      R"("target_kind":"desktop","contract":2,"interval_seconds":5,)"
      R"("next_poll_at":"2030-01-01T00:05:00Z"},)" +
      common +
      R"(,"kind":"login_requests","purpose":"login","origin":"https://edge-a.quilo-test.net",)"
      R"("installation_id":")" +
      kInstall +
      R"(","epoch":5,"expires_at":"2030-01-01T00:10:00Z","stage":"pending",)"
      R"("resend_at":"0001-01-01T00:00:00Z"},"deadline":"2030-01-01T00:15:00Z",)"
      R"("next_at":"2030-01-01T00:09:00Z","attempts":2}]})";
  EXPECT_EQ(*text, want);

  auto back = ReadQuickCustody(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Encoding the read record again catches a field that is written but not read back, since it
  // would be missing from the second text.
  EXPECT_EQ(*json::Encode(*back), *text);
  EXPECT_EQ(back->main->grant->operation_digest, std::string(32, '\x01'));

  // The smallest custody writes only what it must.
  EXPECT_EQ(*json::Encode(custody()),
            R"({"installation_id":")" + std::string(kInstall) + R"(","epoch":5})");
}

// Each bad text is one edit away from a text that is first shown to be readable, so the edit alone
// causes the refusal.
TEST(QuickCustody, StoredFormsThatAreRefusedWhenRead) {
  QuickCustody c = custody();
  c.main = emailFlow();
  const std::string good = *json::Encode(c);
  ASSERT_TRUE(ReadQuickCustody(good).has_value());
  // Replaces the first occurrence only. A fragment that is not in the text fails the test by name,
  // so a changed encoding cannot quietly turn a case into the unedited good text.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string origin = "\"origin\":\"" + webOrigin() + "\"";
  // The origin cases leave only a lower-case https scheme and a host, with nothing after them, not
  // even a slash or a bare colon. The others try an unknown key, a missing required key, a
  // negative number for an unsigned field, and an array where the object belongs.
  for (const std::string& bad : {
           replaced(origin, R"("origin":"http://quilovpn.test")"),
           replaced(origin, "\"origin\":\"" + webOrigin() + "/\""),
           replaced(origin, "\"origin\":\"" + webOrigin() + "/x\""),
           replaced(origin, R"("origin":"HTTPS://quilovpn.test")"),
           replaced(origin, R"("origin":"https://user@quilovpn.test")"),
           replaced(origin, R"("origin":"https://quilovpn.test?x")"),
           replaced(origin, R"("origin":"https://quilovpn.test#x")"),
           replaced(origin, R"("origin":"https://")"),
           replaced(origin, R"("origin":"https://quilovpn.test:")"),
           replaced(origin, R"("origin":"quilovpn.test")"),
           replaced(R"("stage":"code",)", R"("stage":"code","extra":1,)"),
           replaced(R"("stage":"code",)", ""),
           replaced(R"("epoch":5,"main")", R"("epoch":-1,"main")"),
           std::string("[]"),
       }) {
    auto got = ReadQuickCustody(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // Malformed JSON and a broken custody rule must give the same error, so a caller has one case
    // to handle.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidCustody)) << bad;
  }
  // A port with a number is fine. The custody lists no trusted origins here, so an e-mail flow is
  // accepted without its origin being listed.
  EXPECT_TRUE(
      ReadQuickCustody(replaced(origin, R"("origin":"https://quilovpn.test:8443")")).has_value());
}

TEST(QuickCustody, FlowCountsAndEpochs) {
  auto with = [](bool main, bool reauth, size_t cleanup) {
    QuickCustody c = custody();
    if (main) c.main = emailFlow();
    if (reauth) c.reauth = emailFlow();
    // The entries are identical copies; the count limit looks at their number, and duplicates are
    // not refused.
    for (size_t i = 0; i < cleanup; ++i) c.cleanup.push_back(cleanupOf(emailFlow()));
    return c;
  };
  // Main and reauth use up two of the eight places: 1 + 1 + 6 is accepted, 1 + 1 + 7 is not.
  EXPECT_TRUE(with(true, true, 6).Valid());
  EXPECT_FALSE(with(true, true, 7).Valid());
  EXPECT_TRUE(with(false, false, 8).Valid());
  EXPECT_FALSE(with(false, false, 9).Valid());
  EXPECT_TRUE(with(true, false, 7).Valid());

  // A flow of an older epoch or another installation is disowned as main or reauth, but keeps
  // its place in the cleanup list.
  for (auto change : std::vector<std::function<void(QuickPrivateFlow&)>>{
           [](QuickPrivateFlow& f) { f.epoch = 4; },
           [](QuickPrivateFlow& f) { f.installation_id = kCustomer; }}) {
    // Both changes leave the flow valid by itself; kCustomer is a well-formed id, just not this
    // installation's. Only the comparison with the custody can fail.
    QuickPrivateFlow old = emailFlow();
    change(old);
    QuickCustody c = custody();
    c.main = old;
    EXPECT_FALSE(c.Valid());
    // Emptied before reauth is tried, so the second refusal cannot come from main.
    c.main.reset();
    c.reauth = old;
    EXPECT_FALSE(c.Valid());
    c.reauth.reset();
    c.cleanup.push_back(cleanupOf(old));
    EXPECT_TRUE(c.Valid());
  }

  QuickCustody c = custody();
  c.installation_id = "not-an-id";
  EXPECT_FALSE(c.Valid());
  c = custody();
  // Seventeen origins, edge-0 to edge-16, are one too many; dropping the last leaves the accepted
  // maximum of 16.
  for (int i = 0; i < 17; ++i) {
    c.trusted_origins.push_back("https://edge-" + std::to_string(i) + ".quilo-test.net");
  }
  EXPECT_FALSE(c.Valid());
  c.trusted_origins.pop_back();
  EXPECT_TRUE(c.Valid());
  // A non-empty account origin must be in the trusted list; edge-3 below is, this one is not.
  c.account_origin = "https://elsewhere.quilo-test.net";
  EXPECT_FALSE(c.Valid());
  c.account_origin = "https://edge-3.quilo-test.net";
  EXPECT_TRUE(c.Valid());
}

TEST(QuickCustody, CleanupEntryRules) {
  struct Case {
    std::string name;
    std::function<void(QuickCleanup&)> change;
    bool ok;
  };
  // The accepted ranges include their ends: attempts from 0 to 30, a deadline from the expiry to
  // 300 s after it, and a next attempt up to the deadline itself. With the builder's deadline at
  // 300 s, a next attempt at 301 s is one second late.
  const std::vector<Case> cases = {
      {"as made", [](QuickCleanup&) {}, true},
      {"30 attempts", [](QuickCleanup& c) { c.attempts = 30; }, true},
      {"31 attempts", [](QuickCleanup& c) { c.attempts = 31; }, false},
      {"negative attempts", [](QuickCleanup& c) { c.attempts = -1; }, false},
      {"deadline at expiry",
       [](QuickCleanup& c) {
         // Puts both times on the expiry, which tries the lowest deadline and a next attempt equal
         // to it in one case.
         c.deadline = kExpiry;
         c.next_at = kExpiry;
       },
       true},
      {"deadline 301 s past expiry", [](QuickCleanup& c) { c.deadline = at(301s); }, false},
      {"deadline before expiry", [](QuickCleanup& c) { c.deadline = at(-1s); }, false},
      {"next attempt after deadline", [](QuickCleanup& c) { c.next_at = at(301s); }, false},
      {"next attempt at deadline", [](QuickCleanup& c) { c.next_at = c.deadline; }, true},
      {"invalid flow", [](QuickCleanup& c) { c.flow.stage = "done"; }, false},
  };
  for (const Case& k : cases) {
    QuickCleanup entry = cleanupOf(emailFlow());
    k.change(entry);
    QuickCustody c = custody();
    c.cleanup.push_back(entry);
    EXPECT_EQ(c.Valid(), k.ok) << k.name;
  }
}

TEST(QuickCustody, FlowRules) {
  struct Case {
    std::string name;
    std::function<void(QuickPrivateFlow&)> change;
    bool ok;
  };
  // The reservation stays required after the flow id has arrived, while the flow id may be
  // missing. The stage must suit the kind: "pending" is fine for a login request but refused for
  // an e-mail flow.
  const std::vector<Case> cases = {
      {"as made", [](QuickPrivateFlow&) {}, true},
      {"no flow id yet", [](QuickPrivateFlow& f) { f.key.flow_id.clear(); }, true},
      {"neither flow id nor reservation",
       [](QuickPrivateFlow& f) {
         f.key.flow_id.clear();
         f.reservation.clear();
       },
       false},
      {"no reservation", [](QuickPrivateFlow& f) { f.reservation.clear(); }, false},
      {"no idempotency key", [](QuickPrivateFlow& f) { f.key.idempotency_key = {}; }, false},
      {"short verifier",
       [](QuickPrivateFlow& f) { f.key.requester_verifier = base::Secret("abc"); }, false},
      {"pending e-mail flow", [](QuickPrivateFlow& f) { f.stage = "pending"; }, false},
      {"e-mail flow with a login request",
       [](QuickPrivateFlow& f) { f.login_request = loginFlow().login_request; }, false},
      {"login request without its record",
       [](QuickPrivateFlow& f) {
         // The stage is changed along with the kind because "code" is refused for login requests.
         // That leaves the missing record as the reason for the refusal.
         f.kind = "login_requests";
         f.stage = "unknown";
       },
       false},
      {"unknown kind", [](QuickPrivateFlow& f) { f.kind = "sms"; }, false},
      {"unknown purpose", [](QuickPrivateFlow& f) { f.purpose = "signup"; }, false},
      {"mutation purpose", [](QuickPrivateFlow& f) { f.purpose = "mutation"; }, true},
      {"customer not an id", [](QuickPrivateFlow& f) { f.customer_id = "x"; }, false},
      {"no expiry", [](QuickPrivateFlow& f) { f.expires_at = {}; }, false},
      {"port", [](QuickPrivateFlow& f) { f.origin = "https://host.test:8443"; }, true},
      {"trailing slash", [](QuickPrivateFlow& f) { f.origin = "https://host.test/"; }, false},
  };
  for (const Case& k : cases) {
    QuickPrivateFlow f = emailFlow();
    k.change(f);
    EXPECT_EQ(f.Valid(), k.ok) << k.name;
  }
}

TEST(QuickCustody, LoginRequestRules) {
  struct Case {
    std::string name;
    std::function<void(QuickPrivateFlow&, LoginRequestCustody&)> change;
    bool ok;
  };
  using F = QuickPrivateFlow;
  using L = LoginRequestCustody;
  // The next poll may lie up to 60 s past the flow's expiry, so 00:11:00 passes and 00:11:01 does
  // not. An interval of 4 s is too short, while the default 5 and 3600 are accepted.
  const std::vector<Case> cases = {
      {"pending", [](F&, L&) {}, true},
      {"completing", [](F& f, L&) { f.stage = "completing"; }, true},
      {"pending without next poll", [](F&, L& l) { l.next_poll_at = {}; }, false},
      {"next poll 60 s past expiry", [](F&, L& l) { l.next_poll_at = at(60s); }, true},
      {"next poll 61 s past expiry", [](F&, L& l) { l.next_poll_at = at(61s); }, false},
      {"unknown without code and link",
       [](F& f, L& l) {
         // In stage "unknown" the code and the link may both be missing or both be present; the
         // case with a code but no link is refused.
         f.stage = "unknown";
         l.user_code.clear();
         l.verification_uri.clear();
       },
       true},
      {"unknown with a link", [](F& f, L&) { f.stage = "unknown"; }, true},
      {"unknown with a code but no link",
       [](F& f, L& l) {
         f.stage = "unknown";
         l.verification_uri.clear();
       },
       false},
      {"code stage", [](F& f, L&) { f.stage = "code"; }, false},
      {"link names another code", [](F&, L& l) { l.user_code = "ABCD-EFGJ"; }, false},
      {"link at another origin",
       [](F&, L& l) {
         // The code still matches, so only the link's origin differs from the flow's.
         l.verification_uri = ConfiguredAccountOrigins()[2] + "/app/auth/device?code=ABCD-EFGH";
       },
       false},
      {"no grant", [](F&, L& l) { l.device_grant = {}; }, false},
      {"google", [](F&, L& l) { l.browser_provider = "google"; }, true},
      {"apple", [](F&, L& l) { l.browser_provider = "apple"; }, false},
      {"link purpose", [](F& f, L&) { f.purpose = "link"; }, false},
      {"with an operation",
       [](F& f, L&) {
         f.operation = QuickOperation{"link", "", ""};
       },
       false},
      {"contract 3", [](F&, L& l) { l.contract = 3; }, false},
      {"interval 4", [](F&, L& l) { l.interval_seconds = 4; }, false},
      {"interval 3600", [](F&, L& l) { l.interval_seconds = 3600; }, true},
      {"31 attempts", [](F&, L& l) { l.attempts = 31; }, false},
      {"mobile", [](F&, L& l) { l.target_kind = "mobile"; }, false},
      {"starting, nothing issued",
       [](F& f, L& l) {
         // Before the server has answered there is no flow id, and the record must be as empty as
         // a new one. The next case keeps the grant and is refused.
         f.key.flow_id.clear();
         f.stage = "starting";
         l = LoginRequestCustody{};
       },
       true},
      {"starting with a grant",
       [](F& f, L& l) {
         f.key.flow_id.clear();
         f.stage = "starting";
         l.user_code.clear();
         l.verification_uri.clear();
       },
       false},
      {"pending before the server issued it", [](F& f, L&) { f.key.flow_id.clear(); }, false},
  };
  for (const Case& k : cases) {
    QuickPrivateFlow f = loginFlow();
    // The second argument refers to the record inside f, so a change made through it is seen by
    // f.Valid().
    k.change(f, *f.login_request);
    EXPECT_EQ(f.Valid(), k.ok) << k.name;
  }

  // A login request is kept only at a trusted origin: the web origin or a listed one.
  QuickCustody c = custody();
  // The flow is valid alone because it agrees with its own link; only the custody knows which
  // origins are trusted.
  c.main = loginFlow("https://edge-b.quilo-test.net");
  EXPECT_TRUE(c.main->Valid());
  EXPECT_FALSE(c.Valid());
  c.trusted_origins = {"https://edge-b.quilo-test.net"};
  EXPECT_TRUE(c.Valid());
  c.main.reset();
  c.trusted_origins.clear();
  // Cleanup entries are excused from the epoch and installation match, but not from this origin
  // rule.
  c.cleanup.push_back(cleanupOf(loginFlow("https://edge-b.quilo-test.net")));
  EXPECT_FALSE(c.Valid());
}

// The fixed texts are compared whole, so printing any field, such as a grant or verifier, would
// fail here.
TEST(QuickCustody, PrintedForms) {
  std::ostringstream os;
  os << QuickCustody{} << QuickPrivateFlow{} << QuickCleanup{} << LoginRequestCustody{};
  EXPECT_EQ(os.str(),
            "QuickCustody([private])QuickPrivateFlow([private])QuickCleanup([private])"
            "LoginRequestCustody([private])");
}

}  // namespace
}  // namespace quilo::account

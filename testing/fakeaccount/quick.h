// The quick sign-in side of the fake account API: capabilities with a quick_auth part, front-end
// pages with their assets (the device page of browser login, the account-deletion page), and a
// stateful server for the quick flows (e-mail codes, provider and mutation flows, browser login
// requests) with hooks to approve, deny, delay and expire them. A browser approves a login
// request as it would at the real device page: a form POST of the user code to that page.
//
// QuickServer keeps every flow it issued; its answers are made from what the client sent, so a
// wrong verifier, code or grant is refused the way the real API refuses it. It also serves the
// account changes: re-authentication with the password, the start of a password setup or an
// identity unlink with a grant (each opens a "mutations" flow), and the device step-up, whose
// signature it checks over the message it builds itself, with the key a DeviceKeyServer
// enrolled. A test scripts refusals and malformed answers on top with FakeAccount::Once (they
// are taken first).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/devicekeys.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount {

inline constexpr char kQuickPrefix[] = "/api/mobile/v1/auth/quick/";
inline constexpr char kDevicePagePath[] = "/app/auth/device";
inline constexpr char kDeletionPagePath[] = "/account-deletion";
inline constexpr char kAccountChangesPrefix[] = "/api/mobile/v1/account/";

// A capabilities answer with its quick_auth part.
struct QuickCapabilitiesFixture {
  bool enabled = true;
  bool apple = false;
  bool google = true;
  bool telegram = true;
  bool email_otp = true;
  bool login_requests = true;
  std::vector<int64_t> contract_versions = {2};
  std::vector<std::string> allowed_public_origins;
  std::optional<bool> connection_leases;  // the device part's flag; left out when none

  // Everything offered at the listed origins.
  static QuickCapabilitiesFixture At(std::vector<std::string> origins);

  std::string Json() const;
};

// A front-end page: module scripts, style sheets and module preloads by path.
struct WebPageFixture {
  std::vector<std::string> scripts = {"/_nuxt/entry.js"};
  std::vector<std::string> styles = {"/_nuxt/entry.css"};
  std::vector<std::string> preloads;

  std::string Html() const;
  // Every asset path, in page order.
  std::vector<std::string> Assets() const;
};

// The page at path on origin ("" for every origin) and each of its assets (200, a small body).
void ServeWebPage(FakeAccount& fake, std::string_view origin, std::string_view path,
                  const WebPageFixture& page);

struct QuickFixture {
  SessionFixture session;       // what a completed sign-in hands out
  std::string code = "246810";  // the e-mail code that completes an e-mail flow
  std::string terms_version = "terms-2025-01";
  std::string user_code = "ABCD-EFGH";  // of the first login request; later ones get their own
  std::string device_grant = "device-grant-1";
  int64_t interval_seconds = 5;
  base::Time now;  // flows expire flow_lifetime after it
  // When set, "now" is this clock's reading at each answer instead: a server that runs for long.
  base::Clock* clock = nullptr;
  std::chrono::seconds flow_lifetime{600};
  // The account's password for re-authentication; the bearer of account changes is the
  // session's access token, and the identities that may be unlinked are the session's.
  std::string password = "Correct-Horse-9";
  std::chrono::seconds step_up_lifetime{60};  // of a step-up challenge, from now
  // When set, the code of an e-mail link is answered "link_required": the link then completes
  // with the id of a grant for a link (from a password, step-up or e-mail re-authentication).
  bool link_requires_proof = false;
  // An e-mail sign-in for new_account_email is a new account: its code is answered
  // "registration_required", and the completion that accepts the fixture's terms version signs
  // in. One for recovery_email is answered "recovery_required"; its recovery signs in.
  std::string new_account_email;
  std::string recovery_email;

  // A verified account's session, at now.
  static QuickFixture At(const base::Time& now);
};

class QuickServer {
 public:
  enum class Outcome { kPending, kApproved, kDenied, kExpired, kCancelled };

  // A grant the server gave for one account change.
  struct Grant {
    std::string id;
    std::string proof_kind;  // "password" or "device_key"
    std::string operation_kind;
    std::string identity_id;
    std::string email;
    std::string operation_digest;  // 32 raw bytes
    bool used = false;             // a change was started with it
    base::Time expires_at;         // the flow of the change it starts expires with it
    std::string proof_identity_id;  // a password proof's: the account's password identity
  };

  struct StepUp {
    std::string id;
    std::string key_id;
    std::string nonce;             // 32 raw bytes
    std::string operation_digest;  // 32 raw bytes
    base::Time expires_at;
    bool used = false;  // a confirmation was tried with it (whatever its outcome)
  };

  struct Flow {
    std::string kind;  // "email", "providers", "mutations", "login_requests"
    std::string id;
    std::string verifier;
    std::string origin;
    Outcome outcome = Outcome::kPending;
    int completions = 0;                     // completions the fake answered
    std::optional<std::string> last_answer;  // the last completion answer, for "receipt"
    std::string user_code;                   // a login request's, canonical
    std::string purpose;                     // an e-mail flow's: "login", "link" or "reauth"
    std::string email;                       // an e-mail flow's address
    bool code_taken = false;                 // an e-mail flow's code was right
  };

  // Scripts the quick endpoints on origin ("" for every origin) and returns the server; it
  // stays in use as long as the fake's scripts hold it. The device page (kDevicePagePath) takes
  // a form POST "code=XXXX-XXXX": the pending login request of that origin with that user code
  // (dash and letter case as a user may type them) is approved, 200 with a short page; any
  // other code gets 404. Its GET is left to ServeWebPage.
  static std::shared_ptr<QuickServer> Serve(FakeAccount& fake, std::string_view origin,
                                            QuickFixture fixture);

  // A provider or mutation flow as if the client had started it with this verifier; returns
  // its id.
  std::string Open(std::string_view kind, std::string_view verifier, std::string_view origin);

  // Hooks. Approve lets the next completion or poll deliver the session; Deny refuses it;
  // Expire makes the server forget the flow; Delay(true) holds every quick answer until
  // FakeAccount::Release.
  void Approve(std::string_view id);
  void Deny(std::string_view id);
  void Expire(std::string_view id);
  void Delay(bool on);
  // The next answer at kQuickPrefix + tail ("email/complete") is made as usual, the flow
  // changed as it says, and then cut off on its way back: an answer the client never receives.
  void CutNextAnswer(std::string_view tail);

  std::optional<Flow> Find(std::string_view id) const;
  std::vector<Flow> Flows() const;
  // The flows of kind once there are n of them (those there are when limit passes first).
  std::vector<Flow> WaitForFlows(std::string_view kind, size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The keys a step-up may be signed with. Lock order: this server's lock, then the key
  // server's.
  void UseDeviceKeys(std::shared_ptr<const DeviceKeyServer> keys);
  std::vector<Grant> Grants() const;
  std::vector<StepUp> StepUps() const;

  struct State;
  explicit QuickServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quilo::fakeaccount

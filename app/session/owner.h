// The signed-in account session of the desktop app: one Owner per app process.
//
// The Owner holds the credential record of the signed-in account, the session's phase, the last
// account overview, the country catalogue and the traffic summary, and it runs every account
// operation that changes them, one at a time. Each operation raises the generation counter,
// releases the session lock for its network calls and drops its result with ErrSuperseded when
// the generation moved meanwhile, so that a newer operation or a sign-out preempts an older one
// without waiting for it. A changed record is written to the credential store before the session
// counts it as changed.
//
// Server-side sign-in flows ("quick" flows) live in the custody inside the credential record,
// saved before every call that can start or change one; a flow that is given up is kept in the
// custody's cleanup queue until a background drain has cancelled it at the server.
//
// Lock order in the app: the session lock, then the connection mirror's lock, then the view's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/devicekey/devicekey.h"
#include "app/session/api.h"
#include "app/session/quick.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "base/time.h"
#include "core/account/client.h"
#include "core/vault/vault.h"

namespace quilo::session {

// The session's error values, compared by identity.
inline const base::Error ErrInProgress = base::Error::New("account operation already in progress");
inline const base::Error ErrNotAvailable = base::Error::New("account operation not available");
inline const base::Error ErrSuperseded = base::Error::New("account operation superseded");
inline const base::Error ErrStorage = base::Error::New("account storage operation failed");
inline const base::Error ErrCleanupNotConfirmed = base::Error::New("VPN cleanup not confirmed");
inline const base::Error ErrRequestFailed = base::Error::New("account request failed");
inline const base::Error ErrRejected = base::Error::New("saved account session rejected by server");
inline const base::Error ErrOtherAccount =
    base::Error::New("replacement sign-in belongs to another account");
inline const base::Error ErrAutoRegistration =
    base::Error::New("automatic device registration failed");
inline const base::Error ErrInvalidLogin = base::Error::New("invalid email or password");
inline const base::Error ErrEmailRegistered = base::Error::New("email is already registered");
inline const base::Error ErrRateLimited = base::Error::New("account request rate limited");

// The session's phase.
enum class Phase {
  kUnrestored,
  kRestoring,
  kRestoreFailed,
  kSignedOut,
  kSigningIn,
  kSessionStored,
  kStorageFailed,
  kRefreshing,
  kRequestFailed,
  kValidating,
  kRegistering,
  kLoadingCountries,
  kSigningOut,
  kLogoutFailed,
};
inline constexpr json::EnumText<Phase> kPhaseTexts[] = {
    {Phase::kUnrestored, "unrestored"},        {Phase::kRestoring, "restoring"},
    {Phase::kRestoreFailed, "restore_failed"}, {Phase::kSignedOut, "signed_out"},
    {Phase::kSigningIn, "signing_in"},         {Phase::kSessionStored, "session_stored"},
    {Phase::kStorageFailed, "storage_failed"}, {Phase::kRefreshing, "refreshing"},
    {Phase::kRequestFailed, "request_failed"}, {Phase::kValidating, "validating"},
    {Phase::kRegistering, "registering"},      {Phase::kLoadingCountries, "loading_countries"},
    {Phase::kSigningOut, "signing_out"},       {Phase::kLogoutFailed, "logout_failed"},
};
inline std::span<const json::EnumText<Phase>> JsonEnum(json::Tag<Phase>) { return kPhaseTexts; }

// Whether the app may act for the account, and if not why (Snapshot::access).
enum class Access {
  kRejected,
  kUnavailable,
  kUnchecked,
  kExpired,
  kRestricted,
  kPending,
  kProvisioning,
  kQuotaLimited,
  kAvailable,
};
inline constexpr json::EnumText<Access> kAccessTexts[] = {
    {Access::kRejected, "rejected"},         {Access::kUnavailable, "unavailable"},
    {Access::kUnchecked, "unchecked"},       {Access::kExpired, "expired"},
    {Access::kRestricted, "restricted"},     {Access::kPending, "pending"},
    {Access::kProvisioning, "provisioning"}, {Access::kQuotaLimited, "quota_limited"},
    {Access::kAvailable, "available"},
};
inline std::span<const json::EnumText<Access>> JsonEnum(json::Tag<Access>) { return kAccessTexts; }

// Where the country catalogue of the snapshot stands (Snapshot::country_status).
enum class CountryStatus { kMissing, kLoading, kReady, kFailed, kCached, kExpired };
inline constexpr json::EnumText<CountryStatus> kCountryStatusTexts[] = {
    {CountryStatus::kMissing, "missing"}, {CountryStatus::kLoading, "loading"},
    {CountryStatus::kReady, "ready"},     {CountryStatus::kFailed, "failed"},
    {CountryStatus::kCached, "cached"},   {CountryStatus::kExpired, "expired"},
};
inline std::span<const json::EnumText<CountryStatus>> JsonEnum(json::Tag<CountryStatus>) {
  return kCountryStatusTexts;
}

// Renewal starts this long before the access token expires.
inline constexpr std::chrono::seconds kRenewalMargin{30};
// The maintenance loop: its tick, the limit of one renewal, and the back-off after failures.
inline constexpr std::chrono::seconds kMaintenanceTick{10};
inline constexpr std::chrono::seconds kRenewalTimeout{45};
inline constexpr std::chrono::seconds kFirstBackoff{30};
inline constexpr std::chrono::seconds kMaxBackoff{300};
// The traffic summary is re-read at most this often, each read within the limit.
inline constexpr std::chrono::seconds kTrafficInterval{30};
inline constexpr std::chrono::seconds kTrafficTimeout{8};
// How long a loaded country catalogue may still be shown after its last successful load.
inline constexpr std::chrono::hours kCountryCache{24 * 7};

// Whether the account's traffic is counted against a quota.
enum class TrafficKind { kUnlimited, kLimited };
inline constexpr json::EnumText<TrafficKind> kTrafficKindTexts[] = {
    {TrafficKind::kUnlimited, "unlimited"},
    {TrafficKind::kLimited, "limited"},
};
inline std::span<const json::EnumText<TrafficKind>> JsonEnum(json::Tag<TrafficKind>) {
  return kTrafficKindTexts;
}

// A free account's data quota as the app shows it.
struct TrafficSummary {
  TrafficKind kind = TrafficKind::kUnlimited;
  int64_t limit_bytes = 0;
  int64_t remaining_bytes = 0;
  bool stale = false;

  friend bool operator==(const TrafficSummary&, const TrafficSummary&) = default;
};

// The session as published to the shell; it carries no token.
struct Snapshot {
  uint64_t generation = 0;
  Phase phase = Phase::kUnrestored;
  std::string account_id;
  std::string email;
  std::string identity_state;
  std::vector<account::Identity> identities;
  std::string device_id;
  bool busy = false;
  Access access = Access::kUnchecked;
  std::string plan;
  std::optional<TrafficSummary> traffic;
  bool device_registered = false;
  std::vector<std::string> countries;
  CountryStatus country_status = CountryStatus::kMissing;
};

// Stops the VPN and returns once the service confirms it is down.
using StopHook = std::function<base::Error(const base::Context&)>;

// What a dispatch runs with the session lock held: it hands the device token (and the account
// origin) to the service. It must not call back into the Owner.
using DeviceAction = std::function<base::Error(const base::Context&, const base::Secret&)>;
using OriginAction =
    std::function<base::Error(const base::Context&, const base::Secret&, std::string_view)>;

struct Options {
  std::shared_ptr<API> api;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<devicekey::Store> keys;  // none: no device login key
  StopHook stop;
  base::Clock* clock = nullptr;  // the real clock when none
};

// The app's own: the account client on the web origin over the platform's HTTPS transport, the
// user's credential store and the user's device key store (none when it cannot be opened).
Options DefaultOptions();

// ---- Browser login requests: what the shell shows, and the request's limits ----

// Where the browser login request stands; kPreparing while a signed-in session registers its
// device, before any request exists.
enum class LoginRequestStage { kIdle, kPreparing, kStarting, kPending, kCompleting, kUnknown };
inline constexpr json::EnumText<LoginRequestStage> kLoginRequestStageTexts[] = {
    {LoginRequestStage::kIdle, "idle"},           {LoginRequestStage::kPreparing, "preparing"},
    {LoginRequestStage::kStarting, "starting"},   {LoginRequestStage::kPending, "pending"},
    {LoginRequestStage::kCompleting, "completing"}, {LoginRequestStage::kUnknown, "unknown"},
};
inline std::span<const json::EnumText<LoginRequestStage>> JsonEnum(json::Tag<LoginRequestStage>) {
  return kLoginRequestStageTexts;
}

// The login request as the shell shows it (JSON keys in lower camel case). The code and the
// address are shown only while the request can still be approved.
struct LoginRequestPresentation {
  std::string provider;  // "", "google" or "telegram"
  LoginRequestStage stage = LoginRequestStage::kIdle;
  std::string origin;
  std::string verification_uri;
  std::string user_code;
  base::Time expires_at;   // the zero time when none
  base::Time next_poll_at;  // the zero time when none
  bool error = false;
  bool paused = false;  // the request cannot make progress until it is cancelled

  friend bool operator==(const LoginRequestPresentation&, const LoginRequestPresentation&) =
      default;
};
const json::Table<LoginRequestPresentation>& JsonFields(json::Tag<LoginRequestPresentation>);

// An account origin and the sign-in providers it offers login requests through, in the order
// "telegram", "google"; never empty.
struct BrowserProviderOption {
  std::string origin;
  std::vector<std::string> providers;

  friend bool operator==(const BrowserProviderOption&, const BrowserProviderOption&) = default;
};
const json::Table<BrowserProviderOption>& JsonFields(json::Tag<BrowserProviderOption>);

// A new request lives this long unless the server gives it less; a "completing" one is still
// polled this long past its deadline.
inline constexpr std::chrono::seconds kLoginRequestLife{330};
inline constexpr std::chrono::seconds kLoginRequestGrace{60};
// Polling intervals the server may ask for, and the first one.
inline constexpr int64_t kMinLoginInterval = 5;
inline constexpr int64_t kMaxLoginInterval = 3600;
// Polls counted since the last answer, at most.
inline constexpr int64_t kMaxLoginAttempts = 30;
// This many live cleanup entries refuse a new request.
inline constexpr size_t kLoginCleanupLimit = 8;
// The polling task sleeps at most this long at a time, and this long after each poll.
inline constexpr std::chrono::seconds kLoginPollingNap{5};
inline constexpr std::chrono::milliseconds kAfterLoginPoll{100};
// What the shell passes as the requesting device's name.
inline constexpr std::string_view kLoginRequestLabel = "Quilo Desktop";

class Owner {
 public:
  // The app's session: the account client on the web origin, the user's credential store and
  // device key store, and the stop hook.
  static std::unique_ptr<Owner> New(StopHook stop);
  explicit Owner(Options options);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Ends the login-request polling, then waits for the background tasks it started.
  ~Owner();

  // The session now. Never fails; waits only for the session lock.
  session::Snapshot Snapshot() const;

  // Reads the stored session, once at start-up and again after a failed read, and asks for the
  // result of a completion that was left on its way. Starts a cleanup drain on every way out.
  base::Error Restore(const base::Context& ctx);
  // Saves the record that a failed save left waiting.
  base::Error RetrySave(const base::Context& ctx);

  // Renews the tokens when due, reads the account overview and keeps the record in step with it.
  // A 401 on the read is answered by one renewal and one more validation.
  base::Error Validate(const base::Context& ctx);
  // New tokens: by the refresh token, or by the device login key when that has expired or the
  // server refused it.
  base::Error Refresh(const base::Context& ctx);
  // Whether the maintenance loop should renew at t: a failed save waits, the last request failed,
  // or the access token expires within kRenewalMargin.
  bool RenewalDue(base::Time t) const;
  // Keeps the session alive until ctx ends: every kMaintenanceTick a renewal when due (with
  // back-off after failures), else a traffic re-read. The first callback, if any, is called when
  // a renewal turned the access value into "available".
  void Maintain(const base::Context& ctx, const std::vector<std::function<void()>>& callbacks);
  // Re-reads the account overview for the traffic summary, at most every kTrafficInterval.
  base::Error RefreshTraffic(const base::Context& ctx);

  // Password sign-in and account creation, from "signed_out".
  base::Error SignIn(const base::Context& ctx, std::string_view email,
                     const base::Secret& password);
  base::Error CreateAccount(const base::Context& ctx, std::string_view email,
                            const base::Secret& password);
  // Sends the verification mail again, for an account whose e-mail is not yet verified.
  base::Error ResendVerification(const base::Context& ctx);
  // Signs in again to the same account after the server rejected the saved session or its
  // refresh token expired; the device stays, its login key is replaced later.
  base::Error Reauthenticate(const base::Context& ctx, std::string_view email,
                             const base::Secret& password);
  // Registers this installation as a device of the account (and enrols its login key).
  base::Error Register(const base::Context& ctx, account::DesktopPlatform platform,
                       std::string_view label);
  // Gives up the quick flows (into the cleanup queue), stops the VPN, signs out at the server,
  // deletes the login keys and the stored record (keeping a custody-only record while the
  // custody has cleanup entries or learnt origins). Starts a cleanup drain on every way out.
  base::Error Logout(const base::Context& ctx);

  // The active quick flow as the shell shows it. Never fails; waits only for the session lock.
  QuickPresentation QuickSnapshot() const;
  // Makes the session of a completed quick flow the signed-in session (see adoptQuickLocked).
  base::Error AdoptQuickSession(const base::Context& ctx, uint64_t generation,
                                account::Session session);
  // Cancels the given-up flows of the cleanup queue at the server: at most kDrainPasses
  // requests, each entry only when due, every attempt saved before it is sent. Never fails;
  // takes the session lock itself, never across a request.
  void DrainQuickCleanup(const base::Context& ctx);

  // The account's devices, and the revocation of another one.
  base::Result<std::vector<account::Device>> Devices(const base::Context& ctx);
  base::Error RevokeDevice(const base::Context& ctx, std::string_view device_id);

  // Run the action with the device token while the session may act for the account: as it is,
  // or after a validation.
  base::Error DispatchDevice(const base::Context& ctx, const DeviceAction& action);
  base::Error ValidateAndDispatchDevice(const base::Context& ctx, const DeviceAction& action);
  // A connect: validates, then runs the action with the device token and the trusted account
  // origin.
  base::Error ValidateAndDispatchDeviceOrigin(const base::Context& ctx, const OriginAction& action);
  // A resume after a service restart that left traffic blocked: no validation, so that it works
  // while the account server is unreachable.
  base::Error DispatchForServiceRecovery(const base::Context& ctx, const OriginAction& action);
  // Loads the country catalogue; an unavailable session is an error.
  base::Error LoadCountries(const base::Context& ctx);
  // Validates, registers a device-less session first, then loads the countries when the session
  // may use them.
  base::Error SyncCatalog(const base::Context& ctx, account::DesktopPlatform platform,
                          std::string_view label);

  // ---- Browser login requests ----
  // The origins a signed-out session may start a login request at: the standard client's
  // selectable origins without the control API origin, or the built-in origins with a
  // substitute API. ErrNotAvailable unless signed out with no record, flow or operation.
  base::Result<std::vector<std::string>> LoginRequestOrigins(const base::Context& ctx);
  // Starts a login request at origin (without a sign-in provider) and returns once it is saved;
  // on success the code and address are in LoginRequestSnapshot and a background task polls.
  base::Error StartLoginRequest(const base::Context& ctx, std::string_view origin,
                                std::string_view label);
  // The same through a sign-in provider: "google" or "telegram", else ErrNotAvailable.
  base::Error StartBrowserProvider(const base::Context& ctx, std::string_view origin,
                                   std::string_view provider, std::string_view label);
  // One poll of the active login request when it is due (success and nothing sent before).
  base::Error PollLoginRequest(const base::Context& ctx);
  // Gives up the active quick flow (the server hears of it through the cleanup queue), or
  // cancels a running device registration. Success when there is nothing to cancel.
  base::Error CancelLoginRequest(const base::Context& ctx);
  // The login request as the shell shows it. Never fails; waits only for the session lock.
  LoginRequestPresentation LoginRequestSnapshot() const;

  // ---- E-mail code flows and the browser side of login requests ----
  // Starts an e-mail code flow: a sign-in or new account (kLogin, signed out), a link of the
  // address to the signed-in account (kLink), or a re-authentication for the main flow waiting
  // at "proof" (kReauth). Returns once the server's answer is saved at "code" (or the flow at
  // "unknown"). Starts a cleanup drain on every way out.
  base::Error StartQuickEmail(const base::Context& ctx, std::string_view email,
                              QuickPurpose purpose);
  // Sends the active flow's next step: the six-digit code at "code", the acceptance of the terms
  // at "terms", the confirmation of a recovery at "recovery".
  base::Error QuickComplete(const base::Context& ctx, std::string_view code, bool accept_terms,
                            bool confirm_recovery);
  // Asks for a new e-mail code once the flow's resend time has come.
  base::Error QuickResend(const base::Context& ctx);
  // Asks for the result of a completion whose answer was lost (a login request: one poll).
  base::Error QuickRetry(const base::Context& ctx);
  // Gives up the quick flows into the cleanup queue and starts a drain.
  base::Error QuickCancel(const base::Context& ctx);

  // The address the shell opens in the browser for the live login request.
  base::Result<std::string> LoginRequestBrowserURI() const;
  // The shell is about to open address: true when it is the live request's browser address.
  bool MarkLoginRequestBrowserOpened(std::string_view address);
  // True at most once per browser sign-in that ended in a stored session.
  bool TakeLoginRequestBrowserReturn();
  // The origins that offer login requests through "telegram" and "google" right now; empty when
  // the session is not signed out and idle, or moved while they were worked out.
  std::vector<BrowserProviderOption> BrowserProviderOptions(const base::Context& ctx);

 private:
  // Adds the trusted ones among origins to the custody's trusted origins and saves it.
  base::Error rememberLoginOriginsLocked(const base::Context& ctx,
                                         const std::vector<std::string>& origins);
  base::Error startLoginRequest(const base::Context& ctx, std::string origin,
                                std::string_view label, std::string_view provider);
  // The steps of a start: choosing the endpoint (without mu_), making and saving the flow, and
  // taking the answer.
  struct LoginEndpoint {
    std::shared_ptr<const LoginRequestAPI> api;
    std::string origin;
    std::vector<std::string> allowed;  // the public origins its capabilities name
  };
  base::Result<LoginEndpoint> selectLoginEndpoint(const base::Context& selection_ctx,
                                                  uint64_t generation, std::string origin,
                                                  std::string_view provider);
  base::Result<account::QuickPrivateFlow> saveNewLoginFlowLocked(const base::Context& ctx,
                                                                 const std::string& origin,
                                                                 std::string_view label,
                                                                 std::string_view provider);
  base::Error takeLoginStartLocked(const base::Context& ctx, uint64_t generation, base::Time t,
                                   const account::QuickPrivateFlow& flow,
                                   const account::WithError<account::LoginRequest>& answer);
  // A start answer for a flow that was given up meanwhile: recorded where the flow now is.
  void lateLoginRequestLocked(base::Time t, const account::QuickPrivateFlow& flow,
                              const account::LoginRequest& answer);
  // The poll's answer, taken under mu_ with the poll's flow as saved.
  base::Error takeLoginPollLocked(const base::Context& ctx, uint64_t generation,
                                  const account::QuickPrivateFlow& sent,
                                  const account::WithError<account::LoginExchangeResult>& answer);
  // The active flow when it is a login request with its custody; none otherwise.
  const account::QuickPrivateFlow* loginFlowLocked() const;
  // Starts runLoginRequestPolling for reservation under generation as a task of tasks_.
  void startLoginPolling(std::string reservation, uint64_t generation);
  void runLoginRequestPolling(const std::string& reservation, uint64_t generation);
  // Restoring a stored login request: a request stored at "starting" is marked "unknown" (its
  // start was never answered, so polling cannot help); then one poll and the polling task.
  // Called by Restore with mu_ held through lock, which it releases for the poll.
  base::Error resumeLoginRequest(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                 const base::Context& op_ctx);
  // Ends the polling tasks, which would otherwise wait for their request (at the Owner's end).
  void stopLoginPolling() { polling_.cancel(); }

  // E-mail code flows: sends the completion (or recovery) of flow, asked under generation, with
  // payload, without mu_, and applies the answer through handleQuickResult.
  base::Error dispatchQuickComplete(const base::Context& ctx, uint64_t generation,
                                    const account::QuickPrivateFlow& flow,
                                    account::QuickPayload payload);
  // The steps of StartQuickEmail: choosing the endpoint (without mu_), making and saving the
  // flow (mu_ held), and taking the start's answer (mu_ held).
  struct EmailEndpoint {
    std::string origin;
    account::Capabilities capabilities;
  };
  base::Result<EmailEndpoint> selectEmailEndpoint(const base::Context& selection_ctx,
                                                  uint64_t generation,
                                                  const std::string& preferred);
  base::Result<account::QuickPrivateFlow> saveNewEmailFlowLocked(const base::Context& ctx,
                                                                 const std::string& origin,
                                                                 QuickPurpose purpose);
  base::Error takeEmailStartLocked(const base::Context& ctx, uint64_t generation,
                                   const account::QuickPrivateFlow& flow,
                                   const base::Result<account::EmailChallenge>& answer);
  // Provider options: raced by the standard client's endpoint selection, or read from the
  // capabilities of each built-in origin with a substitute API. Without mu_.
  std::vector<BrowserProviderOption> discoverProviders(const base::Context& ctx,
                                                       const account::Client& client);
  std::vector<BrowserProviderOption> substituteProviders(const base::Context& ctx);

  // Cancelled at the Owner's end: the polling tasks run under it.
  base::WithCancelResult polling_ = base::WithCancel(base::Context::Background());

 public:
  // ---- Account changes and their step-up proofs ----
  // Begins an account change confirmed by the user: "unlink" of identity_id, or
  // "password_setup" (identity_id unused). The flow waits at "proof"; nothing is sent yet.
  base::Error BeginQuickMutation(const base::Context& ctx, std::string_view kind,
                                 std::string_view identity_id);
  // Proves the main flow at "proof" with the current password; with a valid grant the flow
  // moves on (a password setup then waits for QuickSetupPassword).
  base::Error QuickProvePassword(const base::Context& ctx, const base::Secret& password);
  // The new password (12 to 256 bytes) of a password setup at "password"; sends the change.
  base::Error QuickSetupPassword(const base::Context& ctx, const base::Secret& password);
  // Whether a device-key proof is offered: a link flow at "proof" with a device key store and a
  // record carrying both the login key id and its reference. Takes the session lock.
  bool QuickDeviceProofAvailable() const;
  // Proves the link flow at "proof" with the device login key (signed without the session lock)
  // and sends its completion.
  base::Error QuickProveDevice(const base::Context& ctx);

 private:
  bool QuickDeviceProofAvailableLocked() const;
  // Whether grant may prove flow: this account, alive for at most 300 s, a 32-byte digest and,
  // for an unlink, another verified identity as its proof (callers hold mu_).
  base::Error validQuickGrantLocked(const account::ReauthGrant& grant,
                                    const account::QuickPrivateFlow& flow) const;
  // Sends the change of flow (at "mutation_starting" with its grant) under generation, without
  // mu_, and then its completion; password is empty unless it is a password setup.
  base::Error startQuickMutation(const base::Context& ctx, uint64_t generation,
                                 const base::Secret& password, account::QuickPrivateFlow flow);
  // Checks a step-up challenge against record (this account and key, at most 90 s ahead), signs
  // its message with the device login key and puts the proof into command. Without mu_.
  base::Error signStepUp(const base::Context& ctx, devicekey::Store& keys,
                         const vault::Record& record, const account::QuickStepUp& challenge,
                         account::QuickStepCommand& command) const;

 private:
  friend struct OwnerTestAccess;

  using Lock = std::unique_lock<std::mutex>;
  struct Begun {
    base::Context ctx;
    uint64_t generation = 0;
  };

  base::Time now() const;

  // Operations (callers hold mu_).
  base::Result<Begun> begin(const base::Context& ctx, Phase new_phase);
  void finish();
  base::Error persist(const base::Context& ctx, const vault::Record& record);
  void clearCountries();
  const account::QuickPrivateFlow* activeQuickFlow() const;

  // Origin trust and binding (callers hold mu_).
  bool trustedOriginLocked(std::string_view origin) const;
  base::Result<std::shared_ptr<API>> apiForOriginLocked(std::string_view origin) const;
  base::Error bindAccountOriginLocked();
  base::Result<std::shared_ptr<const LoginRequestAPI>> loginAPIForOriginLocked(
      std::string_view origin) const;
  std::string accountOriginLocked() const;

  // Validation and renewal.
  base::Result<uint64_t> validateAttempt(const base::Context& ctx, bool retry);
  // Checks that the session may be validated and renews its tokens first when they are due; the
  // generation the validation must then find.
  base::Result<uint64_t> renewForValidation(const base::Context& ctx);
  // Takes a validation's answer into the session (callers hold mu_): the record follows the
  // overview and is saved when it changed or got a new login key (new_key: its reference).
  base::Error takeOverviewLocked(const base::Context& ctx, vault::Record copy,
                                 base::Result<account::Overview> overview,
                                 const std::string& new_key);
  base::Error refresh(const base::Context& ctx, std::optional<uint64_t> expected);
  base::Error renewOnce(const base::Context& ctx);
  Access accessLocked(base::Time t) const;
  bool canPrepare(base::Time t) const;
  bool usableLoginKey(const vault::Record& record) const;

  // Password entry, registration and sign-out.
  base::Error enterWithPassword(const base::Context& ctx, std::string_view email,
                                const base::Secret& password, bool create);
  static base::Error entryError(const base::Error& err, bool create);
  base::Error registerValidated(const base::Context& ctx, uint64_t validated,
                                account::DesktopPlatform platform, std::string_view label);
  // Ends the record's session at the server; never fails and stores no token it obtains.
  void signOutOnline(const base::Context& ctx, const API& api, const vault::Record& record) const;
  // Deletes the login keys of the leaving record and of the stored one, when they differ.
  base::Error deleteLoginKeys(const base::Context& ctx, const std::string& leaving_ref,
                              const std::string& stored_ref) const;
  // The last step of a sign-out (callers hold mu_): the store keeps only the custody that
  // outlives the account, and the session goes back to the web origin, signed out.
  base::Error forgetAccountLocked(const base::Context& ctx);

  // Quick custody (callers hold mu_ unless said).
  // The session API's quick operations; none when it has none.
  const QuickAPI* quickAPILocked() const;
  // Writes the record (or an empty one) with custody as its custody; on success quick_ (and the
  // record's custody) is custody. Any failure is ErrStorage with nothing changed in memory.
  base::Error saveQuickLocked(const base::Context& ctx, const account::QuickCustody& custody);
  // Whether an answer for flow, asked under generation, still belongs to the current flow: the
  // quick operations exist, no retirement waits for its save, the generation, epoch,
  // installation, origin and customer all match, and flow is the main or the reauth flow.
  bool quickCheckLocked(uint64_t generation, const account::QuickPrivateFlow& flow) const;
  // Puts next in old_flow's slot and saves: ErrSuperseded when old_flow fails the check. A save
  // that fails just after the server issued the flow id keeps next in memory at "unknown".
  base::Error replaceQuickLocked(const base::Context& ctx, uint64_t generation,
                                 const account::QuickPrivateFlow& old_flow,
                                 account::QuickPrivateFlow next);
  // Whether the server's expiry in a start answer for flow may replace its local deadline.
  static bool quickStartDeadline(base::Time t, const account::QuickPrivateFlow& flow,
                                 const account::ProviderFlow& answer);
  // A start that succeeded after its flow was given up: its cleanup entry learns the flow id
  // (and the server's expiry when accepted), so that the drain can cancel it.
  void lateQuickStartLocked(const account::QuickPrivateFlow& flow,
                            const account::ProviderFlow& answer);

  // The origin selection guard of a new flow: begin marks the selection running (Snapshot shows
  // busy) under a context that a retirement cancels; release (without mu_) ends it on every way
  // out; selectionSuperseded (without mu_) tells whether the generation moved meanwhile.
  struct QuickSelection {
    base::Context ctx;
    uint64_t generation = 0;
  };
  QuickSelection beginQuickSelectionLocked(const base::Context& ctx);
  void releaseQuickSelection();
  bool selectionSuperseded(uint64_t generation) const;

  // Applies the answer to a completion or receipt of flow (as sent under generation): the next
  // stage, the adoption of its session, or a reauth grant's progress of the main flow. Takes
  // mu_ itself.
  base::Error handleQuickResult(const base::Context& ctx, uint64_t generation,
                                const account::QuickPrivateFlow& flow,
                                const account::QuickFlowResult& result);
  // The grant branch of handleQuickResult: a re-authentication flow's grant proves the main
  // flow, which drops the re-authentication flow and moves on (to its password, its change or
  // its completion). Called with lock held; releases it for the next request.
  base::Error takeQuickGrantLocked(Lock& lock, const base::Context& ctx, uint64_t generation,
                                   const account::QuickPrivateFlow& flow,
                                   const account::ReauthGrant& grant);
  // Makes session the signed-in session for the active flow (at "completing", not a reauth):
  // a new record with the custody's flows removed and its epoch raised, saved, then bound to
  // its account origin. A failed save or binding leaves "storage_failed" with the record in
  // pending_. A device login key the new record does not take over is deleted after the save.
  base::Error adoptQuickLocked(const base::Context& ctx, uint64_t generation,
                               account::Session session);
  // Gives up the active flows: each becomes a cleanup entry, the epoch and generation move, the
  // running operation is cancelled, and the custody is saved. A failed save sets quickError and
  // leaves quickCancelPending set. Without flows, cancels a running origin selection.
  base::Error retireQuickLocked(const base::Context& ctx);
  // Starts DrainQuickCleanup as a task of tasks_ with a background context; never waits.
  void startQuickDrain();
  // One pass of the drain: false when the drain ends.
  bool drainQuickPass(const base::Context& ctx);
  // Sends the cancellation of a cleanup entry's flow, without mu_.
  base::Error cancelQuickFlow(const base::Context& ctx, const account::QuickPrivateFlow& flow);

  // Dispatch and countries.
  base::Error dispatchLocked(const base::Context& ctx, const DeviceAction& action);
  base::Error loadCountries(const base::Context& ctx, uint64_t validated, bool required);

  // The device login key, without mu_.
  std::string enrollDeviceLogin(const base::Context& ctx, const API& api,
                                vault::Record& record) const;
  base::Result<account::Tokens> recoverDeviceLogin(const base::Context& ctx, const API& api,
                                                   const vault::Record& record) const;
  void deleteKey(std::string_view key_ref) const;

  // The traffic summary (callers hold mu_).
  std::optional<TrafficSummary> trafficSnapshot(base::Time t) const;

  // Fields; mu_ guards all of them.
  // The custody as last saved (or kept in memory by the two memory-only rules); installed as a
  // whole, never changed in place.
  std::optional<account::QuickCustody> quick_;
  bool quick_error_ = false;           // the last quick step failed
  bool quick_cancel_pending_ = false;  // a retirement whose save has not yet succeeded
  bool quick_selecting_ = false;       // an origin selection for a new flow runs
  std::optional<base::CancelFunc> quick_selection_cancel_;
  // The login request the browser was opened for, and the one-shot note that it signed in.
  struct BrowserReturn {
    std::string account_id;
    uint64_t epoch = 0;
  };
  std::string login_browser_reservation_;
  std::optional<BrowserReturn> login_browser_return_;
  // The login request whose background polling task runs.
  std::string login_polling_reservation_;

  mutable std::mutex mu_;
  std::shared_ptr<API> api_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<devicekey::Store> keys_;
  StopHook stop_;
  base::Clock* clock_;
  Phase phase_ = Phase::kUnrestored;
  uint64_t generation_ = 0;
  bool busy_ = false;
  std::optional<base::CancelFunc> cancel_;
  std::optional<vault::Record> record_;
  std::optional<vault::Record> pending_;
  // Shared so that a traffic re-read can tell whether it belongs to the overview now held.
  std::shared_ptr<const account::Overview> overview_;
  std::shared_ptr<const account::Overview> traffic_;
  std::shared_ptr<const account::Overview> traffic_overview_;
  base::Time traffic_next_poll_;
  bool traffic_poll_busy_ = false;
  bool traffic_stale_ = false;
  bool rejected_ = false;
  std::vector<std::string> countries_;
  base::Time countries_until_;
  base::Time countries_cache_until_;
  CountryStatus country_status_ = CountryStatus::kMissing;

  // The Owner's background tasks (cleanup drains); last, so that it is joined before the fields
  // its tasks use go away.
  base::TaskGroup tasks_;
};

// The traffic summary of an overview at t; none when there is nothing to show.
std::optional<TrafficSummary> projectTraffic(const account::Overview* overview, base::Time t);

}  // namespace quilo::session

// The HTTPS client of the account API.
//
// Every account operation is a method of Client. Ordinary requests go through one pipeline
// (request): fixed headers, an origin chosen by the shared origin selector, failover when it is
// safe, a 4 MiB answer cap, and failures mapped onto the error values of errors.h. Quick sign-in
// requests (quickRequest) go to the client's own origin only. A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "base/uuid.h"
#include "core/account/backoff.h"
#include "core/account/bootstrap.h"
#include "core/account/capabilities.h"
#include "core/account/changes.h"
#include "core/account/devicelogin.h"
#include "core/account/devices.h"
#include "core/account/errors.h"
#include "core/account/leases.h"
#include "core/account/loginrequest.h"
#include "core/account/overview.h"
#include "core/account/problemreport.h"
#include "core/account/quick.h"
#include "core/account/recommendations.h"
#include "core/account/session.h"
#include "core/autoconnect/candidates.h"
#include "core/http/http.h"

namespace quilo::account {

class OriginSelector;

// A client bound to the origin a quick endpoint selection chose, and that origin's capabilities.
struct QuickEndpoint;

// Answers are read whole under this cap; one byte more is an invalid response.
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{20};

// A result that keeps what was decoded even when it comes with an error (the caller may still
// need part of it, as with a login request the server did create).
template <class T>
struct WithError {
  T value;
  base::Error err;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The client's own origin: "https://" + host [":" port].
  const std::string& origin() const { return origin_; }
  bool hasSelector() const { return origins_ != nullptr; }

  // A client bound to one canonical origin: same transport, no selector, no failover.
  base::Result<Client> ForAccountOrigin(std::string_view origin) const;
  // ForAccountOrigin, sharing this client's selector (or, for a built-in origin when this client
  // has none, with a selector of its own over this client's catalog cache).
  base::Result<Client> ForOrdinaryAccountOrigin(std::string_view origin) const;

  // Capabilities through the pipeline; with a selector the quick sign-in part is read from the
  // client's own origin alone.
  base::Result<account::Capabilities> Capabilities(const base::Context& ctx) const;
  // Capabilities through the pipeline with the quick sign-in part cleared.
  base::Result<account::Capabilities> PublicAccountCapabilities(const base::Context& ctx) const;
  // A catalog refresh when due and a fresh capability race (nothing without a selector).
  base::Error PrepareVPNConnection(const base::Context& ctx) const;
  // The service's trust test for an account origin that is not built in.
  base::Result<bool> AdmitCatalogOrigin(const base::Context& ctx, std::string_view origin) const;

  // Origins that may be offered for quick sign-in, in order, without repeats.
  std::vector<std::string> QuickSelectableOrigins(bool exclude_control) const;
  // A canonical origin that is built in or quick-selectable.
  bool TrustedOrigin(std::string_view origin) const;

  // Password accounts (signin.cpp). Each is one request through the pipeline; a session answer
  // that fails validSession is ErrInvalidResponse. A refusal is an APIError with the API's status
  // (a wrong password, an unknown account, an e-mail already registered). E-mail and password go
  // to the API unchecked.
  base::Result<Session> SignIn(const base::Context& ctx, std::string_view email,
                               const base::Secret& password) const;
  // An e-mail-link request: it always races the origins and never uses the control API origin.
  base::Result<Session> CreateAccount(const base::Context& ctx, std::string_view email,
                                      const base::Secret& password) const;
  // Asks for a password-reset mail; succeeds only on 202 with an empty body.
  base::Error RequestPasswordReset(const base::Context& ctx, std::string_view email) const;
  // Asks for the verification mail again; succeeds only on 202 with an empty body. A token that
  // fails validSecret is ErrInvalidCredentials, nothing sent.
  base::Error ResendVerification(const base::Context& ctx, const base::Secret& access_token) const;
  // New tokens for a refresh token (ErrInvalidCredentials without sending when it fails
  // validSecret): the whole session, or only its tokens.
  base::Result<Session> RefreshSession(const base::Context& ctx,
                                       const base::Secret& refresh_token) const;
  base::Result<Tokens> Refresh(const base::Context& ctx, const base::Secret& refresh_token) const;

  // Devices (devices.cpp). Register makes this installation a device of the account: a bad access
  // token or current device token is ErrInvalidCredentials, a platform outside the set, an
  // installation id that is not canonical or a label that is blank, not UTF-8 or over 80
  // characters ErrInvalidResponse, all without sending. A 201 carries a new token; a 200 (only
  // for a client that sent its current token) keeps that token. A device that fails
  // validDevice, is of another platform or is revoked, and a 200 that hands out a token, are
  // ErrInvalidResponse.
  base::Result<Registration> Register(const base::Context& ctx, const base::Secret& access_token,
                                      DesktopPlatform platform, std::string_view install_id,
                                      std::string_view label,
                                      const base::Secret& device_token) const;
  // The account's devices in the server's order; refused whole when the list is missing, a
  // device fails validDevice or an id occurs twice.
  base::Result<std::vector<Device>> Devices(const base::Context& ctx,
                                            const base::Secret& access_token) const;
  // Revokes a device: DELETE on the client's own origin only (no selector, no failover), with
  // only the Authorization and Accept headers. Only 204 is success; any other status is an
  // APIError with that status.
  base::Error Revoke(const base::Context& ctx, const base::Secret& access_token,
                     std::string_view device_id) const;

  // Device login (devicelogin.cpp), through the pipeline. A token that fails validSecret is
  // ErrInvalidCredentials and any other bad input ErrInvalidResponse, both without sending; a
  // refusal is an APIError and an answer that fails its checks ErrInvalidResponse.
  // Registers the device login key's public point (65 bytes, uncompressed, on P-256) for the
  // device; returns the key id the server gave it.
  base::Result<std::string> EnrollDeviceKey(const base::Context& ctx,
                                            const base::Secret& access_token,
                                            const base::Secret& device_token,
                                            std::string_view public_key) const;
  // A fresh challenge for an enrolled key. The answer must name the same key, carry a challenge
  // id, a 32-byte nonce (strict unpadded base64url) and an expiry; whether that expiry is still
  // ahead is the caller's check.
  base::Result<DeviceLoginChallenge> DeviceKeyChallenge(const base::Context& ctx,
                                                        std::string_view key_id) const;
  // New tokens for a challenge signed with the key (the signature of DeviceLoginMessage); the
  // tokens must pass validTokens.
  base::Result<Tokens> RecoverDeviceSession(const base::Context& ctx, std::string_view key_id,
                                            std::string_view challenge_id, std::string_view nonce,
                                            std::string_view signature) const;
  // Ends the session of the access token at the server; success only on 204 with an empty body.
  base::Error SignOut(const base::Context& ctx, const base::Secret& access_token) const;

  // The account overview (overview.cpp) for the customer asked for. A bad token or a customer id
  // that is not canonical is ErrInvalidCredentials before anything is sent; an overview that
  // fails validOverview is ErrInvalidResponse.
  base::Result<Overview> Account(const base::Context& ctx, const base::Secret& access_token,
                                 std::string_view customer_id) const;

  // Sends a problem report (problemreport.cpp). A report that fails ValidProblemReport is
  // ErrInvalidResponse and is not sent; so is a receipt that is not valid or names another
  // report, although the server took it.
  base::Result<ProblemReportReply> SubmitProblemReport(const base::Context& ctx,
                                                       const ProblemReportRequest& report) const;

  // Quick sign-in (quick.cpp), at the client's own origin only, through the quick sender.
  // Local refusals (a command, key, kind or action that fails its rules) are ErrInvalidResponse
  // with nothing sent; server refusals are QuickError. On any error the returned record is not
  // to be used.
  const std::string& QuickOrigin() const { return origin_; }
  // Starts an e-mail code flow; the access token goes as bearer whenever it is set.
  base::Result<EmailChallenge> StartEmail(const base::Context& ctx,
                                          const EmailStartCommand& command) const;
  // One step of a flow: kind "email", "providers" or "mutations"; action "complete", "receipt",
  // "cancel", "recovery" or "resend" ("recovery" and "resend" for "email" only). Every call
  // carries the key's idempotency key. An answer that fails validateQuickResult comes back with
  // ErrInvalidResponse.
  WithError<QuickFlowResult> QuickAction(const base::Context& ctx, const CompletionKey& key,
                                         std::string_view kind, std::string_view action,
                                         const QuickPayload& payload) const;

  // Account changes (changes.cpp), each with the command's access token as bearer. Local
  // refusals are ErrInvalidResponse with nothing sent; server refusals are QuickError.
  // A grant for the change of the command's reference, proved with the current password.
  base::Result<ReauthGrant> ReauthenticateQuick(const base::Context& ctx,
                                                const QuickProofCommand& command) const;
  // Starts the change the grant was given for ("password_setup" or "unlink"); the flow is then
  // driven with QuickAction kind "mutations".
  base::Result<ProviderFlow> StartQuickMutation(const base::Context& ctx,
                                                const QuickMutationCommand& command) const;
  // The step-up challenge for linking a further identity. The answer must name the command's
  // key and expire after now and no more than 90 s from now.
  base::Result<QuickStepUp> QuickStepChallenge(const base::Context& ctx,
                                               const QuickStepCommand& command) const;
  // Sends the signed step-up (the command with step_up set; its top-level key id is left out)
  // and returns the grant as decoded: AcceptStepUpGrant is the caller's check.
  base::Result<ReauthGrant> QuickStepConfirm(const base::Context& ctx,
                                             const QuickStepCommand& command) const;

  // Picks a working origin for a quick flow (endpoint.cpp): every candidate is probed at once
  // and the first that offers the method ("", "email", "google" or "telegram") wins; in
  // login-request mode its device page and all of the page's assets must be served too. A
  // preferred origin must be a candidate and only wins when its probe succeeds first. A method
  // outside the set or a preferred origin that is no candidate is ErrInvalidResponse; no working
  // origin ErrUnreachable; the end of ctx or of the 10 s limit the context's error.
  base::Result<QuickEndpoint> SelectQuickEndpoint(const base::Context& ctx,
                                                  std::string_view preferred,
                                                  std::string_view method,
                                                  bool login_request_mode) const;

  // Browser login requests (to the client's own origin, no bearer token).
  WithError<LoginRequest> StartLoginRequest(const base::Context& ctx,
                                            const NewLoginRequest& request) const;
  WithError<LoginExchangeResult> ExchangeLoginRequest(const base::Context& ctx,
                                                      const LoginExchangeCommand& command) const;
  base::Error CancelLoginRequest(const base::Context& ctx,
                                 const LoginExchangeCommand& command) const;

  // The device's bootstrap (bootstrap.cpp). The token must pass validSecret, else
  // ErrInvalidCredentials and nothing is sent. While the device is being provisioned, up to 6
  // requests within 30 s, each after the announced retry time (remembered per token, so later
  // and parallel calls wait too); past that, the provisioning APIError with its retry time.
  base::Result<account::Bootstrap> Bootstrap(const base::Context& ctx,
                                             const base::Secret& device_token) const;

  // The recommended candidates for a selection (recommendations.cpp), prepared against the
  // bootstrap and restricted to the supported kinds. Fails before sending when the token is bad
  // (ErrInvalidCredentials), automatic connection is off (ErrAutomaticConnectionUnavailable) or
  // the bootstrap or selection is invalid (ErrInvalidResponse); afterwards with the errors of
  // Recommendations::Prepare or of the request.
  base::Result<RecommendedCandidates> Recommendations(
      const base::Context& ctx, const base::Secret& device_token,
      const account::Bootstrap& bootstrap, const autoconnect::Selection& selection,
      const std::vector<std::string>& supported_kinds, bool map_origin) const;

  // Connection leases (leases.cpp). A bad token gives ErrInvalidCredentials and the all-zero
  // UUID ErrInvalidResponse, both without sending. A lease that is not valid, or a renewal that
  // names another connection, is ErrInvalidResponse.
  base::Result<ConnectionLease> AcquireConnection(const base::Context& ctx,
                                                  const base::Secret& device_token,
                                                  const base::Uuid& attempt_id) const;
  base::Result<ConnectionLease> RenewConnection(const base::Context& ctx,
                                                const base::Secret& device_token,
                                                const base::Uuid& connection_id) const;
  // Succeeds only on 202 with an empty body.
  base::Error CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                              const base::Uuid& connection_id) const;
  // Whether the API wants leases ("connection_leases" of the capabilities; false when absent).
  base::Result<bool> ConnectionLeasesEnabled(const base::Context& ctx) const;

 private:
  friend base::Result<Client> newClient(std::string_view origin,
                                        std::shared_ptr<http::Transport> transport);
  friend Client newSelectorClient(std::shared_ptr<http::Transport> transport,
                                  std::string cache_file, base::Clock& clock);
  friend struct ClientTestAccess;

  Client(std::string origin, http::Client http, base::Clock& clock);

  // Decodes an answer body into the caller's record; empty when no record is wanted.
  using Decoder = std::function<base::Error(std::string_view body)>;
  struct Outcome {
    int status = 0;  // 0: no answer was obtained
    base::Error err;
  };

  // The ordinary pipeline. body is the encoded JSON body (none: empty request body); a view, so
  // that a body holding a credential is not copied on the way in.
  Outcome request(const base::Context& ctx, std::string_view method, std::string_view path,
                  const base::Secret& bearer, const base::Secret& device, bool map_origin,
                  std::optional<std::string_view> body, const Decoder& decode,
                  std::initializer_list<int> expected) const;
  // The quick sender: path is below "/api/mobile/v1/".
  Outcome quickRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                       const base::Secret& bearer, const base::Secret& idempotency_key,
                       std::optional<std::string_view> body, const Decoder& decode,
                       int expected) const;

  base::Error readAPIError(const http::Response& answer) const;
  // One session request with an encoded body (wiped afterwards), checked by validSession.
  base::Result<Session> sessionRequest(const base::Context& ctx, std::string_view path,
                                       std::string body, int expected) const;
  base::Result<account::Bootstrap> readyBootstrap(const base::Context& ctx,
                                                  const base::Secret& token) const;
  // Returns once the token's remembered retry time has passed; the provisioning APIError at once
  // when that time lies beyond ctx's deadline.
  base::Error waitBootstrap(const base::Context& ctx, const base::Secret& token) const;
  // Fills in identity fields for answers that have a customer but no identity state.
  static std::string legacyAccountProof(std::string body);

  template <json::Record T>
  static Decoder into(T& target) {
    return [&target](std::string_view body) -> base::Error {
      // The answer was capped already; the legacy completion may have made it a little longer.
      auto decoded = json::DecodeLenient<T>(body, 2 * kMaxAnswer);
      if (!decoded) return decoded.error();
      target = std::move(*decoded);
      return {};
    };
  }

  base::Time now() const;

  std::string origin_;
  http::Client http_;
  base::Clock* clock_;
  std::shared_ptr<OriginSelector> origins_;
  std::string catalog_cache_;  // for a selector made later; "" for none
  std::shared_ptr<BootstrapBackoff> backoff_ = std::make_shared<BootstrapBackoff>();
};

struct QuickEndpoint {
  Client client;
  account::Capabilities capabilities;
};

// A client for origin with no selector. The origin must be an https URL with a host and nothing
// but an optional "/" after it; ErrInvalidResponse otherwise.
base::Result<Client> newClient(std::string_view origin, std::shared_ptr<http::Transport> transport);

// The client on the web origin with a new origin selector whose catalog cache is cache_file
// ("" for none: the selector starts from the built-in origins in every process).
Client NewClientWithTransport(std::shared_ptr<http::Transport> transport, std::string cache_file);
// The desktop app's client: the platform's default HTTPS transport and the catalog cache in the
// user's cache folder (accountCatalogCache).
Client NewClient();

// NewClientWithTransport with a chosen clock, for tests and tools.
Client newSelectorClient(std::shared_ptr<http::Transport> transport, std::string cache_file,
                         base::Clock& clock);

}  // namespace quilo::account

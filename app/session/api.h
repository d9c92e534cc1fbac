// What the session needs of the account API and of the credential store, as interfaces: the
// program always uses the account client and the vault; tests may put a substitute API in their
// place. Optional abilities of an API (reporting its origin, making APIs for other origins, the
// login-request operations, the quick sign-in operations) are separate interfaces that the API
// declares in Abilities().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/account/client.h"
#include "core/vault/vault.h"

namespace quilo::session {

class OriginReporter;
class AccountOriginFactory;
class LoginRequestAPI;
class QuickAPI;
class QuickStepAPI;

// What an API can do beyond the account operations every API has. Each member is the API itself
// seen as that ability, or none; the pointers live as long as the API.
struct OriginAbilities {
  // The account client behind the API: its list decides which origins are trusted, and it makes
  // the APIs for other origins (sharing its selector) and for login requests (at one origin).
  const account::Client* client = nullptr;
  // Tells which origin the API serves; an API without it counts as the web origin's.
  const OriginReporter* reporter = nullptr;
  // Makes APIs for other account origins.
  const AccountOriginFactory* factory = nullptr;
  // The browser login-request operations.
  const LoginRequestAPI* login_requests = nullptr;
  // The quick sign-in operations (e-mail code flows, account changes, their cancellation).
  const QuickAPI* quick = nullptr;
  // The step-up proof with the device login key that an e-mail link may ask for.
  const QuickStepAPI* quick_steps = nullptr;
};

// The account operations of the signed-in session, in the order a session uses them. A refusal
// by the server is an account::APIError with its status (base::As finds it); an answer that
// fails its checks is account::ErrInvalidResponse; a transport fault or an ended ctx is its own
// error.
class API {
 public:
  virtual ~API() = default;

  // Password sign-in: the new session with its tokens. A wrong password is a 401 refusal.
  virtual base::Result<account::Session> SignIn(const base::Context& ctx, std::string_view email,
                                                const base::Secret& password) const = 0;
  // A new account and its first session; an e-mail already registered is a 409 refusal.
  virtual base::Result<account::Session> CreateAccount(const base::Context& ctx,
                                                       std::string_view email,
                                                       const base::Secret& password) const = 0;
  // The account overview for account_id; a token the server no longer takes is a 401 refusal.
  virtual base::Result<account::Overview> Account(const base::Context& ctx,
                                                  const base::Secret& access_token,
                                                  std::string_view account_id) const = 0;
  // New tokens for a refresh token; an expired or revoked refresh token is a 401 refusal.
  virtual base::Result<account::Tokens> Refresh(const base::Context& ctx,
                                                const base::Secret& refresh_token) const = 0;
  // A fresh challenge for the enrolled device login key key_id (its expiry is the caller's check).
  virtual base::Result<account::DeviceLoginChallenge> DeviceKeyChallenge(
      const base::Context& ctx, std::string_view key_id) const = 0;
  // New tokens for a challenge that the device login key signed.
  virtual base::Result<account::Tokens> RecoverDeviceSession(const base::Context& ctx,
                                                             std::string_view key_id,
                                                             std::string_view challenge_id,
                                                             std::string_view nonce,
                                                             std::string_view signature) const = 0;
  // Registers this installation as a device of the account: the device and its token (the
  // current device token, when given, is kept by the server).
  virtual base::Result<account::Registration> Register(const base::Context& ctx,
                                                       const base::Secret& access_token,
                                                       account::DesktopPlatform platform,
                                                       std::string_view install_id,
                                                       std::string_view label,
                                                       const base::Secret& device_token) const = 0;
  // Enrols the public point of a new device login key; returns the key id the server gave it.
  virtual base::Result<std::string> EnrollDeviceKey(const base::Context& ctx,
                                                    const base::Secret& access_token,
                                                    const base::Secret& device_token,
                                                    std::string_view public_key) const = 0;
  // The device's bootstrap (its entitlement and country catalogue) for the device token.
  virtual base::Result<account::Bootstrap> Bootstrap(const base::Context& ctx,
                                                     const base::Secret& device_token) const = 0;
  // The account's devices, in the server's order.
  virtual base::Result<std::vector<account::Device>> Devices(
      const base::Context& ctx, const base::Secret& access_token) const = 0;
  // Revokes another device of the account; any answer but success is an error.
  virtual base::Error Revoke(const base::Context& ctx, const base::Secret& access_token,
                             std::string_view device_id) const = 0;
  // Sends the verification mail again; too many requests is a 429 refusal.
  virtual base::Error ResendVerification(const base::Context& ctx,
                                         const base::Secret& access_token) const = 0;
  // Ends the access token's session at the server.
  virtual base::Error SignOut(const base::Context& ctx, const base::Secret& access_token) const = 0;

  // What the API can do beyond these operations; any time, never fails. None by default.
  virtual OriginAbilities Abilities() const { return {}; }
};

// An API that can tell which origin it serves.
class OriginReporter {
 public:
  virtual ~OriginReporter() = default;
  // The canonical origin the API sends its requests to.
  virtual std::string QuickOrigin() const = 0;
};

// An API that can make an API for another account origin.
class AccountOriginFactory {
 public:
  virtual ~AccountOriginFactory() = default;
  // An API for origin (already checked as trusted by the caller), or the error that kept it from
  // being made.
  virtual base::Result<std::shared_ptr<API>> AccountForOrigin(std::string_view origin) const = 0;
};

// The browser login-request operations.
class LoginRequestAPI {
 public:
  virtual ~LoginRequestAPI() = default;
  // Starts a login request; the record comes with the error of a refusal and is not to be used
  // then.
  virtual account::WithError<account::LoginRequest> StartLoginRequest(
      const base::Context& ctx, const account::NewLoginRequest& request) const = 0;
  // Exchanges an approved login request for a session, in the same way.
  virtual account::WithError<account::LoginExchangeResult> ExchangeLoginRequest(
      const base::Context& ctx, const account::LoginExchangeCommand& command) const = 0;
  // Cancels a login request at the server.
  virtual base::Error CancelLoginRequest(const base::Context& ctx,
                                         const account::LoginExchangeCommand& command) const = 0;
};

// The quick sign-in operations. Local refusals (a command, key, kind or action that fails its
// rules) are account::ErrInvalidResponse with nothing sent; a refusal by the server is an
// account::QuickError (base::As finds it, with its status, code and retry time).
class QuickAPI {
 public:
  virtual ~QuickAPI() = default;
  // What the server offers, quick sign-in methods included.
  virtual base::Result<account::Capabilities> Capabilities(const base::Context& ctx) const = 0;
  // One step of a flow ("complete", "receipt", "cancel", "recovery", "resend") for kind "email",
  // "providers" or "mutations"; the record is not to be used when the error is set.
  virtual account::WithError<account::QuickFlowResult> QuickAction(
      const base::Context& ctx, const account::CompletionKey& key, std::string_view kind,
      std::string_view action, const account::QuickPayload& payload) const = 0;
  // The canonical origin the operations go to.
  virtual std::string QuickOrigin() const = 0;
  // A grant for an account change, proved with the current password.
  virtual base::Result<account::ReauthGrant> ReauthenticateQuick(
      const base::Context& ctx, const account::QuickProofCommand& command) const = 0;
  // Starts an e-mail code flow.
  virtual base::Result<account::EmailChallenge> StartEmail(
      const base::Context& ctx, const account::EmailStartCommand& command) const = 0;
  // Starts the account change a grant was given for.
  virtual base::Result<account::ProviderFlow> StartQuickMutation(
      const base::Context& ctx, const account::QuickMutationCommand& command) const = 0;
};

// The step-up operations of the device login key, in call order; refusals as for QuickAPI.
class QuickStepAPI {
 public:
  virtual ~QuickStepAPI() = default;
  // A challenge for the command's key; it names the key and expires within 90 s.
  virtual base::Result<account::QuickStepUp> QuickStepChallenge(
      const base::Context& ctx, const account::QuickStepCommand& command) const = 0;
  // The grant for the signed challenge (the command with step_up set), as the server gave it.
  virtual base::Result<account::ReauthGrant> QuickStepConfirm(
      const base::Context& ctx, const account::QuickStepCommand& command) const = 0;
};

// The standard API: the account client itself.
class ClientAPI final : public API,
                        public OriginReporter,
                        public LoginRequestAPI,
                        public QuickAPI,
                        public QuickStepAPI {
 public:
  explicit ClientAPI(account::Client client) : client_(std::move(client)) {}

  const account::Client& client() const { return client_; }

  base::Result<account::Overview> Account(const base::Context& ctx,
                                          const base::Secret& access_token,
                                          std::string_view account_id) const override;
  base::Result<account::Bootstrap> Bootstrap(const base::Context& ctx,
                                             const base::Secret& device_token) const override;
  base::Result<account::Session> CreateAccount(const base::Context& ctx, std::string_view email,
                                               const base::Secret& password) const override;
  base::Result<account::DeviceLoginChallenge> DeviceKeyChallenge(
      const base::Context& ctx, std::string_view key_id) const override;
  base::Result<std::vector<account::Device>> Devices(
      const base::Context& ctx, const base::Secret& access_token) const override;
  base::Result<std::string> EnrollDeviceKey(const base::Context& ctx,
                                            const base::Secret& access_token,
                                            const base::Secret& device_token,
                                            std::string_view public_key) const override;
  base::Result<account::Tokens> RecoverDeviceSession(const base::Context& ctx,
                                                     std::string_view key_id,
                                                     std::string_view challenge_id,
                                                     std::string_view nonce,
                                                     std::string_view signature) const override;
  base::Result<account::Tokens> Refresh(const base::Context& ctx,
                                        const base::Secret& refresh_token) const override;
  base::Result<account::Registration> Register(const base::Context& ctx,
                                               const base::Secret& access_token,
                                               account::DesktopPlatform platform,
                                               std::string_view install_id, std::string_view label,
                                               const base::Secret& device_token) const override;
  base::Error ResendVerification(const base::Context& ctx,
                                 const base::Secret& access_token) const override;
  base::Error Revoke(const base::Context& ctx, const base::Secret& access_token,
                     std::string_view device_id) const override;
  base::Result<account::Session> SignIn(const base::Context& ctx, std::string_view email,
                                        const base::Secret& password) const override;
  base::Error SignOut(const base::Context& ctx, const base::Secret& access_token) const override;

  // The client itself, its origin, its login-request, quick and step-up operations.
  OriginAbilities Abilities() const override {
    return {.client = &client_,
            .reporter = this,
            .login_requests = this,
            .quick = this,
            .quick_steps = this};
  }
  std::string QuickOrigin() const override { return client_.QuickOrigin(); }

  account::WithError<account::LoginRequest> StartLoginRequest(
      const base::Context& ctx, const account::NewLoginRequest& request) const override;
  account::WithError<account::LoginExchangeResult> ExchangeLoginRequest(
      const base::Context& ctx, const account::LoginExchangeCommand& command) const override;
  base::Error CancelLoginRequest(const base::Context& ctx,
                                 const account::LoginExchangeCommand& command) const override;

  base::Result<account::Capabilities> Capabilities(const base::Context& ctx) const override;
  account::WithError<account::QuickFlowResult> QuickAction(
      const base::Context& ctx, const account::CompletionKey& key, std::string_view kind,
      std::string_view action, const account::QuickPayload& payload) const override;
  base::Result<account::ReauthGrant> ReauthenticateQuick(
      const base::Context& ctx, const account::QuickProofCommand& command) const override;
  base::Result<account::EmailChallenge> StartEmail(
      const base::Context& ctx, const account::EmailStartCommand& command) const override;
  base::Result<account::ProviderFlow> StartQuickMutation(
      const base::Context& ctx, const account::QuickMutationCommand& command) const override;

  base::Result<account::QuickStepUp> QuickStepChallenge(
      const base::Context& ctx, const account::QuickStepCommand& command) const override;
  base::Result<account::ReauthGrant> QuickStepConfirm(
      const base::Context& ctx, const account::QuickStepCommand& command) const override;

 private:
  account::Client client_;
};

// The credential record's store.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored record; vault::ErrNotFound when there is none.
  virtual base::Result<vault::Record> Load(const base::Context& ctx) = 0;
  // Stores record in place of the stored one; a fault of the store is its error.
  virtual base::Error Save(const base::Context& ctx, const vault::Record& record) = 0;
  // Nothing stored counts as success.
  virtual base::Error Delete(const base::Context& ctx) = 0;
};

// The store over a vault.
std::shared_ptr<Storage> VaultStorage(std::unique_ptr<vault::Vault> vault);

}  // namespace quilo::session

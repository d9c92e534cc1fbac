/*
 * Forwards account calls to client_ and storage calls to a vault, returning each result or error
 * unchanged. Nothing here retries, caches, locks or checks arguments, so the order of calls, the
 * keeping of tokens and the handling of failures belong to the caller. The two halves are
 * independent: a session answer obtained through ClientAPI reaches the vault only if the caller
 * saves a record through Storage.
 */
#include "app/session/api.h"

#include <utility>

namespace quilo::session {

base::Result<account::Overview> ClientAPI::Account(const base::Context& ctx,
                                                   const base::Secret& access_token,
                                                   std::string_view account_id) const {
  return client_.Account(ctx, access_token, account_id);
}

// Takes the device token where most account calls take the access token; both are base::Secret, so
// the compiler does not catch a mix-up.
base::Result<account::Bootstrap> ClientAPI::Bootstrap(const base::Context& ctx,
                                                      const base::Secret& device_token) const {
  return client_.Bootstrap(ctx, device_token);
}

base::Result<account::Session> ClientAPI::CreateAccount(const base::Context& ctx,
                                                        std::string_view email,
                                                        const base::Secret& password) const {
  return client_.CreateAccount(ctx, email, password);
}

// The challenge is not remembered here. The caller has to carry what RecoverDeviceSession asks for
// from this call to that one.
base::Result<account::DeviceLoginChallenge> ClientAPI::DeviceKeyChallenge(
    const base::Context& ctx, std::string_view key_id) const {
  return client_.DeviceKeyChallenge(ctx, key_id);
}

base::Result<std::vector<account::Device>> ClientAPI::Devices(
    const base::Context& ctx, const base::Secret& access_token) const {
  return client_.Devices(ctx, access_token);
}

// Needs both tokens, access first and device second. They share a type, so swapped arguments would
// still compile.
base::Result<std::string> ClientAPI::EnrollDeviceKey(const base::Context& ctx,
                                                     const base::Secret& access_token,
                                                     const base::Secret& device_token,
                                                     std::string_view public_key) const {
  return client_.EnrollDeviceKey(ctx, access_token, device_token, public_key);
}

// Four string views in a row: key, challenge, nonce, signature. Keep the order the same in the
// signature and the forwarded call, since a swap would compile silently.
base::Result<account::Tokens> ClientAPI::RecoverDeviceSession(const base::Context& ctx,
                                                              std::string_view key_id,
                                                              std::string_view challenge_id,
                                                              std::string_view nonce,
                                                              std::string_view signature) const {
  return client_.RecoverDeviceSession(ctx, key_id, challenge_id, nonce, signature);
}

// The new tokens are only returned. Until the caller saves them, the vault still holds whatever it
// held before.
base::Result<account::Tokens> ClientAPI::Refresh(const base::Context& ctx,
                                                 const base::Secret& refresh_token) const {
  return client_.Refresh(ctx, refresh_token);
}

// The access token comes second and the device token last, with the install id and label as
// adjacent string views between them; the types do not guard against a swap within either pair.
base::Result<account::Registration> ClientAPI::Register(
    const base::Context& ctx, const base::Secret& access_token, account::DesktopPlatform platform,
    std::string_view install_id, std::string_view label, const base::Secret& device_token) const {
  return client_.Register(ctx, access_token, platform, install_id, label, device_token);
}

base::Error ClientAPI::ResendVerification(const base::Context& ctx,
                                          const base::Secret& access_token) const {
  return client_.ResendVerification(ctx, access_token);
}

base::Error ClientAPI::Revoke(const base::Context& ctx, const base::Secret& access_token,
                              std::string_view device_id) const {
  return client_.Revoke(ctx, access_token, device_id);
}

base::Result<account::Session> ClientAPI::SignIn(const base::Context& ctx, std::string_view email,
                                                 const base::Secret& password) const {
  return client_.SignIn(ctx, email, password);
}

// Makes the client call only. The stored record stays until Storage::Delete is called separately.
base::Error ClientAPI::SignOut(const base::Context& ctx, const base::Secret& access_token) const {
  return client_.SignOut(ctx, access_token);
}

// Returns account::WithError where most calls here return base::Result, and passes it on whole.
account::WithError<account::LoginRequest> ClientAPI::StartLoginRequest(
    const base::Context& ctx, const account::NewLoginRequest& request) const {
  return client_.StartLoginRequest(ctx, request);
}

account::WithError<account::LoginExchangeResult> ClientAPI::ExchangeLoginRequest(
    const base::Context& ctx, const account::LoginExchangeCommand& command) const {
  return client_.ExchangeLoginRequest(ctx, command);
}

// Takes the same command type as ExchangeLoginRequest, so a caller can cancel with the command it
// built for the exchange.
base::Error ClientAPI::CancelLoginRequest(const base::Context& ctx,
                                          const account::LoginExchangeCommand& command) const {
  return client_.CancelLoginRequest(ctx, command);
}

base::Result<account::Capabilities> ClientAPI::Capabilities(const base::Context& ctx) const {
  return client_.Capabilities(ctx);
}

// kind and action are plain text, in that order, and are not checked against a set of known values
// here.
account::WithError<account::QuickFlowResult> ClientAPI::QuickAction(
    const base::Context& ctx, const account::CompletionKey& key, std::string_view kind,
    std::string_view action, const account::QuickPayload& payload) const {
  return client_.QuickAction(ctx, key, kind, action, payload);
}

base::Result<account::ReauthGrant> ClientAPI::ReauthenticateQuick(
    const base::Context& ctx, const account::QuickProofCommand& command) const {
  return client_.ReauthenticateQuick(ctx, command);
}

base::Result<account::EmailChallenge> ClientAPI::StartEmail(
    const base::Context& ctx, const account::EmailStartCommand& command) const {
  return client_.StartEmail(ctx, command);
}

base::Result<account::ProviderFlow> ClientAPI::StartQuickMutation(
    const base::Context& ctx, const account::QuickMutationCommand& command) const {
  return client_.StartQuickMutation(ctx, command);
}

// Shares its command type with QuickStepConfirm, but the return types differ: this gives the
// step-up, and only the confirmation gives a grant.
base::Result<account::QuickStepUp> ClientAPI::QuickStepChallenge(
    const base::Context& ctx, const account::QuickStepCommand& command) const {
  return client_.QuickStepChallenge(ctx, command);
}

base::Result<account::ReauthGrant> ClientAPI::QuickStepConfirm(
    const base::Context& ctx, const account::QuickStepCommand& command) const {
  return client_.QuickStepConfirm(ctx, command);
}

namespace {

// Adapts a vault to the Storage interface. The vault is used without a null check, so it must be
// non-null for as long as the object lives.
class vaultStorage final : public Storage {
 public:
  explicit vaultStorage(std::unique_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}

  base::Result<vault::Record> Load(const base::Context& ctx) override { return vault_->Load(ctx); }
  // The vault's own error is passed up as it is; adoptQuickLocked, for one, replaces it with
  // ErrStorage.
  base::Error Save(const base::Context& ctx, const vault::Record& record) override {
    return vault_->Save(ctx, record);
  }
  base::Error Delete(const base::Context& ctx) override { return vault_->Delete(ctx); }

 private:
  // Sole owner: the vault is destroyed together with this adapter.
  std::unique_ptr<vault::Vault> vault_;
};

}  // namespace

// Takes the vault over, leaving the caller's pointer null. The result is shared, so the vault
// lives until the last holder of the storage lets go.
std::shared_ptr<Storage> VaultStorage(std::unique_ptr<vault::Vault> vault) {
  return std::make_shared<vaultStorage>(std::move(vault));
}

}  // namespace quilo::session

// What the session needs of the account API and of the credential store, as interfaces: the
// program always uses the account client and the vault; tests may put a substitute API in their
// place. Optional abilities of an API (reporting its origin, making clients for other origins,
// the login-request operations) are separate interfaces, found by asking the API for them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/vault/vault.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/account/client.h"

namespace quilo::session {

// The account operations of the signed-in session.
class API {
 public:
  virtual ~API() = default;

  virtual base::Result<account::Overview> Account(const base::Context& ctx,
                                                  const base::Secret& access_token,
                                                  std::string_view account_id) const = 0;
  virtual base::Result<account::Bootstrap> Bootstrap(const base::Context& ctx,
                                                     const base::Secret& device_token) const = 0;
  virtual base::Result<account::Session> CreateAccount(const base::Context& ctx,
                                                       std::string_view email,
                                                       const base::Secret& password) const = 0;
  virtual base::Result<account::DeviceLoginChallenge> DeviceKeyChallenge(
      const base::Context& ctx, std::string_view key_id) const = 0;
  virtual base::Result<std::vector<account::Device>> Devices(
      const base::Context& ctx, const base::Secret& access_token) const = 0;
  virtual base::Result<std::string> EnrollDeviceKey(const base::Context& ctx,
                                                    const base::Secret& access_token,
                                                    const base::Secret& device_token,
                                                    std::string_view public_key) const = 0;
  virtual base::Result<account::Tokens> RecoverDeviceSession(const base::Context& ctx,
                                                             std::string_view key_id,
                                                             std::string_view challenge_id,
                                                             std::string_view nonce,
                                                             std::string_view signature) const = 0;
  virtual base::Result<account::Tokens> Refresh(const base::Context& ctx,
                                                const base::Secret& refresh_token) const = 0;
  virtual base::Result<account::Registration> Register(const base::Context& ctx,
                                                       const base::Secret& access_token,
                                                       account::DesktopPlatform platform,
                                                       std::string_view install_id,
                                                       std::string_view label,
                                                       const base::Secret& device_token) const = 0;
  virtual base::Error ResendVerification(const base::Context& ctx,
                                         const base::Secret& access_token) const = 0;
  virtual base::Error Revoke(const base::Context& ctx, const base::Secret& access_token,
                             std::string_view device_id) const = 0;
  virtual base::Result<account::Session> SignIn(const base::Context& ctx, std::string_view email,
                                                const base::Secret& password) const = 0;
  virtual base::Error SignOut(const base::Context& ctx, const base::Secret& access_token) const = 0;
};

// An API that can tell which origin it serves.
class OriginReporter {
 public:
  virtual ~OriginReporter() = default;
  virtual std::string QuickOrigin() const = 0;
};

// An API that can make an API for another account origin.
class AccountOriginFactory {
 public:
  virtual ~AccountOriginFactory() = default;
  virtual base::Result<std::shared_ptr<API>> AccountForOrigin(std::string_view origin) const = 0;
};

// The browser login-request operations.
class LoginRequestAPI {
 public:
  virtual ~LoginRequestAPI() = default;
  virtual account::WithError<account::LoginRequest> StartLoginRequest(
      const base::Context& ctx, const account::NewLoginRequest& request) const = 0;
  virtual account::WithError<account::LoginExchangeResult> ExchangeLoginRequest(
      const base::Context& ctx, const account::LoginExchangeCommand& command) const = 0;
  virtual base::Error CancelLoginRequest(const base::Context& ctx,
                                         const account::LoginExchangeCommand& command) const = 0;
};

// The standard API: the account client itself.
class ClientAPI final : public API, public OriginReporter, public LoginRequestAPI {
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
                                               std::string_view install_id,
                                               std::string_view label,
                                               const base::Secret& device_token) const override;
  base::Error ResendVerification(const base::Context& ctx,
                                 const base::Secret& access_token) const override;
  base::Error Revoke(const base::Context& ctx, const base::Secret& access_token,
                     std::string_view device_id) const override;
  base::Result<account::Session> SignIn(const base::Context& ctx, std::string_view email,
                                        const base::Secret& password) const override;
  base::Error SignOut(const base::Context& ctx, const base::Secret& access_token) const override;

  std::string QuickOrigin() const override { return client_.QuickOrigin(); }

  account::WithError<account::LoginRequest> StartLoginRequest(
      const base::Context& ctx, const account::NewLoginRequest& request) const override;
  account::WithError<account::LoginExchangeResult> ExchangeLoginRequest(
      const base::Context& ctx, const account::LoginExchangeCommand& command) const override;
  base::Error CancelLoginRequest(const base::Context& ctx,
                                 const account::LoginExchangeCommand& command) const override;

 private:
  account::Client client_;
};

// The credential record's store.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored record; vault::ErrNotFound when there is none.
  virtual base::Result<vault::Record> Load(const base::Context& ctx) = 0;
  virtual base::Error Save(const base::Context& ctx, const vault::Record& record) = 0;
  // Nothing stored counts as success.
  virtual base::Error Delete(const base::Context& ctx) = 0;
};

// The store over a vault.
std::shared_ptr<Storage> VaultStorage(std::unique_ptr<vault::Vault> vault);

}  // namespace quilo::session

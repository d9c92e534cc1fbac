// Password accounts: sign-in, account creation, the reset and verification mails, and the token
// refresh. Every session answer is checked whole before it is returned.
#include <string>

#include "base/scope_guard.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/session.h"
#include "core/account/wire.h"

namespace quilo::account {
namespace {

constexpr std::string_view kPasswordSessionPath = "/api/mobile/v1/auth/password/session";
constexpr std::string_view kRegisterPath = "/api/mobile/v1/auth/register";
constexpr std::string_view kResetRequestPath = "/api/mobile/v1/auth/password/reset-request";
constexpr std::string_view kResendPath = "/api/mobile/v1/auth/email/resend";
constexpr std::string_view kRefreshPath = "/api/mobile/v1/auth/refresh";

// Shared by sign-in and account creation. The tests compare the encoded text byte for byte, so
// reordering the table's fields can break them.
struct PasswordBody {
  std::string email;
  base::Secret password;
};
const json::Table<PasswordBody>& JsonFields(json::Tag<PasswordBody>) {
  static const json::Table<PasswordBody> table{
      json::Field("email", &PasswordBody::email),
      json::Field("password", &PasswordBody::password),
  };
  return table;
}

struct EmailBody {
  std::string email;
};
const json::Table<EmailBody>& JsonFields(json::Tag<EmailBody>) {
  static const json::Table<EmailBody> table{json::Field("email", &EmailBody::email)};
  return table;
}

struct RefreshBody {
  base::Secret refresh_token;
};
const json::Table<RefreshBody>& JsonFields(json::Tag<RefreshBody>) {
  static const json::Table<RefreshBody> table{
      json::Field("refresh_token", &RefreshBody::refresh_token)};
  return table;
}

}  // namespace

// Common path of SignIn, CreateAccount and RefreshSession. The caller names the one status that
// means success: 201 for a new account, 200 for the other two. The body is taken by value so that
// this function owns the text it wipes on every return.
base::Result<Session> Client::sessionRequest(const base::Context& ctx, std::string_view path,
                                             std::string body, int expected) const {
  // The body holds a password or a refresh token.
  base::ScopeGuard wipe_body([&body] { base::Wipe(body); });
  Session session;
  // The first empty argument is where ResendVerification passes its access token; these calls
  // carry their credential in the body instead.
  Outcome got = request(ctx, "POST", path, {}, {}, false, body, into(session), {expected});
  // The error of request goes back unchanged, so a caller can still tell a refusal or an
  // unreachable server from a bad answer.
  if (got.err) return base::Fail(got.err);
  // Decoding tolerates missing fields, so this check is what stops an incomplete session.
  if (!validSession(session)) return base::Fail(ErrInvalidResponse);
  return session;
}

base::Result<Session> Client::SignIn(const base::Context& ctx, std::string_view email,
                                     const base::Secret& password) const {
  auto body = json::Encode(PasswordBody{std::string(email), password});
  if (!body) return base::Fail(ErrInvalidResponse);
  // Moved, because a copy would leave a second text holding the password that the wipe in
  // sessionRequest does not reach.
  return sessionRequest(ctx, kPasswordSessionPath, std::move(*body), 200);
}

base::Result<Session> Client::CreateAccount(const base::Context& ctx, std::string_view email,
                                            const base::Secret& password) const {
  auto body = json::Encode(PasswordBody{std::string(email), password});
  if (!body) return base::Fail(ErrInvalidResponse);
  return sessionRequest(ctx, kRegisterPath, std::move(*body), 201);
}

base::Error Client::RequestPasswordReset(const base::Context& ctx, std::string_view email) const {
  auto body = json::Encode(EmailBody{std::string(email)});
  if (!body) return ErrInvalidResponse;
  // Only 202 is accepted, and with nullptr for the target the answer must be blank: a JSON body
  // gives ErrInvalidResponse.
  return request(ctx, "POST", kResetRequestPath, {}, {}, false, *body, nullptr, {202}).err;
}

base::Error Client::ResendVerification(const base::Context& ctx,
                                       const base::Secret& access_token) const {
  // Tested first, so an empty or malformed token ends here and is not sent.
  if (!validSecret(access_token)) return ErrInvalidCredentials;
  return request(ctx, "POST", kResendPath, access_token, {}, false, std::nullopt, nullptr, {202})
      .err;
}

base::Result<Session> Client::RefreshSession(const base::Context& ctx,
                                             const base::Secret& refresh_token) const {
  if (!validSecret(refresh_token)) return base::Fail(ErrInvalidCredentials);
  auto body = json::Encode(RefreshBody{refresh_token});
  if (!body) return base::Fail(ErrInvalidResponse);
  return sessionRequest(ctx, kRefreshPath, std::move(*body), 200);
}

// Returns only the tokens, but the whole session has been checked by then, so a bad customer or
// identity in the answer fails this call too.
base::Result<Tokens> Client::Refresh(const base::Context& ctx,
                                     const base::Secret& refresh_token) const {
  auto session = RefreshSession(ctx, refresh_token);
  if (!session) return base::Fail(session.error());
  return std::move(session->tokens);
}

}  // namespace quilo::account

/*
 * Runs the client side of a desktop sign-in that uses a short code and a web page: start a
 * request, ask for its outcome, or cancel it. Starting yields the request id, user code and device
 * grant; exchange and cancel send the id and grant back along with the requester verifier.
 * Commands are checked before sending, encoded bodies are wiped right after it, and decoded
 * answers are checked again before they count as success. The two URI functions tie the page
 * address to an accepted origin, the fixed device path and a single code.
 */
#include "core/account/loginrequest.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/url.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/errors.h"
#include "core/account/jsonfields.h"

namespace quilo::account {
namespace {

// I, O, 0 and 1 are absent, and so are lower-case letters; nothing is folded to upper case.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kDevicePath = "/app/auth/device";

// C0 and C1 control characters (U+0000..U+001F, U+007F..U+009F) in valid UTF-8.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. So U+0085, as C2 85,
    // is found, while U+00A9, as C2 A9, passes.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool intervalOK(int64_t seconds) { return seconds >= 5 && seconds <= 3600; }

// The body of an exchange or a cancellation.
struct LoginWire {
  std::string request_id;
  base::Secret requester_verifier;
  base::Secret device_grant;
};
const json::Table<LoginWire>& JsonFields(json::Tag<LoginWire>) {
  static const json::Table<LoginWire> table{
      json::Field("request_id", &LoginWire::request_id),
      json::Field("requester_verifier", &LoginWire::requester_verifier),
      json::Field("device_grant", &LoginWire::device_grant),
  };
  return table;
}

base::Result<std::string> wireBody(const LoginExchangeCommand& c) {
  // The flow id travels as request_id. The idempotency key is not part of this body; callers pass
  // it to quickRequest separately.
  LoginWire w{c.key.flow_id, c.key.requester_verifier, c.device_grant};
  return json::Encode(w);
}

// The parts of a start answer that let the caller cancel a request the server did create.
struct PartialID {
  std::string request_id;
};
const json::Table<PartialID>& JsonFields(json::Tag<PartialID>) {
  static const json::Table<PartialID> table{
      json::Field("request_id", &PartialID::request_id, kAnswer)};
  return table;
}
struct PartialGrant {
  base::Secret device_grant;
};
const json::Table<PartialGrant>& JsonFields(json::Tag<PartialGrant>) {
  static const json::Table<PartialGrant> table{
      json::Field("device_grant", &PartialGrant::device_grant, kAnswer)};
  return table;
}
struct PartialExpiry {
  base::Time expires_at;
};
const json::Table<PartialExpiry>& JsonFields(json::Tag<PartialExpiry>) {
  static const json::Table<PartialExpiry> table{TimeField("expires_at", &PartialExpiry::expires_at)};
  return table;
}

// Each field on its own, so that one of the wrong type does not hide the others.
LoginRequest partialLoginRequest(const json::Value& doc) {
  // If interval_seconds has the wrong type, the full decode fails but the id, grant and expiry
  // still come out here. A field that is itself unreadable stays at its default.
  LoginRequest out;
  if (auto id = json::FromValue<PartialID>(doc, json::Mode::kLenient)) out.request_id = id->request_id;
  if (auto g = json::FromValue<PartialGrant>(doc, json::Mode::kLenient)) {
    out.device_grant = std::move(g->device_grant);
  }
  if (auto e = json::FromValue<PartialExpiry>(doc, json::Mode::kLenient)) {
    out.expires_at = e->expires_at;
  }
  return out;
}

}  // namespace

const json::Table<NewLoginRequest>& JsonFields(json::Tag<NewLoginRequest>) {
  static const json::Table<NewLoginRequest> table{
      json::Field("label", &NewLoginRequest::label),
      json::Field("requester_verifier", &NewLoginRequest::requester_verifier),
      json::Field("install_id", &NewLoginRequest::install_id),
      json::Field("target_kind", &NewLoginRequest::target_kind),
  };
  return table;
}

const json::Table<LoginRequest>& JsonFields(json::Tag<LoginRequest>) {
  static const json::Table<LoginRequest> table{
      json::Field("request_id", &LoginRequest::request_id, kAnswer),
      json::Field("user_code", &LoginRequest::user_code, kAnswer),
      json::Field("verification_uri", &LoginRequest::verification_uri, kAnswer),
      TimeField("expires_at", &LoginRequest::expires_at),
      json::Field("interval_seconds", &LoginRequest::interval_seconds, kAnswer),
      json::Field("device_grant", &LoginRequest::device_grant, kAnswer),
  };
  return table;
}

const json::Table<LoginExchangeResult>& JsonFields(json::Tag<LoginExchangeResult>) {
  static const json::Table<LoginExchangeResult> table{
      json::Field("status", &LoginExchangeResult::status, kAnswer),
      json::Field("interval_seconds", &LoginExchangeResult::interval_seconds, kAnswer),
      json::Field("account", &LoginExchangeResult::account, kAnswer | json::kOmitEmpty),
  };
  return table;
}

bool NewLoginRequest::Valid() const {
  if (!validRequesterVerifier(requester_verifier) || !validID(install_id)) return false;
  if (target_kind != "desktop") return false;
  // Checked first because counting code points and HasControl both rely on valid UTF-8.
  if (!base::ValidUTF8(label)) return false;
  size_t n = base::CountCodePoints(label);
  // The length is in code points, not bytes: 128 two-byte letters take 256 bytes and pass.
  return n >= 1 && n <= 128 && !HasControl(label);
}

bool LoginExchangeCommand::Valid() const { return key.Valid() && validSecret(device_grant); }

// Accepts eight characters with or without the middle hyphen and returns the hyphenated form:
// ABCD2345 and ABCD-2345 both give ABCD-2345. Lower case is refused, not converted.
base::Result<std::string> CanonicalLoginCode(std::string_view code) {
  std::string s(code);
  if (s.size() == 9 && s[4] == '-') s.erase(4, 1);
  if (s.size() != 8) return base::Fail(ErrInvalidResponse);
  for (char c : s) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) return base::Fail(ErrInvalidResponse);
  }
  return s.substr(0, 4) + "-" + s.substr(4);
}

// Returns the canonical code from a verification link, or ErrInvalidResponse if a check fails. The
// raw text is examined before parsing, so the result does not depend on how the parser treats
// outer spaces, backslashes or an odd host part.
base::Result<std::string> ParseLoginVerificationURI(std::string_view uri,
                                                    const std::vector<std::string>& allowed) {
  if (base::TrimUnicodeSpace(uri) != uri) return base::Fail(ErrInvalidResponse);
  if (uri.find_first_of("\\\r\n\t") != std::string_view::npos) return base::Fail(ErrInvalidResponse);
  constexpr std::string_view kPrefix = "https://";
  if (!uri.starts_with(kPrefix)) return base::Fail(ErrInvalidResponse);
  std::string_view after = uri.substr(kPrefix.size());
  size_t slash = after.find('/');
  if (slash == std::string_view::npos) return base::Fail(ErrInvalidResponse);
  // The part before the first slash may not hold a user name, nor a query or fragment that begins
  // ahead of the path.
  if (after.substr(0, slash).find_first_of("@?#") != std::string_view::npos) {
    return base::Fail(ErrInvalidResponse);
  }
  auto u = base::ParseHttpsUrl(uri);
  if (!u || u->scheme != "https" || u->has_userinfo || u->has_fragment) {
    return base::Fail(ErrInvalidResponse);
  }
  if (u->path != kDevicePath) return base::Fail(ErrInvalidResponse);
  // Compared as whole text, so entries in allowed need the scheme and no trailing slash.
  const std::string origin = "https://" + u->host;
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
    return base::Fail(ErrInvalidResponse);
  }
  auto query = base::ParseUrlQuery(u->query);
  if (!query || query->size() != 1 || query->front().first != "code") {
    return base::Fail(ErrInvalidResponse);
  }
  return CanonicalLoginCode(query->front().second);
}

base::Result<std::string> PublicLoginVerificationURI(std::string_view verification_uri,
                                                     std::string_view user_code,
                                                     std::string_view origin) {
  // The server's address must be exactly origin plus device path, with no query of its own, so the
  // code appended below is the only parameter.
  if (verification_uri != std::string(origin) + std::string(kDevicePath)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto code = CanonicalLoginCode(user_code);
  if (!code) return base::Fail(code.error());
  std::string link = std::string(verification_uri) + "?code=" + *code;
  // Runs the finished link through the same parser that reads such links, so one that the parser
  // would refuse is not returned.
  auto parsed = ParseLoginVerificationURI(link, {std::string(origin)});
  if (!parsed) return base::Fail(parsed.error());
  return link;
}

WithError<LoginRequest> Client::StartLoginRequest(const base::Context& ctx,
                                                  const NewLoginRequest& request) const {
  if (!request.Valid()) return {{}, ErrInvalidResponse};
  auto body = json::Encode(request);
  if (!body) return {{}, ErrInvalidResponse};
  LoginRequest out;
  // Fills out even when the full decode fails, but still returns that error. The caller can then
  // get an error together with the id and grant needed to cancel a request the server did create.
  Decoder decode = [&](std::string_view text) -> base::Error {
    auto doc = json::Parse(text, kMaxAnswer);
    if (!doc) return doc.error();
    auto full = json::FromValue<LoginRequest>(*doc, json::Mode::kLenient);
    if (full) {
      out = std::move(*full);
      return {};
    }
    if (doc->is_object()) out = partialLoginRequest(*doc);
    return full.error();
  };
  Outcome got = quickRequest(ctx, "POST", "auth/quick/login-requests/start", {}, {}, *body, decode,
                             200);
  // The body holds the requester verifier, so it is wiped before the error check, on success and
  // failure alike.
  base::Wipe(*body);
  if (got.err) return {std::move(out), got.err};
  bool valid = PublicLoginVerificationURI(out.verification_uri, out.user_code, origin_).has_value() &&
               validID(out.request_id) && validSecret(out.device_grant) &&
               !out.expires_at.IsZero() && intervalOK(out.interval_seconds);
  if (!valid) return {std::move(out), ErrInvalidResponse};
  return {std::move(out), {}};
}

WithError<LoginExchangeResult> Client::ExchangeLoginRequest(
    const base::Context& ctx, const LoginExchangeCommand& command) const {
  if (!command.Valid()) return {{}, ErrInvalidResponse};
  auto body = wireBody(command);
  if (!body) return {{}, ErrInvalidResponse};
  LoginExchangeResult out;
  Outcome got = quickRequest(ctx, "POST", "auth/quick/login-requests/exchange", {},
                             command.key.idempotency_key, *body, into(out), 200);
  base::Wipe(*body);
  base::Error err = got.err;
  if (!err) {
    // The interval must be 5 to 3600 seconds for final statuses too, not just while the request is
    // pending.
    bool ok = intervalOK(out.interval_seconds);
    if (out.status == "pending" || out.status == "slow_down" || out.status == "expired" ||
        out.status == "denied" || out.status == "cancelled") {
      // An account beside an unfinished or refused status contradicts it, so the answer is
      // refused.
      ok = ok && !out.account.has_value();
    } else if (out.status == "complete") {
      ok = ok && out.account.has_value() && validSession(*out.account);
    } else {
      ok = false;
    }
    if (!ok) err = ErrInvalidResponse;
  }
  // Clears an account that was decoded before the answer was refused; status and interval stay as
  // received.
  if (err) out.account.reset();
  return {std::move(out), err};
}

base::Error Client::CancelLoginRequest(const base::Context& ctx,
                                       const LoginExchangeCommand& command) const {
  if (!command.Valid()) return ErrInvalidResponse;
  auto body = wireBody(command);
  if (!body) return ErrInvalidResponse;
  // Sends the same three fields as an exchange, but passes no decoder and expects 204.
  Outcome got = quickRequest(ctx, "POST", "auth/quick/login-requests/cancel", {},
                             command.key.idempotency_key, *body, nullptr, 204);
  base::Wipe(*body);
  return got.err;
}

}  // namespace quilo::account

/*
 * Turns an account record into the bounded JSON blob a backend stores, and back, refusing whatever
 * breaks the rules in either direction. Save picks one of two forms: the bare record, or an
 * envelope when a custody is present; Load tells them apart by the "schema" member. Both
 * directions share one record check and one size limit, so what Save writes with success Load can
 * accept again. Backend errors pass through a filter that leaves a small fixed set, and one mutex
 * serializes the backend calls.
 */
#include "core/vault/vault.h"

#include <utility>

#include "base/scope_guard.h"
#include "core/account/checks.h"
#include "core/account/jsonfields.h"
#include "core/account/quick.h"

namespace quilo::vault {
namespace {

// The two versions are independent: an envelope with an account carries "version":2 on the outside
// and "version":1 inside "credentials". Raising either makes decode refuse the blobs already
// stored with the old number.
constexpr std::string_view kEnvelopeSchema = "desktop-account-v2";
constexpr int64_t kRecordVersion = 1;
constexpr int64_t kEnvelopeVersion = 2;
constexpr size_t kMaxEmailBytes = 320;
constexpr size_t kMaxKeyRefBytes = 128;

// The envelope as read: "credentials" is kept raw so that a present null can be told from an
// absent member, and decoded into a record afterwards.
struct Envelope {
  std::string schema;
  int64_t version = 0;
  bool has_credentials = false;
  json::Value credentials;
  std::optional<account::QuickCustody> quick;
};
const json::Table<Envelope>& JsonFields(json::Tag<Envelope>) {
  static const json::Table<Envelope> table{
      json::Field("schema", &Envelope::schema),
      json::Field("version", &Envelope::version),
      json::Accessor<Envelope>(
          "credentials", [](const Envelope& e) { return e.credentials; },
          [](Envelope& e, json::Value v) {
            // Set even when the value is null. This flag is how decode tells "credentials":null,
            // which means a custody without an account, from a missing member, which is refused.
            e.has_credentials = true;
            e.credentials = std::move(v);
          },
          json::kNullable),
      json::Field("quick", &Envelope::quick, json::kNullable),
  };
  return table;
}

bool valid(const Record& r) {
  if (r.email && (r.email->empty() || r.email->size() > kMaxEmailBytes)) return false;
  // Without a state there may be no identities at all; with one, the account code judges state and
  // list together.
  if (r.identity_state.empty()) {
    if (!r.identities.empty()) return false;
  } else if (!account::ValidIdentities(r.identity_state, r.identities)) {
    return false;
  }
  if (r.version != kRecordVersion || !account::validID(r.account_id) ||
      !account::validID(r.installation_id)) {
    return false;
  }
  if (!account::validSecret(r.access_token) || !account::validSecret(r.refresh_token)) {
    return false;
  }
  // Equal expiries pass; a refresh expiry even one nanosecond before the access expiry does not.
  // Nothing here compares with the current time, so a record with expired tokens still loads.
  if (r.access_expires_at.IsZero() || r.refresh_expires_at.IsZero() ||
      r.refresh_expires_at < r.access_expires_at) {
    return false;
  }
  const bool no_device = r.device_id.empty() && r.device_token.empty();
  if (!no_device && !(account::validID(r.device_id) && account::validSecret(r.device_token))) {
    return false;
  }
  // The key id and its reference come as a pair or not at all, and a pair also needs a device id.
  // The device check above has run by then, so a valid device id here implies a valid device token
  // too.
  const bool no_key = r.login_key_id.empty() && r.login_key_ref.empty();
  if (!no_key && !(account::validID(r.login_key_id) &&
                   account::printableToken(r.login_key_ref, kMaxKeyRefBytes) &&
                   account::validID(r.device_id))) {
    return false;
  }
  return true;
}

// A custody without an account: every credential field empty or zero.
bool onlyCustody(const Record& r) {
  return r.version == 0 && !r.email && r.identity_state.empty() && r.identities.empty() &&
         r.account_id.empty() && r.installation_id.empty() && r.access_token.empty() &&
         r.refresh_token.empty() && r.access_expires_at.IsZero() && r.refresh_expires_at.IsZero() &&
         r.device_id.empty() && r.device_token.empty() && r.login_key_id.empty() &&
         r.login_key_ref.empty();
}

// The envelope's text: the record without its custody as "credentials" (null without an
// account), then the custody.
base::Result<std::string> encodeEnvelope(const Record& record,
                                         const account::QuickCustody& custody) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema");
  w.String(kEnvelopeSchema);
  w.Key("version");
  w.Int(kEnvelopeVersion);
  w.Key("credentials");
  // An empty account id alone selects null; other credential fields would be lost here.
  // encodeForSave therefore runs onlyCustody first.
  if (record.account_id.empty()) {
    w.Null();
  } else {
    json::Codec<Record>::Write(record, w);
  }
  w.Key("quick");
  json::Codec<account::QuickCustody>::Write(custody, w);
  w.EndObject();
  return w.Finish();
}

// The blob Save writes for record, or ErrRejected.
base::Result<std::string> encodeForSave(const Record& record) {
  base::Result<std::string> blob;
  if (record.quick) {
    if (!record.quick->Valid()) return base::Fail(ErrRejected);
    // The account id decides which rule applies. A custody with version 1 but no account id goes
    // to onlyCustody and is refused, not taken for an incomplete account.
    if (record.account_id.empty() ? !onlyCustody(record) : !valid(record)) {
      return base::Fail(ErrRejected);
    }
    blob = encodeEnvelope(record, *record.quick);
  } else {
    if (!valid(record)) return base::Fail(ErrRejected);
    blob = json::Encode(record);
  }
  if (!blob) return base::Fail(ErrRejected);
  if (blob->size() > kMaxBlobBytes) {
    // An oversize blob still holds the credentials: wipe it before it is dropped.
    base::Wipe(*blob);
    return base::Fail(ErrRejected);
  }
  return blob;
}

// The record in blob, or ErrRejected.
base::Result<Record> decode(std::string_view blob) {
  if (blob.empty() || blob.size() > kMaxBlobBytes) return base::Fail(ErrRejected);
  // Duplicate keys are refused at parse time, so no later step has to choose between two values of
  // one member.
  auto doc = json::Parse(blob, json::ParseOptions{.max_bytes = kMaxBlobBytes, .unique_keys = true});
  if (!doc || !doc->is_object()) return base::Fail(ErrRejected);
  // The record's own table has no "schema" member, so its presence marks the envelope. A bare
  // record that carries "quick" stays on this branch and fails the strict decode as an unknown
  // member.
  if (doc->Find("schema") == nullptr) {
    auto record = json::FromValue<Record>(std::move(*doc), json::Mode::kStrict);
    if (!record || !valid(*record)) return base::Fail(ErrRejected);
    return record;
  }
  auto envelope = json::FromValue<Envelope>(std::move(*doc), json::Mode::kStrict);
  if (!envelope || envelope->schema != kEnvelopeSchema || envelope->version != kEnvelopeVersion ||
      !envelope->quick || !envelope->quick->Valid() || !envelope->has_credentials) {
    return base::Fail(ErrRejected);
  }
  // For null credentials this stays a default Record with version 0, the same shape onlyCustody
  // accepts on Save.
  Record result;
  if (!envelope->credentials.is_null()) {
    auto record = json::FromValue<Record>(std::move(envelope->credentials), json::Mode::kStrict);
    if (!record || !valid(*record)) return base::Fail(ErrRejected);
    result = std::move(*record);
  }
  result.quick = std::move(envelope->quick);
  return result;
}

// The error filter: the vault's own kinds and the context's errors pass, everything else is
// "storage unavailable".
base::Error bounded(const base::Error& err) {
  if (!err) return {};
  for (const base::Error& kind : {ErrNotFound, ErrLocked, ErrInteractionRequired, base::ErrCanceled,
                                  base::ErrDeadlineExceeded}) {
    // Returns the plain kind, not err, so wrapping text from the backend is dropped and callers
    // can compare directly. ErrRejected is not in the list: from a backend it becomes
    // ErrUnavailable, which keeps ErrRejected for the vault's own checks.
    if (base::Is(err, kind)) return kind;
  }
  return ErrUnavailable;
}

}  // namespace

const json::Table<Record>& JsonFields(json::Tag<Record>) {
  using R = Record;
  constexpr json::Flags kOmit = json::kOmitEmpty;
  static const json::Table<R> table{
      json::Field("email", &R::email, kOmit),
      json::Field("identity_state", &R::identity_state, kOmit),
      json::Field("identities", &R::identities, kOmit),
      json::Field("version", &R::version),
      json::Field("account_id", &R::account_id),
      json::Field("installation_id", &R::installation_id),
      json::Field("access_token", &R::access_token),
      json::Field("refresh_token", &R::refresh_token),
      account::TimeField("access_expires_at", &R::access_expires_at, json::kRequired),
      account::TimeField("refresh_expires_at", &R::refresh_expires_at, json::kRequired),
      json::Field("device_id", &R::device_id, kOmit),
      json::Field("device_token", &R::device_token, kOmit),
      json::Field("login_key_id", &R::login_key_id, kOmit),
      json::Field("login_key_ref", &R::login_key_ref, kOmit),
  };
  return table;
}

std::unique_ptr<Vault> Vault::WithBackend(std::unique_ptr<Backend> backend) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Vault>(new Vault(std::move(backend)));
}

base::Result<Record> Vault::Load(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // Looked at after the lock is held, so a context that ended while waiting for another call never
  // reaches the backend.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::Result<std::string> blob = backend_->read(ctx);
  if (!blob) return base::Fail(bounded(blob.error()));
  // Runs after the return value has been built, on success and on failure alike, and before the
  // mutex is released.
  base::ScopeGuard wipe([&] { base::Wipe(*blob); });
  return decode(*blob);
}

base::Error Vault::Save(const base::Context& ctx, const Record& record) {
  // Checked and encoded before the lock is taken.
  base::Result<std::string> blob = encodeForSave(record);
  // A bad record is reported as ErrRejected even if the context has already ended.
  if (!blob) return blob.error();
  base::ScopeGuard wipe([&] { base::Wipe(*blob); });
  std::lock_guard lock(mu_);
  if (base::Error err = ctx.Err()) return err;
  return bounded(backend_->write(ctx, *blob));
}

base::Error Vault::Delete(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (base::Error err = ctx.Err()) return err;
  base::Error err = backend_->remove(ctx);
  if (base::Is(err, ErrNotFound)) return {};
  return bounded(err);
}

base::Result<credstore::Holder> Vault::Location(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::Result<credstore::Holder> holder = backend_->where(ctx);
  if (!holder) return base::Fail(bounded(holder.error()));
  return holder;
}

bool CanReserveQuick(const Record& record) {
  if (!record.quick) return false;
  // Growth happens on a copy, so the caller's record is unchanged. Only main and reauth are grown;
  // cleanup entries count at their present size.
  account::QuickCustody filled = *record.quick;
  for (std::optional<account::QuickPrivateFlow>* slot : {&filled.main, &filled.reauth}) {
    if (!*slot) continue;
    account::QuickPrivateFlow& f = **slot;
    if (f.key.flow_id.empty()) f.key.flow_id = f.reservation;
    // The account client takes only terms versions the encoder writes byte for byte.
    f.terms_version = std::string(account::kMaxTermsVersionBytes, 'x');
    f.resend_at = f.expires_at;
    f.stage = "mutation_starting";
    f.terms_accepted = true;
    f.recovery_confirmed = true;
    // A "login" flow is measured without a new grant; for other purposes a filled grant replaces
    // whatever the copy held.
    if (f.purpose != "login") {
      f.grant = account::ReauthGrant{.id = base::Secret(f.reservation),
                                     .customer_id = f.customer_id,
                                     .operation_digest = std::string(32, '\0'),
                                     .expires_at = f.expires_at,
                                     .proof_identity_id = f.reservation,
                                     .proof_kind = "device_key"};
    }
  }
  // Only the size matters here, so neither the record nor the grown custody is validated. A true
  // result does not promise that Save will accept the record.
  base::Result<std::string> blob = encodeEnvelope(record, filled);
  if (!blob) return false;
  const bool fits = blob->size() <= kMaxBlobBytes;
  base::Wipe(*blob);
  return fits;
}

}  // namespace quilo::vault

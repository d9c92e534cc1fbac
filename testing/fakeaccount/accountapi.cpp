/*
 * Builds account API answers from fixture structs and installs them on a fake server. The
 * factories fill fixtures with times relative to a given now, the Json methods render them through
 * shared writers, and ServeAccount registers the results by origin, method and path. Most bodies
 * are rendered at registration, so later changes to a fixture don't reach the server; device
 * registration and problem reports are answered per request.
 */
#include "testing/fakeaccount/accountapi.h"

#include <chrono>
#include <cstdlib>

#include "base/json/json.h"
#include "testing/fakeaccount/fixture_json.h"

namespace quilo::fakeaccount {
namespace {

using fixturejson::Finish;
using fixturejson::Plus;
using fixturejson::WriteTime;

using namespace std::chrono_literals;

void writeCustomer(json::Writer& w, const FixtureCustomer& c) {
  w.Key("customer");
  w.BeginObject();
  w.Key("id");
  w.String(c.id);
  // The email key is written even without an address, as null, whereas the optional times of a
  // device are left out.
  w.Key("email");
  if (c.email) {
    w.String(*c.email);
  } else {
    w.Null();
  }
  w.Key("email_verified");
  w.Bool(c.email_verified);
  WriteTime(w, "created_at", c.created_at);
  w.EndObject();
}

// The members of FixtureIdentities, inside an open object.
void writeIdentities(json::Writer& w, const FixtureIdentities& a) {
  if (a.identity_state) {
    w.Key("identity_state");
    w.String(*a.identity_state);
  }
  // Three shapes are possible: null when identities_null is set, which wins over a list; an array,
  // perhaps empty, when a list is present; otherwise no key at all.
  if (a.identities_null) {
    w.Key("identities");
    w.Null();
  } else if (a.identities) {
    w.Key("identities");
    w.BeginArray();
    for (const FixtureIdentity& i : *a.identities) {
      w.BeginObject();
      w.Key("id");
      w.String(i.id);
      w.Key("provider");
      w.String(i.provider);
      w.Key("verified");
      w.Bool(i.verified);
      w.EndObject();
    }
    w.EndArray();
  }
  writeCustomer(w, a.customer);
  w.Key("verification");
  w.BeginObject();
  w.Key("state");
  w.String(a.verification_state);
  w.EndObject();
}

void writeDevice(json::Writer& w, const DeviceFixture& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.id);
  w.Key("label");
  w.String(d.label);
  w.Key("platform");
  w.String(d.platform);
  w.Key("status");
  w.String(d.status);
  w.Key("config_revision");
  w.Int(d.config_revision);
  WriteTime(w, "created_at", d.created_at);
  if (d.last_seen_at) WriteTime(w, "last_seen_at", *d.last_seen_at);
  if (d.revoked_at) WriteTime(w, "revoked_at", *d.revoked_at);
  w.EndObject();
}

// The request id of a problem report body; empty when it has none.
std::string requestIdOf(std::string_view body) {
  // Text that doesn't parse, a document that isn't an object and an id that isn't a string all
  // give the empty string, so the report route still answers.
  auto doc = json::Parse(body, 1 << 20);
  if (!doc || !doc->is_object()) return {};
  const json::Value* id = doc->Find("request_id");
  return id != nullptr && id->is_string() ? id->AsString() : std::string();
}

}  // namespace

// The single identity reuses the customer's id, so the two agree in the rendered JSON.
FixtureIdentities FixtureIdentities::Verified(const base::Time& now) {
  FixtureIdentities a;
  a.customer.created_at = Plus(now, -24h * 30);
  a.identities = std::vector<FixtureIdentity>{{a.customer.id, "email", true}};
  return a;
}

FixtureIdentities FixtureIdentities::Pending(const base::Time& now) {
  FixtureIdentities a;
  a.identity_state = "pending";
  // An empty list is still a present one, so it renders as [] where an unset one would drop the
  // key.
  a.identities = std::vector<FixtureIdentity>{};
  a.customer.created_at = Plus(now, -1h);
  a.customer.email.reset();
  a.customer.email_verified = false;
  a.verification_state = "pending";
  return a;
}

// Clears identity_state so that its key is omitted, and derives both the email flag and the
// verification state from one argument to keep them consistent.
FixtureIdentities FixtureIdentities::Legacy(const base::Time& now, bool email_verified) {
  FixtureIdentities a;
  a.identity_state.reset();
  a.customer.created_at = Plus(now, -24h);
  a.customer.email_verified = email_verified;
  a.verification_state = email_verified ? "verified" : "pending";
  return a;
}

// Access lasts one hour from now and refresh thirty days. ServeAccount counts back from the access
// expiry, so changing that hour also shifts the creation time of its report receipts.
SessionFixture SessionFixture::For(const FixtureIdentities& account, const base::Time& now) {
  SessionFixture s;
  s.account = account;
  s.access_expires_at = Plus(now, 1h);
  s.refresh_expires_at = Plus(now, 24h * 30);
  return s;
}

namespace {

void writeTokens(json::Writer& w, const SessionFixture& s) {
  w.BeginObject();
  w.Key("access_token");
  w.String(s.access_token);
  w.Key("refresh_token");
  w.String(s.refresh_token);
  WriteTime(w, "access_expires_at", s.access_expires_at);
  WriteTime(w, "refresh_expires_at", s.refresh_expires_at);
  w.EndObject();
}

}  // namespace

std::string SessionFixture::Json() const {
  json::Writer w;
  w.BeginObject();
  writeIdentities(w, account);
  w.Key("tokens");
  writeTokens(w, *this);
  w.EndObject();
  return Finish(w);
}

// Gives the bare token object, which Json nests under "tokens" beside the identity members.
std::string SessionFixture::TokensJson() const {
  json::Writer w;
  writeTokens(w, *this);
  return Finish(w);
}

DeviceFixture DeviceFixture::Desktop(const base::Time& now, std::string id) {
  DeviceFixture d;
  // An empty id keeps the fixture's default one.
  if (!id.empty()) d.id = std::move(id);
  d.created_at = Plus(now, -24h);
  d.last_seen_at = now;
  return d;
}

std::string DeviceFixture::Json() const {
  json::Writer w;
  writeDevice(w, *this);
  return Finish(w);
}

std::string RegistrationJson(const DeviceFixture& device, std::string_view token) {
  json::Writer w;
  w.BeginObject();
  w.Key("device");
  writeDevice(w, device);
  w.Key("device_token");
  w.String(token);
  w.EndObject();
  return Finish(w);
}

std::string DeviceListJson(const std::vector<DeviceFixture>& devices) {
  json::Writer w;
  w.BeginObject();
  w.Key("devices");
  w.BeginArray();
  for (const DeviceFixture& d : devices) writeDevice(w, d);
  w.EndArray();
  w.EndObject();
  return Finish(w);
}

OverviewFixture OverviewFixture::Premium(const FixtureIdentities& account) {
  OverviewFixture o;
  o.account = account;
  return o;
}

OverviewFixture OverviewFixture::Free(const FixtureIdentities& account, const base::Time& now,
                                      std::optional<int64_t> used_bytes) {
  OverviewFixture o;
  o.account = account;
  o.entitlement_kind = "free";
  o.unlimited = false;
  o.ad_free = false;
  // Tests whether a value was given, not its size: a used_bytes of 0 still produces a quota,
  // rolling over seven days after now.
  if (used_bytes) {
    FixtureQuota q;
    q.used_bytes = *used_bytes;
    q.rolls_at = Plus(now, 24h * 7);
    o.quota = q;
  }
  return o;
}

std::string OverviewFixture::Json() const {
  json::Writer w;
  w.BeginObject();
  writeIdentities(w, account);
  w.Key("entitlement");
  w.BeginObject();
  w.Key("kind");
  w.String(entitlement_kind);
  w.Key("unlimited");
  w.Bool(unlimited);
  w.Key("ad_free");
  w.Bool(ad_free);
  if (entitlement_expires_at) WriteTime(w, "expires_at", *entitlement_expires_at);
  w.EndObject();
  if (quota) {
    w.Key("quota");
    w.BeginObject();
    w.Key("limit_bytes");
    w.Int(quota->limit_bytes);
    w.Key("used_bytes");
    w.Int(quota->used_bytes);
    WriteTime(w, "rolls_at", quota->rolls_at);
    if (quota->exhausted_at) WriteTime(w, "exhausted_at", *quota->exhausted_at);
    if (quota->disconnect_at) WriteTime(w, "disconnect_at", *quota->disconnect_at);
    w.EndObject();
  }
  if (deletion_scheduled_at) WriteTime(w, "deletion_scheduled_at", *deletion_scheduled_at);
  w.EndObject();
  return Finish(w);
}

std::string ReceiptFixture::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("report");
  w.BeginObject();
  w.Key("id");
  w.String(id);
  WriteTime(w, "created_at", created_at);
  w.Key("status");
  w.String(status);
  w.EndObject();
  w.EndObject();
  return Finish(w);
}

std::string OversizeJson(size_t bytes) {
  const std::string open = R"({"p":")";
  const std::string close = R"("})";
  // The frame around the filler takes 8 bytes, 6 to open and 2 to close. Raising smaller requests
  // to 8 keeps the unsigned subtraction below from wrapping; a request for 10 gives two x
  // characters, and one for 3 gives the 8-byte object with an empty string.
  if (bytes < open.size() + close.size()) bytes = open.size() + close.size();
  return open + std::string(bytes - open.size() - close.size(), 'x') + close;
}

AccountFixture AccountFixture::Verified(const base::Time& now) {
  AccountFixture a;
  FixtureIdentities account = FixtureIdentities::Verified(now);
  a.session = SessionFixture::For(account, now);
  a.device = DeviceFixture::Desktop(now);
  a.overview = OverviewFixture::Premium(account);
  return a;
}

// Sign-in, registration and refresh share one rendered session, so a refresh returns the same
// tokens and expiry times as the sign-in did.
void ServeAccount(FakeAccount& fake, std::string_view origin, const AccountFixture& account) {
  const std::string session = account.session.Json();
  fake.On(origin, "POST", kPasswordSessionPath, Answer::Json(200, session));
  fake.On(origin, "POST", kRegisterPath, Answer::Json(201, session));
  fake.On(origin, "POST", kResetRequestPath, Answer::Status(202));
  fake.On(origin, "POST", kResendPath, Answer::Status(202));
  fake.On(origin, "POST", kRefreshPath, Answer::Json(200, session));

  Answer registration;
  // Device and token are captured by value because the handler can run after the account reference
  // has gone.
  registration.respond = [device = account.device,
                          token = account.device_token](const Recorded& r) {
    // Only the header's presence is checked, not its value. Without it the device counts as new
    // and gets 201 with a token; with it the answer is 200 and the bare device, with no token.
    if (r.Count("X-Quilo-Device-Token") == 0) {
      return Answer::Json(201, RegistrationJson(device, token));
    }
    return Answer::Json(200, device.Json());
  };
  fake.On(origin, "POST", kDevicesPath, registration);

  std::vector<DeviceFixture> devices = account.devices;
  // An empty list falls back to the account's own device, so the listing has at least one entry
  // and that device gets a DELETE route.
  if (devices.empty()) devices.push_back(account.device);
  fake.On(origin, "GET", kDevicesPath, Answer::Json(200, DeviceListJson(devices)));
  for (const DeviceFixture& d : devices) {
    // Each listed id has its own route. Deleting answers 204 but leaves the listing as it was,
    // since that body is already rendered.
    fake.On(origin, "DELETE", std::string(kDevicesPath) + "/" + d.id, Answer::Status(204));
  }

  fake.On(origin, "GET", kAccountPath, Answer::Json(200, account.overview.Json()));

  Answer report;
  report.respond = [at = account.session.access_expires_at](const Recorded& r) {
    ReceiptFixture receipt;
    receipt.id = requestIdOf(r.body);
    // Taking one hour off the access expiry recovers the now given to SessionFixture::For: a
    // session made at 12:00 expires at 13:00, and its receipts say 12:00. The receipt's id echoes
    // the request_id of the posted body.
    receipt.created_at = Plus(at, -1h);
    return Answer::Json(201, receipt.Json());
  };
  fake.On(origin, "POST", kProblemReportsPath, report);
}

}  // namespace quilo::fakeaccount

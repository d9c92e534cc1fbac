// Realistic account answers for the fake account API: sessions (sign-in, registration, refresh),
// devices, the account overview and problem-report receipts.
//
// The fixtures are plain values a test changes before serving them: identity lists, e-mail
// states, token times, device fields, entitlement and quota, receipt fields. ServeAccount scripts
// persistent answers for one origin; a test scripts refusals, malformed and oversize answers,
// cut uploads and the like on top with Once (they are taken first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "testing/fakeaccount/device.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount {

inline constexpr char kPasswordSessionPath[] = "/api/mobile/v1/auth/password/session";
inline constexpr char kRegisterPath[] = "/api/mobile/v1/auth/register";
inline constexpr char kResetRequestPath[] = "/api/mobile/v1/auth/password/reset-request";
inline constexpr char kResendPath[] = "/api/mobile/v1/auth/email/resend";
inline constexpr char kRefreshPath[] = "/api/mobile/v1/auth/refresh";
inline constexpr char kDevicesPath[] = "/api/mobile/v1/devices";
inline constexpr char kAccountPath[] = "/api/mobile/v1/account";
inline constexpr char kProblemReportsPath[] = "/api/mobile/v1/problem-reports";

struct FixtureIdentity {
  std::string id;
  std::string provider;
  bool verified = false;
};

struct FixtureCustomer {
  std::string id = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
  std::optional<std::string> email = "user@quilo-test.net";  // nullopt: written as null
  bool email_verified = true;
  base::Time created_at;
};

// The identity part every account answer shares.
struct FixtureIdentities {
  std::optional<std::string> identity_state = "verified";  // nullopt: the key is left out
  std::optional<std::vector<FixtureIdentity>> identities;  // nullopt: the key is left out
  bool identities_null = false;                            // write "identities": null
  FixtureCustomer customer;
  std::string verification_state = "verified";

  // A verified e-mail account with one verified "email" identity (the customer's id).
  static FixtureIdentities Verified(const base::Time& now);
  // An account waiting for its e-mail: state "pending", no e-mail yet, no identities.
  static FixtureIdentities Pending(const base::Time& now);
  // The older answer form: a customer and a verification state, no identity keys.
  static FixtureIdentities Legacy(const base::Time& now, bool email_verified);
};

struct SessionFixture {
  FixtureIdentities account;
  std::string access_token = "access-token-1";
  std::string refresh_token = "refresh-token-1";
  base::Time access_expires_at;
  base::Time refresh_expires_at;

  // Access for an hour, refresh for thirty days.
  static SessionFixture For(const FixtureIdentities& account, const base::Time& now);

  std::string Json() const;
  // The tokens alone: {"access_token", "refresh_token", "access_expires_at",
  // "refresh_expires_at"}.
  std::string TokensJson() const;
};

struct DeviceFixture {
  std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string label = "Office laptop";
  std::string platform = "windows";
  std::string status = "active";
  int64_t config_revision = 41;
  base::Time created_at;
  std::optional<base::Time> last_seen_at;
  std::optional<base::Time> revoked_at;

  // An active desktop device created a day before now.
  static DeviceFixture Desktop(const base::Time& now, std::string id = {});

  std::string Json() const;
};

// {"device": device, "device_token": token}: a first registration's answer (201).
std::string RegistrationJson(const DeviceFixture& device, std::string_view token);
// {"devices": [...]}.
std::string DeviceListJson(const std::vector<DeviceFixture>& devices);

struct OverviewFixture {
  FixtureIdentities account;
  std::string entitlement_kind = "premium";
  bool unlimited = true;
  bool ad_free = true;
  std::optional<FixtureQuota> quota;
  std::optional<base::Time> deletion_scheduled_at;
  std::optional<base::Time> entitlement_expires_at;

  // A premium account without quota.
  static OverviewFixture Premium(const FixtureIdentities& account);
  // A free account, with a quota of which used bytes are spent unless no quota is asked for.
  static OverviewFixture Free(const FixtureIdentities& account, const base::Time& now,
                              std::optional<int64_t> used_bytes);

  std::string Json() const;
};

struct ReceiptFixture {
  std::string id;
  base::Time created_at;
  std::string status = "new";

  std::string Json() const;  // {"report": {...}}
};

// A JSON object of exactly bytes bytes (at least 8): for answers over a size cap.
std::string OversizeJson(size_t bytes);

struct AccountFixture {
  SessionFixture session;
  DeviceFixture device;
  std::string device_token = "device-token-issued-1";
  std::vector<DeviceFixture> devices;  // the device list; the registered device when empty
  OverviewFixture overview;

  // A verified premium account with its desktop device.
  static AccountFixture Verified(const base::Time& now);
};

// Persistent answers on origin ("" for every origin): sign-in (200) and registration (201) with
// the session, the reset and verification mails (202, empty), the refresh (200); the device
// registration (201 with the token when no device token was sent, else 200 with the bare
// device), the device list (200) and each listed device's revocation (204); the overview (200);
// problem reports (201 with a receipt for the request id sent, at the time of the fixture's
// session).
void ServeAccount(FakeAccount& fake, std::string_view origin, const AccountFixture& account);

}  // namespace quilo::fakeaccount

/*
 * Asks the account API for a connection lease, renews it, closes it, and reads whether the service
 * offers leases. The id in an acquired lease is what renewal and closing put in the path. The
 * three lease calls check the token and then the id, so a bad argument returns before request()
 * runs. A received lease goes through the JSON table and then valid() against the client's clock
 * before the caller gets it.
 */
#include "core/account/leases.h"

#include <chrono>

#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"
#include "core/account/selector.h"

namespace quilo::account {
namespace {

constexpr std::string_view kConnectionsPath = "/api/mobile/v1/device/connections";

// The part of the capabilities document the lease keeping reads.
struct LeaseCapabilities {
  // A capabilities answer without this key leaves it false, which reads as leases being off.
  bool connection_leases = false;
};
const json::Table<LeaseCapabilities>& JsonFields(json::Tag<LeaseCapabilities>) {
  static const json::Table<LeaseCapabilities> table{
      json::Field("connection_leases", &LeaseCapabilities::connection_leases, kAnswer),
  };
  return table;
}

struct AcquireBody {
  std::string attempt_id;
};
const json::Table<AcquireBody>& JsonFields(json::Tag<AcquireBody>) {
  static const json::Table<AcquireBody> table{
      json::Field("attempt_id", &AcquireBody::attempt_id),
  };
  return table;
}

// An answer without connection_id leaves the id all zero, so this test also catches a missing id.
bool zeroUuid(const base::Uuid& id) { return id == base::Uuid{}; }

std::string connectionPath(const base::Uuid& id) {
  return std::string(kConnectionsPath) + "/" + id.String();
}

}  // namespace

bool ConnectionLease::valid(const base::Time& now) const {
  // Add can yield no value, so latest is tested before it is dereferenced. With now at 1000 s, an
  // expiry from just after 1000 up to and including 1300 passes.
  auto latest = now.Add(std::chrono::seconds(kMaxLeaseSeconds));
  return !zeroUuid(id) && expires_at > now && latest && expires_at <= *latest &&
         credential_version > 0 && renew_after_seconds >= 1 &&
         renew_after_seconds <= kMaxRenewAfterSeconds;
}

const json::Table<ConnectionLease>& JsonFields(json::Tag<ConnectionLease>) {
  static const json::Table<ConnectionLease> table{
      json::Accessor<ConnectionLease>(
          "connection_id", [](const ConnectionLease& l) { return l.id.String(); },
          [](ConnectionLease& l, std::string text) -> base::Error {
            // Text that is not a UUID fails the whole decode here; an all-zero one parses and is
            // left to valid().
            auto id = base::ParseUuid(text);
            if (!id) return id.error();
            l.id = *id;
            return {};
          },
          kAnswer),
      TimeField("expires_at", &ConnectionLease::expires_at),
      json::Field("credential_version", &ConnectionLease::credential_version, kAnswer),
      json::Field("renew_after_seconds", &ConnectionLease::renew_after_seconds, kAnswer),
  };
  return table;
}

base::Result<ConnectionLease> Client::AcquireConnection(const base::Context& ctx,
                                                        const base::Secret& device_token,
                                                        const base::Uuid& attempt_id) const {
  if (!validSecret(device_token)) return base::Fail(ErrInvalidCredentials);
  if (zeroUuid(attempt_id)) return base::Fail(ErrInvalidResponse);
  auto body = json::Encode(AcquireBody{attempt_id.String()});
  if (!body) return base::Fail(ErrInvalidResponse);
  ConnectionLease lease;
  Outcome got = request(ctx, "POST", kConnectionsPath, device_token, {}, false, *body,
                        into(lease), {200});
  if (got.err) return base::Fail(got.err);
  if (!lease.valid(now())) return base::Fail(ErrInvalidResponse);
  return lease;
}

base::Result<ConnectionLease> Client::RenewConnection(const base::Context& ctx,
                                                      const base::Secret& device_token,
                                                      const base::Uuid& connection_id) const {
  if (!validSecret(device_token)) return base::Fail(ErrInvalidCredentials);
  if (zeroUuid(connection_id)) return base::Fail(ErrInvalidResponse);
  ConnectionLease lease;
  Outcome got = request(ctx, "PUT", connectionPath(connection_id), device_token, {}, false,
                        std::nullopt, into(lease), {200});
  if (got.err) return base::Fail(got.err);
  // A lease can pass valid() and still name another connection; returning it would give the caller
  // a record for the wrong id.
  if (!lease.valid(now()) || lease.id != connection_id) return base::Fail(ErrInvalidResponse);
  return lease;
}

base::Error Client::CloseConnection(const base::Context& ctx, const base::Secret& device_token,
                                    const base::Uuid& connection_id) const {
  if (!validSecret(device_token)) return ErrInvalidCredentials;
  if (zeroUuid(connection_id)) return ErrInvalidResponse;
  // With no decoder passed, only a 202 with an empty body counts as closed.
  return request(ctx, "DELETE", connectionPath(connection_id), device_token, {}, false,
                 std::nullopt, nullptr, {202})
      .err;
}

base::Result<bool> Client::ConnectionLeasesEnabled(const base::Context& ctx) const {
  LeaseCapabilities caps;
  // No device token is passed, so this can be asked before one exists.
  Outcome got = request(ctx, "GET", kCapabilitiesPath, {}, {}, false, std::nullopt, into(caps),
                        {200});
  if (got.err) return base::Fail(got.err);
  return caps.connection_leases;
}

}  // namespace quilo::account

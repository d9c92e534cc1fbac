// Connection leases: the short-lived server record that says this device holds a tunnel now.
#pragma once

#include <cstdint>

#include "base/json/json.h"
#include "base/time.h"
#include "base/uuid.h"

namespace quilo::account {

inline constexpr int64_t kMaxLeaseSeconds = 300;
inline constexpr int kMaxRenewAfterSeconds = 60;

struct ConnectionLease {
  base::Uuid id;  // "connection_id", in any usual UUID text form
  base::Time expires_at;
  int64_t credential_version = 0;
  int renew_after_seconds = 0;

  // A lease the service may keep at now: a real id, an expiry after now and no more than 300 s
  // ahead, a credential version and a renewal delay of 1..60 s.
  bool valid(const base::Time& now) const;
  friend bool operator==(const ConnectionLease&, const ConnectionLease&) = default;
};
const json::Table<ConnectionLease>& JsonFields(json::Tag<ConnectionLease>);

}  // namespace quilo::account

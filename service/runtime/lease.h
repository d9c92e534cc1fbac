// Connection lease keeping: the pieces of the runtime's lease handling that need no runtime.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "service/runtime/collaborators.h"

namespace quilo::runtime {

inline constexpr int kLeaseAttempts = 15;                  // acquisitions per run at most
inline constexpr int kLeaseTransientLimit = 3;             // transient failures that end them
inline constexpr std::chrono::seconds kLeaseRetry{2};      // pause between acquisitions
inline constexpr std::chrono::seconds kLeaseCloseLimit{8};  // all close attempts together

// A failure a later attempt may cure: the account service unreachable, answering nonsense, or
// failing with a server error (status 500 and up).
bool temporaryAccountFailure(const base::Error& err);

// A failure that waiting may cure when a connection is recovered or reconnected: the account
// service unreachable, a deadline that ran out, or status 500, 502, 503 or 504. Unlike a lease
// request, an invalid answer or a 501 is not retried.
bool temporaryRecoveryFailure(const base::Error& err);

// Gives the lease connection_id back: up to three tries within 8 s, 1 s and then 2 s apart,
// on a context of its own (a run that has ended still returns its lease). True once the server
// confirmed the close.
bool closeLeaseWithAPI(ConnectionLeaseAPI& leases, const base::Secret& device_token,
                       const base::Uuid& connection_id, base::Clock& clock);

}  // namespace quilo::runtime

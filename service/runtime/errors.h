// The service's error values. They are compared by identity: the control server turns exactly
// these values into reply codes and never looks through wrapping.
#pragma once

#include "base/error.h"
#include "core/controlproto/protocol.h"

namespace quilo::runtime {

// Invalid values, or a transition the reducer refuses. Reply "rejected".
using controlproto::ErrCommandRejected;
// The epoch or generation of the request is not the current one. Reply "stale".
inline const base::Error ErrRetiredState =
    base::Error::New("desktop command belongs to a retired state");
// The runtime cannot take the command now. Reply "busy".
inline const base::Error ErrBusy = base::Error::New("desktop service is preparing or cleaning up");
// A resource the command needs failed (random source, guard, origin admission). Reply "rejected".
using controlproto::ErrConnectionUnavailable;

// The account may no longer use the connection (entitlement, quota, automatic connection).
inline const base::Error ErrAccessDenied = base::Error::New("desktop access denied");
// The server profile in use is no longer offered to the device.
inline const base::Error ErrRouteUnavailable = base::Error::New("desktop route unavailable");

// Close found an engine or guard cleanup that did not finish; the guard is left in place.
inline const base::Error ErrCleanupNotProven =
    base::Error::New("desktop engine cleanup was not proven");

}  // namespace quilo::runtime
